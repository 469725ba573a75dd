// Stream-copy remux of a 720p 10 s H.264/AAC MP4 into MOV through stream_copy_remux, against
// FFmpeg run directly with the same arguments. The counter "ratio" is ours / direct.
#include <benchmark/benchmark.h>

#include <atomic>

#include "ffmpeg_compare.hpp"
#include "engine/pipeline/generic_decoder.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;

void BM_RemuxVsFfmpeg(benchmark::State& state) {
    const std::filesystem::path ffmpeg = kavri_test::require_program("ffmpeg");
    kavri_test::TempDir dir;
    const std::filesystem::path clip = kavri_bench::make_clip(dir.path(), "1280x720");
    if (clip.empty()) {
        state.SkipWithError("cannot make the source clip");
        return;
    }
    const std::atomic<bool> cancel{false};
    kavri_bench::run_paired(
        state, [&] { return stream_copy_remux(ffmpeg, clip, dir / "ours.mov", cancel).has_value(); },
        [&] {
            auto run = platform::run_quiet(ffmpeg, stream_copy_args(clip, dir / "direct.mov"));
            return run && run->success();
        });
}

BENCHMARK(BM_RemuxVsFfmpeg)->Iterations(1)->Repetitions(25)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
