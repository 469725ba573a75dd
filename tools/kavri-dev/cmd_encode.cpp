// kavri-dev encode: feeds a moving test pattern through the encoder (or the image-sequence
// writer) and prints the output path.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "commands.hpp"
#include "engine/media/encoder.hpp"
#include "engine/media/image_sequence.hpp"
#include "settings.hpp"
#include "text.hpp"

namespace {

using namespace kavriconverter_lib;
namespace fs = std::filesystem;

// Draws a synthetic moving picture in memory and sends it down one of two output paths. The run
// function turns option pairs into local values and checks them before anything is written. One
// pixel buffer is then redrawn by the pattern function for each frame. Image-sequence formats
// write one image per frame into a folder and return early; video formats go through an encoder
// that has to be created, fed frames in order and then finished. Either path prints where the
// output went only after the last step succeeded.
constexpr const char* kUsage =
    "encode --format FMT [--codec C] --size WxH --frames N [--fps R] [--audio WAV] [--out PATH]";

// The position of the matching text in the table becomes the enum value, so the table must list
// its ids in the order of the enumerators, counted from 0. The match is exact and case-sensitive;
// unknown text gives nullopt.
template <class Enum, std::size_t N>
std::optional<Enum> parse_id(std::string_view text, const std::array<std::string_view, N>& ids) {
    for (std::size_t i = 0; i < N; ++i)
        if (ids[i] == text) return static_cast<Enum>(i);
    return std::nullopt;
}

// A diagonal gradient that moves with the frame index, with a square bouncing across it.
void fill_pattern(std::vector<std::uint8_t>& frame, std::uint32_t w, std::uint32_t h, std::uint32_t index) {
    // A quarter of the shorter side, but at least one pixel, so that frames under 4 pixels still
    // show a square. For 64x48 this gives 12.
    const std::uint32_t box = std::max<std::uint32_t>(1, std::min(w, h) / 4);
    // The distance the square can travel. A frame one pixel wide leaves no room, and the 1 keeps
    // the modulo below from dividing by zero.
    const std::uint32_t span = w > box ? w - box : 1;
    // A triangle wave at four pixels a frame. With 64x48, span is 52 and the cycle 104: index 13
    // gives 52, the right edge, index 14 gives 56, which folds back to 48, and index 26 is at 0
    // again.
    const std::uint32_t pos = (index * 4) % (2 * span);
    const std::uint32_t bx = pos < span ? pos : 2 * span - pos;
    const std::uint32_t by = (h - std::min(h, box)) / 2;
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &frame[(static_cast<std::size_t>(y) * w + x) * 4];
            const bool in_box = x >= bx && x < bx + box && y >= by && y < by + box;
            // The narrowing cast wraps at 256, which repeats the gradient on larger frames. Red
            // shifts by two and green by one per frame, while blue depends on position alone.
            p[0] = in_box ? 255 : static_cast<std::uint8_t>(x + index * 2);
            p[1] = in_box ? 255 : static_cast<std::uint8_t>(y + index);
            p[2] = in_box ? 255 : static_cast<std::uint8_t>((x + y) / 2);
            p[3] = 255;
        }
    }
}

int run(const std::vector<std::string>& args) {
    std::optional<OutputFormat> format;
    VideoCodec codec = VideoCodec::H264;
    std::uint32_t width = 0, height = 0, frames = 0;
    double fps = 30.0;
    std::optional<fs::path> audio, out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Every option takes a value, so a last word with nothing after it is refused before its
        // name is looked at.
        if (i + 1 >= args.size()) return kavri_dev::usage_error(kUsage);
        const std::string& v = args[++i];
        if (a == "--format") {
            format = parse_id<OutputFormat>(v, kOutputFormatIds);
            if (!format) return kavri_dev::usage_error(kUsage);
        } else if (a == "--codec") {
            auto c = parse_id<VideoCodec>(v, kVideoCodecIds);
            if (!c) return kavri_dev::usage_error(kUsage);
            codec = *c;
        } else if (a == "--size") {
            if (!kavri_dev::parse_pair(v, 'x', width, height) || width == 0 || height == 0)
                return kavri_dev::usage_error(kUsage);
        } else if (a == "--frames") {
            if (!kavri_dev::parse_number(v, frames)) return kavri_dev::usage_error(kUsage);
        } else if (a == "--fps") {
            // std::stod throws on text that is no number or is out of range; both end as a usage
            // error.
            try {
                fps = std::stod(v);
            } catch (...) {
                return kavri_dev::usage_error(kUsage);
            }
        } else if (a == "--audio") {
            audio = v;
        } else if (a == "--out") {
            out = v;
        } else {
            return kavri_dev::usage_error(kUsage);
        }
    }
    // Testing the width alone is enough for a missing --size, since a zero in either dimension was
    // refused during parsing.
    if (!format || width == 0 || frames == 0) return kavri_dev::usage_error(kUsage);
    if (is_audio_only(*format)) {
        fmt::print(stderr, "encode: {} has no video\n", display_name(*format));
        return 2;
    }

    // Widening before the multiplication keeps the byte count from wrapping at 32 bits:
    // 40000x40000 needs 6.4 billion bytes. The buffer can be reused because the pattern overwrites
    // every byte.
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 4);
    // Codec, frame rate and audio play no part in this branch.
    if (is_image_sequence(*format)) {
        auto folder = engine::image_sequence_folder(fs::current_path(), out, "kavri-encode", *format);
        if (!folder) {
            fmt::print(stderr, "encode: {}\n", folder.error().to_string());
            return 1;
        }
        for (std::uint32_t i = 0; i < frames; ++i) {
            fill_pattern(frame, width, height, i);
            if (auto ok = engine::write_image_frame(frame, width, height, *folder, i, *format, 80); !ok) {
                fmt::print(stderr, "encode: {}\n", ok.error().to_string());
                return 1;
            }
        }
        fmt::print("{}\n", text::path_display(*folder));
        return 0;
    }

    engine::EncoderConfig config;
    config.output_path = out.value_or(fs::current_path() / fmt::format("kavri-encode.{}", extension(*format)));
    config.audio_path = audio;
    config.fps = fps;
    config.width = width;
    config.height = height;
    config.video_codec = codec;
    config.output_format = *format;
    // Default settings are passed instead of loaded ones, so the run does not depend on what a
    // user has saved. The config is moved away here and must not be read afterwards.
    auto encoder = engine::Encoder::create(std::move(config), AppSettings{});
    if (!encoder) {
        fmt::print(stderr, "encode: {}\n", encoder.error().to_string());
        return 1;
    }
    for (std::uint32_t i = 0; i < frames; ++i) {
        fill_pattern(frame, width, height, i);
        if (auto ok = (*encoder)->write_frame(frame); !ok) {
            fmt::print(stderr, "encode: {}\n", ok.error().to_string());
            return 1;
        }
    }
    // Has to come after the last frame, and can itself fail, so the path is printed only once it
    // succeeds.
    if (auto ok = (*encoder)->finish(); !ok) {
        fmt::print(stderr, "encode: {}\n", ok.error().to_string());
        return 1;
    }
    // Read back from the encoder because the local config was moved from.
    fmt::print("{}\n", text::path_display((*encoder)->config().output_path));
    return 0;
}

kavri_dev::Registration reg("encode", "encode a moving test pattern into a video or image sequence", run);

}  // namespace
