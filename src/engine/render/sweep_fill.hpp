// Fill of outlines whose closed polylines touch nowhere: no two segments meet except neighbours
// at their shared corner. One sweep checks that (testing the segments that become neighbours on
// the sweep line) and finds the winding number on each side of every segment; a second cuts
// the filled area into monotone pieces and triangulates each piece as its corners arrive:
// O(n log n) in the number of corners.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "engine/render/path_tessellator.hpp"

namespace kavriconverter_lib::engine {

// Sign of (b - a) x (c - a) (positive: c lies left of a->b with y pointing down): a double
// estimate where its error bound allows, else exact; none when it cannot be had exactly (the
// coordinates' differences are not exact doubles, far apart in scale).
std::optional<int> orientation(double ax, double ay, double bx, double by, double cx, double cy);

// Whether the closed segments a-b and c-d have a point in common (a sign too close to call
// counts as yes).
bool segments_meet(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy);

// Whether the segments p-q and p-r, which share the corner p, overlap beyond it.
bool segments_fold(double px, double py, double qx, double qy, double rx, double ry);

// The polylines without repeated consecutive points (a closing point equal to the first is
// dropped too) and without those left with fewer than three points, which enclose nothing.
std::vector<std::vector<TessPoint>> distinct_corners(const std::vector<std::vector<TessPoint>>& polylines);

// Fills polylines as distinct_corners leaves them. Answers false, having handed nothing to the
// sink, when two segments meet (other than neighbours at their corner) or an order the sweep
// needs cannot be decided; errors of the sink come back as errors.
std::expected<bool, TessError> sweep_fill(const std::vector<std::vector<TessPoint>>& polylines, TessFillRule rule,
                                          TessSink& sink);

}  // namespace kavriconverter_lib::engine
