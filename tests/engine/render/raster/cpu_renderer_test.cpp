#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/render/swf_cpu_renderer.hpp"

using namespace kavriconverter_lib::engine;
using kavriconverter_lib::AppError;

namespace {

using Px = std::array<uint8_t, 4>;

ColorWord word(Px p) { return ColorWord(p[0]) | ColorWord(p[1]) << 8 | ColorWord(p[2]) << 16 | ColorWord(p[3]) << 24; }

// A frame drawn from rows of characters, each character standing for one pixel value.
std::vector<uint8_t> picture(const std::vector<std::string>& rows, const std::map<char, Px>& legend) {
    std::vector<uint8_t> out;
    for (const auto& row : rows) {
        for (char ch : row) {
            const Px& p = legend.at(ch);
            out.insert(out.end(), p.begin(), p.end());
        }
    }
    return out;
}

// One-character-per-pixel view of a frame for readable failure output.
std::string sketch(const RgbaFrame& f, const std::map<char, Px>& legend) {
    std::string s;
    for (uint32_t y = 0; y < f.height; ++y) {
        for (uint32_t x = 0; x < f.width; ++x) {
            const uint8_t* p = f.data.data() + (size_t(y) * f.width + x) * 4;
            char ch = '?';
            for (const auto& [c, v] : legend) {
                if (p[0] == v[0] && p[1] == v[1] && p[2] == v[2] && p[3] == v[3]) ch = c;
            }
            s += ch;
        }
        s += '\n';
    }
    return s;
}

std::string join(const std::vector<std::string>& rows) {
    std::string s;
    for (const auto& r : rows) s += r + '\n';
    return s;
}

Mesh triangles(const std::vector<std::array<float, 2>>& points, std::vector<uint32_t> indices,
               const std::vector<std::array<float, 2>>& uvs = {}) {
    Mesh m;
    for (size_t i = 0; i < points.size(); ++i) {
        MeshVertex v;
        v.position = points[i];
        if (i < uvs.size()) v.uv = uvs[i];
        m.vertices.push_back(v);
    }
    m.indices = std::move(indices);
    m.draws.push_back(DrawCall{{1, 1, 1, 1}, 0, uint32_t(m.indices.size())});
    return m;
}

DrawItem solid(Mesh mesh, Color4 color) { return DrawItem{std::move(mesh), color}; }

DrawItem textured_quad(float x0, float y0, float x1, float y1, MeshTexture tex, float uv_max = 1.0f) {
    Mesh m = triangles({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, {0, 1, 2, 0, 2, 3},
                       {{0, 0}, {uv_max, 0}, {uv_max, uv_max}, {0, uv_max}});
    m.texture = std::move(tex);
    return DrawItem{std::move(m), {0, 0, 0, 1}};  // the item colour must not show
}

DrawItem textured_triangle(MeshTexture tex) {
    Mesh m = triangles({{0, 0}, {16, 0}, {0, 16}}, {0, 1, 2});
    m.texture = std::move(tex);
    return DrawItem{std::move(m), {0, 0, 0, 1}};
}

const Px kWhite{255, 255, 255, 255};
const Px kClear{0, 0, 0, 0};
const Px kRed{255, 0, 0, 255};

RgbaFrame render(uint32_t w, uint32_t h, Px bg, const std::vector<DrawItem>& items) {
    CpuRenderer r(w, h);
    auto f = r.render_frame(word(bg), items);
    EXPECT_TRUE(f.has_value());
    return f.value_or(RgbaFrame{});
}

}  // namespace

TEST(CpuRenderer, EmptyFramesAndSize) {
    CpuRenderer r(3, 2);
    EXPECT_EQ(r.size(), (std::pair<uint32_t, uint32_t>{3, 2}));
    auto f = r.render_frame(word({1, 2, 3, 4}), {});
    ASSERT_TRUE(f);
    EXPECT_EQ(f->data, picture({"...", "..."}, {{'.', {1, 2, 3, 4}}}));
    EXPECT_EQ(f->width, 3u);
    EXPECT_EQ(f->height, 2u);
    EXPECT_EQ(f->frame_number, 0u);
    EXPECT_EQ(f->timestamp, 0.0);

    for (auto [w, h] : {std::pair{0u, 5u}, std::pair{5u, 0u}, std::pair{0xFFFFFFFFu, 0u}, std::pair{0u, 0xFFFFFFFFu}}) {
        CpuRenderer empty(w, h);
        auto e = empty.render_frame(word(kWhite), {solid(triangles({{0, 0}, {4, 0}, {0, 4}}, {0, 1, 2}), {1, 0, 0, 1})});
        ASSERT_TRUE(e);
        EXPECT_TRUE(e->data.empty());
        auto s = empty.compose_scaled_frame({1, 2, 3, 4}, 1, 1, word(kWhite));
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->data.empty());
    }
}

TEST(CpuRenderer, FrameTooLargeIsARenderError) {
    CpuRenderer r(0xFFFFFFFFu, 0xFFFFFFFFu);
    auto f = r.render_frame(word(kWhite), {});
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), AppError::Kind::Render);
    auto s = r.compose_scaled_frame({1, 2, 3, 4}, 1, 1, word(kWhite));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), AppError::Kind::Render);
}

TEST(CpuRenderer, EdgeRuleGoldens) {
    const std::map<char, Px> legend{{'.', kWhite}, {'#', kRed}};
    struct Case {
        const char* name;
        Mesh mesh;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        // Pixels whose centre lies inside: only (0.5, 0.5).
        {"small", triangles({{0.2f, 0.2f}, {0.8f, 0.2f}, {0.5f, 0.9f}}, {0, 1, 2}), {"#...", "....", "....", "...."}},
        {"too flat", triangles({{0, 1}, {4, 1}, {2, 1.4f}}, {0, 1, 2}), {"....", "....", "....", "...."}},
        // Centres on the top and left edges are covered, centres on the slanted right edge
        // (x + y = 6) are not.
        {"right angle",
         triangles({{1, 1}, {5, 1}, {1, 5}}, {0, 1, 2}),
         {"........", ".###....", ".##.....", ".#......", "........", "........", "........", "........"}},
        // Partly outside the frame: clipped, nothing wraps to the next row.
        {"clipped", triangles({{-3, -3}, {6, -3}, {-3, 6}}, {0, 1, 2}), {"##..", "#...", "....", "...."}},
        // A bad index skips only its triangle; the trailing pair of indices is ignored.
        {"bad index",
         triangles({{0, 0}, {2, 0}, {0, 2}}, {0, 1, 7, 0, 1, 2, 0, 1}),
         {"#...", "....", "....", "...."}},
    };
    for (const auto& c : cases) {
        const uint32_t w = uint32_t(c.expected[0].size()), h = uint32_t(c.expected.size());
        auto f = render(w, h, kWhite, {solid(c.mesh, {1, 0, 0, 1})});
        EXPECT_EQ(sketch(f, legend), join(c.expected)) << c.name;
        EXPECT_EQ(f.data, picture(c.expected, legend)) << c.name;
    }
}

// Triangles that share an edge cover each pixel of it exactly once: a fan over a rectangle with
// fractional corners, whose inner edges are slanted at every angle (nearly horizontal ones
// included), drawn translucent over a contrasting background, shows one blend everywhere
// inside, no background seam and no double blend.
TEST(CpuRenderer, SharedEdgesLeaveNoSeamAndNoOverlap) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0, 1);
    const float x0 = 0.3f, y0 = 2.3f, x1 = 97.6f, y1 = 61.7f;
    for (int round = 0; round < 20; ++round) {
        // Boundary points in order around the rectangle, then a fan from an inner point.
        std::vector<std::array<float, 2>> points{{x0 + 5 + unit(rng) * 80, y0 + 5 + unit(rng) * 50}};
        const int per_side = 3 + round;
        for (int i = 0; i < per_side; ++i) points.push_back({x0 + (x1 - x0) * (i + unit(rng) * 0.9f) / per_side, y0});
        points.push_back({x1, y0});
        for (int i = 0; i < per_side; ++i) points.push_back({x1, y0 + (y1 - y0) * (i + unit(rng) * 0.9f) / per_side});
        points.push_back({x1, y1});
        for (int i = 0; i < per_side; ++i) points.push_back({x1 - (x1 - x0) * (i + unit(rng) * 0.9f) / per_side, y1});
        points.push_back({x0, y1});
        for (int i = 0; i < per_side; ++i) points.push_back({x0, y1 - (y1 - y0) * (i + unit(rng) * 0.9f) / per_side});
        points.push_back({x0, y0});
        std::vector<uint32_t> indices;
        for (uint32_t i = 1; i + 1 < points.size(); ++i) indices.insert(indices.end(), {0, i, i + 1});
        indices.insert(indices.end(), {0, static_cast<uint32_t>(points.size() - 1), 1});

        const uint32_t w = 100, h = 64;
        auto f = render(w, h, Px{0, 0, 0, 255}, {solid(triangles(points, indices), {1, 1, 1, 0.5f})});
        size_t seams = 0, doubles = 0;
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                const float cx = x + 0.5f, cy = y + 0.5f;
                const uint8_t value = f.data[(size_t(y) * w + x) * 4];
                const bool inside = cx >= x0 && cx < x1 && cy >= y0 && cy < y1;
                if (inside && value == 0) ++seams;
                if (value > 127) ++doubles;  // one blend of white at 127/255 over black gives 127
                if (!inside) {
                    ASSERT_EQ(value, 0) << x << "," << y;
                }
            }
        }
        EXPECT_EQ(seams, 0u) << "round " << round;
        EXPECT_EQ(doubles, 0u) << "round " << round;
    }
}

TEST(CpuRenderer, ColourBytesAndBlending) {
    // One triangle over the 2 x 2 frame, so that every pixel is blended exactly once.
    const Mesh cover = triangles({{0, 0}, {8, 0}, {0, 8}}, {0, 1, 2});
    struct Case {
        const char* name;
        Px background;
        Color4 color;
        Px expected;
    };
    const Case cases[] = {
        {"opaque overwrites", {9, 9, 9, 0}, {0, 0.5f, 1, 1}, {0, 127, 255, 255}},
        {"alpha zero draws nothing", {9, 9, 9, 9}, {1, 0, 0, 0.001f}, {9, 9, 9, 9}},
        {"clamped and truncated", {0, 0, 0, 255}, {2.0f, -1.0f, 0.999f, 1.5f}, {255, 0, 254, 255}},
        // 0.5 gives alpha byte 127: (255 * 127 + 255 * 128) / 255 and (0 * 127 + 255 * 128) / 255.
        {"over opaque white", kWhite, {1, 0, 0, 0.5f}, {255, 128, 128, 255}},
        {"over transparent", kClear, {1, 0, 0, 0.5f}, {255, 0, 0, 127}},
        // k = 100 * 128, oa = 127 + 50; red (200 * 127 + 10 * k / 255) / oa = 25901 / 177.
        {"over translucent", {10, 20, 30, 100}, {200.5f / 255, 100.5f / 255, 50.5f / 255, 0.5f}, {146, 77, 44, 177}},
        // A faint target: k = 1 * 254 gives oa = 1 and red (100 + 253 * 254 / 255) above 255,
        // clamped (not wrapped to 97).
        {"faint target", {253, 0, 0, 1}, {100.5f / 255, 0, 0, 1.5f / 255}, {255, 0, 0, 1}},
        // 0.999 * 255 truncates to 254: blended although nearly opaque.
        {"nearly opaque", {0, 0, 0, 255}, {1, 1, 1, 0.999f}, {254, 254, 254, 255}},
    };
    for (const auto& c : cases) {
        auto f = render(2, 2, c.background, {solid(cover, c.color)});
        EXPECT_EQ(f.data, picture({"xx", "xx"}, {{'x', c.expected}})) << c.name;
    }
}

TEST(CpuRenderer, ItemsDrawInOrderAndSkipEmptyMeshes) {
    const Mesh cover = triangles({{0, 0}, {2, 0}, {2, 2}, {0, 2}}, {0, 1, 2, 0, 2, 3});
    const Mesh left = triangles({{0, 0}, {1, 0}, {1, 2}, {0, 2}}, {0, 1, 2, 0, 2, 3});
    Mesh no_indices = cover;
    no_indices.indices.clear();
    auto f = render(3, 2, kWhite,
                    {solid(cover, {1, 0, 0, 1}), solid(left, {0, 0, 1, 1}), solid(no_indices, {0, 1, 0, 1})});
    // The cover quad stops at its right edge: column 2 keeps the background.
    const std::map<char, Px> legend{{'B', {0, 0, 255, 255}}, {'R', kRed}, {'.', kWhite}};
    EXPECT_EQ(f.data, picture({"BR.", "BR."}, legend)) << sketch(f, legend);
}

TEST(CpuRenderer, TexturedQuadGoldens) {
    const Px a{10, 20, 30, 255}, b{40, 50, 60, 255}, c{70, 80, 90, 255}, d{100, 110, 120, 255};
    const std::map<char, Px> legend{{'.', kWhite}, {'a', a}, {'b', b}, {'c', c}, {'d', d}, {'h', {0, 0, 0, 0}}};
    const std::vector<uint8_t> abcd = picture({"ab", "cd"}, legend);
    const MeshTexture two_by_two = make_texture(abcd, 2, 2);
    // The fourth texel is missing.
    const MeshTexture short_texture = make_texture(std::vector<uint8_t>(abcd.begin(), abcd.begin() + 12), 2, 2);
    const MeshTexture see_through = make_texture(picture({"hb", "cd"}, legend), 2, 2);
    std::vector<uint8_t> half_a = picture({"a"}, legend);
    half_a[3] = 128;
    const MeshTexture half = make_texture(half_a, 1, 1);

    struct Case {
        const char* name;
        DrawItem item;
        std::vector<std::string> expected;
        std::map<char, Px> extra;
    };
    const Case cases[] = {
        {"one texel", textured_quad(0, 0, 4, 4, make_texture(picture({"a"}, legend), 1, 1)),
         {"aaaa", "aaaa", "aaaa", "aaaa"}, {}},
        // Each pixel sampled once, at its centre, by the one triangle that covers it.
        {"nearest texel", textured_quad(0, 0, 4, 4, two_by_two), {"aabb", "aabb", "ccdd", "ccdd"}, {}},
        // uv up to 2: clamped to the last texel, never wrapped.
        {"clamped", textured_quad(0, 0, 4, 4, two_by_two, 2.0f), {"abbb", "cddd", "cddd", "cddd"}, {}},
        {"short texture", textured_quad(0, 0, 4, 4, short_texture), {"aabb", "aabb", "cc..", "cc.."}, {}},
        {"transparent texel", textured_quad(0, 0, 4, 4, see_through), {"..bb", "..bb", "ccdd", "ccdd"}, {}},
        // One triangle over the frame, all uv (0, 0): (10 * 128 + 255 * 127) / 255 etc.
        {"blended texel", textured_triangle(half), {"xxxx", "xxxx", "xxxx", "xxxx"}, {{'x', {132, 137, 142, 255}}}},
    };
    for (const auto& cs : cases) {
        auto l = legend;
        l.insert(cs.extra.begin(), cs.extra.end());
        auto f = render(4, 4, kWhite, {cs.item});
        EXPECT_EQ(sketch(f, l), join(cs.expected)) << cs.name;
        EXPECT_EQ(f.data, picture(cs.expected, l)) << cs.name;
    }
}

TEST(CpuRenderer, TexturedMeshSharedRoutineSkipsOutsideTarget) {
    // A target shorter than width x height: the missing pixels are skipped, not written.
    std::vector<uint8_t> target(4 * 4 * 4 - 6 * 4, 0);
    DrawItem q = textured_quad(0, 0, 4, 4, make_texture({1, 2, 3, 255}, 1, 1));
    ASSERT_TRUE(rasterize_textured_mesh(target, q.mesh, *q.mesh.texture, 4, 4));
    for (size_t i = 0; i < target.size(); i += 4) {
        EXPECT_EQ(target[i], 1);
        EXPECT_EQ(target[i + 3], 255);
    }
}

TEST(CpuRenderer, NearestNeighbourScaling) {
    const Px a{1, 2, 3, 4}, b{5, 6, 7, 8}, c{9, 10, 11, 12}, d{13, 14, 15, 16}, bg{200, 201, 202, 203};
    const std::map<char, Px> legend{{'.', bg}, {'a', a}, {'b', b}, {'c', c}, {'d', d}};
    const auto src = picture({"ab", "cd"}, legend);
    struct Case {
        const char* name;
        std::vector<uint8_t> rgba;
        uint32_t sw, sh, w, h;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"up", src, 2, 2, 4, 4, {"aabb", "aabb", "ccdd", "ccdd"}},
        {"down", picture({"abab", "abab", "cdcd", "cdcd"}, legend), 4, 4, 2, 2, {"aa", "cc"}},
        {"uneven", src, 2, 2, 3, 1, {"aab"}},
        {"short image", std::vector<uint8_t>(src.begin(), src.begin() + 14), 2, 2, 4, 4,
         {"aabb", "aabb", "cc..", "cc.."}},
        {"zero source width", src, 0, 2, 2, 2, {"..", ".."}},
        {"zero source height", src, 2, 0, 2, 2, {"..", ".."}},
        {"empty image", {}, 2, 2, 2, 2, {"..", ".."}},
    };
    for (const auto& cs : cases) {
        CpuRenderer r(cs.w, cs.h);
        auto f = r.compose_scaled_frame(cs.rgba, cs.sw, cs.sh, word(bg));
        ASSERT_TRUE(f) << cs.name;
        EXPECT_EQ(f->width, cs.w);
        EXPECT_EQ(f->height, cs.h);
        EXPECT_EQ(f->data, picture(cs.expected, legend)) << cs.name << "\n" << sketch(*f, legend);
    }
}

TEST(CpuRenderer, RoundingNearTheInt32Limits) {
    // Rows and columns come from ceil / floor saturated to the 32-bit range; a triangle reaching
    // far beyond it is clipped like any other.
    const Mesh huge = triangles({{-3e9f, -10}, {3e9f, -10}, {0, 3e9f}}, {0, 1, 2});
    auto f = render(3, 3, kWhite, {solid(huge, {1, 0, 0, 1})});
    EXPECT_EQ(f.data, picture({"###", "###", "###"}, {{'#', kRed}}));
    const Mesh negative = triangles({{-2147483647.5f, 0}, {-2.5f, 0}, {-2.5f, 3}}, {0, 1, 2});
    auto g = render(3, 3, kWhite, {solid(negative, {1, 0, 0, 1})});
    EXPECT_EQ(g.data, picture({"...", "...", "..."}, {{'.', kWhite}}));
}

TEST(CpuRenderer, BlendMatchesTheFormulaOnEveryPixel) {
    // Odd sizes so that spans end in every possible tail; targets mostly opaque (the fast path)
    // with some translucent pixels in between.
    constexpr uint32_t w = 37, h = 23;
    std::mt19937 rng(7);
    std::vector<uint8_t> before(size_t(w) * h * 4);
    for (size_t i = 0; i < before.size(); i += 4) {
        for (int k = 0; k < 3; ++k) before[i + k] = uint8_t(rng());
        before[i + 3] = rng() % 4 == 0 ? uint8_t(rng()) : 255;
    }
    const Mesh cover = triangles({{0, 0}, {4 * w, 0}, {0, 4 * h}}, {0, 1, 2});  // each pixel once
    for (uint32_t sa : {1u, 77u, 128u, 200u, 254u}) {
        const uint32_t sr = rng() % 256, sg = rng() % 256, sb = rng() % 256;
        // + 0.5 keeps the truncated bytes exact.
        const Color4 color{(sr + 0.5f) / 255, (sg + 0.5f) / 255, (sb + 0.5f) / 255, (sa + 0.5f) / 255};
        std::vector<uint8_t> target = before;
        ASSERT_TRUE(rasterize_solid_mesh(target, cover, color, w, h));
        for (size_t i = 0; i < target.size(); i += 4) {
            const uint32_t da = before[i + 3];
            const uint32_t k = da * (255 - sa);
            const uint32_t oa = sa + k / 255;
            const uint32_t s[3] = {sr, sg, sb};
            for (int c = 0; c < 3; ++c) {
                const uint32_t expected = std::min((s[c] * sa + before[i + c] * k / 255) / oa, 255u);
                ASSERT_EQ(target[i + c], expected) << "pixel " << i / 4 << " sa " << sa;
            }
            ASSERT_EQ(target[i + 3], oa) << "pixel " << i / 4;
        }
    }
}

TEST(CpuRenderer, BandedDrawingKeepsTheDrawingOrder) {
    // A wide frame is drawn in bands of rows and in chunks of triangles; the result must equal
    // drawing one triangle after the other over the whole frame. Over an opaque background the
    // frame skips testing target pixels for opacity; the triangles drawn one by one test them.
    constexpr uint32_t w = 2048, h = 100;
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> x(-50, w + 50), y(-20, h + 20), d(-60, 60), unit(0, 1);
    std::vector<DrawItem> items;
    for (int i = 0; i < 40; ++i) {
        std::vector<std::array<float, 2>> pts;
        std::vector<uint32_t> idx;
        const int n = i == 0 ? 17000 : 200;  // the first item alone spans several chunks
        for (int t = 0; t < n; ++t) {
            const float cx = x(rng), cy = y(rng);
            pts.push_back({cx, cy});
            pts.push_back({cx + d(rng), cy + d(rng)});
            pts.push_back({cx + d(rng), cy + d(rng)});
            idx.insert(idx.end(), {uint32_t(3 * t), uint32_t(3 * t + 1), uint32_t(3 * t + 2)});
        }
        const float a = i % 3 == 0 ? 1.0f : unit(rng);
        items.push_back(solid(triangles(pts, idx), {unit(rng), unit(rng), unit(rng), a}));
    }
    for (const Px bg : {Px{10, 20, 30, 200}, Px{10, 20, 30, 255}}) {
        auto frame = render(w, h, bg, items);
        std::vector<uint8_t> expected = picture({std::string(size_t(w) * h, '.')}, {{'.', bg}});
        for (const auto& item : items) {
            for (size_t t = 0; t < item.mesh.indices.size(); t += 3) {
                Mesh one;
                for (int k = 0; k < 3; ++k) one.vertices.push_back(item.mesh.vertices[item.mesh.indices[t + k]]);
                one.indices = {0, 1, 2};
                ASSERT_TRUE(rasterize_solid_mesh(expected, one, item.color, w, h));
            }
        }
        EXPECT_TRUE(frame.data == expected) << "background alpha " << int(bg[3]);
    }
}
