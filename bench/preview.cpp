// The preview's two hot paths: the JSON text of a 1280x720 frame with its sound chunk, and
// Advance on a 720p media file (pictures and sound from the FFmpeg processes, no JSON).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "platform/child_process.hpp"
#include "service/preview.hpp"
#include "support/test_env.hpp"

namespace {

namespace service = kavriconverter_lib::service;
namespace platform = kavriconverter_lib::platform;

void BM_PreviewFrameJson(benchmark::State& state) {
    service::PreviewFrame frame{.rgba = std::vector<std::uint8_t>(1280u * 720u * 4u),
                                .audio_pcm = std::vector<std::int16_t>(4000),
                                .width = 1280,
                                .height = 720,
                                .frame = 12345,
                                .audio_sample_rate = 48000,
                                .audio_channels = 2};
    std::mt19937 random(7);
    for (auto& byte : frame.rgba) byte = static_cast<std::uint8_t>(random());
    for (auto& sample : frame.audio_pcm) sample = static_cast<std::int16_t>(random());
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string json = service::preview_frame_to_json(frame);
        bytes = json.size();
        benchmark::DoNotOptimize(json.data());
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PreviewFrameJson)->Unit(benchmark::kMillisecond);

// A 10-second 1280x720 30 fps file with sound, made once per program run; empty when FFmpeg fails.
std::filesystem::path movie_720p() {
    static kavri_test::TempDir dir;
    static const std::filesystem::path movie = [] {
        const auto path = dir / "720p.mp4";
        auto made = platform::run_quiet(kavri_test::require_program("ffmpeg"),
                                        {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                         "testsrc2=s=1280x720:r=30:d=10", "-f", "lavfi", "-i", "sine=d=10", "-c:v",
                                         "libx264", "-preset", "ultrafast", "-c:a", "aac", path.string()});
        return made && made->success() ? path : std::filesystem::path();
    }();
    return movie;
}

// Steps through the 720p file (preview rate 24), restarting at its end.
void BM_PreviewAdvance720p(benchmark::State& state) {
    const auto movie = movie_720p();
    if (movie.empty()) return state.SkipWithError("ffmpeg could not make the 720p file");
    auto preview = service::spawn_preview_thread();
    if (!preview) return state.SkipWithError("no preview thread");
    if (auto info = preview->load_media(movie.string()); !info) return state.SkipWithError(info.error().to_string().c_str());
    for (auto _ : state) {
        auto frame = preview->advance();
        if (!frame) return state.SkipWithError(frame.error().to_string().c_str());
        benchmark::DoNotOptimize(frame->rgba.data());
    }
    state.SetItemsProcessed(state.iterations());
    (void)preview->unload();
}
BENCHMARK(BM_PreviewAdvance720p)->Unit(benchmark::kMillisecond)->MinTime(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
