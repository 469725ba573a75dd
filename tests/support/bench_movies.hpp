// Generated movies for the render benchmarks: shapes that move and rotate every frame, and
// serrated discs.
#pragma once

#include <cstdint>
#include <vector>

namespace kavri_test {

// A movie of `frames` frames at width x height pixels, 30 fps: `shapes` rounded rectangles of
// 60 x 40 px that move and rotate every frame, and a 128 x 128 translucent lossless bitmap that
// slides along.
std::vector<std::uint8_t> moving_shapes_movie(std::uint16_t frames, std::uint16_t shapes, std::uint32_t width,
                                              std::uint32_t height);

// A one-frame movie of width x height pixels with `discs` serrated discs of `edges` edges each
// (SerratedDisc defaults: corners 0.2 px apart, teeth 1 px), each its own shape, scaled down to
// a radius of about a sixth of the height and placed side by side.
std::vector<std::uint8_t> serrated_discs_movie(int discs, int edges, std::uint32_t width, std::uint32_t height);

}  // namespace kavri_test
