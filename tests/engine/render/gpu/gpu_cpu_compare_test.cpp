// The GPU and the CPU renderer draw the same picture: outside a band of one pixel around every
// triangle edge the frames agree to within 1 per channel (1 per translucent layer where
// translucent shapes overlap).
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/swf_gpu_renderer.hpp"
#include "engine/render/gpu/gpu_scene.hpp"

#if KAVRI_HAVE_GPU

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;
using kavri_test::bitmap;
using kavri_test::checker;
using kavri_test::polygon;
using kavri_test::rect;

namespace {

// One input given unchanged to both renderers. The items are in drawing order, later ones over
// earlier ones, and the background is packed as 0xAABBGGRR.
struct Scene {
    std::string name;
    uint32_t width, height;
    ColorWord background;
    std::vector<DrawItem> items;
};

bool covers(const DrawItem& item, double x, double y) {
    const auto& v = item.mesh.vertices;
    const auto& idx = item.mesh.indices;
    // Written as t + 2 < size, the test also holds for an empty list, where size - 2 would wrap
    // round to a huge unsigned number. One or two left-over indices are ignored.
    for (size_t t = 0; t + 2 < idx.size(); t += 3) {
        // A triangle with an index past the vertices is passed over, since reading its corner
        // would run off the array; the other triangles still count.
        if (idx[t] >= v.size() || idx[t + 1] >= v.size() || idx[t + 2] >= v.size()) continue;
        const auto& a = v[idx[t]].position;
        const auto& b = v[idx[t + 1]].position;
        const auto& c = v[idx[t + 2]].position;
        auto side = [&](const std::array<float, 2>& p, const std::array<float, 2>& q) {
            // Cross product of the edge with the vector to the point; its sign tells the side. For
            // corners (0, 0), (10, 0), (0, 10) and the point (2, 3) the three values are 30, 50
            // and 20, so the point is inside.
            return (double(q[0]) - p[0]) * (y - p[1]) - (double(q[1]) - p[1]) * (x - p[0]);
        };
        const double s0 = side(a, b), s1 = side(b, c), s2 = side(c, a);
        // Accepting all non-negative or all non-positive values makes the winding of the triangle
        // irrelevant, and a point exactly on an edge counts as covered.
        if ((s0 >= 0 && s1 >= 0 && s2 >= 0) || (s0 <= 0 && s1 <= 0 && s2 <= 0)) return true;
    }
    return false;
}

// Allowed difference per channel at a pixel: 1, or one per translucent layer over it (the CPU
// renderer truncates after each blend, the GPU rounds).
int tolerance(const Scene& scene, uint32_t x, uint32_t y) {
    int layers = 0;
    for (const DrawItem& item : scene.items) {
        // Bitmaps and opaque shapes do not widen the tolerance; only the alpha of the item's own
        // colour is looked at.
        if (item.mesh.texture || item.color[3] >= 1.0f) continue;
        // Tests the pixel's centre and counts an item once, however many of its triangles meet
        // there. Pixel (50, 30) of the stacked scene below lies under all four layers, so it may
        // differ by 4.
        if (covers(item, x + 0.5, y + 0.5)) ++layers;
    }
    return std::max(layers, 1);
}

// Pixels whose square lies within one pixel of a triangle edge of any item.
std::vector<bool> edge_band(const Scene& scene) {
    std::vector<bool> band(size_t{scene.width} * scene.height, false);
    auto mark = [&](double x, double y) {
        // Floor is needed because shapes reach outside the frame: -0.4 belongs to pixel -1, while
        // a plain cast would give 0.
        const long cx = static_cast<long>(std::floor(x)), cy = static_cast<long>(std::floor(y));
        for (long dy = -1; dy <= 1; ++dy)
            for (long dx = -1; dx <= 1; ++dx) {
                // Signed arithmetic lets a neighbour fall at -1 and be dropped by the range check
                // instead of wrapping to a large index.
                long px = cx + dx, py = cy + dy;
                if (px >= 0 && py >= 0 && px < long(scene.width) && py < long(scene.height))
                    band[size_t(py) * scene.width + size_t(px)] = true;
            }
    };
    for (const DrawItem& item : scene.items) {
        const auto& v = item.mesh.vertices;
        const auto& idx = item.mesh.indices;
        for (size_t t = 0; t + 2 < idx.size(); t += 3) {
            if (idx[t] >= v.size() || idx[t + 1] >= v.size() || idx[t + 2] >= v.size()) continue;
            for (int e = 0; e < 3; ++e) {
                const auto& a = v[idx[t + e]].position;
                // The modulo closes the triangle, as edge 2 runs from the third corner back to the
                // first. Edges shared by two triangles inside a shape are marked as well.
                const auto& b = v[idx[t + (e + 1) % 3]].position;
                const double length = std::hypot(double(b[0]) - a[0], double(b[1]) - a[1]);
                // Keeps the points no more than a quarter pixel apart, so no pixel along the edge
                // is stepped over. A length of 10 gives 41 steps; a length of 0 still gives 1, so
                // the division below is never by zero.
                const int steps = static_cast<int>(std::ceil(length / 0.25)) + 1;
                for (int s = 0; s <= steps; ++s) {
                    const double f = double(s) / steps;
                    mark(a[0] + f * (double(b[0]) - a[0]), a[1] + f * (double(b[1]) - a[1]));
                }
            }
        }
    }
    return band;
}

void expect_same_picture(const Scene& scene) {
    SCOPED_TRACE(scene.name);
    CpuRenderer cpu(scene.width, scene.height);
    auto gpu = GpuRenderer::create(scene.width, scene.height);
    // A failed ASSERT leaves only this helper, so the calling test goes on to its next scene; the
    // trace above names the scene that failed.
    ASSERT_TRUE(gpu) << gpu.error().to_string();
    auto a = cpu.render_frame(scene.background, scene.items);
    auto b = (*gpu)->render_frame(scene.background, scene.items);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->data.size(), b->data.size());
    const auto band = edge_band(scene);
    size_t compared = 0, mismatches = 0;
    std::string first;
    for (size_t p = 0; p < band.size(); ++p) {
        if (band[p]) continue;
        ++compared;
        const uint32_t x = static_cast<uint32_t>(p % scene.width), y = static_cast<uint32_t>(p / scene.width);
        for (int c = 0; c < 4; ++c) {
            const int difference = std::abs(int(a->data[p * 4 + c]) - int(b->data[p * 4 + c]));
            // The tolerance is at least 1, so the cheap test comes first without changing the
            // result, and the walk over the triangles is made only for pixels that differ by more.
            if (difference > 1 && difference > tolerance(scene, x, y)) {
                // The post-increment records the text for the first mismatch only, and the break
                // below counts a pixel once even if several channels differ.
                if (mismatches++ == 0)
                    first = fmt::format("({}, {}) channel {}: cpu {} gpu {}", x, y, c,
                                        a->data[p * 4 + c], b->data[p * 4 + c]);
                break;
            }
        }
    }
    EXPECT_EQ(mismatches, 0u) << "first at " << first;
    // Most of the frame lies outside the band, so the comparison says something.
    EXPECT_GT(compared, band.size() / 3);
}

constexpr uint32_t kW = 100, kH = 70;  // width not a multiple of 64

std::vector<DrawItem> random_triangles(uint32_t seed, int count, uint32_t w, uint32_t h, bool translucent) {
    // The fixed seed makes a failing scene repeatable with the same standard library.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> x(-10.0f, float(w) + 10), y(-10.0f, float(h) + 10), unit(0, 1);
    std::vector<DrawItem> items;
    for (int i = 0; i < count; ++i) {
        const float cx = x(rng), cy = y(rng);
        // With translucent set, odd items get an alpha between 0.2 and 0.8 and even ones stay
        // opaque. Braces evaluate from left to right, which fixes the order of the random draws.
        Color4 color{unit(rng), unit(rng), unit(rng), translucent && i % 2 ? 0.2f + 0.6f * unit(rng) : 1.0f};
        // The second corner lies 20 to 60 to the right and up to 15 down, the third the other way
        // round. Twice the area is thus at least 20 * 20 - 15 * 15 = 175, so no triangle
        // collapses.
        items.push_back(polygon(
            {{cx, cy}, {cx + 20 + 40 * unit(rng), cy + 15 * unit(rng)}, {cx + 15 * unit(rng), cy + 20 + 40 * unit(rng)}},
            color));
    }
    return items;
}

}  // namespace

TEST(GpuCpuCompare, OpaqueShapes) {
    expect_same_picture({"opaque", kW, kH, 0xFFFFFFFFu,
                         {rect(5.3f, 4.7f, 60.2f, 40.9f, {1, 0, 0, 1}),
                          polygon({{50, -10}, {110, 30}, {70, 80}, {20, 60}}, {0, 0.5f, 1, 1}),
                          rect(-20, 50, 30, 90, {0.2f, 0.8f, 0.1f, 1}),
                          polygon({{10, 10}, {30.5f, 12.25f}, {40, 35}, {25, 50}, {8, 30}}, {1, 1, 0, 1})}});
    // Alpha is compared too, so on this background the uncovered pixels have to stay transparent
    // in both renderers.
    expect_same_picture({"opaque on transparent", kW, kH, 0x00000000u,
                         {rect(10, 10, 80, 50, {0, 0, 1, 1}), polygon({{0, 0}, {100, 20}, {30, 70}}, {1, 0, 1, 1})}});
    expect_same_picture({"random opaque", 160, 120, 0xFF808080u, random_triangles(7, 40, 160, 120, false)});
}

TEST(GpuCpuCompare, TranslucentShapesOnOpaqueBackground) {
    // One translucent layer at a time over opaque shapes: within 1 everywhere.
    expect_same_picture({"single translucent layers", kW, kH, 0xFF203040u,
                         {rect(0, 0, 50, 70, {0.9f, 0.9f, 0.2f, 1}), rect(5, 5, 45, 30, {1, 0, 0, 0.5f}),
                          rect(55, 5, 95, 30, {0, 1, 0, 0.3f}), polygon({{10, 40}, {90, 35}, {60, 66}}, {0, 0, 1, 0.1f})}});
    expect_same_picture({"stacked translucent layers", kW, kH, 0xFF203040u,
                         {rect(5, 5, 70, 50, {1, 0, 0, 0.5f}), rect(30, 20, 95, 65, {0, 1, 0, 0.3f}),
                          polygon({{0, 60}, {50, 0}, {99, 69}}, {0, 0, 1, 0.75f}),
                          rect(0, 0, 100, 70, {1, 1, 1, 0.1f})}});
    expect_same_picture({"random mixed", 160, 120, 0xFFFFFFFFu, random_triangles(11, 40, 160, 120, true)});
}

TEST(GpuCpuCompare, BitmapsKeepTheirPlaceInTheList) {
    // The three patterns cover different alpha cases: fully opaque cells, cells that are either
    // opaque or fully transparent, and cells that are all partly transparent.
    const auto opaque = checker(8, 6, 2, {255, 0, 0, 255}, {0, 0, 255, 255});
    const auto holes = checker(5, 5, 1, {0, 255, 0, 255}, {0, 0, 0, 0});
    const auto glassy = checker(4, 4, 2, {255, 255, 0, 128}, {0, 255, 255, 200});
    // A background shape, bitmaps over it, a shape over a bitmap, and bitmaps over that shape.
    expect_same_picture({"bitmaps over and under shapes", kW, kH, 0xFFFFFFFFu,
                         {rect(0, 0, 100, 70, {0.3f, 0.3f, 0.3f, 1}),
                          bitmap(10, 10, 58, 46, opaque),
                          rect(30, 20, 80, 60, {0, 0.6f, 0, 0.5f}),
                          bitmap(40, 5, 90, 55, holes),
                          bitmap(0, 35, 45, 70, glassy),
                          rect(60, 40, 95, 68, {1, 0.5f, 0, 1})}});
    // Bitmaps first (on the background itself), then shapes over them.
    expect_same_picture({"bitmaps first", kW, kH, 0xFF000000u,
                         {bitmap(0, 0, 50, 70, opaque), bitmap(20, 10, 100, 60, glassy),
                          polygon({{10, 5}, {90, 30}, {40, 65}}, {1, 1, 1, 0.4f})}});
    // A bitmap last, over shapes: the frame is the CPU layer over the GPU's picture.
    expect_same_picture({"bitmap last", kW, kH, 0xFFFFFFFFu,
                         {polygon({{0, 0}, {100, 10}, {20, 70}}, {0.1f, 0.2f, 0.9f, 1}),
                          rect(40, 20, 95, 65, {0.9f, 0.1f, 0.1f, 0.6f}), bitmap(15, 15, 85, 60, glassy),
                          bitmap(60, 0, 100, 30, holes)}});
}

TEST(GpuCpuCompare, ScaledFramesAreIdentical) {
    // The auto makes a copy of the bytes, so they outlive the temporary checker image. 3 x 2
    // pixels take 24 bytes, and scaling to 7 x 5 is uneven in both directions.
    const auto image = checker(3, 2, 1, {1, 2, 3, 4}, {250, 251, 252, 253}).bytes();
    CpuRenderer cpu(7, 5);
    auto gpu = GpuRenderer::create(7, 5);
    ASSERT_TRUE(gpu);
    for (size_t bytes : {image.size(), image.size() - 5}) {  // whole image, and one too short
        // The short case keeps 19 of 24 bytes: four whole pixels and three bytes of the fifth.
        // Both renderers must cope with the cut in the same way.
        std::vector<uint8_t> rgba(image.begin(), image.begin() + static_cast<long>(bytes));
        auto a = cpu.compose_scaled_frame(rgba, 3, 2, 0xFF00FF00u);
        auto b = (*gpu)->compose_scaled_frame(rgba, 3, 2, 0xFF00FF00u);
        ASSERT_TRUE(a && b);
        // No edge band or tolerance applies here; the two results must match byte for byte.
        EXPECT_EQ(a->data, b->data);
        EXPECT_EQ(b->width, 7u);
        EXPECT_EQ(b->height, 5u);
    }
}

#endif
