/*
 * Decodes small images built in memory and compares the resulting RGBA bytes with values worked
 * out by hand. One group feeds decode_image_rgba JPEG and PNG data, with or without a compressed
 * alpha plane, and uses the plain decode_image as the reference for what happens without header
 * repair. The other group feeds decode_lossless_bitmap zlib streams of palette, 15-bit and 32-bit
 * pixels in both tag versions. A wrong header or stream must give an empty result, while pixel
 * data that merely ends early gives a partly filled bitmap.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/document/character_bitmaps.hpp"
#include "engine/image/image_fixtures.hpp"

namespace {

using namespace kavriconverter_lib::engine;
using namespace image_test;

TEST(CharacterBitmaps, Jpeg3AlphaPlaneNeedsEveryPixel) {
    const Bytes jpeg = encode_jpeg(pattern_rgba(4, 2), 4, 2);
    const Bytes plane = {0, 10, 20, 30, 40, 50, 60, 70};
    auto full = decode_image_rgba(jpeg, zlib_compress(plane));
    ASSERT_TRUE(full);
    for (std::size_t i = 0; i < plane.size(); ++i) EXPECT_EQ(full->rgba[i * 4 + 3], plane[i]);

    // Ten alpha bytes for eight pixels: the two extra bytes are ignored, and the last pixel takes
    // the eighth byte, 8.
    auto longer = decode_image_rgba(jpeg, zlib_compress(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->rgba[7 * 4 + 3], 8);

    // A plane one byte short, a plane that is not zlib and no plane at all end alike: every pixel
    // stays opaque. A short plane is not applied to the pixels it does cover.
    for (const Bytes& alpha : {zlib_compress(Bytes(plane.begin(), plane.end() - 1)), Bytes{1, 2, 3}, Bytes{}}) {
        auto kept = decode_image_rgba(jpeg, alpha);
        ASSERT_TRUE(kept);
        for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(kept->rgba[i * 4 + 3], 255);
    }
}

TEST(CharacterBitmaps, Jpeg2CarryingPngKeepsItsAlphaAndGifIsNotDecoded) {
    const Bytes rgba = pattern_rgba(3, 2, 0x33);
    auto png = decode_image_rgba(encode_png(rgba, 3, 2), {});
    ASSERT_TRUE(png);
    EXPECT_EQ(png->rgba, rgba);
    EXPECT_FALSE(decode_image_rgba(Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0}, {}));
}

TEST(CharacterBitmaps, ErroneousHeaderBeforeTheImageIsDropped) {
    const Bytes jpeg = encode_jpeg(pattern_rgba(8, 8), 8, 8);
    // After the SOI, as SWF muxers write it: FF D8 FF D9 FF D8 <rest of the stream>.
    Bytes after_soi = {0xFF, 0xD8, 0xFF, 0xD9};
    after_soi.insert(after_soi.end(), jpeg.begin(), jpeg.end());
    EXPECT_FALSE(decode_image(after_soi)) << "the raw form stops at the EOI";
    auto fixed = decode_image_rgba(after_soi, {});
    ASSERT_TRUE(fixed);
    EXPECT_EQ(fixed->width, 8u);
    // Before the SOI: FF D9 FF D8 FF D8 ...
    Bytes before_soi = {0xFF, 0xD9, 0xFF, 0xD8};
    before_soi.insert(before_soi.end(), jpeg.begin(), jpeg.end());
    EXPECT_TRUE(decode_image_rgba(before_soi, {}));
    // Tables and image as two streams: FF D8 <tables> FF D9 FF D8 <frame, scan> FF D9.
    const Bytes sof0 = {0xFF, 0xC0};
    // The cut falls just before the baseline frame header, so the first stream holds only the
    // segments ahead of it. The check below stops the test if the encoder wrote no such header.
    const auto sof = std::search(jpeg.begin(), jpeg.end(), sof0.begin(), sof0.end());
    ASSERT_NE(sof, jpeg.end());
    Bytes split(jpeg.begin(), sof);
    split.insert(split.end(), {0xFF, 0xD9, 0xFF, 0xD8});
    split.insert(split.end(), sof, jpeg.end());
    // The first stream ends before any frame, so the raw decoder has no image to return. Dropping
    // the four marker bytes restores the original JPEG, hence the identical pixels below.
    EXPECT_FALSE(decode_image(split));
    auto joined = decode_image_rgba(split, {});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->rgba, decode_image(jpeg)->rgba);
    // An EOI/SOI pair inside the entropy-coded data is left alone.
    Bytes late = jpeg;
    late.insert(late.end() - 2, {0xFF, 0xD9, 0xFF, 0xD8});
    // Only the two outcomes are compared, so the test does not depend on whether the decoder
    // tolerates the stray markers.
    EXPECT_EQ(decode_image_rgba(late, {}).has_value(), decode_image(late).has_value());
}

// Zlib stream of a palette followed by its index rows. Byte c of entry i is i * 16 + c, so entry 1
// reads 16, 17, 18 and, with four-byte entries, 19.
Bytes color_map_data(int entries, std::size_t entry_size, const Bytes& indices) {
    Bytes raw;
    for (int i = 0; i < entries; ++i)
        for (std::size_t c = 0; c < entry_size; ++c) raw.push_back(static_cast<std::uint8_t>(i * 16 + c));
    raw.insert(raw.end(), indices.begin(), indices.end());
    return zlib_compress(raw);
}

TEST(CharacterBitmaps, ColorMappedRowsArePaddedAndIndicesChecked) {
    // Width 3: each index row takes 4 bytes (one padding byte). Table of 2 RGB entries (size byte 1).
    const Bytes indices = {0, 1, 2, 0xEE, 1, 0, 1, 0xEE};
    auto v1 = decode_lossless_bitmap(1, kLosslessColorMap8, 1, 3, 2, color_map_data(2, 3, indices));
    ASSERT_TRUE(v1);
    // The size byte holds the entry count less one, so 1 means two entries and index 2 is out of
    // range. Its pixel keeps the zeros of the fresh buffer. The 0xEE bytes must be stepped over,
    // or the second row would start one byte early.
    const Bytes expected_v1 = {0, 1, 2, 255, 16, 17, 18, 255, 0, 0, 0, 0,  // index 2 = table size: untouched
                               16, 17, 18, 255, 0, 1, 2, 255, 16, 17, 18, 255};
    EXPECT_EQ(*v1, expected_v1);

    auto v2 = decode_lossless_bitmap(2, kLosslessColorMap8, 1, 3, 2, color_map_data(2, 4, indices));
    ASSERT_TRUE(v2);
    // Version 2 entries carry their own alpha as a fourth byte, so 3 and 19 appear where version 1
    // gives 255.
    EXPECT_EQ(Bytes(v2->begin(), v2->begin() + 8), (Bytes{0, 1, 2, 3, 16, 17, 18, 19}));

    // Fewer bytes than the table: grey placeholder everywhere.
    auto grey = decode_lossless_bitmap(1, kLosslessColorMap8, 255, 2, 1, zlib_compress(Bytes(10, 1)));
    ASSERT_TRUE(grey);
    // Size byte 255 calls for 256 entries of three bytes, 768 in all, and only ten arrive. This
    // still counts as a decoded bitmap, not as a failure.
    EXPECT_EQ(*grey, (Bytes{200, 200, 200, 255, 200, 200, 200, 255}));

    // Index data ending early leaves the rest transparent black.
    auto partial = decode_lossless_bitmap(1, kLosslessColorMap8, 1, 3, 2, color_map_data(2, 3, Bytes{1}));
    ASSERT_TRUE(partial);
    EXPECT_EQ(Bytes(partial->begin(), partial->begin() + 4), (Bytes{16, 17, 18, 255}));
    // One index covers one of the six pixels, which leaves 5 * 4 = 20 zero bytes.
    EXPECT_EQ(Bytes(partial->begin() + 4, partial->end()), Bytes(20, 0));
}

TEST(CharacterBitmaps, DirectColourFormats) {
    // Format 4, width 1: 2 bytes per pixel padded to 4 per row.
    auto rgb15 = decode_lossless_bitmap(1, kLosslessRgb15, 0, 1, 3,
                                        zlib_compress(Bytes{0x7F, 0xFF, 0, 0, 0x00, 0x00, 0, 0, 0x7C, 0x00, 0, 0}));
    ASSERT_TRUE(rgb15);
    // Pixels are big-endian with five bits per channel: 0x7FFF gives 31 in each, scaled to 255,
    // and 0x7C00 sets red alone. The two zero bytes after each pixel are row padding.
    EXPECT_EQ(*rgb15, (Bytes{255, 255, 255, 255, 0, 0, 0, 255, 255, 0, 0, 255}));

    auto rgb32_v1 = decode_lossless_bitmap(1, kLosslessRgb32, 0, 1, 1, zlib_compress(Bytes{0x80, 0x40, 0x20, 0x10}));
    ASSERT_TRUE(rgb32_v1);
    // Version 1 has no alpha: the leading 0x80 is ignored and the pixel is opaque.
    EXPECT_EQ(*rgb32_v1, (Bytes{0x40, 0x20, 0x10, 255}));

    auto argb = decode_lossless_bitmap(2, kLosslessRgb32, 0, 1, 1, zlib_compress(Bytes{0x80, 0x40, 0x20, 0x10}));
    ASSERT_TRUE(argb);
    // Version 2 stores alpha first, so 0x80 moves from the front to the end.
    EXPECT_EQ(*argb, (Bytes{0x40, 0x20, 0x10, 0x80}));
}

TEST(CharacterBitmaps, LosslessFailuresAndEmptySizes) {
    const Bytes pixel = zlib_compress(Bytes{1, 2, 3, 4});
    EXPECT_FALSE(decode_lossless_bitmap(3, kLosslessRgb32, 0, 1, 1, pixel));
    EXPECT_FALSE(decode_lossless_bitmap(1, kLosslessRgb32, 0, 1, 1, Bytes{1, 2, 3, 4}));  // not zlib
    EXPECT_FALSE(decode_lossless_bitmap(1, kLosslessRgb32, 0, 1, 1, zlib_compress(Bytes{})));  // yields nothing
    // A width of zero is not an error: the result is present but holds no bytes, even though the
    // stream has data.
    auto empty = decode_lossless_bitmap(1, kLosslessRgb32, 0, 0, 7, pixel);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(CharacterBitmaps, FormatNamesForLogLines) {
    EXPECT_EQ(lossless_format_name(kLosslessColorMap8, 255), "ColorMap8 { num_colors: 255 }");
    EXPECT_EQ(lossless_format_name(kLosslessRgb15, 0), "Rgb15");
    EXPECT_EQ(lossless_format_name(kLosslessRgb32, 0), "Rgb32");
}

}  // namespace
