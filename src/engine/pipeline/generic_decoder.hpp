// The generic pipeline, which converts every input that is not an SWF file with FFmpeg processes,
// and the FFmpeg runs it is made of: the stream-copy remux, the raw RGBA frame decoder, the
// audio-track extraction to WAV, the single-process MP4 transcode with its progress reader and its
// pause/cancel watcher, the image-sequence export and the decode-edit-encode frame pipeline.
// Their sources are in generic/, one file per route.
//
// Every process here that lives longer than one blocking call is in the process registry while
// it runs. It ends in one order: learn of the exit without reaping, stop whatever may signal it,
// unregister the id, then reap; so no id is signalled after the system could reuse it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/media/encoder_command.hpp"
#include "engine/media/media_probe.hpp"
#include "engine/media/process_registry.hpp"
#include "engine/pipeline/frame_edits.hpp"
#include "engine/pipeline/run_control.hpp"
#include "error.hpp"
#include "job.hpp"
#include "platform/child_process.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::engine {

// ---- stream-copy remux ----

// "-y -loglevel warning -i <input> -map 0 -c copy <output>".
std::vector<std::string> stream_copy_args(const std::filesystem::path& input, const std::filesystem::path& output);

// Copies every stream of `input` into `output` without decoding. Looks at `cancel` every 50 ms; a set
// `cancel` kills FFmpeg ("Cancelled by user", the partial output stays). Pause is not honoured.
Status stream_copy_remux(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                         const std::filesystem::path& output, const std::atomic<bool>& cancel);

// ---- frame decoder ----

struct DecoderRequest {
    std::vector<std::string> hw_options{};  // select_hw_decode's options, placed before "-i"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool scale = false;
    double start_secs = 0;
    std::optional<double> duration_secs{};
    double source_fps = 0;
    double target_fps = 0;
};

// The decoder's argument list: trimmed, scaled and resampled raw RGBA frames on "pipe:1".
std::vector<std::string> decoder_args(const std::filesystem::path& input, const DecoderRequest& request);

// A running decoder: its frames on `frames()`, its standard error drained and logged at Debug
// ("[Decoder stderr] ...") once it ends. Registered from the start; `close` (or the destructor)
// closes the frame pipe, waits for FFmpeg, unregisters it and reaps it.
class DecoderProcess {
public:
    DecoderProcess(platform::ChildProcess child, platform::UniqueFd frames, platform::PipeDrain stderr_drain);
    DecoderProcess(const DecoderProcess&) = delete;
    DecoderProcess& operator=(const DecoderProcess&) = delete;
    // Closes as `close` does, killing FFmpeg first so that the end never waits on it.
    ~DecoderProcess();

    int frames() const { return frames_.get(); }
    std::uint32_t pid() const { return child_ ? child_->id() : 0; }

    // Ends the decoder: FFmpeg stops once its output is closed. Its exit status; a second call
    // gives the first one's.
    platform::SysResult<platform::ExitStatus> close();

private:
    platform::SysResult<platform::ExitStatus> end(bool kill_first);

    std::optional<platform::ChildProcess> child_;
    platform::UniqueFd frames_;
    platform::PipeDrain stderr_drain_;
    std::optional<platform::SysResult<platform::ExitStatus>> ended_;
};

// Starts the decoder ("Starting FFmpeg decoder: ..." at Info). Errors: FfmpegNotFound, Encoder
// "Failed to start FFmpeg decoder: {}".
Result<std::unique_ptr<DecoderProcess>> start_decoder(const std::filesystem::path& ffmpeg,
                                                      const std::filesystem::path& input,
                                                      const DecoderRequest& request);

// A read buffer over a descriptor. Reads at least as large as the buffer bypass it.
class BufferedReader {
public:
    BufferedReader(int fd, std::size_t capacity);
    // Up to out.size() bytes; 0 only at the end of input.
    platform::SysResult<std::size_t> read(std::span<std::uint8_t> out);

private:
    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// Fills `frame` completely. Errors: Encoder "Decoder stream ended (EOF)" (a partial frame is
// dropped), "Decoder read error: {}".
Status read_decoded_frame(BufferedReader& reader, std::span<std::uint8_t> frame);

// ---- audio-track extraction ----

// "... -vn -acodec pcm_s16le -ar 44100 -ac 2 -f wav <output>".
std::vector<std::string> extract_audio_args(const std::filesystem::path& input, const std::filesystem::path& wav,
                                            double start_secs, std::optional<double> duration_secs);

// Writes the source's sound, trimmed alike, as a 44100 Hz stereo 16-bit WAV. One blocking run.
// Errors: FfmpegNotFound, Audio "Failed to extract audio: {}", Audio "FFmpeg audio extraction
// failed: {}" with the start of FFmpeg's standard error (a source without sound ends so).
Status extract_audio_track(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                           const std::filesystem::path& wav, double start_secs, std::optional<double> duration_secs);

// ---- single-process transcode ----

struct FastTranscodeRequest {
    std::filesystem::path input{};
    MediaInfo media{};  // the source's codec_name, width, height, fps
    std::filesystem::path output{};
    VideoCodec video_codec = VideoCodec::H264;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 30;
    std::uint8_t quality = 80;
    std::uint32_t total_frames = 0;  // expected output frames, for progress; 0 when unknown
};

// "[scale=W:H:flags=bicubic,][fps=R.RRR,]format=yuv420p".
std::string fast_transcode_filters(const MediaInfo& media, std::uint32_t width, std::uint32_t height, double fps);

// The full argument list with the given decoding options and video-encoding arguments.
std::vector<std::string> fast_transcode_args(const FastTranscodeRequest& request,
                                             const std::vector<std::string>& hw_decode,
                                             const std::vector<std::string>& video_args);

// The frame number of a "-progress" line "frame=N" (white space around both parts allowed, an
// optional "+"); none for any other line or a number that is not a 32-bit unsigned value.
std::optional<std::uint32_t> parse_progress_frame(std::string_view line);

// "Fast transcode failed: " detail: the first 8 lines of the (trimmed) text joined with " | ".
std::string first_stderr_lines(std::string_view stderr_text);

// Pauses (SIGSTOP), resumes (SIGCONT) and, on cancel, resumes and kills the process, looking at
// the flags every 50 ms until `done` is set (then it resumes a suspended process and ends).
void ffmpeg_watcher_thread(const std::atomic<bool>& done, const std::atomic<bool>& cancel,
                           const std::atomic<bool>& pause, std::uint32_t pid);

// Decodes, filters and encodes to MP4 in one FFmpeg process, reporting "-progress" frames into
// the control and the job record. Errors: Encoder "Failed to start fast transcode FFmpeg: {}",
// "Fast transcode wait failed: {}", "Fast transcode failed: {}"; Job "Cancelled by user" (status
// 3). Failures remove a small incomplete output.
Status fast_transcode(const std::shared_ptr<ConversionControl>& control, const std::filesystem::path& ffmpeg,
                      const FastTranscodeRequest& request, const ProgressReporter& reporter);

// ---- image-sequence export, frame pipeline ----

struct ImageSequenceRequest {
    std::filesystem::path ffmpeg{};
    std::filesystem::path input{};
    // Only width and height (of the images), fps (decode rate), output_format and quality count.
    EncoderConfig encoder{};
    std::filesystem::path folder{};  // exists already
    // Hardware options, decode size, start, duration and source rate; the decoder always scales to
    // the decode size and resamples to encoder.fps.
    DecoderRequest decoder{};
    FrameEdits edits{};
    std::uint32_t total_frames = 0;  // expected images, for progress (0 counts as 1)
};

// Writes "frame_NNNNNN.<ext>" files into the folder, one per decoded frame; the folder on success.
// Images written before a cancel or a failure stay. Errors: the decoder's, Encoder "Failed to get
// decoder stdout", write_image_frame's, Job "Cancelled by user" (status 3), Encoder "Decoder
// produced no frames for the image sequence".
PipelineResult export_image_sequence(const std::shared_ptr<ConversionControl>& control,
                                     const ImageSequenceRequest& request, const ProgressReporter& reporter);

// "Failed to get decoder stdout".
AppError decoder_stdout_error();

struct FramePipelineRequest {
    std::filesystem::path ffmpeg{};
    std::filesystem::path input{};
    DecoderRequest decoder{};  // frames come out at the planned output (decode) size
    EncoderConfig encoder{};   // encode size, sound input, rate, codec, format, quality
    FrameEdits edits{};
    std::uint32_t progress_total = 0;
    bool sidecar = false;  // write an MP3 of the sound beside the output
};

// Decodes, edits and encodes every frame, muxing in `audio` (deleted on every exit). The output
// path on success. Errors: the decoder's and the encoder's, Job "Cancelled by user" (status 3),
// Encoder "FFmpeg produced empty output: {}".
PipelineResult run_frame_pipeline(const std::shared_ptr<ConversionControl>& control, const FramePipelineRequest& request,
                                  TempFile audio, const AppSettings& app_settings, const ProgressReporter& reporter);

// ---- generic pipeline ----

struct OutputSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool scaled = false;  // shrunk to the format's limit
    bool operator==(const OutputSize&) const = default;
};

// The settings' size (else the source's), checked against 16x16 ... 7680x4320 and the format's
// limit; over the limit it is shrunk to fit unless the settings asked for it (AppError::Encoder).
Result<OutputSize> output_size_for_format(std::uint32_t source_width, std::uint32_t source_height,
                                          const ConvertSettings& settings);

// The frame rates, frame range and expected output frame count of a run.
struct FramePlan {
    double target_fps = 30;
    double source_fps = 30;
    std::uint32_t first_frame = 0;
    std::uint32_t end_frame = 0;
    std::uint32_t frames_in_range = 0;
    double start_secs = 0;
    double range_secs = 0;
    bool end_set = false;
    std::uint32_t progress_total = 1;

    // The range's duration as FFmpeg gets it: only when the end was set.
    std::optional<double> duration_arg() const { return end_set ? std::optional<double>(range_secs) : std::nullopt; }
};

// A frame rate that is missing, not finite or not above 0 counts as unknown throughout.
FramePlan plan_frames(const MediaInfo& media, const ConvertSettings& settings, std::uint32_t width,
                      std::uint32_t height);

// True when nothing about the frames or their timing changes and the containers match.
bool can_stream_copy(const MediaInfo& media, const ConvertSettings& settings);
// True for an MP4 output whose frames need no edits of the program's own.
bool can_fast_transcode(const MediaInfo& media, const ConvertSettings& settings);

enum class GenericRoute { AudioOnly, StreamCopy, FastTranscode, ImageSequence, FramePipeline };
// The first route that fits; a failing single-process transcode falls back to the frame pipeline.
GenericRoute first_route(const MediaInfo& media, const ConvertSettings& settings);

// Converts a non-SWF input on the calling thread: plans the run, then takes the first route that
// fits. The output file, or the image sequence's folder.
PipelineResult run_generic_pipeline(const std::shared_ptr<ConversionControl>& control,
                                    const std::filesystem::path& input, const MediaInfo& media,
                                    ConvertSettings settings, const AppSettings& app_settings,
                                    const std::optional<std::filesystem::path>& output,
                                    const ProgressReporter& reporter);

}  // namespace kavriconverter_lib::engine
