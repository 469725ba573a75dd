// Hostile geometry: random self-intersecting outlines, extreme coordinates and broken meshes
// must give valid meshes or none, and renderers must stay inside their buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/tessellator.hpp"

using namespace kavriconverter_lib::engine;

namespace {

// An ASSERT in here leaves only this helper, so the calling test goes on even after a broken mesh.
// The single draw must span all the indices, or some triangles would belong to no draw.
void expect_valid(const Mesh& m) {
    ASSERT_EQ(m.indices.size() % 3, 0u);
    for (auto i : m.indices) ASSERT_LT(i, m.vertices.size());
    ASSERT_EQ(m.draws.size(), 1u);
    EXPECT_EQ(m.draws[0].index_count, m.indices.size());
}

// Sets just the move fields. The position counts in twips from the shape's origin, while the edges
// that follow are relative to the pen.
swf::StyleChange move_to(int32_t x, int32_t y) {
    swf::StyleChange s;
    s.move_x = x;
    s.move_y = y;
    return s;
}

}  // namespace

// The fixed seed lets a failing outline come back on the next run. No mesh is an accepted result,
// but a mesh that is made must be valid and must draw on a renderer that is reused from shape to
// shape.
TEST(RenderHostile, RandomOutlinesGiveValidMeshes) {
    std::mt19937 rng(1234);
    std::uniform_int_distribution<int32_t> delta(-4000, 4000);
    std::uniform_int_distribution<int> kind(0, 9);
    const std::vector<swf::FillStyle> fills(1);
    CpuRenderer renderer(64, 64);
    for (int shape = 0; shape < 60; ++shape) {
        std::vector<swf::ShapeRecord> records;
        // Grows from 3 records for the first shape to 3 + 59 * 3 = 180 for the last.
        const int n = 3 + shape * 3;
        for (int i = 0; i < n; ++i) {
            // Of the ten values, 0 moves the pen, 1 to 3 add a curve and 4 to 9 a line, so now and
            // then an outline splits into subpaths.
            const int k = kind(rng);
            if (k == 0) {
                records.push_back(move_to(delta(rng), delta(rng)));
            } else if (k < 4) {
                records.push_back(swf::CurvedEdge{delta(rng), delta(rng), delta(rng), delta(rng)});
            } else {
                records.push_back(swf::StraightEdge{delta(rng), delta(rng)});
            }
        }
        // Even-numbered shapes use the non-zero rule, odd ones even-odd. The matrix scales by a
        // quarter and shifts by 640 twips (32 px) to the middle of the 64 px target; a step of
        // 4000 twips becomes 50 px, so outlines can run past the edges.
        auto mesh = tessellate_shape(ShapeView{records, fills, 1, shape % 2 == 0},
                                     swf::Matrix{65536 / 4, 0, 0, 65536 / 4, 640, 640});
        if (!mesh) continue;
        expect_valid(*mesh);
        ASSERT_TRUE(renderer.render_frame(0xFFFFFFFF, {DrawItem{*mesh, {1, 0, 0, 0.5f}}}));
    }
}

// The running position leaves the 32-bit range: x starts at kMin, is -1 after the first edge and
// -2 after the curve, so the next edge takes the exact sum to kMin - 2.
TEST(RenderHostile, ExtremeCoordinatesAndMatrices) {
    constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
    constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
    const std::vector<swf::ShapeRecord> records{move_to(kMin, kMin), swf::StraightEdge{kMax, 0},
                                                swf::CurvedEdge{kMax, kMax, kMin, kMax}, swf::StraightEdge{kMin, kMin},
                                                swf::StraightEdge{kMax, kMax}};
    const std::vector<swf::FillStyle> fills(1);
    // The identity, extremes in every entry, and all zeros, which maps each point to the origin.
    for (const swf::Matrix& m : {swf::Matrix::identity(), swf::Matrix{kMax, kMin, kMax, kMin, kMax, kMin},
                                 swf::Matrix{0, 0, 0, 0, 0, 0}}) {
        auto mesh = tessellate_shape(ShapeView{records, fills, 1, true}, m);
        if (mesh) {
            expect_valid(*mesh);
            CpuRenderer r(16, 16);
            ASSERT_TRUE(r.render_frame(0, {DrawItem{*mesh, {1, 1, 1, 1}}}));
        }
    }
}

TEST(RenderHostile, BrokenMeshesStayInsideTheirBuffers) {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    Mesh m;
    for (auto p : std::vector<std::array<float, 2>>{{-1e30f, -1e30f}, {1e30f, 5}, {5, 1e30f}, {inf, -inf}, {nan, 3},
                                                    {2, nan}, {3e9f, 3e9f}, {-3e9f, 2}}) {
        m.vertices.push_back(MeshVertex{{1, 1, 1, 1}, p, {nan, inf}});
    }
    // The third index runs from 0 to 8 but there are only 8 vertices, so it is out of range
    // wherever a + b = 7. Other triangles repeat a vertex, such as 0, 0, 1.
    for (uint32_t a = 0; a < 8; ++a) {
        for (uint32_t b = 0; b < 8; ++b) m.indices.insert(m.indices.end(), {a, b, (a + b + 1) % 9});
    }
    CpuRenderer r(8, 8);
    ASSERT_TRUE(r.render_frame(0, {DrawItem{m, {1, 1, 1, 0.5f}}, DrawItem{m, {nan, inf, -inf, 1}}}));
    Mesh textured = m;
    // Seven bytes hold one whole RGBA pixel and part of a second; 1000 x 1000 pixels would take
    // 4,000,000 bytes.
    textured.texture = make_texture({1, 2, 3, 4, 5, 6, 7}, 1000, 1000);  // declares far more than it holds
    ASSERT_TRUE(r.render_frame(0, {DrawItem{textured, {}}}));
    textured.texture = make_texture({}, 0, 0);
    ASSERT_TRUE(r.render_frame(0, {DrawItem{textured, {}}}));
    // Scaling from an image that declares a huge size but holds one pixel.
    ASSERT_TRUE(r.compose_scaled_frame({1, 2, 3, 4}, 0xFFFFFFFF, 0xFFFFFFFF, 0));
}

TEST(RenderHostile, TangledOutlineFallsBackToItsBox) {
    // A star of 3001 points where each edge crosses most of the others: millions of crossings
    // for the sweep, refused up front; the shape gets its bounding box.
    std::vector<swf::ShapeRecord> records{move_to(2000, 0)};
    int32_t px = 2000, py = 0;
    for (int i = 1; i <= 3001; ++i) {
        // 1500 and 3001 share no factor, so the steps visit each of the 3001 directions once, and
        // i = 3001 comes back to angle 0 and closes the star at (2000, 0). A step is just under
        // half a turn, which sends the edges close past the centre.
        const double a = (int64_t(i) * 1500 % 3001) * 2 * M_PI / 3001;
        const auto x = int32_t(std::lround(2000 * std::cos(a))), y = int32_t(std::lround(2000 * std::sin(a)));
        // Each edge is the difference of two rounded points, so rounding errors do not add up
        // along the outline.
        records.push_back(swf::StraightEdge{x - px, y - py});
        px = x;
        py = y;
    }
    const std::vector<swf::FillStyle> fills(1);
    auto mesh = tessellate_shape(ShapeView{records, fills, 9, false}, swf::Matrix::identity());
    ASSERT_TRUE(mesh);
    expect_valid(*mesh);
    EXPECT_EQ(mesh->vertices.size(), 4u);
}
