/*
 * Small pictures are encoded in memory or through a temporary file, decoded again, and compared
 * with the RGBA bytes they should give. Whatever the source layout, the decoder's result is 8-bit
 * RGBA with straight alpha, and sources without alpha come out opaque. Lossless formats are
 * compared byte for byte, while JPEG and premultiplied TIFF colours get a tolerance. Each decode
 * is asserted before its pixels are read, since a failed result holds only an error text.
 */
#include <gtest/gtest.h>

#include "engine/image/image_decode.hpp"
#include "image_fixtures.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib::engine;
using namespace image_test;

TEST(ImageDecode, DetectsFormatFromLeadingBytes) {
    struct Case {
        Bytes bytes;
        ImageFormat format;
    };
    // A signature has to be complete and at the very start: JPEG's FF D8 two bytes in does not
    // count, and a PNG signature cut to three bytes or an empty input gives Unknown. GIF is
    // recognised here although decoding it is refused.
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

    // Interlacing changes only the order in which pixels are stored, so the result must equal the
    // plain file's.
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
        // The size is asserted first because the loop indexes the decoded bytes by the length of
        // the source.
        ASSERT_EQ(jpeg->rgba.size(), rgba.size());
        for (std::size_t i = 0; i < rgba.size(); ++i) {
            // Every fourth byte is alpha, which JPEG cannot store; the decoder fills in exactly
            // 255, while the colour bytes may drift through compression.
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
    // The compressed bytes are copied before tjFree, as the buffer belongs to TurboJPEG.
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
    // The first pixel becomes fully transparent and the second about half transparent; the others
    // stay opaque.
    translucent[3] = 0;
    translucent[7] = 0x80;
    auto alpha = decode_image(encode_tiff(translucent, 4, 3, (dir / "b.tif").string(), true));
    ASSERT_TRUE(alpha) << alpha.error();
    // Premultiplying by alpha 0 wipes out the colour, so only the alpha of the first pixel is
    // checked. The second pixel's colours survive with rounding, and from byte 8 on the opaque
    // pixels must match exactly.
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
    // 0.5 * 255 = 127.5 rounds to 128 and 0.2 * 255 = 51, while -1.0 becomes 0 and 2.0 becomes
    // 255. Each group of three samples gets alpha 255.
    EXPECT_EQ(rgb->rgba, (Bytes{0, 128, 255, 255, 0, 255, 51, 255}));
    auto rgba = decode_image(encode_float_tiff({1.0f, 0.0f, 0.0f, 0.5f}, 1, 1, 4, (dir / "f4.tif").string()));
    ASSERT_TRUE(rgba) << rgba.error();
    EXPECT_EQ(rgba->rgba, (Bytes{255, 0, 0, 128}));
    // One column, two rows and one channel need two samples, so 0.2 and the first 1.0 make the two
    // pixels and the remaining values do not show up in the result.
    auto grey = decode_image(encode_float_tiff({0.2f, 1.0f, 0.0f, 1.0f}, 1, 2, 1, (dir / "f1.tif").string()));
    ASSERT_TRUE(grey) << grey.error();
    EXPECT_EQ(grey->rgba, (Bytes{51, 51, 51, 255, 255, 255, 255, 255}));
    auto grey_alpha = decode_image(encode_float_tiff({0.2f, 0.0f}, 1, 1, 2, (dir / "f2.tif").string()));
    ASSERT_TRUE(grey_alpha) << grey_alpha.error();
    // The grey stays 51 although alpha is 0, so float colours are not multiplied by alpha.
    EXPECT_EQ(grey_alpha->rgba, (Bytes{51, 51, 51, 0}));
}

TEST(ImageDecode, UnknownAndGifAreErrors) {
    EXPECT_FALSE(decode_image(Bytes{'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0}));
    EXPECT_FALSE(decode_image(Bytes{'B', 'M', 1, 2, 3}));
    // Naming the format does not fall back to detection: valid JPEG data decoded as PNG is an
    // error.
    EXPECT_FALSE(decode_image_as(ImageFormat::Png, encode_jpeg(pattern_rgba(2, 2), 2, 2)));
}

}  // namespace
