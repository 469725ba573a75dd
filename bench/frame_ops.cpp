// The per-frame work of the frame pipeline on a translucent frame: flatten onto the background,
// scale to the output size and blend a text watermark, in ms per frame. The watermark is prepared
// once, as a conversion does; its preparation is measured on its own.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/pipeline/frame_ops.hpp"
#include "engine/pipeline/watermark.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;

// A gradient whose alpha runs through every value, so that most pixels are blended.
std::vector<std::uint8_t> translucent_frame(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> frame(std::size_t{width} * height * 4);
    for (std::uint32_t y = 0; y < height; ++y) {
        for (std::uint32_t x = 0; x < width; ++x) {
            std::uint8_t* p = &frame[(std::size_t{y} * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(x);
            p[1] = static_cast<std::uint8_t>(y);
            p[2] = static_cast<std::uint8_t>(x ^ y);
            p[3] = static_cast<std::uint8_t>(x + y);
        }
    }
    return frame;
}

TextWatermarkConfig bench_text() {
    TextWatermarkConfig config;
    config.text = "Kavri Video Converter";
    config.position = WatermarkPosition::BottomRight;
    config.opacity = 0.8f;
    config.font_size = 48;
    return config;
}

void BM_FlattenScaleTextWatermark(benchmark::State& state) {
    const auto sw = static_cast<std::uint32_t>(state.range(0)), sh = static_cast<std::uint32_t>(state.range(1));
    const auto dw = static_cast<std::uint32_t>(state.range(2)), dh = static_cast<std::uint32_t>(state.range(3));
    const std::vector<std::uint8_t> source = translucent_frame(sw, sh);
    auto mark = prepare_text_watermark(bench_text(), dw, dh);
    if (!mark) {
        state.SkipWithError(mark.error().to_string().c_str());
        return;
    }
    const Rgb background = *parse_hex_color("#202020");
    std::vector<std::uint8_t> frame = source;
    for (auto _ : state) {
        state.PauseTiming();
        frame = source;
        state.ResumeTiming();
        flatten_over_background(frame, sw, sh, background);
        std::vector<std::uint8_t> scaled = scale_nearest(frame, sw, sh, dw, dh);
        mark->apply(scaled, dw, dh);
        benchmark::DoNotOptimize(scaled.data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FlattenScaleTextWatermark)
    ->Args({1280, 720, 1920, 1080})
    ->Args({1920, 1080, 1280, 720})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_PrepareTextWatermark(benchmark::State& state) {
    for (auto _ : state) {
        auto mark = prepare_text_watermark(bench_text(), 1920, 1080);
        benchmark::DoNotOptimize(mark);
    }
}
BENCHMARK(BM_PrepareTextWatermark)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
