// The render benchmark scene, shared by the benchmarks that render it: 300 frames at 1280x720
// with 200 moving, rotating shapes and a 128x128 bitmap.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <vector>

#include "support/bench_movies.hpp"

namespace kavri_bench {

inline constexpr std::uint32_t kSceneWidth = 1280, kSceneHeight = 720;
inline constexpr std::uint16_t kSceneFrames = 300, kSceneShapes = 200;

// The scene's SWF bytes.
inline std::vector<std::uint8_t> build_scene_movie() {
    return kavri_test::moving_shapes_movie(kSceneFrames, kSceneShapes, kSceneWidth, kSceneHeight);
}

inline double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

}  // namespace kavri_bench
