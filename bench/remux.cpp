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
    kavri_bench::ClipFixture fixture(state, "1280x720");
    if (!fixture.ready()) return;
    const std::atomic<bool> cancel{false};
    kavri_bench::run_paired(
        state,
        [&] { return stream_copy_remux(fixture.ffmpeg, fixture.clip, fixture.dir / "ours.mov", cancel).has_value(); },
        [&] {
            auto run = platform::run_quiet(fixture.ffmpeg, stream_copy_args(fixture.clip, fixture.dir / "direct.mov"));
            return run && run->success();
        });
}

BENCHMARK(BM_RemuxVsFfmpeg)->Iterations(1)->Repetitions(25)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
