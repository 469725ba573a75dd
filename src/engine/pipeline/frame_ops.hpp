// Pure operations on RGBA frames between decoding or rendering and encoding: crop, nearest-neighbour
// scale, flattening onto a background colour, colour parsing and crop-rectangle mapping.
//
// A frame is width x height x 4 bytes, rows top to bottom, R G B A with straight alpha, rows packed.
// None of the operations fails or logs: bad sizes and rectangles are clamped, and pixels a short
// buffer does not hold read as transparent black.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::engine {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const Rgb&) const = default;
};

// The bytes of a width x height frame.
std::size_t rgba_bytes(std::uint32_t width, std::uint32_t height);

struct CroppedFrame {
    std::vector<std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The rectangle clamped into a width x height frame (both at least 1), its sides made even and at
// least 2 unless the frame itself is one pixel wide or high, then moved back inside the frame.
CropConfig normalize_crop(const CropConfig& crop, std::uint32_t width, std::uint32_t height);

// The normalised rectangle of the frame as a new buffer; a copy when it is the whole frame or the
// frame is empty.
CroppedFrame crop_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                       const CropConfig& crop);

// Nearest-neighbour resampling without a half-pixel offset: target (x, y) samples source
// (x * sw / dw, y * sh / dh).
std::vector<std::uint8_t> scale_nearest(std::span<const std::uint8_t> rgba, std::uint32_t src_width,
                                        std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height);

// scale_nearest's pixels written into `out` (at least dst_width x dst_height x 4 bytes, else left
// untouched), so that a caller can reuse one buffer for every frame.
void scale_nearest_into(std::span<const std::uint8_t> rgba, std::uint32_t src_width, std::uint32_t src_height,
                        std::span<std::uint8_t> out, std::uint32_t dst_width, std::uint32_t dst_height);

// The pixels of scale_nearest(crop_rgba(...)) in one pass into `out` (as scale_nearest_into),
// without the cropped copy in between.
void crop_scale_into(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                     const CropConfig& crop, std::span<std::uint8_t> out, std::uint32_t dst_width,
                     std::uint32_t dst_height);

// "#RRGGBB", "RRGGBB", with any number of leading '#' and white space around; nothing else.
std::optional<Rgb> parse_hex_color(std::string_view text);

// Blends every pixel that is not opaque over the colour and makes the whole frame opaque.
void flatten_over_background(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, Rgb color);

// The crop (in source pixels) carried to the target grid and normalised there; absent when the
// frames need no crop. Without a crop, an odd target side still yields a rectangle that drops the
// last column or row.
std::optional<CropConfig> map_crop_rect(const std::optional<CropConfig>& crop, std::uint32_t src_width,
                                        std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height);

// Refuses an output frame size (from the settings) whose RGBA buffer would exceed the image
// allocation limit, before any frame of that size is allocated.
Status check_frame_size(std::uint32_t width, std::uint32_t height);

}  // namespace kavriconverter_lib::engine
