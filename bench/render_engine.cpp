// Render-engine throughput: a generated SWF of 300 frames at 1280x720 with 200 moving, rotating
// shapes and a bitmap, prepared and composed frame by frame on the CPU and the GPU renderer.
// Each run also times `ffmpeg -c:v libx264 -preset medium` encoding 300 RGBA frames of 1280x720
// and reports the counters fps, x264_fps, ratio (fps / x264_fps) and peak_rss_mb.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/swf_render_engine.hpp"
#if KAVRI_HAVE_GPU
#include "engine/render/swf_gpu_renderer.hpp"
#endif
#include "support/swf_writer.hpp"
#include "support/test_env.hpp"

namespace {

namespace eng = kavriconverter_lib::engine;
namespace model = kavriconverter_lib::engine::swf;
namespace w = kavri_test::swf;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1280, kH = 720;
constexpr std::uint16_t kFrames = 300, kShapes = 200;

model::DefineShape shape(std::uint16_t id) {
    // A 60 x 40 px rounded-top rectangle around its own origin.
    const std::int32_t hw = 600, hh = 400;
    model::DefineShape s;
    s.id = id;
    s.version = 3;
    s.shape.bounds = {-hw, hw, -hh - 200, hh};
    model::FillStyle fill;
    fill.color = {static_cast<std::uint8_t>(id * 37), static_cast<std::uint8_t>(id * 91),
                  static_cast<std::uint8_t>(id * 53), 255};
    s.shape.fill_styles = {fill};
    model::StyleChange move;
    move.move_x = -hw;
    move.move_y = -hh;
    move.fill_style1 = 1;
    s.shape.records = {move, model::CurvedEdge{hw, -400, hw, 400}, model::StraightEdge{0, 2 * hh},
                       model::StraightEdge{-2 * hw, 0}, model::StraightEdge{0, -2 * hh}};
    return s;
}

model::Matrix placement(std::uint16_t i, std::uint16_t frame) {
    const double angle = 0.05 * frame + i;
    model::Matrix m;
    m.a = m.d = static_cast<std::int32_t>(65536 * std::cos(angle));
    m.b = static_cast<std::int32_t>(65536 * std::sin(angle));
    m.c = -m.b;
    const double x = std::fmod(40.0 + (i % 20) * 62 + frame * (1 + i % 3), 1240.0);
    const double y = std::fmod(40.0 + (i / 20) * 68 + frame * (i % 2), 680.0);
    m.tx = static_cast<std::int32_t>(x * 20);
    m.ty = static_cast<std::int32_t>(y * 20);
    return m;
}

std::vector<std::uint8_t> build_movie() {
    w::MovieWriter movie;
    movie.frame_size = {0, kW * 20, 0, kH * 20};
    movie.frame_rate = 30 << 8;
    movie.frame_count = kFrames;
    for (std::uint16_t i = 0; i < kShapes; ++i) movie.add(w::encode(shape(static_cast<std::uint16_t>(i + 1))));

    // A 128 x 128 lossless bitmap.
    std::vector<std::uint8_t> argb;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x)
            argb.insert(argb.end(), {255, static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 2), 128});
    uLongf size = compressBound(static_cast<uLong>(argb.size()));
    std::vector<std::uint8_t> z(size);
    compress(z.data(), &size, argb.data(), static_cast<uLong>(argb.size()));
    z.resize(size);
    model::DefineBitsLossless bitmap;
    bitmap.version = 2;
    bitmap.id = 500;
    bitmap.format = 5;
    bitmap.width = 128;
    bitmap.height = 128;
    bitmap.data = std::move(z);
    movie.add(w::encode(bitmap));

    for (std::uint16_t frame = 0; frame < kFrames; ++frame) {
        for (std::uint16_t i = 0; i < kShapes; ++i) {
            model::PlaceObject p;
            p.version = 2;
            p.depth = static_cast<std::uint16_t>(i + 1);
            p.is_move = frame > 0;
            if (frame == 0) p.character_id = static_cast<std::uint16_t>(i + 1);
            p.matrix = placement(i, frame);
            movie.add(w::encode(p));
        }
        model::PlaceObject b;
        b.version = 2;
        b.depth = kShapes + 1;
        b.is_move = frame > 0;
        if (frame == 0) b.character_id = 500;
        model::Matrix m;
        m.a = m.d = 2 * 65536;
        m.tx = (100 + frame * 3) * 20;
        m.ty = 300 * 20;
        b.matrix = m;
        movie.add(w::encode(b));
        movie.show_frame();
    }
    movie.end();
    return movie.fws();
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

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
    static const std::vector<std::uint8_t> bytes = build_movie();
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
