// Hostile bitmap payloads: declared sizes beyond the limit, zlib bombs, corrupt streams.
#include <gtest/gtest.h>

#include "engine/document/character_bitmaps.hpp"
#include "engine/image/image_fixtures.hpp"

namespace {

using namespace kavriconverter_lib::engine;
using namespace image_test;

// 32 MiB of zeros in about 32 KiB.
const Bytes& bomb32() {
    static const Bytes bomb = kavri_test::swf::zlib_zero_stream({}, 32u << 20);
    return bomb;
}

TEST(CharacterBitmapsHostile, LosslessBeyondTheLimitIsNotDecoded) {
    const Bytes& bomb = bomb32();
    for (std::uint8_t format : {kLosslessColorMap8, kLosslessRgb15, kLosslessRgb32})
        for (std::uint8_t version : {1, 2})
            EXPECT_FALSE(decode_lossless_bitmap(version, format, 255, 65535, 65535, bomb)) << int(format);
    // 16384 x 8193 x 4 is one row over 512 MiB.
    EXPECT_FALSE(decode_lossless_bitmap(2, kLosslessRgb32, 0, 16384, 8193, bomb));
}

TEST(CharacterBitmapsHostile, InflationStopsAtTheBytesNeeded) {
    const Bytes& bomb = bomb32();
    // A 100 x 100 bitmap decodes from the first 40,000 bytes of the bomb.
    auto bitmap = decode_lossless_bitmap(2, kLosslessRgb32, 0, 100, 100, bomb);
    ASSERT_TRUE(bitmap);
    EXPECT_EQ(bitmap->size(), 40000u);
    // An alpha-plane bomb is read up to one byte per pixel.
    auto jpeg3 = decode_image_rgba(encode_jpeg(pattern_rgba(10, 10), 10, 10), bomb);
    ASSERT_TRUE(jpeg3);
    EXPECT_EQ(jpeg3->rgba[3], 0);
}

TEST(CharacterBitmapsHostile, CorruptZlibIsNotDecoded) {
    Bytes stream = zlib_compress(pattern_rgba(20, 20));
    for (std::size_t i = 2; i < stream.size(); i += 3) stream[i] ^= 0x5A;
    EXPECT_FALSE(decode_lossless_bitmap(1, kLosslessRgb32, 0, 20, 20, stream));
    // Truncated: the pixels reached decode, the rest stays transparent black.
    Bytes truncated = zlib_compress(pattern_rgba(20, 20), 0);
    truncated.resize(truncated.size() / 2);
    auto partial = decode_lossless_bitmap(1, kLosslessRgb32, 0, 20, 20, truncated);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->back(), 0);
}

}  // namespace
