/*
 * Exercises the optimizer that folds near-identical neighbouring frames of a compiled graph into
 * records, each with a span, a delta, a similarity and motion vectors. Input comes by two routes:
 * a movie that is written, loaded and compiled, or a graph whose nodes are filled in directly when
 * a test needs exact matrices or fields. Results are checked on the returned graph and, for totals
 * such as reused subtrees, through the captured log line. A capture therefore has to exist before
 * optimize is called.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/render/frame_graph.hpp"
#include "engine/render/frame_graph_optimizer.hpp"
#include "timeline_fixtures.hpp"

using namespace timeline_test;
using engine::FrameGraphOptimizer;
using engine::MotionKind;
using engine::OptimizedFrameGraph;
using engine::RenderNode;
using engine::RenderNodeKind;

namespace {

// A written movie: shapes 1 and 2, then one list of display tags per frame.
engine::FrameGraph written_graph(const std::vector<std::vector<writer::EncodedTag>>& frames) {
    // Each inner list is closed by a ShowFrame, so an empty list still yields a frame: one that
    // repeats the display list left by the frame before it.
    writer::MovieWriter w;
    w.add(writer::encode(square_shape(1))).add(writer::encode(square_shape(2)));
    for (const auto& frame : frames) {
        for (const auto& t : frame) w.add(t);
        w.show_frame();
    }
    w.end();
    return engine::TimelineCompiler::compile(load_movie(w));
}

// With no character id and the last argument true, the tag modifies what already sits at the
// depth. It needs an earlier placement there, and the matrix is an absolute position, not an
// offset.
writer::EncodedTag move_to(std::uint16_t depth, model::Matrix m) { return writer::encode(place(depth, std::nullopt, m, true)); }

// n shapes at depths 1..n, each at its own x.
std::vector<writer::EncodedTag> stage_of(std::uint16_t n) {
    std::vector<writer::EncodedTag> tags;
    for (std::uint16_t d = 1; d <= n; ++d) tags.push_back(writer::encode(place(d, 1, translate(d * 1000, 0))));
    return tags;
}

// Gives the source index of the first frame in each record. Read next to the spans, it shows which
// source frames a record covers: start 7 with span 2 covers frames 7 and 8.
std::vector<std::uint32_t> record_starts(const OptimizedFrameGraph& g) {
    std::vector<std::uint32_t> out;
    for (const auto& f : g.frames) out.push_back(f.frame_index);
    return out;
}

std::vector<std::uint32_t> spans(const OptimizedFrameGraph& g) {
    std::vector<std::uint32_t> out;
    for (const auto& f : g.frames) out.push_back(f.delta.span);
    return out;
}

// The defaults give an untransformed shape, so a test names only the fields it is about. Depth
// comes before character id, and both are 16-bit, so swapping them would compile silently.
RenderNode node(std::uint16_t depth, std::uint16_t id, model::Matrix m = {},
                RenderNodeKind kind = {RenderNodeKind::Shape}) {
    return RenderNode{std::nullopt, kind, m, {}, depth, id};
}

// Takes the lists by value because the nodes are moved out of them. Only the inner vectors are
// emptied, so frames.size() is still right for the count afterwards. The structural flag is not
// derived here; a test that needs it sets it on the result.
engine::FrameGraph direct_graph(std::vector<std::vector<RenderNode>> frames) {
    engine::FrameGraph g;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        engine::CompiledFrame f;
        f.frame_index = static_cast<std::uint32_t>(i);
        f.nodes = std::move(frames[i]);
        g.frames.push_back(std::move(f));
    }
    g.frame_count = static_cast<std::uint32_t>(frames.size());
    return g;
}

}  // namespace

// With no frames the movie's settings must still come through. The declared frame_count stays 4
// while source_frame_count, taken from the frames present, is 0, and the reduction is 0 instead of
// the outcome of a division by zero.
TEST(FrameGraphOptimizer, EmptyGraph) {
    engine::FrameGraph graph;
    graph.frame_rate = 12.5;
    graph.frame_count = 4;
    graph.width = 320;
    graph.height = 240;
    graph.background = {1, 2, 3, 4};
    Capture cap;
    const OptimizedFrameGraph g = FrameGraphOptimizer::optimize(graph);
    EXPECT_TRUE(g.frames.empty());
    EXPECT_TRUE(g.bitmap_usage.empty());
    EXPECT_EQ(g.reduction_percent, 0.0f);
    EXPECT_EQ(g.source_frame_count, 0u);
    EXPECT_EQ(g.frame_count, 4u);
    EXPECT_EQ(g.frame_rate, 12.5);
    EXPECT_EQ(g.width, 320u);
    EXPECT_EQ(g.height, 240u);
    EXPECT_EQ(g.background, (engine::Rgba8{1, 2, 3, 4}));
    EXPECT_EQ(g.find_frame(0), nullptr);
    EXPECT_TRUE(cap.contains("[FrameGraphOptimizer] 0 -> 0 frames (0.0% reduction), 0 reused subtrees, 0 motion vectors"));
}

TEST(FrameGraphOptimizer, IdenticalFramesCollapseIntoOneRecord) {
    // Only frame 0 holds tags; the other 99 inherit its three shapes. One record is left out of
    // 100, hence a 99% reduction. The three placements recur throughout and count once each,
    // giving 3 reused subtrees and not 300.
    std::vector<std::vector<writer::EncodedTag>> frames(100);
    frames[0] = stage_of(3);
    const engine::FrameGraph graph = written_graph(frames);
    Capture cap;
    const OptimizedFrameGraph g = FrameGraphOptimizer::optimize(graph);
    ASSERT_EQ(g.frames.size(), 1u);
    EXPECT_EQ(g.frames[0].delta.span, 100u);
    EXPECT_FLOAT_EQ(g.reduction_percent, 99.0f);
    EXPECT_EQ(g.source_frame_count, 100u);
    EXPECT_TRUE(cap.contains("[FrameGraphOptimizer] 100 -> 1 frames (99.0% reduction), 3 reused subtrees, 0 motion vectors"));

    // The first record: everything added, nothing removed, similarity 1.
    const auto& first = g.frames[0];
    EXPECT_EQ(first.similarity, 1.0f);
    EXPECT_EQ(first.delta.added.size(), 3u);
    EXPECT_TRUE(first.delta.removed.empty());
    EXPECT_TRUE(first.delta.modified.empty());
    EXPECT_TRUE(first.has_structural_change);
    EXPECT_EQ(first.nodes, graph.frames[0].nodes);
    // Lookup goes by the frame a record starts at, not by the span it covers: frame 1 lies inside
    // this record's span of 100 and is still not found.
    EXPECT_EQ(g.find_frame(0), &first);
    EXPECT_EQ(g.find_frame(1), nullptr);
    EXPECT_EQ(g.find_frame(100), nullptr);
}

// Motion per frame: within the motion tolerance frames merge; beyond it each frame is a record.
TEST(FrameGraphOptimizer, MovingObjectMotionAndMerging) {
    // Steps are measured between neighbours. At 20 twips the last frame stands at 60, well away
    // from the first, yet all four merge because no single step exceeds the tolerance. At 40 every
    // step does, so four records come out, and the three after the first have one motion vector
    // each. The same character at the same depth, but moved too far, earns half similarity.
    struct Case {
        std::int32_t step;  // twips per frame
        std::size_t records;
        std::size_t motion_vectors;
        float similarity;  // of the second frame
    };
    for (const Case c : {Case{10, 1, 0, 1.0f}, Case{20, 1, 0, 1.0f}, Case{40, 4, 3, 0.5f}}) {
        SCOPED_TRACE(c.step);
        std::vector<std::vector<writer::EncodedTag>> frames{{writer::encode(place(1, 1))}};
        // Positions are absolute, so frame i is placed at step * i: 0, 40, 80 and 120 for a step
        // of 40.
        for (int i = 1; i < 4; ++i) frames.push_back({move_to(1, translate(c.step * i, 0))});
        const OptimizedFrameGraph g = FrameGraphOptimizer::optimize(written_graph(frames));
        ASSERT_EQ(g.frames.size(), c.records);
        std::size_t mvs = 0;
        for (const auto& f : g.frames) mvs += f.delta.motion_vectors.size();
        EXPECT_EQ(mvs, c.motion_vectors);
        if (c.records > 1) {
            const auto& second = g.frames[1];
            EXPECT_EQ(second.similarity, c.similarity);
            ASSERT_EQ(second.delta.modified.size(), 1u);
            ASSERT_EQ(second.delta.motion_vectors.size(), 1u);
            const auto& mv = second.delta.motion_vectors[0];
            EXPECT_EQ(mv.kind, MotionKind::Translate);
            // Motion is reported in pixels, while matrices hold twips: 40 / 20 = 2.
            EXPECT_EQ(mv.dx, 2.0f);
            EXPECT_EQ(mv.dy, 0.0f);
            EXPECT_EQ(mv.from_matrix, engine::Matrix::identity());
            EXPECT_EQ(mv.to_matrix, translate(40, 0));
            EXPECT_EQ(mv.depth, 1);
            EXPECT_EQ(mv.character_id, 1);
        } else {
            EXPECT_EQ(g.frames[0].delta.span, 4u);
        }
    }
}

TEST(FrameGraphOptimizer, MotionKinds) {
    // The scale arguments are added to the identity's entries in 16.16 fixed point, where 65536
    // stands for 1.0. A change of 60 is therefore expected back as 60 / 65536.
    auto scaled = [](std::int32_t da, std::int32_t dd, std::int32_t dtx) {
        model::Matrix m;
        m.a += da;
        m.d += dd;
        m.tx = dtx;
        return m;
    };
    struct Case {
        const char* name;
        model::Matrix to;
        MotionKind kind;
        float value;
    };
    // The rows pin the scale tolerance from both sides. A change of 11 next to one of 60 counts as
    // a second axis and makes the motion Complex, while 10 on both axes is ignored and leaves a
    // plain Translate of -60 twips, or -3 pixels.
    const std::vector<Case> cases{
        {"scale x", scaled(60, 0, 0), MotionKind::ScaleX, 60 / 65536.0f},
        {"scale y", scaled(0, -60, 0), MotionKind::ScaleY, -60 / 65536.0f},
        {"complex", scaled(60, 11, 0), MotionKind::Complex, 0},
        {"translate with a small scale", scaled(10, 10, -60), MotionKind::Translate, -3.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const OptimizedFrameGraph g = FrameGraphOptimizer::optimize(direct_graph({{node(1, 1)}, {node(1, 1, c.to)}}));
        ASSERT_EQ(g.frames.size(), 2u);
        const auto& delta = g.frames[1].delta;
        EXPECT_EQ(delta.modified.size(), 1u);
        ASSERT_EQ(delta.motion_vectors.size(), 1u);
        const auto& mv = delta.motion_vectors[0];
        EXPECT_EQ(mv.kind, c.kind);
        // Which field carries the amount depends on the kind: dx for a translation, scale for a
        // single-axis scale. Complex has no single amount to compare, so its table value is not
        // used.
        if (c.kind == MotionKind::Translate) {
            EXPECT_EQ(mv.dx, c.value);
        } else if (c.kind != MotionKind::Complex) {
            EXPECT_EQ(mv.scale, c.value);
        }
    }
}

// Nodes are paired by depth. The same depth with another character is a modification without a
// motion vector, whereas the same character at another depth is one removal plus one addition.
TEST(FrameGraphOptimizer, DeltasAndSimilarity) {
    model::ColorTransform tint;
    tint.r_mult = 128;
    struct Case {
        const char* name;
        std::vector<RenderNode> before, after;
        std::size_t added, removed, modified, motion;
        float similarity;
        std::size_t records;
    };
    std::vector<RenderNode> hundred;
    for (std::uint16_t d = 1; d <= 100; ++d) hundred.push_back(node(d, 1, translate(d * 100, 0)));
    // Drops the node at depth 100, leaving 99 of 100 nodes matching, a similarity of 0.99. That is
    // just enough to merge.
    std::vector<RenderNode> ninety_nine(hundred.begin(), hundred.end() - 1);
    RenderNode tinted = hundred[0];
    tinted.color_transform = tint;
    RenderNode clipped = hundred[0];
    clipped.clip_depth = 4;
    // Colour and clip depth do not lower the similarity, so those changes merge. Two empty stages
    // count as identical, 1.0, while empty against filled in either direction is 0 and starts a
    // record.
    const std::vector<Case> cases{
        {"one of 100 removed", hundred, ninety_nine, 0, 1, 0, 0, 0.99f, 1},
        {"colour transform only", {hundred[0]}, {tinted}, 0, 0, 1, 0, 1.0f, 1},
        {"clip depth only", {hundred[0]}, {clipped}, 0, 0, 1, 0, 1.0f, 1},
        {"another character, far away", {node(1, 1)}, {node(1, 2, translate(900, 0))}, 0, 0, 1, 0, 0.0f, 2},
        {"depth moved", {node(1, 1)}, {node(2, 1)}, 1, 1, 0, 0, 0.0f, 2},
        {"stage emptied", {node(1, 1)}, {}, 0, 1, 0, 0, 0.0f, 2},
        {"empty stays empty", {}, {}, 0, 0, 0, 0, 1.0f, 1},
        {"filled after empty", {}, {node(1, 1)}, 1, 0, 0, 0, 0.0f, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine::FrameGraph graph = direct_graph({c.before, c.after});
        // Hand-built frames carry no derived flag, so it is set from the expected counts. The row
        // with one node of 100 removed has the flag set and still merges, so a structural change
        // alone does not force a new record.
        graph.frames[1].has_structural_change = c.removed > 0 || c.added > 0;
        const OptimizedFrameGraph g = FrameGraphOptimizer::optimize(graph);
        ASSERT_EQ(g.frames.size(), c.records);
        if (c.records == 1) {
            // Merged (similarity of at least 0.98): the record keeps nothing of its own.
            EXPECT_EQ(g.frames[0].delta.span, 2u);
            continue;
        }
        const engine::OptimizedFrame* second = &g.frames[1];
        EXPECT_EQ(second->similarity, c.similarity);
        EXPECT_EQ(second->delta.added.size(), c.added);
        EXPECT_EQ(second->delta.removed.size(), c.removed);
        EXPECT_EQ(second->delta.modified.size(), c.modified);
        EXPECT_EQ(second->delta.motion_vectors.size(), c.motion);
        EXPECT_EQ(second->delta.frame_index, 1u);
        EXPECT_EQ(second->frame_index, 1u);
    }
}

// A run grows while each frame is like its predecessor; a frame that is not is still merged when
// it matches the run's first frame within the tolerance.
TEST(FrameGraphOptimizer, RunsDriftAndReturn) {
    std::vector<std::vector<writer::EncodedTag>> frames{{writer::encode(place(1, 1))}};
    // These become frames 1 to 8. Frames 1 to 5 drift by 20 twips each; frame 6, at 5, is 95 away
    // from frame 5 but only 5 from frame 0, so the first run reaches 7 frames. The jump to 600
    // starts a second run, which frame 8 joins.
    for (std::int32_t x : {20, 40, 60, 80, 100, 5, 600, 600}) frames.push_back({move_to(1, translate(x, 0))});
    frames.push_back({writer::encode(place(1, 2, std::nullopt, true))});  // Replace: a structural change
    Capture cap;
    const OptimizedFrameGraph g = FrameGraphOptimizer::optimize(written_graph(frames));
    // Starts and spans must tile the source without gaps: 0 + 7 = 7, 7 + 2 = 9, and 9 + 1 = 10
    // frames in total.
    EXPECT_EQ(record_starts(g), (std::vector<std::uint32_t>{0, 7, 9}));
    EXPECT_EQ(spans(g), (std::vector<std::uint32_t>{7, 2, 1}));
    EXPECT_EQ(g.find_frame(7)->frame_index, 7u);
    EXPECT_EQ(g.find_frame(8), nullptr);
    EXPECT_EQ(g.find_frame(9)->frame_index, 9u);
    // Frame 6 jumps back next to the run's start and is merged with its motion vector; only frame
    // 7's jump remains. Only (1, x 600) is placed twice.
    EXPECT_TRUE(cap.contains("[FrameGraphOptimizer] 10 -> 3 frames (70.0% reduction), 1 reused subtrees, 1 motion vectors"));
}

TEST(FrameGraphOptimizer, BitmapUsageAndReusedPlacements) {
    const RenderNodeKind bitmap{RenderNodeKind::Bitmap};
    // Quantised to multiples of 5 (integer division toward zero): 2 -> 0, 3 -> 5, -3 -> 0, -8 -> -5.
    const engine::FrameGraph graph = direct_graph({
        {node(1, 5, translate(2, 0), bitmap), node(2, 5, translate(-2, 0), bitmap), node(3, 1, translate(3, -3))},
        {node(1, 5, translate(2, 0), bitmap), node(2, 1, translate(7, 2)), node(3, 1, translate(-8, 0))},
    });
    Capture cap;
    const OptimizedFrameGraph g = FrameGraphOptimizer::optimize(graph);
    // Usage is keyed by character id and counts placements in every source frame: two in frame 0
    // and one in frame 1 make 3. Character 1 is placed as a shape and gets no entry.
    EXPECT_EQ(g.bitmap_usage.size(), 1u);
    EXPECT_EQ(g.bitmap_usage.at(5), 3u);
    // (5, tx 0): 3 times; (1, tx 5): twice; (1, tx -5): once.
    EXPECT_TRUE(cap.contains("reused subtrees") && cap.contains(", 2 reused subtrees, "));
}
