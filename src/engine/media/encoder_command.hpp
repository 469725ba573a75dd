// The FFmpeg command line of the frame encoder: raw RGBA frames on standard input, an
// optional WAV input, and the encoder settings of each output format and codec.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/media/hw_encoder.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::engine {

struct EncoderConfig {
    std::filesystem::path output_path;
    std::optional<std::filesystem::path> audio_path;
    double fps = 30.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool alpha = false;
    VideoCodec video_codec = VideoCodec::H264;
    OutputFormat output_format = OutputFormat::Mp4;
    std::uint8_t quality = 80;
};

// The codec the settings name, else the output format's default.
VideoCodec video_codec_for(const ConvertSettings& settings);

// 14..51 (constant-rate / quality-level settings) and 1..31 (fixed quantiser).
std::uint32_t crf_value(std::uint8_t quality);
std::uint32_t qscale_value(std::uint8_t quality);
// The lowest H.264 level from 4.1 up that holds the frame size and macroblock rate.
std::string h264_level(std::uint32_t width, std::uint32_t height, double fps);
// Either side above 4096.
bool is_8k_frame(std::uint32_t width, std::uint32_t height);

void h264_quality_args(std::vector<std::string>& args, std::string_view encoder, std::uint8_t quality);
void hevc_quality_args(std::vector<std::string>& args, std::string_view encoder, std::uint8_t quality);

// Appends the MP4 video arguments of the codec and returns the chosen FFmpeg encoder.
std::string video_codec_args(std::vector<std::string>& args, const HwEncoderCaps& caps, VideoCodec codec,
                             std::uint32_t width, std::uint32_t height, double fps, std::uint8_t quality);

// The full argument list (without the program name) for a capability snapshot; pass an
// all-false record for software only. Paths are passed absolute, as their native bytes.
std::vector<std::string> encoder_args(const EncoderConfig& config, const HwEncoderCaps& caps);

// The argument after the first "-c:v" (the last argument is never taken as "-c:v"); empty if none.
std::string video_encoder_of(const std::vector<std::string>& args);

}  // namespace kavriconverter_lib::engine
