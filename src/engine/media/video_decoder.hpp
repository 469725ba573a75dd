// Decoding of the video streams embedded in SWF files: the native Screen Video (v1 and v2)
// decoders, the placeholder for other codecs, and the streaming FFmpeg decoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/document/display_list.hpp"
#include "platform/child_process.hpp"

namespace kavriconverter_lib::engine {

// The largest image side any decoder here allocates for.
inline constexpr uint32_t kMaxVideoDimension = 8192;

// The fields of a DefineVideoStream character that decoding needs.
struct VideoStreamRecord {
    uint16_t id = 0;
    uint16_t num_frames = 0;
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t codec = 0;
};

// video_codec_name (the codec names of messages) is the document model's, from display_list.hpp.

// What Screen Video v2 delta frames refer to: the newest self-contained frame of the stream
// (its image, and the inflated bytes of each block, used as the zlib dictionary of primed blocks).
struct ScreenVideoKeyFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t block_width = 0;
    uint32_t block_height = 0;
    std::vector<uint8_t> rgba;
    std::vector<std::vector<uint8_t>> blocks;  // block-grid order: bottom row first, left to right
};

// A decoded image: RGBA, 8 bits per channel, rows top to bottom.
struct VideoImage {
    std::vector<uint8_t> data;
    uint32_t width = 0;
    uint32_t height = 0;
    // Screen Video v2 only: the key frame this image's successors decode against.
    std::shared_ptr<const ScreenVideoKeyFrame> key_frame;
};

class VideoDecoder {
public:
    // Decodes one VideoFrame's data. previous is the last image of the same stream, or null.
    // Screen Video data may start with the FLV frame-type/codec byte that SWF files carry; a
    // packet whose size differs from the stream record's is refused. Other codecs give the
    // placeholder (with a warning each time), as do Screen Video v2 frames with a custom palette,
    // an I-frame image or a block primed from the current frame.
    static std::optional<VideoImage> decode_frame(std::span<const uint8_t> data, const VideoStreamRecord& stream,
                                                  const VideoImage* previous);
};

// Screen Video (codec 3): the standard packet, blocks of zlib-compressed BGR rows.
std::optional<VideoImage> decode_screen_video(std::span<const uint8_t> data, const VideoImage* previous);

// Screen Video v2 (codec 6): as v1 plus per-block flags (hybrid 15-bit/palette colour, changed-row
// ranges, zlib priming from the key frame). Every pixel of the result has alpha 255.
std::optional<VideoImage> decode_screen_video_v2(std::span<const uint8_t> data, const VideoImage* previous);

// A checkerboard of 16 x 16 squares, the lighter (60, 60, 80) at the top left. Null above the size cap.
std::optional<VideoImage> placeholder_image(uint32_t width, uint32_t height);

// Starts the reader of a streaming decoder's FFmpeg standard error: logs the first 20 valid UTF-8
// lines as warnings and drains the rest to the end (closing the pipe early would kill FFmpeg).
platform::PipeDrain streaming_stderr_thread(platform::UniqueFd pipe);

// One FFmpeg process that decodes a video stream of an SWF to raw RGBA images on a pipe.
// Dropping it kills and reaps the process, joins its reader and deletes its temporary SWF copy.
class StreamingDecoder {
public:
    // Writes the SWF (decompressed to FWS) to "kavriconverter_stream_<uuid>.swf" in the temporary
    // folder and starts FFmpeg (the default settings' FFmpeg) on the stream's character id.
    // None when the stream is empty or above the size cap, the SWF cannot be read, FFmpeg is
    // missing or does not start; a start that fails leaves no file behind.
    static std::optional<StreamingDecoder> start(std::span<const uint8_t> swf, const VideoStreamRecord& stream);
    // The same with a given FFmpeg executable.
    static std::optional<StreamingDecoder> start_with(const std::filesystem::path& ffmpeg,
                                                      std::span<const uint8_t> swf, const VideoStreamRecord& stream);

    // The image with index `wanted`, skipping forward as needed. None for an index below the
    // current one (the caller restarts) and when the stream fails.
    std::optional<VideoImage> read_frame(uint32_t wanted);
    // Ends the process and starts a new one; false (old decoder kept, its process ended) when
    // the new start fails.
    bool restart(std::span<const uint8_t> swf, const VideoStreamRecord& stream);

    uint32_t current_frame() const;
    uint64_t frame_bytes() const;
    const std::filesystem::path& temp_path() const;

    StreamingDecoder(StreamingDecoder&&) noexcept;
    StreamingDecoder& operator=(StreamingDecoder&&) noexcept;
    ~StreamingDecoder();

private:
    struct State;
    explicit StreamingDecoder(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kavriconverter_lib::engine
