#include <gtest/gtest.h>

#include <algorithm>

#include "engine/document/character_bitmaps.hpp"
#include "engine/image/image_decode.hpp"
#include "image_fixtures.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib::engine;
using namespace swf_load_test;

TEST(ImageDecode, DetectsFormatFromLeadingBytes) {
    struct Case {
        Bytes bytes;
        ImageFormat format;
    };
    const std::vector<Case> cases = {
        {{0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0}, ImageFormat::Png},
        {{0xFF, 0xD8, 0xFF, 0xE0}, ImageFormat::Jpeg},
        {{'G', 'I', 'F', '8', '9', 'a', 1}, ImageFormat::Gif},
        {{'G', 'I', 'F', '8', '7', 'a'}, ImageFormat::Gif},
        {{'I', 'I', 0x2A, 0x00, 8}, ImageFormat::Tiff},
        {{'M', 'M', 0x00, 0x2A, 0}, ImageFormat::Tiff},
        {{0xFF, 0xD9, 0xFF, 0xD8}, ImageFormat::Unknown},
        {{'B', 'M', 0, 0}, ImageFormat::Unknown},
        {{0x89, 'P', 'N'}, ImageFormat::Unknown},
        {{}, ImageFormat::Unknown},
    };
    for (const auto& c : cases) EXPECT_EQ(detect_image_format(c.bytes), c.format);
}

TEST(ImageDecode, PngLayoutsBecomeStraightRgba) {
    const Bytes rgba = pattern_rgba(5, 3, 0x80);
    auto png = decode_image(encode_png(rgba, 5, 3));
    ASSERT_TRUE(png) << png.error();
    EXPECT_EQ(png->width, 5u);
    EXPECT_EQ(png->height, 3u);
    EXPECT_EQ(png->rgba, rgba);

    auto interlaced = decode_image(encode_png(rgba, 5, 3, PNG_COLOR_TYPE_RGBA, 8, true));
    ASSERT_TRUE(interlaced) << interlaced.error();
    EXPECT_EQ(interlaced->rgba, rgba);

    // Grey 8-bit: r = g = b = grey, alpha 255.
    auto grey = decode_image(encode_png(Bytes{0, 100, 255, 7}, 2, 2, PNG_COLOR_TYPE_GRAY));
    ASSERT_TRUE(grey) << grey.error();
    EXPECT_EQ(grey->rgba, (Bytes{0, 0, 0, 255, 100, 100, 100, 255, 255, 255, 255, 255, 7, 7, 7, 255}));

    // Grey+alpha 16-bit, big-endian samples: 0xFFFF -> 255, 0x8080 -> 128.
    auto grey16 = decode_image(encode_png(Bytes{0xFF, 0xFF, 0x80, 0x80}, 1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 16));
    ASSERT_TRUE(grey16) << grey16.error();
    EXPECT_EQ(grey16->rgba, (Bytes{255, 255, 255, 128}));

    // RGB: alpha 255 added.
    auto rgb = decode_image(encode_png(Bytes{1, 2, 3}, 1, 1, PNG_COLOR_TYPE_RGB));
    ASSERT_TRUE(rgb) << rgb.error();
    EXPECT_EQ(rgb->rgba, (Bytes{1, 2, 3, 255}));
}

TEST(ImageDecode, JpegDecodesOpaque) {
    const Bytes rgba = pattern_rgba(16, 8);
    for (bool progressive : {false, true}) {
        auto jpeg = decode_image(encode_jpeg(rgba, 16, 8, 100, progressive));
        ASSERT_TRUE(jpeg) << jpeg.error();
        EXPECT_EQ(jpeg->width, 16u);
        EXPECT_EQ(jpeg->height, 8u);
        ASSERT_EQ(jpeg->rgba.size(), rgba.size());
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            if (i % 4 == 3) {
                EXPECT_EQ(jpeg->rgba[i], 255);
            } else {
                EXPECT_NEAR(jpeg->rgba[i], rgba[i], 12) << i;
            }
        }
    }
}

TEST(ImageDecode, CmykJpegIsConvertedAsInvertedInk) {
    // Inverted CMYK: 255 means no ink. No cyan and no black with full magenta and
    // yellow ink is red.
    const Bytes cmyk = {255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
    tjhandle tj = tjInitCompress();
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    ASSERT_EQ(tjCompress2(tj, cmyk.data(), 2, 0, 2, TJPF_CMYK, &buf, &size, TJSAMP_444, 100, 0), 0);
    const Bytes jpeg(buf, buf + size);
    tjFree(buf);
    tjDestroy(tj);
    auto decoded = decode_image(jpeg);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_NEAR(decoded->rgba[0], 255, 4);
    EXPECT_NEAR(decoded->rgba[1], 0, 4);
    EXPECT_NEAR(decoded->rgba[2], 0, 4);
    EXPECT_EQ(decoded->rgba[3], 255);
}

TEST(ImageDecode, TiffWithAndWithoutAlpha) {
    kavri_test::TempDir dir;
    const Bytes rgba = pattern_rgba(4, 3, 0xFF);
    auto opaque = decode_image(encode_tiff(rgba, 4, 3, (dir / "a.tif").string(), false));
    ASSERT_TRUE(opaque) << opaque.error();
    EXPECT_EQ(opaque->rgba, rgba);

    Bytes translucent = pattern_rgba(4, 3, 0xFF);
    translucent[3] = 0;
    translucent[7] = 0x80;
    auto alpha = decode_image(encode_tiff(translucent, 4, 3, (dir / "b.tif").string(), true));
    ASSERT_TRUE(alpha) << alpha.error();
    EXPECT_EQ(alpha->rgba[3], 0);
    EXPECT_EQ(alpha->rgba[7], 0x80);
    // Straight colours come back (within the rounding of libtiff's premultiplication).
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(alpha->rgba[4 + c], translucent[4 + c], 2);
    EXPECT_EQ(Bytes(alpha->rgba.begin() + 8, alpha->rgba.end()), Bytes(translucent.begin() + 8, translucent.end()));
}

TEST(ImageDecode, FloatTiffIsClampedToBytes) {
    kavri_test::TempDir dir;
    // Samples outside 0..1 are clamped; the rest scale by 255 and round.
    auto rgb = decode_image(encode_float_tiff({0.0f, 0.5f, 1.0f, -1.0f, 2.0f, 0.2f}, 2, 1, 3, (dir / "f3.tif").string()));
    ASSERT_TRUE(rgb) << rgb.error();
    EXPECT_EQ(rgb->rgba, (Bytes{0, 128, 255, 255, 0, 255, 51, 255}));
    auto rgba = decode_image(encode_float_tiff({1.0f, 0.0f, 0.0f, 0.5f}, 1, 1, 4, (dir / "f4.tif").string()));
    ASSERT_TRUE(rgba) << rgba.error();
    EXPECT_EQ(rgba->rgba, (Bytes{255, 0, 0, 128}));
    auto grey = decode_image(encode_float_tiff({0.2f, 1.0f, 0.0f, 1.0f}, 1, 2, 1, (dir / "f1.tif").string()));
    ASSERT_TRUE(grey) << grey.error();
    EXPECT_EQ(grey->rgba, (Bytes{51, 51, 51, 255, 255, 255, 255, 255}));
    auto grey_alpha = decode_image(encode_float_tiff({0.2f, 0.0f}, 1, 1, 2, (dir / "f2.tif").string()));
    ASSERT_TRUE(grey_alpha) << grey_alpha.error();
    EXPECT_EQ(grey_alpha->rgba, (Bytes{51, 51, 51, 0}));
}

TEST(ImageDecode, UnknownAndGifAreErrors) {
    EXPECT_FALSE(decode_image(Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(decode_image(Bytes{'B', 'M', 1, 2, 3}));
    EXPECT_FALSE(decode_image_as(ImageFormat::Png, encode_jpeg(pattern_rgba(2, 2), 2, 2)));
}

TEST(CharacterBitmaps, Jpeg3AlphaPlaneNeedsEveryPixel) {
    const Bytes jpeg = encode_jpeg(pattern_rgba(4, 2), 4, 2);
    const Bytes plane = {0, 10, 20, 30, 40, 50, 60, 70};
    auto full = decode_image_rgba(jpeg, zlib_compress(plane));
    ASSERT_TRUE(full);
    for (std::size_t i = 0; i < plane.size(); ++i) EXPECT_EQ(full->rgba[i * 4 + 3], plane[i]);

    auto longer = decode_image_rgba(jpeg, zlib_compress(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    ASSERT_TRUE(longer);
    EXPECT_EQ(longer->rgba[7 * 4 + 3], 8);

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
    const auto sof = std::search(jpeg.begin(), jpeg.end(), sof0.begin(), sof0.end());
    ASSERT_NE(sof, jpeg.end());
    Bytes split(jpeg.begin(), sof);
    split.insert(split.end(), {0xFF, 0xD9, 0xFF, 0xD8});
    split.insert(split.end(), sof, jpeg.end());
    EXPECT_FALSE(decode_image(split));
    auto joined = decode_image_rgba(split, {});
    ASSERT_TRUE(joined);
    EXPECT_EQ(joined->rgba, decode_image(jpeg)->rgba);
    // An EOI/SOI pair inside the entropy-coded data is left alone.
    Bytes late = jpeg;
    late.insert(late.end() - 2, {0xFF, 0xD9, 0xFF, 0xD8});
    EXPECT_EQ(decode_image_rgba(late, {}).has_value(), decode_image(late).has_value());
}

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
    const Bytes expected_v1 = {0, 1, 2, 255, 16, 17, 18, 255, 0, 0, 0, 0,  // index 2 = table size: untouched
                               16, 17, 18, 255, 0, 1, 2, 255, 16, 17, 18, 255};
    EXPECT_EQ(*v1, expected_v1);

    auto v2 = decode_lossless_bitmap(2, kLosslessColorMap8, 1, 3, 2, color_map_data(2, 4, indices));
    ASSERT_TRUE(v2);
    EXPECT_EQ(Bytes(v2->begin(), v2->begin() + 8), (Bytes{0, 1, 2, 3, 16, 17, 18, 19}));

    // Fewer bytes than the table: grey placeholder everywhere.
    auto grey = decode_lossless_bitmap(1, kLosslessColorMap8, 255, 2, 1, zlib_compress(Bytes(10, 1)));
    ASSERT_TRUE(grey);
    EXPECT_EQ(*grey, (Bytes{200, 200, 200, 255, 200, 200, 200, 255}));

    // Index data ending early leaves the rest transparent black.
    auto partial = decode_lossless_bitmap(1, kLosslessColorMap8, 1, 3, 2, color_map_data(2, 3, Bytes{1}));
    ASSERT_TRUE(partial);
    EXPECT_EQ(Bytes(partial->begin(), partial->begin() + 4), (Bytes{16, 17, 18, 255}));
    EXPECT_EQ(Bytes(partial->begin() + 4, partial->end()), Bytes(20, 0));
}

TEST(CharacterBitmaps, DirectColourFormats) {
    // Format 4, width 1: 2 bytes per pixel padded to 4 per row.
    auto rgb15 = decode_lossless_bitmap(1, kLosslessRgb15, 0, 1, 3,
                                        zlib_compress(Bytes{0x7F, 0xFF, 0, 0, 0x00, 0x00, 0, 0, 0x7C, 0x00, 0, 0}));
    ASSERT_TRUE(rgb15);
    EXPECT_EQ(*rgb15, (Bytes{255, 255, 255, 255, 0, 0, 0, 255, 255, 0, 0, 255}));

    auto rgb32_v1 = decode_lossless_bitmap(1, kLosslessRgb32, 0, 1, 1, zlib_compress(Bytes{0x80, 0x40, 0x20, 0x10}));
    ASSERT_TRUE(rgb32_v1);
    EXPECT_EQ(*rgb32_v1, (Bytes{0x40, 0x20, 0x10, 255}));

    auto argb = decode_lossless_bitmap(2, kLosslessRgb32, 0, 1, 1, zlib_compress(Bytes{0x80, 0x40, 0x20, 0x10}));
    ASSERT_TRUE(argb);
    EXPECT_EQ(*argb, (Bytes{0x40, 0x20, 0x10, 0x80}));
}

TEST(CharacterBitmaps, LosslessFailuresAndEmptySizes) {
    const Bytes pixel = zlib_compress(Bytes{1, 2, 3, 4});
    EXPECT_FALSE(decode_lossless_bitmap(3, kLosslessRgb32, 0, 1, 1, pixel));
    EXPECT_FALSE(decode_lossless_bitmap(1, kLosslessRgb32, 0, 1, 1, Bytes{1, 2, 3, 4}));  // not zlib
    EXPECT_FALSE(decode_lossless_bitmap(1, kLosslessRgb32, 0, 1, 1, zlib_compress(Bytes{})));  // yields nothing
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
