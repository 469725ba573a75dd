// Frames and output checks shared by the encoder tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/media/encoder_command.hpp"
#include "platform/child_process.hpp"
#include "support/test_env.hpp"

namespace encoder_test {

// An encoder configuration (quality 80) for the given output.
inline kavriconverter_lib::engine::EncoderConfig make_config(
    std::filesystem::path out, kavriconverter_lib::OutputFormat format, kavriconverter_lib::VideoCodec codec,
    std::uint32_t width, std::uint32_t height, bool alpha = false, double fps = 25.0) {
    kavriconverter_lib::engine::EncoderConfig c;
    c.output_path = std::move(out);
    c.fps = fps;
    c.width = width;
    c.height = height;
    c.alpha = alpha;
    c.video_codec = codec;
    c.output_format = format;
    c.quality = 80;
    return c;
}

// A moving test pattern: a gradient shifted by the frame index, a half-transparent lower half.
inline std::vector<std::uint8_t> frame_at(std::uint32_t index, std::uint32_t w, std::uint32_t h) {
    std::vector<std::uint8_t> f(static_cast<std::size_t>(w) * h * 4);
    for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
            std::uint8_t* p = &f[(static_cast<std::size_t>(y) * w + x) * 4];
            p[0] = static_cast<std::uint8_t>((x + index * 4) * 4);
            p[1] = static_cast<std::uint8_t>(y * 5);
            p[2] = static_cast<std::uint8_t>((x + y + index) * 2);
            p[3] = y < h / 2 ? 255 : 128;
        }
    }
    return f;
}

// The number of decodable video frames of a file (ffprobe), or -1.
inline int count_frames(const std::filesystem::path& file) {
    auto run = kavriconverter_lib::platform::run_capture(
        kavri_test::require_program("ffprobe"), {"-v", "error", "-count_frames", "-select_streams", "v:0",
                                                 "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0",
                                                 file.native()});
    if (!run || !run->status.success()) return -1;
    try {
        return std::stoi(run->stdout_bytes);
    } catch (...) {
        return -1;
    }
}

}  // namespace encoder_test
