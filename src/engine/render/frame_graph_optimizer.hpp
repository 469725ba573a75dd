// The frame-graph optimizer: each compiled frame compared with its predecessor (objects added,
// removed and modified, motion of moved or scaled objects), runs of near-identical consecutive
// frames collapsed into one record, and counts of bitmap use and of repeated placements.
#pragma once

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "engine/render/frame_graph.hpp"

namespace kavriconverter_lib::engine {

enum class MotionKind : std::uint8_t { Translate = 0, ScaleX = 1, ScaleY = 2, Complex = 3 };

struct MotionVector {
    MotionKind kind = MotionKind::Complex;
    float dx = 0.0f;     // Translate: pixels
    float dy = 0.0f;     // Translate: pixels
    float scale = 0.0f;  // ScaleX: change of a, ScaleY: change of d, as reals
    Matrix from_matrix;
    Matrix to_matrix;
    std::uint16_t depth = 0;
    std::uint16_t character_id = 0;
};

struct FrameDelta {
    std::vector<RenderNode> added;
    std::vector<std::uint16_t> removed;
    std::vector<RenderNode> modified;
    std::vector<MotionVector> motion_vectors;
    std::uint32_t frame_index = 0;
    std::uint32_t span = 1;  // consecutive input frames this record stands for
};

struct OptimizedFrame {
    FrameDelta delta;
    std::vector<RenderNode> nodes;  // empty when optimised with FrameDetail::NodesOnly
    std::uint32_t frame_index = 0;
    float similarity = 1.0f;
    bool has_structural_change = false;
};

struct OptimizedFrameGraph {
    std::vector<OptimizedFrame> frames;  // ascending frame_index
    std::unordered_map<std::uint16_t, std::uint32_t> bitmap_usage;
    double frame_rate = 0.0;
    std::uint64_t source_frame_count = 0;
    std::uint32_t frame_count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Rgba8 background{255, 255, 255, 255};
    float reduction_percent = 0.0f;

    // The record that starts at the frame, or none (a frame merged into an earlier run, or
    // beyond the input).
    const OptimizedFrame* find_frame(std::uint32_t frame_index) const;
};

struct FrameGraphOptimizer {
    // With FrameDetail::NodesOnly the records keep neither their node lists (frame preparation
    // then takes them from the frame graph, which holds the same lists) nor their delta lists.
    static OptimizedFrameGraph optimize(const FrameGraph& graph, FrameDetail detail = FrameDetail::Full);
};

}  // namespace kavriconverter_lib::engine
