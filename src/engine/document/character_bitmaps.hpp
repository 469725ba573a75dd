// Decoding of SWF bitmap characters (DefineBits family and DefineBitsLossless/2) into straight
// RGBA bytes, 4 per pixel, rows top-down. An absent result means the tag leaves no character.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/image/image_decode.hpp"

namespace kavriconverter_lib::engine {

struct DecodedBitmap {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// DefineBits, DefineBitsJPEG2 (alpha empty) and DefineBitsJPEG3/4 (alpha = the zlib-compressed
// BitmapAlphaData). The image data may be JPEG, PNG or GIF; GIF has no decoder.
std::optional<DecodedBitmap> decode_image_rgba(std::span<const std::uint8_t> image_data,
                                               std::span<const std::uint8_t> alpha_data);

// The size decode_image_rgba would give, from the image's header (JPEG and PNG only); absent
// when the header is unreadable, refused, or of another format.
std::optional<ImageSize> image_rgba_size(std::span<const std::uint8_t> image_data);

// DefineBitsLossless bitmap formats.
inline constexpr std::uint8_t kLosslessColorMap8 = 3;
inline constexpr std::uint8_t kLosslessRgb15 = 4;
inline constexpr std::uint8_t kLosslessRgb32 = 5;

// DefineBitsLossless (version 1) and DefineBitsLossless2 (version 2). color_table_size is the
// stored table size byte of format 3 (the table holds that many entries plus one).
std::optional<std::vector<std::uint8_t>> decode_lossless_bitmap(std::uint8_t version, std::uint8_t format,
                                                                std::uint8_t color_table_size, std::uint16_t width,
                                                                std::uint16_t height,
                                                                std::span<const std::uint8_t> compressed);

// Whether a DefineBitsLossless bitmap leaves a character, without decoding it: a known version,
// a size within the allocation limit and a zlib stream that starts to inflate.
bool lossless_bitmap_usable(std::uint8_t version, std::uint16_t width, std::uint16_t height,
                            std::span<const std::uint8_t> compressed);

// The format's name in log lines: "Rgb15", "Rgb32" or "ColorMap8 { num_colors: N }".
std::string lossless_format_name(std::uint8_t format, std::uint8_t color_table_size);

}  // namespace kavriconverter_lib::engine
