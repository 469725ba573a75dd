// CPU renderer throughput: a 1920 x 1080 frame with 1,000 opaque and 1,000 translucent
// triangles covering the frame about four times (over an opaque and over a transparent
// background), a bitmap stretched over the frame, and nearest-neighbour scaling.
// "px/s" counts the pixels the triangles cover.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/render/swf_cpu_renderer.hpp"

using namespace kavriconverter_lib::engine;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;

// The triangles to draw together with the pixel count that run_frame turns into its rate, so the
// two cannot drift apart when the scene changes.
struct Scene {
    std::vector<DrawItem> items;
    double covered_pixels = 0;  // sum of the triangles' areas
};

// Places right-angled triangles with two equal legs at random points and angles. The fixed seed
// repeats the same scene in each run and for both backgrounds; adding or reordering random draws
// changes the triangles that follow, so older timings no longer compare.
Scene make_scene() {
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> px(0, kWidth), py(0, kHeight), angle(0, 6.2831853f), unit(0, 1);
    // Area of each triangle: four frames' worth spread over 2,000 triangles.
    const double target_area = 4.0 * kWidth * kHeight / 2000.0;
    // The area of such a triangle is leg * leg / 2, hence leg = sqrt(2 * area). With 4 * 1920 *
    // 1080 / 2000 = 4147.2 pixels each, the leg is about 91 pixels.
    const float leg = float(std::sqrt(2.0 * target_area));
    Scene s;
    for (int i = 0; i < 2000; ++i) {
        const float cx = px(rng), cy = py(rng), a = angle(rng);
        const float ca = std::cos(a), sa = std::sin(a);
        Mesh m;
        const std::array<float, 2> corners[] = {{0, 0}, {leg, 0}, {0, leg}};
        for (const auto& c : corners) {
            MeshVertex v;
            // Rotates the corner by `a` and then moves it to (cx, cy). The right-angle corner {0,
            // 0} lands exactly on (cx, cy), and {leg, 0} lands on (cx + ca * leg, cy + sa * leg).
            v.position = {cx + ca * c[0] - sa * c[1], cy + sa * c[0] + ca * c[1]};
            m.vertices.push_back(v);
        }
        m.indices = {0, 1, 2};
        // Opaque and translucent triangles alternate in drawing order, so both kinds overlap each
        // other. Translucent alpha lies between 0.25 and 0.75, and only these triangles take a
        // fourth random number for it.
        const bool opaque = i % 2 == 0;
        const Color4 color{unit(rng), unit(rng), unit(rng), opaque ? 1.0f : 0.25f + 0.5f * unit(rng)};
        m.draws.push_back(DrawCall{color, 0, 3});
        s.items.push_back(DrawItem{std::move(m), color});
        s.covered_pixels += double(leg) * leg / 2;
    }
    return s;
}

// Scene and renderer are made once, outside the timed loop, and the same renderer draws each
// frame, so setup cost stays out of the result.
void run_frame(benchmark::State& state, ColorWord background) {
    const Scene scene = make_scene();
    CpuRenderer renderer(kWidth, kHeight);
    for (auto _ : state) {
        auto frame = renderer.render_frame(background, scene.items);
        benchmark::DoNotOptimize(frame->data.data());
    }
    // The counter takes the pixels of one iteration; the library multiplies by the iterations and
    // divides by the time. At about 8.29 million pixels per frame, 100 frames in one second give
    // 829 million px/s.
    state.counters["px/s"] = benchmark::Counter(scene.covered_pixels, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RenderFrameOpaqueBackground(benchmark::State& state) { run_frame(state, 0xFFFFFFFF); }
void BM_RenderFrameTransparentBackground(benchmark::State& state) { run_frame(state, 0x00000000); }

void BM_TexturedFullFrameQuad(benchmark::State& state) {
    // An opaque 640 x 360 bitmap stretched over the frame.
    std::vector<uint8_t> rgba(size_t(640) * 360 * 4);
    // Every fourth byte is alpha and stays at 255, which makes the bitmap opaque. The others wrap
    // modulo 256: byte 37 is 259 - 256 = 3.
    for (size_t i = 0; i < rgba.size(); ++i) rgba[i] = i % 4 == 3 ? 255 : uint8_t(i * 7);
    MeshTexture tex = make_texture(std::move(rgba), 640, 360);
    Mesh m;
    const std::array<float, 2> pos[] = {{0, 0}, {kWidth, 0}, {kWidth, kHeight}, {0, kHeight}};
    const std::array<float, 2> uv[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) m.vertices.push_back(MeshVertex{{1, 1, 1, 1}, pos[i], uv[i]});
    // Two triangles share the diagonal from corner 0 to corner 2 and together fill the rectangle
    // once, which is why the rate below counts exactly one frame of pixels.
    m.indices = {0, 1, 2, 0, 2, 3};
    m.texture = std::move(tex);
    const std::vector<DrawItem> items{DrawItem{std::move(m), {1, 1, 1, 1}}};
    CpuRenderer renderer(kWidth, kHeight);
    for (auto _ : state) {
        auto frame = renderer.render_frame(0xFFFFFFFF, items);
        benchmark::DoNotOptimize(frame->data.data());
    }
    state.counters["px/s"] =
        benchmark::Counter(double(kWidth) * kHeight, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ScaleNearest(benchmark::State& state) {
    // The source has the shape of the frame, so 640 x 360 to 1920 x 1080 is a factor of exactly 3
    // on both axes. Each byte is 100, alpha included, so the source is translucent over the
    // background.
    const std::vector<uint8_t> src(size_t(640) * 360 * 4, 100);
    CpuRenderer renderer(kWidth, kHeight);
    for (auto _ : state) {
        auto frame = renderer.compose_scaled_frame(src, 640, 360, 0xFF000000);
        benchmark::DoNotOptimize(frame->data.data());
    }
    state.counters["px/s"] =
        benchmark::Counter(double(kWidth) * kHeight, benchmark::Counter::kIsIterationInvariantRate);
}

}  // namespace

// With --benchmark_repetitions the fastest run is reported too: the least disturbed by other load.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_RenderFrameOpaqueBackground)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_RenderFrameTransparentBackground)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_TexturedFullFrameQuad)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_ScaleNearest)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
