#include "engine/pipeline/frame_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/image/image_decode.hpp"
#include "numeric.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::uint64_t kBytesPerPixel = 4;

std::uint64_t rgba_bytes(std::uint64_t width, std::uint64_t height) { return width * height * kBytesPerPixel; }

// One side of the normalisation: the clamped start and the even length (frame side >= 1).
std::pair<std::uint32_t, std::uint32_t> normalize_span(std::uint32_t start, std::uint32_t length,
                                                       std::uint32_t side) {
    const std::uint32_t first = std::min(start, side - 1);
    const std::uint32_t room = side - first;
    std::uint32_t len = std::min(std::max(length, 1u), room);
    if (len >= 2) {
        len &= ~1u;
    } else {
        len = (room < 2 && side < 2) ? side : 2;
    }
    return {std::min(first, side - len), len};
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::uint32_t scaled_coordinate(std::uint32_t value, double factor) {
    return saturating_cast<std::uint32_t>(round_half_away(static_cast<double>(value) * factor));
}

}  // namespace

CropConfig normalize_crop(const CropConfig& crop, std::uint32_t width, std::uint32_t height) {
    const auto [x, w] = normalize_span(crop.x, crop.width, width);
    const auto [y, h] = normalize_span(crop.y, crop.height, height);
    return CropConfig{x, y, w, h};
}

CroppedFrame crop_rgba(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                       const CropConfig& crop) {
    if (width == 0 || height == 0) return {{rgba.begin(), rgba.end()}, width, height};
    const CropConfig rect = normalize_crop(crop, width, height);
    if (rect == CropConfig{0, 0, width, height}) return {{rgba.begin(), rgba.end()}, width, height};

    CroppedFrame out{std::vector<std::uint8_t>(rgba_bytes(rect.width, rect.height)), rect.width, rect.height};
    const std::uint64_t row_bytes = std::uint64_t{rect.width} * kBytesPerPixel;
    for (std::uint32_t r = 0; r < rect.height; ++r) {
        const std::uint64_t offset = ((std::uint64_t{rect.y} + r) * width + rect.x) * kBytesPerPixel;
        if (offset + row_bytes > rgba.size()) continue;
        std::memcpy(out.rgba.data() + r * row_bytes, rgba.data() + offset, row_bytes);
    }
    return out;
}

std::vector<std::uint8_t> scale_nearest(std::span<const std::uint8_t> rgba, std::uint32_t src_width,
                                        std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height) {
    if (src_width == 0 || src_height == 0 || dst_width == 0 || dst_height == 0) {
        return std::vector<std::uint8_t>(rgba_bytes(dst_width, dst_height));
    }
    if (src_width == dst_width && src_height == dst_height) {
        const auto count = std::min<std::uint64_t>(rgba_bytes(src_width, src_height), rgba.size());
        return {rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(count)};
    }
    std::vector<std::uint8_t> out(rgba_bytes(dst_width, dst_height));
    std::vector<std::uint64_t> column_offsets(dst_width);
    for (std::uint64_t x = 0; x < dst_width; ++x) column_offsets[x] = x * src_width / dst_width * kBytesPerPixel;
    std::uint8_t* target = out.data();
    for (std::uint64_t y = 0; y < dst_height; ++y) {
        const std::uint64_t row_offset = y * src_height / dst_height * src_width * kBytesPerPixel;
        for (std::uint64_t column : column_offsets) {
            const std::uint64_t offset = row_offset + column;
            if (offset + 3 < rgba.size()) std::memcpy(target, rgba.data() + offset, kBytesPerPixel);
            target += kBytesPerPixel;
        }
    }
    return out;
}

std::optional<Rgb> parse_hex_color(std::string_view text) {
    std::string_view digits = text::trim_unicode_whitespace(text);
    while (digits.starts_with('#')) digits.remove_prefix(1);
    if (digits.size() != 6) return std::nullopt;
    std::uint8_t channels[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const int high = hex_digit(digits[2 * i]);
        const int low = hex_digit(digits[2 * i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        channels[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    return Rgb{channels[0], channels[1], channels[2]};
}

void flatten_over_background(std::span<std::uint8_t> rgba, std::uint32_t width, std::uint32_t height, Rgb color) {
    const std::uint64_t bytes = rgba_bytes(width, height);
    if (bytes == 0 || rgba.size() < bytes) return;
    // The blended channel values for each alpha that occurs, built when it first does: most
    // frames hold only a few alpha values, and a row costs 768 evaluations of the formula.
    std::array<bool, 256> built{};
    std::array<std::array<std::array<std::uint8_t, 256>, 3>, 256> blended;
    const float background[3] = {static_cast<float>(color.r), static_cast<float>(color.g), static_cast<float>(color.b)};
    auto build_row = [&](std::uint8_t value) {
        const float alpha = static_cast<float>(value) / 255.0f;
        for (int c = 0; c < 3; ++c) {
            for (int channel = 0; channel < 256; ++channel) {
                blended[value][c][channel] = alpha >= 0.999f ? static_cast<std::uint8_t>(channel)
                                                             : round_to_byte((1.0f - alpha) * background[c] +
                                                                             static_cast<float>(channel) * alpha);
            }
        }
        built[value] = true;
    };
    for (std::uint64_t i = 0; i < bytes; i += kBytesPerPixel) {
        std::uint8_t* pixel = rgba.data() + i;
        const std::uint8_t alpha = pixel[3];
        if (!built[alpha]) build_row(alpha);
        const auto& row = blended[alpha];
        pixel[0] = row[0][pixel[0]];
        pixel[1] = row[1][pixel[1]];
        pixel[2] = row[2][pixel[2]];
        pixel[3] = 255;
    }
}

std::optional<CropConfig> map_crop_rect(const std::optional<CropConfig>& crop, std::uint32_t src_width,
                                        std::uint32_t src_height, std::uint32_t dst_width, std::uint32_t dst_height) {
    CropConfig rect{0, 0, dst_width, dst_height};
    if (crop) {
        rect = *crop;
        const bool same_grid = src_width == dst_width && src_height == dst_height;
        if (src_width != 0 && src_height != 0 && !same_grid) {
            const double fx = static_cast<double>(dst_width) / static_cast<double>(src_width);
            const double fy = static_cast<double>(dst_height) / static_cast<double>(src_height);
            rect = CropConfig{scaled_coordinate(crop->x, fx), scaled_coordinate(crop->y, fy),
                              std::max(scaled_coordinate(crop->width, fx), 1u),
                              std::max(scaled_coordinate(crop->height, fy), 1u)};
        }
    }
    if (dst_width == 0 || dst_height == 0) {
        rect = CropConfig{0, 0, std::max(dst_width, 1u), std::max(dst_height, 1u)};
    } else {
        rect = normalize_crop(rect, dst_width, dst_height);
    }
    if (rect == CropConfig{0, 0, dst_width, dst_height}) return std::nullopt;
    return rect;
}

Status check_frame_size(std::uint32_t width, std::uint32_t height) {
    if (rgba_size_within_limit(width, height)) return {};
    return fail(AppError::pipeline(fmt::format("Frame size {}x{} is too large ({} bytes per frame at most)", width,
                                               height, kMaxImageAllocation)));
}

}  // namespace kavriconverter_lib::engine
