/*
 * Turns the image data of SWF characters into RGBA pixels: encoded images with an optional
 * separate alpha plane, and zlib-compressed lossless bitmaps. The size query and the decoder for
 * encoded images apply the same JPEG repair first, so both look at the same bytes. Inflation is
 * limited to what the picture can use, which bounds memory on streams that expand far. Data that
 * cannot be decoded gives no value, while lossless pixel data that ends early leaves the remaining
 * pixels transparent black.
 */
#include "engine/document/character_bitmaps.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/image/image_decode.hpp"
#include "engine/swf/zlib_inflate.hpp"

namespace kavriconverter_lib::engine {

namespace {

// A starting capacity for the output buffer, not a limit; max_output is the limit.
constexpr std::size_t kInflateReserve = std::size_t{64} << 10;

// SWF writers put EOI/SOI pairs (FF D9 FF D8) into JPEG data: right after the SOI (FF D8 FF D9
// FF D8 ...), before it (FF D9 FF D8 FF D8 ...), or between the table segments and the image
// when tables and image are stored as two streams. Decoders stop at such an EOI, so every pair
// met before the first frame or scan header is dropped. Empty when there is none.
std::vector<std::uint8_t> without_erroneous_header(std::span<const std::uint8_t> data) {
    auto pair_at = [](std::span<const std::uint8_t> d, std::size_t pos) {
        return d.size() >= pos + 4 && d[pos] == 0xFF && d[pos + 1] == 0xD9 && d[pos + 2] == 0xFF && d[pos + 3] == 0xD8;
    };
    std::span<const std::uint8_t> body = data;
    bool changed = false;
    // FF D9 FF D8 FF D8 loses its first four bytes and then starts with its real SOI. The second
    // SOI is required because without it the pair's own FF D8 is the only one.
    if (pair_at(body, 0) && body.size() >= 6 && body[4] == 0xFF && body[5] == 0xD8) {
        body = body.subspan(4);
        changed = true;
    }
    // Data without a leading SOI, such as a PNG, is not walked; an empty result tells the callers
    // to use the original bytes.
    if (body.size() < 2 || body[0] != 0xFF || body[1] != 0xD8) {
        return changed ? std::vector<std::uint8_t>(body.begin(), body.end()) : std::vector<std::uint8_t>{};
    }
    std::vector<std::uint8_t> out;
    std::size_t copied = 0;  // bytes of body already in out
    std::size_t pos = 2;
    while (pos + 4 <= body.size() && body[pos] == 0xFF) {
        const std::uint8_t marker = body[pos + 1];
        // Must come before the EOI test below, which would end the walk at the pair. For FF D8 FF
        // D9 FF D8 FF DB, the pair is at 2: bytes 0 and 1 are copied, copied becomes 6, and the
        // output reads FF D8 FF DB.
        if (pair_at(body, pos)) {
            out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(copied),
                       body.begin() + static_cast<std::ptrdiff_t>(pos));
            pos += 4;
            copied = pos;
            changed = true;
            continue;
        }
        // JPEG allows extra FF fill bytes before a marker, so step one byte and look again.
        if (marker == 0xFF) {
            ++pos;
            continue;
        }
        // TEM and the restart markers carry no length field; reading one would skip by an
        // arbitrary amount.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        // A frame header, a scan or an EOI not followed by an SOI ends the walk.
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof || marker == 0xDA || marker == 0xD9 || marker == 0xD8) break;
        // The length is big-endian and counts its own two bytes but not the marker, so a value
        // below 2 is malformed. A table with length 00 43 (67) moves pos on by 69.
        const std::size_t length = (std::size_t{body[pos + 2]} << 8) | body[pos + 3];
        if (length < 2) break;
        pos += 2 + length;
    }
    if (!changed) return {};
    // The tail starts at copied, not at pos, so everything after the last dropped pair is kept
    // wherever the walk stopped, even if a length pointed past the end.
    out.insert(out.end(), body.begin() + static_cast<std::ptrdiff_t>(copied), body.end());
    return out;
}

// Inflates a zlib stream, stopping once max_output bytes are produced. Absent on a corrupt
// stream; a stream that ends early yields what it holds.
std::optional<std::vector<std::uint8_t>> inflate_bounded(std::span<const std::uint8_t> compressed,
                                                         std::size_t max_output) {
    auto inflated = swf::inflate_zlib(compressed, {.max_output = max_output, .initial_capacity = kInflateReserve});
    if (!inflated) return std::nullopt;
    return std::move(inflated->data);
}

}  // namespace

std::optional<ImageSize> image_rgba_size(std::span<const std::uint8_t> image_data) {
    const std::vector<std::uint8_t> repaired = without_erroneous_header(image_data);
    auto size = read_image_size(repaired.empty() ? image_data : std::span<const std::uint8_t>(repaired));
    if (!size) return std::nullopt;
    return *size;
}

std::optional<DecodedBitmap> decode_image_rgba(std::span<const std::uint8_t> image_data,
                                               std::span<const std::uint8_t> alpha_data) {
    const std::vector<std::uint8_t> repaired = without_erroneous_header(image_data);
    // This span may point into repaired, which therefore has to outlive the decode.
    const std::span<const std::uint8_t> encoded = repaired.empty() ? image_data : std::span<const std::uint8_t>(repaired);
    ImageResult decoded = decode_image(encoded);
    if (!decoded) return std::nullopt;
    DecodedBitmap bitmap{std::move(decoded->rgba), decoded->width, decoded->height};

    const std::size_t pixels = std::size_t{bitmap.width} * bitmap.height;
    if (pixels >= 1 && !alpha_data.empty()) {
        const auto plane = inflate_bounded(alpha_data, pixels);
        // The plane holds one byte per pixel and is used only when it covers the whole image;
        // otherwise the decoder's own alpha stays. Colour bytes are not changed.
        if (plane && plane->size() >= pixels) {
            for (std::size_t i = 0; i < pixels; ++i) bitmap.rgba[i * 4 + 3] = (*plane)[i];
        }
    }
    return bitmap;
}

bool lossless_bitmap_usable(std::uint8_t version, std::uint16_t width, std::uint16_t height,
                            std::span<const std::uint8_t> compressed) {
    if (version != 1 && version != 2) return false;
    // Checked before decode_lossless_bitmap allocates width * height * 4 bytes.
    if (!rgba_size_within_limit(width, height)) return false;
    // One output byte is enough to show that the stream opens and holds data, without inflating
    // the whole bitmap.
    const auto start = inflate_bounded(compressed, 1);
    return start && !start->empty();
}

std::optional<std::vector<std::uint8_t>> decode_lossless_bitmap(std::uint8_t version, std::uint8_t format,
                                                                std::uint8_t color_table_size, std::uint16_t width,
                                                                std::uint16_t height,
                                                                std::span<const std::uint8_t> compressed) {
    if (!lossless_bitmap_usable(version, width, height, compressed)) return std::nullopt;
    const std::size_t w = width;
    const std::size_t h = height;

    // The bytes the layout can use; inflation stops there.
    std::size_t table_bytes = 0;
    // Stays 0 for an unknown format and for Rgb15 with version 2. One byte is then inflated and
    // the result is a fully transparent bitmap of the given size.
    std::size_t needed = 0;
    if (format == kLosslessColorMap8) {
        // The stored size is one less than the number of entries: 255 means 256 colours, or 768
        // bytes as RGB in version 1 and 1024 as RGBA in version 2.
        table_bytes = (std::size_t{color_table_size} + 1) * (version == 1 ? 3 : 4);
        // Rows of indices are padded to a multiple of four bytes: a width of 5 takes (5 + 3) & ~3
        // = 8 bytes.
        needed = table_bytes + ((w + 3) & ~std::size_t{3}) * h;
    } else if (format == kLosslessRgb15 && version == 1) {
        needed = ((w * 2 + 3) & ~std::size_t{3}) * h;
    } else if (format == kLosslessRgb32) {
        needed = w * 4 * h;
    }
    const auto data = inflate_bounded(compressed, std::max<std::size_t>(needed, 1));
    if (!data || data->empty()) return std::nullopt;

    std::vector<std::uint8_t> rgba(w * h * 4, 0);
    if (w == 0 || h == 0) return rgba;
    const std::vector<std::uint8_t>& d = *data;

    if (format == kLosslessColorMap8) {
        // Without a complete colour table no index can be resolved, so the whole bitmap becomes
        // opaque light grey.
        if (d.size() < table_bytes) {
            for (std::size_t i = 0; i < rgba.size(); i += 4) {
                rgba[i] = rgba[i + 1] = rgba[i + 2] = 200;
                rgba[i + 3] = 255;
            }
            return rgba;
        }
        const std::size_t entries = std::size_t{color_table_size} + 1;
        const std::size_t entry_size = version == 1 ? 3 : 4;
        const std::size_t stride = (w + 3) & ~std::size_t{3};
        for (std::size_t y = 0; y < h; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t at = table_bytes + y * stride + x;
                // Rows are stored in order, so nothing later can be present either; the pixels
                // decoded so far are kept.
                if (at >= d.size()) return rgba;
                const std::size_t index = d[at];
                // An index past the table would read pixel data as a colour, so that pixel stays
                // transparent.
                if (index >= entries) continue;
                const std::uint8_t* e = d.data() + index * entry_size;
                std::uint8_t* p = rgba.data() + (y * w + x) * 4;
                p[0] = e[0];
                p[1] = e[1];
                p[2] = e[2];
                p[3] = version == 1 ? 255 : e[3];
            }
        }
    } else if (format == kLosslessRgb15 && version == 1) {
        const std::size_t stride = (w * 2 + 3) & ~std::size_t{3};
        // Repeats the top bits in the low ones so that the full range is reached: 31 gives 248 | 7
        // = 255, and 16 gives 128 | 4 = 132.
        auto widen = [](unsigned c) { return static_cast<std::uint8_t>((c << 3) | (c >> 2)); };
        for (std::size_t y = 0; y < h; ++y) {
            for (std::size_t x = 0; x < w; ++x) {
                const std::size_t at = y * stride + x * 2;
                if (at + 2 > d.size()) return rgba;
                // Big-endian, with the top bit unused and five bits per channel: 7C 00 gives red
                // 31 and no green or blue.
                const unsigned v = (unsigned{d[at]} << 8) | d[at + 1];
                std::uint8_t* p = rgba.data() + (y * w + x) * 4;
                p[0] = widen((v >> 10) & 0x1F);
                p[1] = widen((v >> 5) & 0x1F);
                p[2] = widen(v & 0x1F);
                p[3] = 255;
            }
        }
    } else if (format == kLosslessRgb32) {
        // Four-byte pixels need no row padding, so the data is read as one flat run; a short
        // stream fills only its whole pixels.
        const std::size_t pixels = std::min(w * h, d.size() / 4);
        for (std::size_t i = 0; i < pixels; ++i) {
            const std::uint8_t* s = d.data() + i * 4;
            std::uint8_t* p = rgba.data() + i * 4;
            p[0] = s[1];
            p[1] = s[2];
            p[2] = s[3];
            // The source order is alpha, red, green, blue; version 1 has no alpha, so its first
            // byte is ignored.
            p[3] = version == 1 ? 255 : s[0];
        }
    }
    return rgba;
}

std::string lossless_format_name(std::uint8_t format, std::uint8_t color_table_size) {
    switch (format) {
        case kLosslessColorMap8: return fmt::format("ColorMap8 {{ num_colors: {} }}", color_table_size);
        case kLosslessRgb15: return "Rgb15";
        case kLosslessRgb32: return "Rgb32";
        default: return fmt::format("Unknown({})", format);
    }
}

}  // namespace kavriconverter_lib::engine
