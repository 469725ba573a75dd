// The readers of ffprobe's JSON and of FFmpeg's input description (file metadata such as titles
// reaches both as text).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engine/media/media_probe.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] & 1) {
        (void)kavriconverter_lib::engine::read_ffmpeg_description(text);
    } else {
        (void)kavriconverter_lib::engine::read_ffprobe_json(text, "/in.mp4");
    }
    return 0;
}
