// Choice of FFmpeg hardware decoding for an input: the first option set that really decodes a
// frame on this machine, found once per codec and size class and cached for the process.
// The options go before the caller's "-i"; an empty list means software decoding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavriconverter_lib::engine {

using HwDecodeOptions = std::vector<std::string>;

// "<codec>:normal", or "<codec>:8k" when width or height is above 4096 (codec trimmed, ASCII
// lower case).
std::string hw_decode_cache_key(std::string_view codec_name, std::uint32_t width, std::uint32_t height);

// The candidates in the order they are tried: CUDA (cuvid decoder), QSV (qsv decoder) for the
// codecs that have them, then the VA-API hwaccel for any codec.
std::vector<HwDecodeOptions> hw_decode_candidates(std::string_view codec_name, bool is_8k);

// The cached or newly probed choice for a codec (as the media probe names it) and size. An empty
// codec name gives software decoding without probing.
HwDecodeOptions select_hw_decode(std::string_view codec_name, const std::filesystem::path& ffmpeg,
                                 const std::filesystem::path& input, std::uint32_t width, std::uint32_t height);

// Decodes one frame of the input with the candidate's options. True only when FFmpeg succeeds and
// the frame came from the hardware: a generic hwaccel ("-hwaccel X" alone) must deliver hardware
// frames, since FFmpeg silently decodes in software when the device cannot take the codec.
bool probe_hw_decode(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                     const HwDecodeOptions& candidate);

// The probe's full argument list for a candidate.
std::vector<std::string> hw_decode_probe_args(const std::filesystem::path& input, const HwDecodeOptions& candidate);

std::optional<HwDecodeOptions> first_working_hw_decode(const std::vector<HwDecodeOptions>& candidates,
                                                       const std::filesystem::path& ffmpeg,
                                                       const std::filesystem::path& input);

}  // namespace kavriconverter_lib::engine
