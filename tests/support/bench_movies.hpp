// Generated movies for the render benchmarks: shapes that move and rotate every frame.
#pragma once

#include <cstdint>
#include <vector>

namespace kavri_test {

// A movie of `frames` frames at width x height pixels, 30 fps: `shapes` rounded rectangles of
// 60 x 40 px that move and rotate every frame, and a 128 x 128 translucent lossless bitmap that
// slides along.
std::vector<std::uint8_t> moving_shapes_movie(std::uint16_t frames, std::uint16_t shapes, std::uint32_t width,
                                              std::uint32_t height);

}  // namespace kavri_test
