#include "engine/pipeline/frame_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/image/image_decode.hpp"
#include "numeric.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::uint64_t kBytesPerPixel = 4;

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

// What sampling does with a source row that the buffer does not hold whole: take the pixels it
// does hold (scaling), or leave the target row zero (a cropped row that is not there).
enum class ShortRow { PerPixel, Zero };

// Nearest-neighbour sampling of the region of a frame `src_width` pixels wide into a dst_width x
// dst_height target (all sides at least 1): target (x, y) takes region (x * w / dw, y * h / dh).
// Column offsets are computed once, and a target row that samples the same source row as the one
// above it is a copy of that row.
void sample_nearest(std::span<const std::uint8_t> rgba, std::uint32_t src_width, const CropConfig& region,
                    ShortRow short_row, std::span<std::uint8_t> out, std::uint32_t dst_width,
                    std::uint32_t dst_height) {
    std::vector<std::uint32_t> columns(dst_width);
    for (std::uint64_t x = 0; x < dst_width; ++x) columns[x] = static_cast<std::uint32_t>(x * region.width / dst_width);
    const std::uint64_t row_bytes = std::uint64_t{dst_width} * kBytesPerPixel;
    const std::uint64_t region_row_bytes = std::uint64_t{region.width} * kBytesPerPixel;
    std::uint64_t previous_source = UINT64_MAX;
    for (std::uint64_t y = 0; y < dst_height; ++y) {
        std::uint8_t* target = out.data() + y * row_bytes;
        const std::uint64_t source_row = region.y + y * region.height / dst_height;
        if (source_row == previous_source) {
            std::memcpy(target, target - row_bytes, row_bytes);
            continue;
        }
        previous_source = source_row;
        const std::uint64_t start = (source_row * src_width + region.x) * kBytesPerPixel;
        if (start + region_row_bytes <= rgba.size()) {
            const std::uint8_t* source = rgba.data() + start;
            if (region.width == dst_width) {
                std::memcpy(target, source, row_bytes);
                continue;
            }
            for (std::uint32_t column : columns) {
                std::memcpy(target, source + std::uint64_t{column} * kBytesPerPixel, kBytesPerPixel);
                target += kBytesPerPixel;
            }
        } else if (short_row == ShortRow::Zero) {
            std::memset(target, 0, row_bytes);
        } else {
            for (std::uint32_t column : columns) {
                const std::uint64_t offset = start + std::uint64_t{column} * kBytesPerPixel;
                if (offset + 3 < rgba.size()) {
                    std::memcpy(target, rgba.data() + offset, kBytesPerPixel);
                } else {
                    std::memset(target, 0, kBytesPerPixel);
                }
                target += kBytesPerPixel;
            }
        }
    }
}

// The flattened channel, round((1 - a) * background + channel * a) with a = alpha / 255, in
// integers: (channel * alpha + background * (255 - alpha) + 127) / 255. The exact quotient's
// fraction is a multiple of 1/255, never closer than 1/510 to a half, and the 32-bit float formula
// errs by far less, so both round to the same byte. Alpha 255 gives the channel itself. The
// division: (n + 1 + (n >> 8)) >> 8 equals n / 255 for n < 65535, and n stays below 65153.
constexpr std::uint32_t divide_by_255(std::uint32_t n) { return (n + 1 + (n >> 8)) >> 8; }

std::uint32_t flatten_pixel(std::uint32_t pixel, Rgb color) {
    const std::uint32_t alpha = pixel >> 24, keep = 255 - alpha;
    auto channel = [&](int shift, std::uint32_t background) {
        return divide_by_255(((pixel >> shift) & 0xff) * alpha + background * keep + 127) << shift;
    };
    return channel(0, color.r) | channel(8, color.g) | channel(16, color.b) | 0xff000000u;
}

#if defined(__SSE2__)
// Two pixels in 16-bit lanes (R G B A R G B A) flattened by flatten_pixel's formula; the alpha
// lanes come out as garbage and are set afterwards.
__m128i flatten_two(__m128i pixels, __m128i background) {
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(pixels, 0xff), 0xff);
    const __m128i keep = _mm_sub_epi16(_mm_set1_epi16(255), alpha);
    __m128i n = _mm_add_epi16(_mm_mullo_epi16(pixels, alpha), _mm_mullo_epi16(background, keep));
    n = _mm_add_epi16(n, _mm_set1_epi16(127));
    return _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(n, _mm_set1_epi16(1)), _mm_srli_epi16(n, 8)), 8);
}

// Flattens whole groups of four pixels; returns how many pixels it did. Groups that are all
// opaque are left as they are.
std::uint64_t flatten_groups(std::uint8_t* rgba, std::uint64_t pixels, Rgb color) {
    const __m128i background = _mm_setr_epi16(color.r, color.g, color.b, 0, color.r, color.g, color.b, 0);
    const __m128i opaque_alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    const __m128i zero = _mm_setzero_si128();
    const std::uint64_t groups = pixels / 4;
    for (std::uint64_t g = 0; g < groups; ++g) {
        auto* at = reinterpret_cast<__m128i*>(rgba + g * 16);
        const __m128i four = _mm_loadu_si128(at);
        const int alpha_bits = _mm_movemask_epi8(_mm_cmpeq_epi8(four, _mm_set1_epi8(-1))) & 0x8888;
        if (alpha_bits == 0x8888) continue;
        const __m128i low = flatten_two(_mm_unpacklo_epi8(four, zero), background);
        const __m128i high = flatten_two(_mm_unpackhi_epi8(four, zero), background);
        _mm_storeu_si128(at, _mm_or_si128(_mm_packus_epi16(low, high), opaque_alpha));
    }
    return groups * 4;
}
#else
std::uint64_t flatten_groups(std::uint8_t*, std::uint64_t, Rgb) { return 0; }
#endif

}  // namespace

std::size_t rgba_bytes(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::size_t>(width) * height * kBytesPerPixel;
}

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
    sample_nearest(rgba, src_width, {0, 0, src_width, src_height}, ShortRow::PerPixel, out, dst_width, dst_height);
    return out;
}

void scale_nearest_into(std::span<const std::uint8_t> rgba, std::uint32_t src_width, std::uint32_t src_height,
                        std::span<std::uint8_t> out, std::uint32_t dst_width, std::uint32_t dst_height) {
    if (out.size() < rgba_bytes(dst_width, dst_height)) return;
    if (src_width == 0 || src_height == 0) {
        std::fill_n(out.begin(), rgba_bytes(dst_width, dst_height), std::uint8_t{0});
        return;
    }
    sample_nearest(rgba, src_width, {0, 0, src_width, src_height}, ShortRow::PerPixel, out, dst_width, dst_height);
}

void crop_scale_into(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height,
                     const CropConfig& crop, std::span<std::uint8_t> out, std::uint32_t dst_width,
                     std::uint32_t dst_height) {
    if (out.size() < rgba_bytes(dst_width, dst_height)) return;
    if (width == 0 || height == 0) {
        scale_nearest_into(rgba, width, height, out, dst_width, dst_height);
        return;
    }
    const CropConfig rect = normalize_crop(crop, width, height);
    // crop_rgba hands the whole frame on as it is, so its short rows are scaled pixel by pixel.
    const bool whole = rect == CropConfig{0, 0, width, height};
    sample_nearest(rgba, width, rect, whole ? ShortRow::PerPixel : ShortRow::Zero, out, dst_width, dst_height);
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
    static_assert(std::endian::native == std::endian::little, "a pixel word has red in its low byte");
    const std::uint64_t pixels = bytes / kBytesPerPixel;
    for (std::uint64_t i = flatten_groups(rgba.data(), pixels, color); i < pixels; ++i) {
        std::uint8_t* at = rgba.data() + i * kBytesPerPixel;
        std::uint32_t pixel;
        std::memcpy(&pixel, at, kBytesPerPixel);
        pixel = flatten_pixel(pixel, color);
        std::memcpy(at, &pixel, kBytesPerPixel);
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
