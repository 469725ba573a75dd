// Hostile image files: sizes beyond the limit, truncated and damaged data.
#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/image/image_decode.hpp"
#include "image_fixtures.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib::engine;
using namespace image_test;

TEST(ImageDecodeHostile, JpegHostileForms) {
    const Bytes jpeg = encode_jpeg(pattern_rgba(32, 32), 32, 32);
    EXPECT_FALSE(decode_image(with_jpeg_size(jpeg, 65500, 65500)));
    // Progressive: the coefficient buffers count against the limit as well.
    const Bytes progressive = encode_jpeg(pattern_rgba(32, 32), 32, 32, 90, true);
    EXPECT_FALSE(decode_image(with_jpeg_size(progressive, 12000, 10000)));
    for (std::size_t cut : {jpeg.size() / 2, std::size_t{20}, std::size_t{3}})
        EXPECT_FALSE(decode_image(Bytes(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut))))
            << cut;
    Bytes garbage = jpeg;
    for (std::size_t i = 200; i < garbage.size() - 2; i += 7) garbage[i] = 0xFF;
    EXPECT_FALSE(decode_image(garbage));
}

void set_be32(Bytes& b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

TEST(ImageDecodeHostile, PngHostileForms) {
    const Bytes png = encode_png(pattern_rgba(16, 16), 16, 16);
    for (std::size_t cut : {png.size() - 16, png.size() / 2, std::size_t{33}, std::size_t{10}})
        EXPECT_FALSE(decode_image(Bytes(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(cut)))) << cut;
    // IHDR claiming 100000 x 100000 with a valid CRC.
    Bytes huge = png;
    set_be32(huge, 16, 100000);
    set_be32(huge, 20, 100000);
    set_be32(huge, 29, static_cast<std::uint32_t>(crc32(0, huge.data() + 12, 17)));
    EXPECT_FALSE(decode_image(huge));
    // One row of 100 million 16-bit RGBA pixels: within the output limit, not with libpng's row buffers.
    const Bytes px16(8, 0x11);
    Bytes wide = encode_png(px16, 1, 1, PNG_COLOR_TYPE_RGBA, 16);
    set_be32(wide, 16, 100000000);
    set_be32(wide, 29, static_cast<std::uint32_t>(crc32(0, wide.data() + 12, 17)));
    EXPECT_FALSE(decode_image(wide));
    Bytes bad_crc = png;
    bad_crc[40] ^= 0xFF;
    EXPECT_FALSE(decode_image(bad_crc));
}

// A minimal little-endian baseline TIFF whose header claims w x h RGB pixels and holds `data`;
// 8-bit samples, or 32-bit floating-point ones.
Bytes tiny_tiff(std::uint32_t w, std::uint32_t h, const Bytes& data, bool float_samples = false) {
    Bytes b = {'I', 'I', 0x2A, 0};
    auto u16 = [&](std::uint16_t v) { b.push_back(v & 0xFF); b.push_back(v >> 8); };
    auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back((v >> (8 * i)) & 0xFF); };
    const std::uint16_t entries = float_samples ? 10 : 9;
    u32(8);
    const std::uint32_t arrays_at = 8 + 2 + entries * 12 + 4;
    const std::uint32_t data_at = arrays_at + (float_samples ? 12 : 6);
    u16(entries);
    auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
        u16(tag); u16(type); u32(count); u32(value);
    };
    entry(256, 4, 1, w);
    entry(257, 4, 1, h);
    entry(258, 3, 3, arrays_at);  // BitsPerSample, stored before the data
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    entry(273, 4, 1, data_at);
    entry(277, 3, 1, 3);
    entry(278, 4, 1, h);
    entry(279, 4, 1, static_cast<std::uint32_t>(data.size()));
    if (float_samples) entry(339, 3, 3, arrays_at + 6);  // SampleFormat: IEEE floating point
    u32(0);
    const std::uint16_t bits = float_samples ? 32 : 8;
    u16(bits); u16(bits); u16(bits);
    if (float_samples) { u16(3); u16(3); u16(3); }
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

TEST(ImageDecodeHostile, TiffHostileForms) {
    const Bytes ok = tiny_tiff(2, 1, Bytes{1, 2, 3, 4, 5, 6});
    auto fine = decode_image(ok);
    ASSERT_TRUE(fine) << fine.error();
    EXPECT_EQ(fine->rgba, (Bytes{1, 2, 3, 255, 4, 5, 6, 255}));

    EXPECT_FALSE(decode_image(tiny_tiff(70000, 70000, Bytes{1, 2, 3})));
    // Strip shorter than the picture, then cut inside the directory.
    EXPECT_FALSE(decode_image(tiny_tiff(40, 40, Bytes(30, 7))));
    for (std::size_t cut : {std::size_t{60}, std::size_t{12}, std::size_t{5}})
        EXPECT_FALSE(decode_image(Bytes(ok.begin(), ok.begin() + static_cast<std::ptrdiff_t>(cut)))) << cut;

    kavri_test::TempDir dir;
    const Bytes real = encode_tiff(pattern_rgba(16, 16), 16, 16, (dir / "t.tif").string());
    EXPECT_FALSE(decode_image(Bytes(real.begin(), real.begin() + static_cast<std::ptrdiff_t>(real.size() / 2))));
    // Floating-point samples: a strip shorter than the picture, and a huge size.
    // 0.5f, 1.0f, 0.0f
    auto float_ok = decode_image(tiny_tiff(1, 1, Bytes{0, 0, 0, 0x3F, 0, 0, 0x80, 0x3F, 0, 0, 0, 0}, true));
    ASSERT_TRUE(float_ok) << float_ok.error();
    EXPECT_EQ(float_ok->rgba, (Bytes{128, 255, 0, 255}));
    EXPECT_FALSE(decode_image(tiny_tiff(40, 40, Bytes(30, 7), true)));
    EXPECT_FALSE(decode_image(tiny_tiff(70000, 70000, Bytes(12, 0), true)));
    EXPECT_FALSE(decode_image(tiny_tiff(100000000, 1, Bytes(12, 0), true)));
}

}  // namespace
