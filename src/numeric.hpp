// Numeric helpers: saturating float-to-integer casts, rounding half away from zero,
// and the float max/min that the rendering and pipeline rules are written with.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>

namespace kavriconverter_lib {

// Converts a float to an integer type: truncates toward zero, clamps to the type's range,
// NaN gives 0.
template <class Int, class Float>
constexpr Int saturating_cast(Float value) {
    static_assert(std::is_integral_v<Int> && std::is_floating_point_v<Float>);
    if (std::isnan(value)) return 0;
    constexpr auto lo = std::numeric_limits<Int>::min();
    constexpr auto hi = std::numeric_limits<Int>::max();
    if (value <= static_cast<Float>(lo)) return lo;
    if (value >= static_cast<Float>(hi)) return hi;
    return static_cast<Int>(value);
}

// Integer to a narrower integer type, clamped to its range.
template <class To, class From>
constexpr To clamp_cast(From value) {
    static_assert(std::is_integral_v<To> && std::is_integral_v<From>);
    if (std::cmp_less(value, std::numeric_limits<To>::min())) return std::numeric_limits<To>::min();
    if (std::cmp_greater(value, std::numeric_limits<To>::max())) return std::numeric_limits<To>::max();
    return static_cast<To>(value);
}

// Rounds half away from zero (2.5 -> 3, -2.5 -> -3).
template <class Float>
Float round_half_away(Float value) {
    return std::round(value);
}

// Rounds half away from zero and clamps to 0 ... 255 (NaN gives 0), without a library call: for
// per-pixel arithmetic.
inline std::uint8_t round_to_byte(float value) {
    float v = value > 0.0f ? value : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    const int whole = static_cast<int>(v);
    return static_cast<std::uint8_t>(whole + (v - static_cast<float>(whole) >= 0.5f ? 1 : 0));
}

// max/min that return the other operand when one is NaN.
template <class Float>
Float fmax_of(Float a, Float b) {
    return std::fmax(a, b);
}
template <class Float>
Float fmin_of(Float a, Float b) {
    return std::fmin(a, b);
}

}  // namespace kavriconverter_lib
