// Peak memory of a long movie: 3000 frames at 1280x720 with 200 shapes that move and rotate
// every frame (600,000 placements), loaded into a render engine and played through on the CPU
// renderer. Reports peak_rss_mb (the process's peak resident size: run this program alone) and
// the loading time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/swf_render_engine.hpp"
#include "render_scene.hpp"
#include "support/bench_movies.hpp"

namespace {

namespace eng = kavriconverter_lib::engine;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1280, kH = 720;

void BM_PeakMemory3000Frames(benchmark::State& state) {
    const double before = kavri_bench::peak_rss_mb();
    double load_seconds = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        eng::RenderEngine engine(std::make_unique<eng::CpuRenderer>(kW, kH));
        {
            const std::vector<std::uint8_t> swf = kavri_test::moving_shapes_movie(3000, 200, kW, kH);
            if (!engine.load_swf(swf)) {
                state.SkipWithError("load failed");
                return;
            }
        }
        load_seconds = std::chrono::duration<double>(Clock::now() - start).count();
        for (std::uint32_t n = 0; n < engine.total_frames(); n += 1) {
            if (!engine.prepare_frame(n) || !engine.compose_frame(n)) {
                state.SkipWithError("frame failed");
                return;
            }
        }
    }
    state.counters["peak_rss_mb"] = kavri_bench::peak_rss_mb();
    state.counters["rss_before_mb"] = before;
    state.counters["load_s"] = load_seconds;
}
BENCHMARK(BM_PeakMemory3000Frames)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
