/*
 * Pins the integer arithmetic of concat_matrix and apply_color_transform with tables of worked
 * cases. Matrices hold 16.16 fixed-point factors, where 65536 is 1.0, and offsets in twips; colour
 * multipliers are 8.8, where 256 is 1.0, and additions are in byte steps. The exact rounding and
 * clamping rules are what the cases fix.
 */
#include <gtest/gtest.h>

#include <limits>

#include "engine/render/transform.hpp"

using namespace kavriconverter_lib::engine;

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

swf::Matrix m(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t d, std::int32_t tx, std::int32_t ty) {
    return swf::Matrix{a, b, c, d, tx, ty};
}

}  // namespace

TEST(Transform, ConcatMatrix) {
    struct Case {
        const char* name;
        swf::Matrix parent, child, want;
    };
    // The child is applied first, then the parent: with a parent scale of 2 the offset is 2 x 100
    // + 20 = 220. Truncation shows at 1.5 x -3 = -4.5, which becomes -4 where a floor would give
    // -5. Results beyond 32 bits stop at the limits and do not wrap.
    const std::vector<Case> cases{
        {"identity parent", swf::Matrix{}, m(3, 4, 5, 6, 7, 8), m(3, 4, 5, 6, 7, 8)},
        {"scale times translate", m(131072, 0, 0, 131072, 20, 40), m(65536, 0, 0, 65536, 100, 50),
         m(131072, 0, 0, 131072, 220, 140)},
        {"rotation by 90 degrees", m(0, 65536, -65536, 0, 0, 0), m(65536, 0, 0, 32768, 100, 10),
         m(0, 65536, -32768, 0, -10, 100)},
        {"translations truncate toward zero", m(98304, 0, 0, 98304, 0, 0), m(65536, 0, 0, 65536, -3, 3),
         m(98304, 0, 0, 98304, -4, 4)},
        {"products saturate", m(kMax, 0, 0, kMin, kMax, kMin), m(kMax, 0, 0, kMax, kMax, kMax),
         m(kMax, 0, 0, kMin, kMax, kMin)},
    };
    for (const Case& c : cases) EXPECT_EQ(concat_matrix(c.parent, c.child), c.want) << c.name;
}

TEST(Transform, ApplyColorTransform) {
    // One multiplier and one addition serve red, green and blue; alpha is left unchanged unless
    // given.
    auto ct = [](std::int16_t mult, std::int16_t add, std::int16_t a_mult = 256, std::int16_t a_add = 0) {
        return swf::ColorTransform{mult, mult, mult, a_mult, add, add, add, a_add};
    };
    auto bytes = [](float r, float g, float b, float a) { return Color4{r / 255, g / 255, b / 255, a / 255}; };
    struct Case {
        const char* name;
        Color4 in;
        swf::ColorTransform t;
        Color4 want;
    };
    // An identity transform skips the byte conversion, so 1.5 survives. Otherwise 0.5 becomes
    // 127.5, rounds to 128 and gives 129 after adding 1. The product is shifted down by 8 bits
    // with a floor: 1 x -1 gives -1, and adding 1 gives 0. A colour with alpha 0 is only rounded
    // to bytes; neither the colour nor the alpha additions reach it.
    const std::vector<Case> cases{
        {"identity keeps the colour exactly", {0.123f, 0.5f, 1.5f, 0.7f}, swf::ColorTransform{}, {0.123f, 0.5f, 1.5f, 0.7f}},
        {"half multiplier", bytes(255, 100, 1, 255), ct(128, 0), bytes(127, 50, 0, 255)},
        {"rounding to bytes, halves away from zero", {0.5f, 1.0f, 0.0f, 1.0f}, ct(256, 1), bytes(129, 255, 1, 255)},
        {"additions clamp", bytes(200, 10, 0, 255), ct(256, 300), bytes(255, 255, 255, 255)},
        {"negative results clamp to 0", bytes(200, 10, 0, 255), ct(-256, 0), bytes(0, 0, 0, 255)},
        {"the product shift floors", bytes(1, 1, 1, 255), ct(-1, 1), bytes(0, 0, 0, 255)},
        {"alpha transformed too", bytes(10, 10, 10, 200), ct(256, 0, 128, 10), bytes(10, 10, 10, 110)},
        {"transparent colour keeps its bytes", {1.0f, 0.5f, 0.0f, 0.0f}, ct(0, 100, 256, 100), bytes(255, 128, 0, 0)},
        {"out-of-range channels clamp", {2.0f, -1.0f, 0.0f, 1.0f}, ct(256, 0, 256, 1), bytes(255, 0, 0, 255)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Color4 got = apply_color_transform(c.in, c.t);
        for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << i;
    }
}
