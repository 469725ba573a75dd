// Shape outlines shared by the tessellation tests, the render tests and the benchmarks.
#pragma once

#include <cstdint>
#include <vector>

#include "engine/swf/swf_types.hpp"

namespace kavri_test {

// Parallel stripes (twips): stripe i is the parallelogram that starts at origin + i * step,
// runs along `along` and is `across` wide.
struct Hatch {
    std::int32_t origin_x = 0, origin_y = 0;
    std::int32_t step_x = 0, step_y = 0;
    std::int32_t along_x = 0, along_y = 0;
    std::int32_t across_x = 0, across_y = 0;

    // One stripe's area in square pixels.
    double stripe_area() const;
};

// Appends the stripes as shape records: a move to each stripe's start, then its four edges.
void add_hatch(std::vector<kavriconverter_lib::engine::swf::ShapeRecord>& records, const Hatch& hatch, int stripes);

inline std::vector<kavriconverter_lib::engine::swf::ShapeRecord> hatch_records(const Hatch& hatch, int stripes) {
    std::vector<kavriconverter_lib::engine::swf::ShapeRecord> records;
    add_hatch(records, hatch, stripes);
    return records;
}

// A disc of `edges` straight edges (an even number) whose corners alternate between two radii
// `tooth` twips apart, like a saw blade: a simple outline (no crossings). Corners lie on whole
// twips about `step` twips apart along the rim, around (centre_x, centre_y); the inner radius is
// edges * step / (2 pi). Records: a move to the first corner, then the edges.
struct SerratedDisc {
    std::int32_t centre_x = 0, centre_y = 0;
    int edges = 1000;
    double step = 4;
    std::int32_t tooth = 20;

    double inner_radius() const;  // twips
};

std::vector<kavriconverter_lib::engine::swf::ShapeRecord> serrated_disc_records(const SerratedDisc& disc);

}  // namespace kavri_test
