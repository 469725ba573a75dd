// Render-engine throughput: a generated SWF of 300 frames at 1280x720 with 200 moving, rotating
// shapes and a bitmap, prepared and composed frame by frame on the CPU and the GPU renderer.
// Each run also times `ffmpeg -c:v libx264 -preset medium` encoding 300 RGBA frames of 1280x720
// and reports the counters fps, x264_fps, ratio (fps / x264_fps) and peak_rss_mb.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/swf_render_engine.hpp"
#if KAVRI_HAVE_GPU
#include "engine/render/swf_gpu_renderer.hpp"
#endif
#include "render_scene.hpp"
#include "support/test_env.hpp"

namespace {

namespace eng = kavriconverter_lib::engine;
using Clock = std::chrono::steady_clock;

using kavri_bench::peak_rss_mb;
constexpr std::uint32_t kW = kavri_bench::kSceneWidth, kH = kavri_bench::kSceneHeight;

// Frames per second of libx264 at preset medium on 300 RGBA frames of 1280x720 (measured once).
double x264_fps() {
    static const double fps = [] {
        const auto ffmpeg = kavri_test::require_program("ffmpeg");
        if (ffmpeg.empty()) return 0.0;
        const std::string command = "'" + ffmpeg.string() +
                                    "' -hide_banner -loglevel error -nostdin -f lavfi -i "
                                    "testsrc2=size=1280x720:rate=30,format=rgba -frames:v 300 -c:v libx264 "
                                    "-preset medium -pix_fmt yuv420p -f null -";
        const auto start = Clock::now();
        if (kavri_test::run_shell(command) != 0) return 0.0;
        return 300.0 / std::chrono::duration<double>(Clock::now() - start).count();
    }();
    return fps;
}

const std::vector<std::uint8_t>& movie_bytes() {
    static const std::vector<std::uint8_t> bytes = kavri_bench::build_scene_movie();
    return bytes;
}

void run(benchmark::State& state, std::unique_ptr<eng::Renderer> renderer) {
    const double x264 = x264_fps();
    eng::RenderEngine engine(std::move(renderer));
    if (!engine.load_swf(movie_bytes())) {
        state.SkipWithError("load failed");
        return;
    }
    std::uint64_t frames = 0;
    Clock::duration busy{};
    for (auto _ : state) {
        const auto start = Clock::now();
        for (std::uint32_t n = 0; n < engine.total_frames(); ++n) {
            if (!engine.prepare_frame(n)) {
                state.SkipWithError("prepare failed");
                return;
            }
            auto frame = engine.compose_frame(n);
            if (!frame) {
                state.SkipWithError("compose failed");
                return;
            }
            benchmark::DoNotOptimize(frame->data.data());
        }
        busy += Clock::now() - start;
        frames += engine.total_frames();
    }
    const double fps = static_cast<double>(frames) / std::chrono::duration<double>(busy).count();
    state.counters["fps"] = fps;
    state.counters["x264_fps"] = x264;
    state.counters["ratio"] = x264 > 0 ? fps / x264 : 0.0;
    state.counters["peak_rss_mb"] = peak_rss_mb();
}

void BM_RenderEngineCpu(benchmark::State& state) { run(state, std::make_unique<eng::CpuRenderer>(kW, kH)); }
BENCHMARK(BM_RenderEngineCpu)->Unit(benchmark::kMillisecond)->Iterations(3);

// The engine's own share: preparation and composition into a renderer that draws nothing.
struct NullRenderer final : eng::Renderer {
    void clear(eng::ColorWord) override {}
    void draw_meshes(const std::vector<eng::DrawItem>&) override {}
    kavriconverter_lib::Result<eng::RgbaFrame> render_frame(eng::ColorWord, const std::vector<eng::DrawItem>&) override {
        return eng::RgbaFrame{};
    }
    kavriconverter_lib::Result<eng::RgbaFrame> compose_scaled_frame(const std::vector<std::uint8_t>&, std::uint32_t,
                                                                    std::uint32_t, eng::ColorWord) override {
        return eng::RgbaFrame{};
    }
    std::pair<std::uint32_t, std::uint32_t> size() const override { return {kW, kH}; }
};
void BM_RenderEngineWithoutDrawing(benchmark::State& state) { run(state, std::make_unique<NullRenderer>()); }
BENCHMARK(BM_RenderEngineWithoutDrawing)->Unit(benchmark::kMillisecond)->Iterations(3);

#if KAVRI_HAVE_GPU
void BM_RenderEngineGpu(benchmark::State& state) {
    auto gpu = eng::GpuRenderer::create(kW, kH);
    if (!gpu) {
        state.SkipWithError(gpu.error().to_string().c_str());
        return;
    }
    state.SetLabel((*gpu)->device_name());
    run(state, std::move(*gpu));
}
BENCHMARK(BM_RenderEngineGpu)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

}  // namespace

BENCHMARK_MAIN();
