/*
 * Multiplies SWF matrices and applies SWF colour transforms, going through 64-bit floats for the
 * one and through bytes for the other, so that results land on the integer steps SWF values have.
 */
#include "engine/render/transform.hpp"

#include <algorithm>
#include <cstdint>

#include "numeric.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr double kFixed = 65536.0;

std::int32_t to_i32(double v) { return saturating_cast<std::int32_t>(v); }

std::uint8_t to_byte(float c) {
    const float scaled = round_half_away(c * 255.0f);
    return static_cast<std::uint8_t>(std::clamp(saturating_cast<std::int32_t>(scaled), 0, 255));
}

std::uint8_t transform_channel(std::uint8_t v, std::int16_t mult, std::int16_t add) {
    // The multiplier has 8 fraction bits, 256 meaning 1: a value of 200 with mult 128 and add 20
    // gives 100, then 120. A negative product is shifted toward minus infinity.
    const std::int32_t product = (static_cast<std::int32_t>(v) * mult) >> 8;
    const std::int32_t sum = std::clamp(product + add, -32768, 32767);  // 16-bit saturating add
    return static_cast<std::uint8_t>(std::clamp(sum, 0, 255));
}

}  // namespace

swf::Matrix concat_matrix(const swf::Matrix& p, const swf::Matrix& c) {
    const double pa = p.a / kFixed, pb = p.b / kFixed, pc = p.c / kFixed, pd = p.d / kFixed;
    const double ca = c.a / kFixed, cb = c.b / kFixed, cc = c.c / kFixed, cd = c.d / kFixed;
    swf::Matrix m;
    m.a = to_i32((pa * ca + pc * cb) * kFixed);
    m.b = to_i32((pb * ca + pd * cb) * kFixed);
    m.c = to_i32((pa * cc + pc * cd) * kFixed);
    m.d = to_i32((pb * cc + pd * cd) * kFixed);
    // With a p of half scale, no skew and tx 100, a child tx of 40 lands at 120.
    m.tx = to_i32(pa * c.tx + pc * c.ty + p.tx);
    m.ty = to_i32(pb * c.tx + pd * c.ty + p.ty);
    return m;
}

Color4 apply_color_transform(const Color4& color, const swf::ColorTransform& t) {
    // Going on would round the channels to bytes, turning 0.3 into 77/255.
    if (t == swf::ColorTransform::identity()) return color;
    std::uint8_t r = to_byte(color[0]), g = to_byte(color[1]), b = to_byte(color[2]), a = to_byte(color[3]);
    if (a != 0) {
        r = transform_channel(r, t.r_mult, t.r_add);
        g = transform_channel(g, t.g_mult, t.g_add);
        b = transform_channel(b, t.b_mult, t.b_add);
        a = transform_channel(a, t.a_mult, t.a_add);
    }
    return {r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
}

}  // namespace kavriconverter_lib::engine
