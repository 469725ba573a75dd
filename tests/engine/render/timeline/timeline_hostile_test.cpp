// Extreme values from hostile files: no overflow, no crash, bounded results.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/render/frame_graph_optimizer.hpp"
#include "engine/render/text_layout.hpp"
#include "timeline_fixtures.hpp"

using namespace timeline_test;

namespace {

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

}  // namespace

// Neighbouring frames alternate between the lowest and the highest matrix, so the change in each
// entry is 4294967295, twice the range of a signed 32-bit value. The frames hold the same single
// node, so the change shows up as one motion vector.
TEST(TimelineHostile, OptimizerWithExtremeMatrices) {
    const model::Matrix low{kMin, kMin, kMin, kMin, kMin, kMin};
    const model::Matrix high{kMax, kMax, kMax, kMax, kMax, kMax};
    engine::FrameGraph graph;
    for (std::uint32_t i = 0; i < 4; ++i) {
        engine::CompiledFrame f;
        f.frame_index = i;
        f.nodes.push_back(engine::RenderNode{std::nullopt, {engine::RenderNodeKind::Shape}, i % 2 ? high : low, {}, 1, 1});
        graph.frames.push_back(f);
    }
    const auto g = engine::FrameGraphOptimizer::optimize(graph);
    ASSERT_EQ(g.frames.size(), 4u);
    const auto& mv = g.frames[1].delta.motion_vectors;
    ASSERT_EQ(mv.size(), 1u);
    EXPECT_EQ(mv[0].kind, engine::MotionKind::Complex);
    EXPECT_EQ(g.frames[1].similarity, 0.5f);
}

TEST(TimelineHostile, TextWithExtremeSizesAndAdvances) {
    engine::SwfMovie movie;
    engine::character::Font font;
    font.id = 1;
    // The second glyph has no outline, so the rectangle fallback gets the extreme values as well.
    font.glyphs = {square_glyph(kMax / 2, kMax / 2), {}};
    font.codes = {65, 66};
    // Sixty-four advances of kMax add up to about 1.4e11, far beyond 32 bits, before the B brings
    // in kMin and the kerning pairs their own extremes.
    font.advances = {kMax, kMin};
    font.kerning = {{65, 66, kMin}, {66, 65, kMax}};
    movie.characters[1] = font;
    engine::TextLayout layout;
    layout.add_fonts(movie);

    // Height decides the font size, so not-a-number, infinite, huge and negative values are all
    // tried.
    for (float height : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 1e8f, -5.0f}) {
        SCOPED_TRACE(height);
        engine::character::Text text;
        text.bounds = {0, 0, 10, height};
        text.codes = std::vector<std::uint16_t>(64, 65);
        text.codes.push_back(66);
        text.codes.push_back(65);
        auto glyphs = layout.layout_text(text);
        ASSERT_TRUE(glyphs && glyphs->size() == text.codes.size());
        const model::Matrix placement{kMax, kMin, kMin, kMax, kMax, kMin};
        const auto items = layout.render_text(*glyphs, placement);
        EXPECT_EQ(items.size(), glyphs->size());
        // The coordinates themselves are not checked, only that each glyph gives an item and that
        // no index points past its vertices.
        for (const auto& item : items)
            for (std::uint32_t index : item.mesh.indices) ASSERT_LT(index, item.mesh.vertices.size());
    }
}
