// Frames per second of the GPU and the CPU renderer on one 1920x1080 scene: 1,000 opaque and
// 1,000 translucent triangles that together cover the frame about four times.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/swf_gpu_renderer.hpp"

using namespace kavriconverter_lib::engine;

namespace {

constexpr uint32_t kWidth = 1920;
constexpr uint32_t kHeight = 1080;
constexpr int kTriangles = 2000;
constexpr double kCoverage = 4.0;

// Makes triangles of varied shape but equal area: three corners on a unit circle, scaled to the
// wanted size and moved to a random centre. The fixed seed gives the GPU and the CPU renderer the
// same scene.
std::vector<DrawItem> benchmark_scene() {
    std::mt19937 rng(12345);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    const double area = kCoverage * kWidth * kHeight / kTriangles;
    std::vector<DrawItem> items;
    for (int i = 0; i < kTriangles; ++i) {
        const bool translucent = i % 2 == 1;
        const double cx = unit(rng) * kWidth, cy = unit(rng) * kHeight, turn = unit(rng) * 6.283185307;
        double px[3], py[3];
        for (int k = 0; k < 3; ++k) {
            // Corners sit a third of a turn apart, each shifted by up to 0.3 radians. Neighbours
            // thus stay at least about 1.49 radians apart, so the triangle never collapses and the
            // division by its area below is sound.
            double angle = turn + k * 2.094395102 + (unit(rng) - 0.5) * 0.6;
            px[k] = std::cos(angle);
            py[k] = std::sin(angle);
        }
        // Half the cross product of two edges; its sign depends on the corner order, hence the
        // absolute value.
        const double unit_area = std::abs((px[1] - px[0]) * (py[2] - py[0]) - (px[2] - px[0]) * (py[1] - py[0])) / 2;
        // Area grows with the square of the scale. An even triangle has unit area 1.3, so 4147.2
        // pixels need a scale of about 56.5.
        const double scale = std::sqrt(area / unit_area);
        DrawItem item;
        item.color = {static_cast<float>(unit(rng)), static_cast<float>(unit(rng)), static_cast<float>(unit(rng)),
                      translucent ? 0.5f : 1.0f};
        for (int k = 0; k < 3; ++k) {
            MeshVertex v;
            v.color = item.color;
            v.position = {static_cast<float>(cx + px[k] * scale), static_cast<float>(cy + py[k] * scale)};
            item.mesh.vertices.push_back(v);
        }
        item.mesh.indices = {0, 1, 2};
        item.mesh.draws.push_back({item.color, 0, 3});
        items.push_back(std::move(item));
    }
    return items;
}

// Works through the Renderer interface, so both benchmarks share one scene, loop and set of
// counters. A failed frame ends the benchmark with its error before the frame is read.
void run(benchmark::State& state, Renderer& renderer) {
    const auto scene = benchmark_scene();
    for (auto _ : state) {
        auto frame = renderer.render_frame(0xFFFFFFFFu, scene);
        if (!frame) {
            state.SkipWithError(frame.error().to_string().c_str());
            return;
        }
        benchmark::DoNotOptimize(frame->data.data());
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Counts output pixels, 2,073,600 per frame, however often the triangles overlap: 50 fps is
    // about 104 million pixels/s.
    state.counters["pixels/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight,
                                                    benchmark::Counter::kIsRate);
}

// Creation happens outside the timed loop, and when it fails the benchmark reports the error and
// the CPU one can still run.
void BM_GpuRenderFrame1080p(benchmark::State& state) {
    auto renderer = GpuRenderer::create(kWidth, kHeight);
    if (!renderer) {
        state.SkipWithError(renderer.error().to_string().c_str());
        return;
    }
    run(state, **renderer);
}

void BM_CpuRenderFrame1080p(benchmark::State& state) {
    CpuRenderer renderer(kWidth, kHeight);
    run(state, renderer);
}

}  // namespace

// Wall-clock time is needed because time spent waiting for the GPU is not CPU time of this thread;
// the CPU renderer uses it too so that the rates compare.
BENCHMARK(BM_GpuRenderFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CpuRenderFrame1080p)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
