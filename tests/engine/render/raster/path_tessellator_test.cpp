#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine/render/path_tessellator.hpp"
#include "engine/render/tessellator.hpp"
#include "support/shape_fixtures.hpp"

using namespace kavriconverter_lib::engine;

namespace {
// While set, operator new on this thread fails: stands in for memory running out.
thread_local bool g_refuse_new = false;
}  // namespace

void* operator new(std::size_t n) {
    if (g_refuse_new) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

// Collects the output; optionally refuses vertices or throws after a number of them.
class Collect : public TessSink {
public:
    std::vector<TessPoint> vertices;
    std::vector<uint32_t> indices;
    size_t refuse_after = SIZE_MAX;
    size_t throw_after = SIZE_MAX;

    std::expected<uint32_t, TessError> add_vertex(TessPoint p) override {
        if (vertices.size() >= throw_after) throw std::runtime_error("sink failed");
        if (vertices.size() >= refuse_after) {
            return std::unexpected(TessError{TessErrorKind::TooManyVertices, "too many vertices"});
        }
        vertices.push_back(p);
        return uint32_t(vertices.size() - 1);
    }
    void add_triangle(uint32_t a, uint32_t b, uint32_t c) override { indices.insert(indices.end(), {a, b, c}); }

    double area() const {
        double sum = 0;
        for (size_t i = 0; i + 2 < indices.size(); i += 3) {
            const auto& a = vertices[indices[i]];
            const auto& b = vertices[indices[i + 1]];
            const auto& c = vertices[indices[i + 2]];
            sum += std::abs((double(b.x) - a.x) * (double(c.y) - a.y) - (double(b.y) - a.y) * (double(c.x) - a.x)) / 2;
        }
        return sum;
    }
};

TessPath square(float x, float y, float s) {
    TessPath p;
    p.begin({x, y});
    p.line_to({x + s, y});
    p.line_to({x + s, y + s});
    p.line_to({x, y + s});
    p.close();
    return p;
}

}  // namespace

TEST(PathTessellator, QuadraticSegmentCount) {
    // Bulge |p0 - 2 p1 + p2| = 200: sqrt(200 / (4 * tolerance)) segments.
    const TessPoint a{0, 0}, c{50, 100}, b{100, 0};
    EXPECT_EQ(quadratic_segment_count(a, c, b, 0.5f), 10u);
    EXPECT_EQ(quadratic_segment_count(a, c, b, 0.01f), 71u);
    EXPECT_EQ(quadratic_segment_count(a, {50, 0}, b, 0.5f), 1u);  // straight
    EXPECT_EQ(quadratic_segment_count(a, {1e9f, 1e9f}, b, 0.01f), kMaxCurveSegments);
}

TEST(PathTessellator, TrianglesOnlyWithSharedVertices) {
    Collect out;
    ASSERT_TRUE(fill_path(square(0, 0, 10), {0.5f, TessFillRule::EvenOdd}, out));
    EXPECT_EQ(out.vertices.size(), 4u);  // each input vertex handed out once
    EXPECT_EQ(out.indices.size(), 6u);
    EXPECT_NEAR(out.area(), 100.0, 1e-9);
}

TEST(PathTessellator, CrossingsGetNewVertices) {
    TessPath p;  // bow-tie crossing at (5, 5)
    p.begin({0, 0});
    p.line_to({10, 10});
    p.line_to({10, 0});
    p.line_to({0, 10});
    p.close();
    for (auto rule : {TessFillRule::EvenOdd, TessFillRule::NonZero}) {
        Collect out;
        ASSERT_TRUE(fill_path(p, {0.5f, rule}, out));
        EXPECT_NEAR(out.area(), 50.0, 1e-6);
        bool has_crossing = false;
        for (auto v : out.vertices) has_crossing |= (v.x == 5 && v.y == 5);
        EXPECT_TRUE(has_crossing);
    }
}

TEST(PathTessellator, ErrorsAreValues) {
    for (float bad : {0.0f, -1.0f, NAN, INFINITY}) {
        Collect out;
        auto r = fill_path(square(0, 0, 10), {bad, TessFillRule::EvenOdd}, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TessErrorKind::InvalidTolerance);
    }
    {
        Collect out;
        out.refuse_after = 2;
        auto r = fill_path(square(0, 0, 10), {0.5f, TessFillRule::EvenOdd}, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TessErrorKind::TooManyVertices);
    }
    {
        Collect out;
        out.throw_after = 1;
        auto r = fill_path(square(0, 0, 10), {0.5f, TessFillRule::EvenOdd}, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TessErrorKind::Failed);
        EXPECT_EQ(r.error().message, "sink failed");
    }
    {
        // Memory runs out while the callback records the sink's failure: still an error value.
        struct LongFailure : std::exception {
            const char* what() const noexcept override { return "a sink failure text longer than any short string"; }
        };
        struct OutOfMemorySink : Collect {
            std::expected<uint32_t, TessError> add_vertex(TessPoint) override {
                g_refuse_new = true;
                throw LongFailure();
            }
        } out;
        auto r = fill_path(square(0, 0, 10), {0.5f, TessFillRule::EvenOdd}, out);
        g_refuse_new = false;
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TessErrorKind::Failed);
    }
    {
        // Every curve flattened to the segment cap: over the point limit.
        TessPath p;
        p.begin({0, 0});
        for (size_t i = 0; i < kMaxTessPoints / kMaxCurveSegments + 1; ++i) {
            p.quadratic_to({1e9f, float(i % 2 ? -1e9 : 1e9)}, {float(i + 1), 0});
        }
        Collect out;
        auto r = fill_path(p, {0.01f, TessFillRule::NonZero}, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TessErrorKind::TooComplex);
        EXPECT_TRUE(out.vertices.empty());
    }
}

TEST(PathTessellator, EmptyAndDegeneratePathsSucceedWithoutOutput) {
    TessPath empty;
    TessPath line;
    line.begin({0, 0});
    line.line_to({10, 10});
    line.close();
    for (const TessPath* p : {&empty, &line}) {
        Collect out;
        EXPECT_TRUE(fill_path(*p, {0.5f, TessFillRule::NonZero}, out));
        EXPECT_TRUE(out.indices.empty());
    }
}

TEST(PathTessellator, CrossingSurvey) {
    auto limit_of = [](const std::vector<std::vector<TessPoint>>& polylines, size_t crossings, size_t work) {
        return survey_crossings(polylines, crossings, work).limit;
    };
    const std::vector<std::vector<TessPoint>> bow_tie{{{0, 0}, {10, 10}, {10, 0}, {0, 10}}};
    EXPECT_EQ(limit_of(bow_tie, 0, 1000), CrossingLimit::Crossings);
    EXPECT_EQ(survey_crossings(bow_tie, 1, 1000).crossings, 1u);
    // A fine polygon without crossings passes however many segments it has.
    std::vector<std::vector<TessPoint>> circle(1);
    for (int i = 0; i < 20000; ++i) {
        const double a = i * 2 * M_PI / 20000;
        circle[0].push_back({float(100 * std::cos(a)), float(100 * std::sin(a))});
    }
    EXPECT_EQ(limit_of(circle, 0, kMaxCrossingWork), CrossingLimit::None);
    // A dense star: every edge crosses most others.
    std::vector<std::vector<TessPoint>> star(1);
    for (int i = 0; i < 2001; ++i) {
        const double a = (i * 1000 % 2001) * 2 * M_PI / 2001;
        star[0].push_back({float(100 * std::cos(a)), float(100 * std::sin(a))});
    }
    EXPECT_EQ(limit_of(star, kMaxCrossings, kMaxCrossingWork), CrossingLimit::Crossings);
    // Too much work to count is refused as such.
    EXPECT_EQ(limit_of(circle, kMaxCrossings, 100), CrossingLimit::PairTests);
    // Long edges share many grid cells; each crossing still counts once. 20 slanted lines over
    // 20 others, each line a closed two-point polyline (two segments): 4 x 400 crossings.
    std::vector<std::vector<TessPoint>> lattice;
    for (int i = 0; i < 20; ++i) {
        const float at = 3.3f + 9.7f * float(i);
        lattice.push_back({{0, at}, {200, at + 7}});
        lattice.push_back({{at, 0}, {at + 5, 200}});
    }
    EXPECT_EQ(limit_of(lattice, 4 * 400 - 1, kMaxCrossingWork), CrossingLimit::Crossings);
    EXPECT_EQ(survey_crossings(lattice, 4 * 400, kMaxCrossingWork).crossings, 4u * 400u);
}

TEST(PathTessellator, NonFinitePointsAreRefused) {
    for (float bad : {NAN, INFINITY, -INFINITY}) {
        TessPath p = square(0, 0, 10);
        p.begin({0, 0});
        p.line_to({bad, 5});
        p.line_to({5, 5});
        Collect out;
        auto r = fill_path(p, {0.5f, TessFillRule::EvenOdd}, out);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, TessErrorKind::TooComplex);
    }
}

TEST(PathTessellator, SweepLoad) {
    // Two squares side by side: the sweep searches at the first corner of each, where three
    // and six segments span x = 0 and x = 10 (ranges closed at both ends).
    const std::vector<std::vector<TessPoint>> side_by_side{{{0, 0}, {10, 0}, {10, 10}, {0, 10}},
                                                          {{10, 0}, {20, 0}, {20, 10}, {10, 10}}};
    EXPECT_EQ(sweep_load(side_by_side), 3u + 6u);
    // A column of thin cells: a search at each cell's first corner through three segments of
    // every cell: quadratic. Apart, the cells touch nowhere and the own sweep fills them; stacked
    // on each other (sharing edges) they go to the GLU sweep, refused past the bound.
    auto column_of = [](int cells, float width, float pitch = 2) {
        std::vector<std::vector<TessPoint>> column;
        for (int i = 0; i < cells; ++i) {
            const float y = pitch * float(i);
            column.push_back({{0, y}, {width, y}, {width, y + 1}, {0, y + 1}});
        }
        return column;
    };
    auto path_of = [](const std::vector<std::vector<TessPoint>>& polylines) {
        TessPath p;
        for (const auto& cell : polylines) {
            p.begin(cell[0]);
            for (size_t i = 1; i < cell.size(); ++i) p.line_to(cell[i]);
            p.close();
        }
        return p;
    };
    const auto dense = column_of(8000, 1);
    EXPECT_EQ(sweep_load(dense), 8000u * 24000u);
    Collect swept;
    ASSERT_TRUE(fill_path(path_of(dense), {0.5f, TessFillRule::EvenOdd}, swept));
    EXPECT_EQ(swept.indices.size(), 8000u * 2 * 3);
    Collect refused;
    auto r = fill_path(path_of(column_of(8000, 1, 1)), {0.5f, TessFillRule::NonZero}, refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, TessErrorKind::TooComplex);
    EXPECT_EQ(r.error().message, "outline too dense for the sweep");

    // 2000 one-pixel stripes (8000 segments) across a wide shape: within the bound, filled.
    const auto stripes = column_of(2000, 400);
    EXPECT_LE(sweep_load(stripes), kMaxSweepLoad);
    Collect filled;
    ASSERT_TRUE(fill_path(path_of(stripes), {0.5f, TessFillRule::EvenOdd}, filled));
    EXPECT_EQ(filled.indices.size(), 2000u * 2 * 3);
}

namespace {

double mesh_area(const Mesh& mesh) {
    double area = 0;
    for (size_t i = 0; i + 2 < mesh.indices.size(); i += 3) {
        const auto& a = mesh.vertices[mesh.indices[i]].position;
        const auto& b = mesh.vertices[mesh.indices[i + 1]].position;
        const auto& c = mesh.vertices[mesh.indices[i + 2]].position;
        const double twice = (double(b[0]) - a[0]) * (double(c[1]) - a[1]) - (double(b[1]) - a[1]) * (double(c[0]) - a[0]);
        area += std::abs(twice) / 2;
    }
    return area;
}

}  // namespace

TEST(PathTessellator, StripeShapesFill) {
    // 2000 one-pixel stripes with one-pixel gaps (8000 edges) as one shape. Each outline ends
    // on its first point, so the flattened stripes have 10,000 segments.
    //  - straight and slanted (each stripe's ends span its length): 8,000 of the segments over
    //    x = 0 (all 10,000 over x = 1000 px when slanted); a bound of segments times the most
    //    segments over one x refused both;
    //  - hatches at 45 degrees and at a slope of 1/15: a crossing check that filed each edge
    //    under every grid cell of its bounding box counted far more than its limit of work.
    // Refused, the shape was drawn as its bounding box.
    struct Case {
        const char* name;
        kavri_test::Hatch hatch;
    };
    const Case cases[] = {
        {"straight", {.step_y = 40, .along_x = 20000, .across_y = 20}},
        {"slanted", {.step_y = 40, .along_x = 20000, .across_x = 20000, .across_y = 20}},
        {"45 degrees", {.step_x = 40, .along_x = 20000, .along_y = 20000, .across_x = 20}},
        {"slope 1/15", {.step_y = 40, .along_x = 15000, .along_y = 1000, .across_y = 20}},
    };
    const std::vector<swf::FillStyle> fills(1);
    for (const Case& c : cases) {
        const auto records = kavri_test::hatch_records(c.hatch, 2000);
        auto mesh = tessellate_shape(ShapeView{records, fills, 1, false}, swf::Matrix::identity());
        ASSERT_TRUE(mesh) << c.name;
        // The stripes' own area, not the box's (at least twice that).
        EXPECT_NEAR(mesh_area(*mesh), 2000 * c.hatch.stripe_area(), 1.0) << c.name;
    }
}

TEST(PathTessellator, CrossedHatchesAreRefused) {
    // A 45-degree hatch crossed by a -45-degree one, 2000 stripes each: millions of crossings
    // for the sweep, refused up front; the shape gets its bounding box.
    auto records = kavri_test::hatch_records({.step_x = 40, .along_x = 20000, .along_y = 20000, .across_x = 20}, 2000);
    kavri_test::add_hatch(records, {.origin_y = 20000, .step_x = 40, .along_x = 20000, .along_y = -20000, .across_x = 20},
                          2000);
    const std::vector<swf::FillStyle> fills(1);
    auto mesh = tessellate_shape(ShapeView{records, fills, 1, false}, swf::Matrix::identity());
    ASSERT_TRUE(mesh);
    EXPECT_EQ(mesh->vertices.size(), 4u);
}

namespace {

// The outline of shape records made of moves and straight edges, each subpath closed.
TessPath path_of_records(const std::vector<swf::ShapeRecord>& records) {
    TessPath p;
    TessPoint pen{0, 0};
    bool open = false;
    for (const auto& r : records) {
        if (const auto* m = std::get_if<swf::StyleChange>(&r)) {
            if (open) p.close();
            pen = {float(*m->move_x) / 20, float(*m->move_y) / 20};
            p.begin(pen);
            open = true;
        } else if (const auto* e = std::get_if<swf::StraightEdge>(&r)) {
            pen = {pen.x + float(e->dx) / 20, pen.y + float(e->dy) / 20};
            p.line_to(pen);
        }
    }
    if (open) p.close();
    return p;
}

}  // namespace

TEST(PathTessellator, RefusalsNameTheLimitReached) {
    // 2000 thin rays meeting at the centre: no crossings, but they touch there, and the crossing
    // check's pairs around the centre pass its limit.
    TessPath sunburst;
    for (int i = 0; i < 2000; ++i) {
        const double a = i * 2 * M_PI / 2000, b = a + M_PI / 2000;
        sunburst.begin({0, 0});
        sunburst.line_to({float(200 * std::cos(a)), float(200 * std::sin(a))});
        sunburst.line_to({float(200 * std::cos(b)), float(200 * std::sin(b))});
        sunburst.close();
    }
    // Two 45-degree hatches crossed: millions of crossings.
    auto crossed = kavri_test::hatch_records({.step_x = 40, .along_x = 20000, .along_y = 20000, .across_x = 20}, 2000);
    kavri_test::add_hatch(crossed, {.origin_y = 20000, .step_x = 40, .along_x = 20000, .along_y = -20000, .across_x = 20},
                          2000);
    // A serrated disc of 100,000 edges with a triangle touching one of its corners: for the GLU
    // sweep, which would relabel most of the disc at each of its teeth.
    auto touched = kavri_test::serrated_disc_records({.edges = 100'000});
    const auto& first = std::get<swf::StyleChange>(touched.front());
    swf::StyleChange move;
    move.move_x = first.move_x;
    move.move_y = first.move_y;
    touched.push_back(move);
    touched.push_back(swf::StraightEdge{400, 0});
    touched.push_back(swf::StraightEdge{0, 400});
    struct Case {
        const char* name;
        TessPath path;
        const char* message;
    };
    const Case cases[] = {
        {"sunburst", sunburst, "outline too dense to check for crossings"},
        {"crossed hatches", path_of_records(crossed), "outline has too many crossings"},
        {"touched serrated disc", path_of_records(touched), "outline turns back too often for the sweep"},
    };
    for (const Case& c : cases) {
        Collect out;
        auto r = fill_path(c.path, {0.5f, TessFillRule::NonZero}, out);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, TessErrorKind::TooComplex) << c.name;
        EXPECT_EQ(r.error().message, c.message) << c.name;
        EXPECT_TRUE(out.vertices.empty()) << c.name;
    }
}

TEST(PathTessellator, SerratedDiscFillsItsArea) {
    // 100,000 edges (a simple outline once its end, a float sum of 100,000 edges, closes onto
    // its start): the fill covers the disc, not its box, under both rules.
    const kavri_test::SerratedDisc disc{.edges = 100'000};
    const auto records = kavri_test::serrated_disc_records(disc);
    const std::vector<swf::FillStyle> fills(1);
    const double r = disc.inner_radius() / 20, expected = M_PI * (r + 0.5) * (r + 0.5);
    for (bool non_zero : {false, true}) {
        auto mesh = tessellate_shape(ShapeView{records, fills, 1, non_zero}, swf::Matrix::identity());
        ASSERT_TRUE(mesh);
        EXPECT_EQ(mesh->vertices.size(), 100'000u);
        EXPECT_NEAR(mesh_area(*mesh), expected, expected * 1e-4);
    }
}
