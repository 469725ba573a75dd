// Single-process transcode of a 720p 10 s H.264/AAC MP4 to 1280x720 H.264 MP4 through
// fast_transcode (progress read and reported, watcher running), against FFmpeg run directly with
// the same arguments. The counter "ratio" is ours / direct.
#include <benchmark/benchmark.h>

#include "ffmpeg_compare.hpp"
#include "engine/media/encoder_command.hpp"
#include "engine/media/hw_accel.hpp"
#include "engine/media/hw_encoder.hpp"
#include "engine/pipeline/generic_decoder.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;


void BM_TranscodeVsFfmpeg(benchmark::State& state) {
    kavri_bench::ClipFixture fixture(state, "1280x720");
    if (!fixture.ready()) return;
    const std::filesystem::path& ffmpeg = fixture.ffmpeg;
    FastTranscodeRequest request;
    request.input = fixture.clip;
    request.media.codec_name = "h264";
    request.media.width = 1280;
    request.media.height = 720;
    request.media.fps = 25;
    request.width = 1280;
    request.height = 720;
    request.fps = 25;
    request.total_frames = 250;

    // The hardware choices are made once per process: take them outside the measurement.
    const HwDecodeOptions hw_decode = select_hw_decode("h264", ffmpeg, request.input, 1280, 720);
    std::vector<std::string> video_args;
    video_codec_args(video_args, hw_encoder_caps(ffmpeg), request.video_codec, 1280, 720, 25, request.quality);

    const ProgressReporter reporter("bench", kavri_test::running_job_list("bench"));

    FastTranscodeRequest direct = request;
    request.output = fixture.dir / "ours.mp4";
    direct.output = fixture.dir / "direct.mp4";
    kavri_bench::run_paired(
        state, [&] { return fast_transcode(ConversionControl::create(), ffmpeg, request, reporter).has_value(); },
        [&] {
            auto run = platform::run_quiet(ffmpeg, fast_transcode_args(direct, hw_decode, video_args));
            return run && run->success();
        });
}

BENCHMARK(BM_TranscodeVsFfmpeg)->Iterations(1)->Repetitions(9)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
