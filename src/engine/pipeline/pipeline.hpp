// The SWF conversion pipeline: one SWF file into a video (render thread, frame channel, frame
// operations, watermarks, FFmpeg encoder, the SWF's sound), an image sequence (rendered on the
// calling thread) or an audio file.
//
//   auto result = run_swf_pipeline(control, std::move(bytes), stem, job_settings, settings.clone(),
//                                  std::nullopt, reporter);   // the output file or folder
//
// The render engine and the encoder come through factories (PipelineSeams) so that a run can be
// driven with stand-ins; run_swf_pipeline uses the real ones.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/media/encoder_command.hpp"
#include "engine/pipeline/frame_edits.hpp"
#include "engine/pipeline/run_control.hpp"
#include "engine/render/renderer.hpp"
#include "error.hpp"
#include "job.hpp"
#include "platform/bounded_channel.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::engine {

// What the pipeline needs of a render engine. An engine is created, used and destroyed on one
// thread.
class FrameRenderEngine {
public:
    virtual ~FrameRenderEngine() = default;
    // The frame count of the movie; the cursor is 0 afterwards. The engine takes the bytes over.
    virtual Result<std::uint32_t> load_swf(std::vector<std::uint8_t> bytes) = 0;
    virtual void reset() = 0;
    virtual Status prepare_frame(std::uint32_t frame) = 0;
    virtual Result<RgbaFrame> compose_frame(std::uint32_t frame) = 0;
    virtual std::uint32_t total_frames() const = 0;
    // The next frame whose display commands the caller applies.
    virtual std::uint32_t frame_cursor() const = 0;
    virtual void set_frame_cursor(std::uint32_t frame) = 0;
};
using RenderEngineFactory =
    std::function<Result<std::unique_ptr<FrameRenderEngine>>(std::uint32_t width, std::uint32_t height)>;

// What the pipeline needs of the frame encoder.
class FrameEncoder {
public:
    virtual ~FrameEncoder() = default;
    virtual Status write_frame(std::span<const std::uint8_t> rgba) = 0;
    virtual Status finish() = 0;
    // Never fails; removes a small partial output.
    virtual void abort() = 0;
};
using EncoderFactory =
    std::function<Result<std::unique_ptr<FrameEncoder>>(const EncoderConfig& config, const AppSettings& settings)>;

struct PipelineSeams {
    RenderEngineFactory make_engine;
    EncoderFactory make_encoder;
};

// RenderEngine (GPU renderer, CPU fall-back) and the FFmpeg Encoder.
RenderEngineFactory swf_render_engine_factory();
EncoderFactory ffmpeg_encoder_factory();
PipelineSeams default_pipeline_seams();

// Frames waiting between the render thread and the pipeline: at most this many, and at most
// this many bytes of them.
inline constexpr std::size_t kFrameChannelFrames = 32;
inline constexpr std::size_t kFrameChannelBytes = std::size_t{512} << 20;

// Frame rate of a movie whose header gives none, when the settings give none either.
inline constexpr double kFallbackFrameRate = 30.0;

using FrameSender = platform::ChannelSender<RgbaFrame>;
using FrameReceiver = platform::ChannelReceiver<RgbaFrame>;
// A channel of kFrameChannelFrames frames and kFrameChannelBytes bytes.
std::pair<FrameSender, FrameReceiver> make_frame_channel();

// Converts one SWF file; the path of the output file (or image-sequence folder).
PipelineResult run_swf_pipeline(std::shared_ptr<ConversionControl> control, std::vector<std::uint8_t> swf_bytes,
                                std::string stem, ConvertSettings job_settings, AppSettings settings,
                                std::optional<std::filesystem::path> output, ProgressReporter reporter);
PipelineResult run_swf_pipeline_with(const PipelineSeams& seams, std::shared_ptr<ConversionControl> control,
                                     std::vector<std::uint8_t> swf_bytes, std::string stem,
                                     ConvertSettings job_settings, AppSettings settings,
                                     std::optional<std::filesystem::path> output, ProgressReporter reporter);

// Width or height of the encoded frames: rounded down to even, 2 below 4 (641 -> 640, 3 -> 2).
std::uint32_t encode_dimension(std::uint32_t render_dimension);

// The frame range [start, end) of a run over a movie of `frame_count` frames.
struct FrameRange {
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    std::uint32_t count() const { return end - start; }
};
FrameRange frame_range(std::optional<std::uint32_t> start_frame, std::optional<std::uint32_t> end_frame,
                       std::uint32_t frame_count);

// How a rendered frame becomes an output frame: flattened, cropped or scaled to the encode size,
// watermarked.
struct FrameShaping : FrameEdits {
    std::uint32_t render_width = 0;
    std::uint32_t render_height = 0;
    std::uint32_t encode_width = 0;
    std::uint32_t encode_height = 0;

    // The frame's bytes at the encode size (reusing the buffer where the size does not change).
    std::vector<std::uint8_t> apply(std::vector<std::uint8_t> rgba) const;
};

// The control cells the render thread holds.
struct RenderCells {
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<std::atomic<std::uint8_t>> status;
    std::shared_ptr<std::atomic<bool>> pause;
    std::shared_ptr<std::atomic<std::uint32_t>> current_frame;
    std::shared_ptr<std::atomic<std::uint32_t>> progress;
    static RenderCells of(const ConversionControl& control);
};

// The render thread's body: renders [range.start, range.end) at width x height into the channel
// and closes it on every way out. Success also when cancelled or when the receiver is gone.
Status render_thread(FrameSender sender, std::vector<std::uint8_t> swf_bytes, RenderCells cells, std::uint32_t width,
                     std::uint32_t height, FrameRange range, const RenderEngineFactory& make_engine);

// Renders the range on the calling thread and writes each frame as an image file (named after
// its absolute frame number) into `folder`; the folder, or "Cancelled by user" on cancel.
PipelineResult render_image_sequence(const RenderEngineFactory& make_engine, const ConversionControl& control,
                                     std::vector<std::uint8_t> swf_bytes, const EncoderConfig& config,
                                     FrameRange range, const FrameShaping& shaping, const std::filesystem::path& folder,
                                     const ProgressReporter& reporter);

}  // namespace kavriconverter_lib::engine
