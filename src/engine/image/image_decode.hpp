// Decoding of encoded still images (JPEG, PNG, TIFF) into straight 8-bit RGBA.
//
// Every decoder reports its failures as a text and never ends the process; a decode that would
// need more than kMaxImageAllocation bytes is refused before the pixel buffer is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavriconverter_lib::engine {

// Allocation limit of one decoded image (512 MiB).
inline constexpr std::uint64_t kMaxImageAllocation = 0x20000000;

enum class ImageFormat { Unknown, Jpeg, Png, Gif, Tiff };

// RGBA bytes, 4 per pixel, rows top-down without padding, straight (not premultiplied) alpha.
struct RgbaImage {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

using ImageResult = std::expected<RgbaImage, std::string>;

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// Guesses the format from the leading bytes (magic numbers).
ImageFormat detect_image_format(std::span<const std::uint8_t> bytes);

// True when width x height RGBA pixels stay within kMaxImageAllocation.
bool rgba_size_within_limit(std::uint64_t width, std::uint64_t height);

// Detects the format and decodes; an unknown format or one without a decoder (GIF) is an error.
ImageResult decode_image(std::span<const std::uint8_t> bytes);

// The size a JPEG or PNG declares, read from its header with the checks its decode makes before
// allocating (a JPEG whose data is too short for its size is refused); other formats fail.
std::expected<ImageSize, std::string> read_image_size(std::span<const std::uint8_t> bytes);

// Decodes the bytes as the named format.
ImageResult decode_image_as(ImageFormat format, std::span<const std::uint8_t> bytes);

}  // namespace kavriconverter_lib::engine
