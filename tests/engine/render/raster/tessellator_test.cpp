/*
 * Tests how SWF shape records become triangle meshes: filling under both winding rules, flattening
 * of curves, the bounding-box fallback, colours, bitmap quads and matrix handling. The helpers
 * build records as a pen move followed by relative edges, a small struct bundles them with fills
 * and a rule, and the mesh made from it is mostly judged by its area and by probe points, so
 * another valid split into triangles still passes. Input is in twips, 20 to a pixel, with matrix
 * factors in 16.16 fixed point; mesh positions are in pixels.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/render/tessellator.hpp"
#include "log.hpp"

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;

namespace {

using Records = std::vector<swf::ShapeRecord>;

// The move is absolute within the shape, so a second polygon lands at its own coordinates wherever
// the pen stopped before.
swf::StyleChange move_to(int32_t x, int32_t y) {
    swf::StyleChange s;
    s.move_x = x;
    s.move_y = y;
    return s;
}

// A closed polygon in twips: a move-to and one straight edge per side (the last one returns).
void add_polygon(Records& r, const std::vector<std::pair<int32_t, int32_t>>& pts, bool close = true) {
    // Needs at least one point: the first is read without a check.
    r.push_back(move_to(pts[0].first, pts[0].second));
    for (size_t i = 1; i < pts.size(); ++i) {
        r.push_back(swf::StraightEdge{pts[i].first - pts[i - 1].first, pts[i].second - pts[i - 1].second});
    }
    // Without this edge the outline stops at its last point, which gives the tests their open
    // subpaths.
    if (close) r.push_back(swf::StraightEdge{pts[0].first - pts.back().first, pts[0].second - pts.back().second});
}

Records polygon(const std::vector<std::pair<int32_t, int32_t>>& pts, bool close = true) {
    Records r;
    add_polygon(r, pts, close);
    return r;
}

// A square of side s twips at (x, y), clockwise on screen or the other way round.
std::vector<std::pair<int32_t, int32_t>> square(int32_t x, int32_t y, int32_t s, bool reversed = false) {
    // With y pointing down, going down first and then right runs counter-clockwise on screen.
    // Inside a square of the normal direction the two windings cancel to 0, which makes a hole
    // under the non-zero rule.
    if (reversed) return {{x, y}, {x, y + s}, {x + s, y + s}, {x + s, y}};
    return {{x, y}, {x + s, y}, {x + s, y + s}, {x, y + s}};
}

swf::FillStyle solid(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
    swf::FillStyle f;
    f.type = swf::FillStyleType::Solid;
    f.color = swf::Rgba{r, g, b, a};
    return f;
}

// The ratios rise by 40 per colour (40, 80, ...) only to keep the records distinct and in order;
// the expected colours are plain means that do not weigh them. An empty list gives a gradient
// without records.
swf::FillStyle gradient(swf::FillStyleType type, std::vector<swf::Rgba> colors) {
    swf::FillStyle f;
    f.type = type;
    uint8_t ratio = 0;
    for (auto c : colors) f.gradient.records.push_back(swf::GradientRecord{ratio += 40, c});
    return f;
}

// A fill that has no colour of its own, for the tests of the grey default.
swf::FillStyle bitmap_fill() {
    swf::FillStyle f;
    f.type = swf::FillStyleType::ClippedBitmap;
    f.bitmap_id = 3;
    return f;
}

// One opaque red fill and the even-odd rule unless a test says otherwise. The id 7 turns up again
// in the expected warning text.
struct Shape {
    Records records;
    std::vector<swf::FillStyle> fills{solid(255, 0, 0)};
    bool non_zero = false;
    ShapeView view() const { return ShapeView{records, fills, 7, non_zero}; }
};

std::optional<Mesh> tessellate(const Shape& s, swf::Matrix m = swf::Matrix::identity()) {
    return tessellate_shape(s.view(), m);
}

// Checks the structure only: whole triangles, indices within the vertex list and one draw over all
// of them. Where the triangles lie is left to area() and covers().
void expect_valid(const Mesh& m) {
    ASSERT_EQ(m.indices.size() % 3, 0u);
    for (auto i : m.indices) ASSERT_LT(i, m.vertices.size());
    ASSERT_EQ(m.draws.size(), 1u);
    EXPECT_EQ(m.draws[0].index_start, 0u);
    EXPECT_EQ(m.draws[0].index_count, m.indices.size());
}

// Twice the signed area of the triangle a, b, c; the sign tells on which side of the line a-b the
// point c lies. Each difference is taken in double, so float rounding does not blur the tight area
// bounds.
double cross(const std::array<float, 2>& a, const std::array<float, 2>& b, const std::array<float, 2>& c) {
    return (double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(b[1]) - a[1]) * (double(c[0]) - a[0]);
}

// Filled area in output pixels (the tessellator's triangles do not overlap).
double area(const Mesh& m) {
    double sum = 0;
    for (size_t i = 0; i + 2 < m.indices.size(); i += 3) {
        // The absolute value is needed because triangles may wind either way, and opposite signs
        // would cancel. For (0,0), (100,0), (0,100) the cross product is 10000 and the area 5000.
        sum += std::abs(cross(m.vertices[m.indices[i]].position, m.vertices[m.indices[i + 1]].position,
                              m.vertices[m.indices[i + 2]].position)) / 2;
    }
    return sum;
}

// True if the point is in some triangle. It lies outside a triangle when the three cross products
// have both signs; a zero counts for neither, so points on an edge are covered. Probe points
// should therefore keep clear of the outline.
bool covers(const Mesh& m, float x, float y) {
    const std::array<float, 2> p{x, y};
    for (size_t i = 0; i + 2 < m.indices.size(); i += 3) {
        const auto& a = m.vertices[m.indices[i]].position;
        const auto& b = m.vertices[m.indices[i + 1]].position;
        const auto& c = m.vertices[m.indices[i + 2]].position;
        const double d1 = cross(a, b, p), d2 = cross(b, c, p), d3 = cross(c, a, p);
        const bool neg = d1 < 0 || d2 < 0 || d3 < 0, pos = d1 > 0 || d2 > 0 || d3 > 0;
        if (!(neg && pos)) return true;
    }
    return false;
}

}  // namespace

// A side of 2000 twips is 100 px, hence the area of 10000. The second matrix only shifts, by 200
// and 400 twips, which is 10 and 20 px.
TEST(Tessellator, SquareMappedByMatrix) {
    Shape s{polygon(square(0, 0, 2000))};
    struct Case {
        swf::Matrix m;
        float dx, dy;
    };
    for (const auto& c : {Case{swf::Matrix::identity(), 0, 0}, Case{swf::Matrix{65536, 0, 0, 65536, 200, 400}, 10, 20}}) {
        auto mesh = tessellate(s, c.m);
        ASSERT_TRUE(mesh);
        expect_valid(*mesh);
        EXPECT_GE(mesh->indices.size(), 6u);
        EXPECT_NEAR(area(*mesh), 10000.0, 1e-6);
        EXPECT_FALSE(mesh->texture);
        for (const auto& v : mesh->vertices) {
            // Taking the shift off again lets both cases be compared with the same four corners.
            const float x = v.position[0] - c.dx, y = v.position[1] - c.dy;
            EXPECT_TRUE((x == 0 || x == 100) && (y == 0 || y == 100)) << x << "," << y;
            EXPECT_EQ(v.color, (Color4{1, 0, 0, 1}));
            EXPECT_EQ(v.uv, (std::array<float, 2>{0, 0}));
        }
        EXPECT_EQ(mesh->draws[0].color, (Color4{1, 0, 0, 1}));
    }
    // Scale 2 and a quarter turn: the area grows four times, the square lands left of the origin.
    auto turned = tessellate(s, swf::Matrix{0, 2 * 65536, -2 * 65536, 0, 0, 0});
    // The matrix maps (x, y) to (-2y, 2x), so the square now spans x from -200 to 0 and y from 0
    // to 200.
    ASSERT_TRUE(turned);
    EXPECT_NEAR(area(*turned), 40000.0, 1e-6);
    EXPECT_TRUE(covers(*turned, -100, 100));
    EXPECT_FALSE(covers(*turned, 100, 100));
}

// A single segment encloses nothing, so the box of the outline is drawn instead. A box without
// width or height gives no mesh at all.
TEST(Tessellator, FewerThanTwoSegmentsUseTheBoundingBox) {
    Shape horizontal{{move_to(0, 0), swf::StraightEdge{2000, 0}}};
    EXPECT_FALSE(tessellate(horizontal));
    Shape vertical{{move_to(0, 0), swf::StraightEdge{0, 2000}}};
    EXPECT_FALSE(tessellate(vertical));

    // The start (100, 200) is (5, 10) in pixels and the edge adds (100, 50), which puts the
    // opposite corner at (105, 60).
    Shape diagonal{{move_to(100, 200), swf::StraightEdge{2000, 1000}}};
    auto box = tessellate(diagonal);
    ASSERT_TRUE(box);
    expect_valid(*box);
    // Both triangles share the diagonal from corner 0 to corner 2, which is why those two corners
    // are enough to pin the box below.
    EXPECT_EQ(box->indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
    EXPECT_NEAR(area(*box), 100.0 * 50.0, 1e-6);
    EXPECT_EQ(box->vertices[0].position, (std::array<float, 2>{5, 10}));
    EXPECT_EQ(box->vertices[2].position, (std::array<float, 2>{105, 60}));

    // Zero-length edges start a subpath but add no segment.
    Shape tiny{{move_to(0, 0), swf::StraightEdge{0, 0}, swf::StraightEdge{2000, 2000}, swf::StraightEdge{0, 0}}};
    // Only the middle edge counts, so this is again a one-segment outline with a box of 100 x 100
    // px.
    auto tiny_box = tessellate(tiny);
    ASSERT_TRUE(tiny_box);
    EXPECT_EQ(tiny_box->vertices.size(), 4u);
    EXPECT_NEAR(area(*tiny_box), 10000.0, 1e-6);

    // A curve ending where it started is dropped whatever its control point.
    Shape loop{{move_to(0, 0), swf::CurvedEdge{4000, 4000, -4000, -4000}, swf::StraightEdge{20, 20}}};
    // The short line of 1 px is the only segment left, yet the dropped curve still stretches the
    // box to its control point at 4000 twips, or 200 px.
    auto loop_box = tessellate(loop);
    ASSERT_TRUE(loop_box);
    EXPECT_EQ(loop_box->vertices.size(), 4u);  // the box takes in the control point
    EXPECT_NEAR(area(*loop_box), 200.0 * 200.0, 1e-3);

    EXPECT_FALSE(tessellate(Shape{Records{}}));
}

TEST(Tessellator, ZeroLengthEdgesAndOpenSubpaths) {
    const double full = 100.0 * 100.0 / 2;  // right triangle with 100 px legs
    Records with_zero = polygon({{0, 0}, {2000, 0}, {0, 2000}});
    // Position 2 is behind the move and the first edge, so the empty edge sits at the corner
    // (2000, 0) in the middle of the outline.
    with_zero.insert(with_zero.begin() + 2, swf::StraightEdge{0, 0});
    // Left open: closed by a line back to the start.
    Records open = polygon({{0, 0}, {2000, 0}, {0, 2000}}, false);
    for (const Records* records : {&with_zero, &open}) {
        auto mesh = tessellate(Shape{*records});
        ASSERT_TRUE(mesh);
        expect_valid(*mesh);
        EXPECT_NEAR(area(*mesh), full, 1e-6);
    }
    // A new move-to closes the open subpath before starting the next one.
    Records two = polygon({{0, 0}, {2000, 0}, {0, 2000}}, false);
    add_polygon(two, square(4000, 0, 2000), false);
    // The square starts at x = 200 px and the triangle ends at 100 px. The probe at (150, 50) lies
    // in the gap and would be covered if the two outlines were joined into one.
    auto mesh = tessellate(Shape{two});
    ASSERT_TRUE(mesh);
    EXPECT_NEAR(area(*mesh), full + 10000.0, 1e-6);
    EXPECT_FALSE(covers(*mesh, 150, 50));
}

// Expected areas follow from squares of 100 px. Two of them overlapping by 50 x 50 cover 20000 -
// 2500 = 17500 under non-zero, while even-odd drops the overlap from both: 20000 - 5000 = 15000.
// An inner square of 50 px takes away 2500 when it counts as a hole. The bow-tie is two triangles
// left and right of its crossing at (50, 50), 2500 each, so (50, 25) above the crossing is
// outside.
TEST(Tessellator, FillRulesOnOverlapsHolesAndCrossings) {
    Records overlap = polygon(square(0, 0, 2000));
    add_polygon(overlap, square(1000, 1000, 2000));
    Records hole = polygon(square(0, 0, 2000));
    add_polygon(hole, square(500, 500, 1000));
    Records reversed_hole = polygon(square(0, 0, 2000));
    add_polygon(reversed_hole, square(500, 500, 1000, true));
    const Records bow_tie = polygon({{0, 0}, {2000, 2000}, {2000, 0}, {0, 2000}});
    struct Case {
        const char* name;
        const Records& records;
        bool non_zero;
        double area;
        float x, y;  // a probe point
        bool covered;
    };
    const Case cases[] = {
        {"overlap non-zero", overlap, true, 17500, 75, 75, true},
        {"overlap even-odd", overlap, false, 15000, 75, 75, false},
        {"hole same direction non-zero", hole, true, 10000, 50, 50, true},
        {"hole even-odd", hole, false, 7500, 50, 50, false},
        {"reversed hole non-zero", reversed_hole, true, 7500, 50, 50, false},
        {"bow-tie non-zero", bow_tie, true, 5000, 50, 25, false},
        {"bow-tie even-odd", bow_tie, false, 5000, 20, 50, true},
    };
    for (const auto& c : cases) {
        // Copies the records, so the cases can share one outline under different rules.
        Shape s{c.records};
        s.non_zero = c.non_zero;
        auto mesh = tessellate(s);
        ASSERT_TRUE(mesh) << c.name;
        expect_valid(*mesh);
        EXPECT_NEAR(area(*mesh), c.area, 1e-3) << c.name;
        EXPECT_EQ(covers(*mesh, c.x, c.y), c.covered) << c.name;
    }
}

// In pixels the curve runs from (0, 0) to (100, 0) with its control point at (50, 100), so it
// peaks at half that height.
TEST(Tessellator, CurvesAreFlattenedWithinTolerance) {
    // A parabolic arch 100 px wide and 50 px high over its chord: exact area 2/3 * 100 * 50.
    Shape s{{move_to(0, 0), swf::CurvedEdge{1000, 2000, 1000, -2000}, swf::StraightEdge{-2000, 0}}};
    auto mesh = tessellate(s);
    ASSERT_TRUE(mesh);
    expect_valid(*mesh);
    const double exact = 2.0 / 3.0 * 100 * 50;
    // Chords of the arch lie inside it, so flattening can only lose area. The lower bound allows a
    // strip of 0.5 px along an arc of about 148 px, rounded up to 150: 75 off 3333.3.
    EXPECT_LT(area(*mesh), exact);
    EXPECT_GT(area(*mesh), exact - 0.5 * 150);  // at most the tolerance over the arc length
    for (const auto& v : mesh->vertices) {
        const double x = v.position[0], y = v.position[1];
        // The chord ends (0, 0) and (100, 0) satisfy the curve's formula too, so one check serves
        // all vertices.
        EXPECT_NEAR(y, x * (100 - x) / 50, 1e-3);  // every vertex lies on the curve or the chord
    }
    // More than four vertices also rules out the bounding box.
    EXPECT_GT(mesh->vertices.size(), 4u);
}

// Unlike a one-segment outline, this one has enough segments for a fill to be tried. The fill
// yields no triangles, and the switch to the box must then leave a warning that names the shape.
TEST(Tessellator, DegenerateOutlineFallsBackWithWarning) {
    auto cap = std::make_shared<log::CaptureSink>();
    log::ScopedSink guard(cap);
    // Out and back along a diagonal: two segments, nothing to fill.
    Shape diagonal{{move_to(0, 0), swf::StraightEdge{2000, 1000}, swf::StraightEdge{-2000, -1000}}};
    auto box = tessellate(diagonal);
    ASSERT_TRUE(box);
    EXPECT_EQ(box->vertices.size(), 4u);
    EXPECT_NEAR(area(*box), 5000, 1e-6);
    EXPECT_TRUE(cap->contains("[Tessellator] Shape id=7 tessellation failed (all tolerances), using bbox fallback"));
    ASSERT_FALSE(cap->records().empty());
    EXPECT_EQ(cap->records().back().level, log::Level::Warn);
    EXPECT_EQ(cap->records().back().target, "kavriconverter_lib::engine::tessellator");

    // Lies flat on one line, so the box has no height either and nothing is returned.
    Shape flat{{move_to(0, 0), swf::StraightEdge{2000, 0}, swf::StraightEdge{-1000, 0}}};
    EXPECT_FALSE(tessellate(flat));
}

// The curve itself rises only to y = -25, but the box reaches its control point at y = -50. In
// pixels it spans (0, -50) to (100, 0) before the matrix is applied.
TEST(Tessellator, BoundingBoxFollowsTheMatrixAndControlPoints) {
    const Records r{move_to(0, 0), swf::CurvedEdge{1000, -1000, 1000, 1000}};
    const Color4 c{0.1f, 0.2f, 0.3f, 0.4f};
    // A quarter turn: the box is turned with the shape.
    auto box = bbox_fallback_mesh(r, FloatMatrix{0, 1, -1, 0, 0, 0}, c);
    // The matrix maps (x, y) to (-y, x). The corners are mapped one by one and keep their order,
    // so vertex 0 is still the corner that was at the top left.
    ASSERT_TRUE(box);
    ASSERT_EQ(box->vertices.size(), 4u);
    EXPECT_EQ(box->vertices[0].position, (std::array<float, 2>{50, 0}));   // (0, -50) turned
    EXPECT_EQ(box->vertices[2].position, (std::array<float, 2>{0, 100}));  // (100, 0) turned
    EXPECT_EQ(box->vertices[1].color, c);
    EXPECT_EQ(box->draws[0].color, c);
    EXPECT_EQ(box->draws[0].index_count, 6u);
    // 1 twip = 0.05 px: too thin.
    EXPECT_FALSE(bbox_fallback_mesh(Records{move_to(0, 0), swf::StraightEdge{2000, 1}}, FloatMatrix{}, c));
    EXPECT_FALSE(bbox_fallback_mesh(Records{}, FloatMatrix{}, c));
}

// This holds only if the outline is split up in its own coordinates and the matrix is applied to
// the finished vertices. A flattening tolerance that followed the scale would change the vertex
// count under the larger matrices and break the match.
TEST(Tessellator, MappedLocalMeshEqualsDirectTessellation) {
    // A curved outline, a fill that falls back to its box, and a one-segment box: each mapped
    // from its identity mesh equals the mesh tessellated under the matrix, bit for bit.
    const Shape shapes[] = {
        Shape{{move_to(0, 0), swf::CurvedEdge{1000, 2000, 1000, -2000}, swf::StraightEdge{-2000, 0}}},
        Shape{{move_to(0, 0), swf::StraightEdge{2000, 1000}, swf::StraightEdge{-2000, -1000}}},
        Shape{{move_to(0, 0), swf::StraightEdge{2000, 1000}}},
    };
    // The identity, a mix of scale and skew, and a mirror in x with a threefold stretch in y. The
    // mirror turns the triangles over, but the order of the indices must stay.
    const swf::Matrix matrices[] = {swf::Matrix::identity(), swf::Matrix{98304, 21000, -13107, 45875, 1234, -567},
                                    swf::Matrix{-65536, 0, 0, 3 * 65536, 77, 99}};
    for (const Shape& s : shapes) {
        const auto local = tessellate(s);
        ASSERT_TRUE(local);
        for (const swf::Matrix& m : matrices) {
            const auto direct = tessellate(s, m);
            ASSERT_TRUE(direct);
            const Mesh mapped = mapped_mesh(*local, m);
            ASSERT_EQ(mapped.vertices.size(), direct->vertices.size());
            for (size_t i = 0; i < mapped.vertices.size(); ++i) {
                // Compares bytes, which unlike == tells 0 from -0, and takes in colour and texture
                // coordinates along with the position.
                EXPECT_EQ(std::memcmp(&mapped.vertices[i], &direct->vertices[i], sizeof(MeshVertex)), 0) << i;
            }
            EXPECT_EQ(mapped.indices, direct->indices);
            ASSERT_EQ(mapped.draws.size(), direct->draws.size());
            EXPECT_EQ(mapped.draws[0].color, direct->draws[0].color);
            EXPECT_EQ(mapped.draws[0].index_count, direct->draws[0].index_count);
        }
    }
}

// The two functions differ once the first fill has no colour: shape_color looks at that fill alone
// and gives grey, first_fill_color goes on to the next fill that has one. Both give grey when
// there is none. For a bitmap followed by green, that means grey and green.
TEST(Tessellator, ShapeColours) {
    const swf::Rgba red{255, 0, 0, 255}, blue{0, 0, 255, 255};
    struct Case {
        const char* name;
        std::vector<swf::FillStyle> fills;
        Color4 shape, first;
    };
    const Color4 grey{0.5f, 0.5f, 0.5f, 1};
    const Case cases[] = {
        {"none", {}, grey, grey},
        {"solid", {solid(51, 102, 255, 0)}, {0.2f, 0.4f, 1, 0}, {0.2f, 0.4f, 1, 0}},
        {"linear mean", {gradient(swf::FillStyleType::LinearGradient, {red, blue})}, {0.5f, 0, 0.5f, 1}, {0.5f, 0, 0.5f, 1}},
        {"focal mean", {gradient(swf::FillStyleType::FocalGradient, {red, blue})}, {0.5f, 0, 0.5f, 1}, {0.5f, 0, 0.5f, 1}},
        {"bitmap then solid", {bitmap_fill(), solid(0, 255, 0)}, grey, {0, 1, 0, 1}},
        {"empty gradient then radial",
         {gradient(swf::FillStyleType::LinearGradient, {}), gradient(swf::FillStyleType::RadialGradient, {blue})},
         grey,
         {0, 0, 1, 1}},
        {"bitmaps only", {bitmap_fill(), bitmap_fill()}, grey, grey},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shape_color(c.fills), c.shape) << c.name;
        EXPECT_EQ(first_fill_color(c.fills), c.first) << c.name;
        Shape s{polygon(square(0, 0, 200)), c.fills};
        auto mesh = tessellate(s);
        ASSERT_TRUE(mesh) << c.name;
        // The vertices carry the colour of shape_color, not that of first_fill_color.
        for (const auto& v : mesh->vertices) EXPECT_EQ(v.color, c.shape) << c.name;
    }
}

// The expected sizes match a cap on each side at the number of whole pixels held. The 8 bytes of
// the huge case are two pixels, so it shrinks to 2 x 2, while five pixels leave a declared 3 x 3
// as it is. Less than one pixel, or a side of zero, gives no quad.
TEST(Tessellator, BitmapQuad) {
    const swf::Matrix shift{65536, 0, 0, 65536, 200, 400};
    struct Case {
        const char* name;
        size_t bytes;
        uint32_t width, height;
        bool made;
        uint32_t tex_w, tex_h;
    };
    const Case cases[] = {
        {"exact", 16, 2, 2, true, 2, 2},
        {"three pixels", 12, 2, 2, true, 2, 2},
        {"five pixels for 3x3", 20, 3, 3, true, 3, 3},
        {"more bytes than pixels", 40, 2, 2, true, 2, 2},
        {"three bytes", 3, 2, 2, false, 0, 0},
        {"no bytes", 0, 2, 2, false, 0, 0},
        {"zero width", 16, 0, 2, false, 0, 0},
        {"zero height", 16, 2, 0, false, 0, 0},
        {"huge declared size", 8, 0xFFFFFFFF, 0xFFFFFFFF, true, 2, 2},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> bytes(c.bytes);
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i);
        const auto rgba = std::make_shared<const std::vector<uint8_t>>(bytes);
        auto q = bitmap_quad(rgba, c.width, c.height, shift);
        ASSERT_EQ(q.has_value(), c.made) << c.name;
        if (!q) continue;
        expect_valid(*q);
        ASSERT_TRUE(q->texture);
        EXPECT_EQ(q->texture->width, c.tex_w) << c.name;
        EXPECT_EQ(q->texture->height, c.tex_h) << c.name;
        EXPECT_EQ(q->texture->rgba, rgba) << c.name;  // the same pixels, not a copy
        // The quad takes the capped size, not the declared one, at one pixel per texel from the
        // shifted origin (10, 20).
        const float w = float(c.tex_w), h = float(c.tex_h);
        const std::array<float, 2> pos[] = {{10, 20}, {10 + w, 20}, {10 + w, 20 + h}, {10, 20 + h}};
        const std::array<float, 2> uv[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        ASSERT_EQ(q->vertices.size(), 4u);
        // Corners run clockwise on screen from the top left, and the texture coordinates go round
        // in step with them.
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(q->vertices[i].position, pos[i]) << c.name;
            EXPECT_EQ(q->vertices[i].uv, uv[i]) << c.name;
            EXPECT_EQ(q->vertices[i].color, (Color4{1, 1, 1, 1}));
        }
        EXPECT_EQ(q->indices, (std::vector<uint32_t>{0, 1, 2, 0, 2, 3}));
        EXPECT_EQ(q->draws[0].color, (Color4{1, 1, 1, 1}));
    }
}

// The factors are divided by 65536, so 32768 becomes 0.5; the translation is in twips and is
// divided by 20, so -20 becomes -1 px.
TEST(Tessellator, FloatMatrixAndPointsToVertices) {
    const FloatMatrix m = float_matrix(swf::Matrix{32768, 65536, -131072, 65536, -20, 30});
    EXPECT_EQ(m.a, 0.5f);
    EXPECT_EQ(m.b, 1.0f);
    EXPECT_EQ(m.c, -2.0f);
    EXPECT_EQ(m.d, 1.0f);
    EXPECT_EQ(m.tx, -1.0f);
    EXPECT_EQ(m.ty, 1.5f);
    const std::array<float, 2> pts[] = {{2, 3}, {4, 0}};
    // One entry fewer than there are points: the second vertex must get (0, 0) instead of a read
    // past the end.
    const std::array<float, 2> uvs[] = {{0.25f, 0.75f}};
    auto v = points_to_vertices(pts, m, {1, 0, 0, 1}, uvs);
    ASSERT_EQ(v.size(), 2u);
    // x = a*x + c*y + tx = 1 - 6 - 1 = -6, and y = b*x + d*y + ty = 2 + 3 + 1.5 = 6.5. Swapping b
    // and c would change both.
    EXPECT_EQ(v[0].position, (std::array<float, 2>{0.5f * 2 - 2 * 3 - 1, 2 + 3 + 1.5f}));
    EXPECT_EQ(v[0].uv, (std::array<float, 2>{0.25f, 0.75f}));
    EXPECT_EQ(v[1].position, (std::array<float, 2>{1, 5.5f}));
    EXPECT_EQ(v[1].uv, (std::array<float, 2>{0, 0}));
    EXPECT_EQ(v[1].color, (Color4{1, 0, 0, 1}));
}

// A struct local to the test is accepted, so shape_view works on a type's members by name and not
// on one fixed class. Renaming a member it reads would break the build here.
TEST(Tessellator, ShapeViewOfACharacter) {
    struct Character {
        Records records;
        std::vector<swf::FillStyle> fill_styles;
        std::vector<swf::LineStyle> line_styles;
        uint16_t id = 0;
        bool non_zero_winding = false;
    };
    Character c{polygon(square(0, 0, 2000)), {solid(0, 0, 255)}, {}, 42, true};
    add_polygon(c.records, square(500, 500, 1000));
    const ShapeView v = shape_view(c);
    EXPECT_EQ(v.id, 42);
    EXPECT_TRUE(v.non_zero_winding);
    auto mesh = tessellate_shape(v, swf::Matrix::identity());
    ASSERT_TRUE(mesh);
    EXPECT_NEAR(area(*mesh), 10000, 1e-6);  // non-zero: the inner square is no hole
    // Blue shows that the fills came through the view as well as the records, the id and the
    // winding rule.
    EXPECT_EQ(mesh->vertices[0].color, (Color4{0, 0, 1, 1}));
}
