// The generic frame pipeline on a 720p 10 s H.264/AAC MP4 to a 960x540 H.264 MP4 with a text
// watermark (sound extracted, frames decoded, scaled, watermarked, encoded and muxed), against one
// FFmpeg run with the same scale and the same encoder settings and no watermark. The counter
// "ratio" is ours / direct; take the median over the repetitions.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "engine/media/encoder_command.hpp"
#include "engine/media/hw_accel.hpp"
#include "engine/media/hw_encoder.hpp"
#include "engine/pipeline/generic_decoder.hpp"
#include "ffmpeg_compare.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;

constexpr std::uint32_t kWidth = 960;
constexpr std::uint32_t kHeight = 540;


// FFmpeg decoding and scaling the clip itself, then encoding as the frame pipeline's encoder does.
std::vector<std::string> direct_args(const std::filesystem::path& ffmpeg, const std::filesystem::path& clip,
                                     const std::filesystem::path& output) {
    EncoderConfig config{output, std::filesystem::path("/dev/null"), 25, kWidth, kHeight, false,
                         VideoCodec::H264, OutputFormat::Mp4, 80};
    const std::vector<std::string> encoder = encoder_args(config, hw_encoder_caps(ffmpeg));
    // The encoder's arguments after its two inputs (raw frames, then the WAV file).
    auto after_inputs = std::find(encoder.begin(), encoder.end(), "/dev/null") + 1;
    std::vector<std::string> args{"-y", "-loglevel", "warning", "-i", clip.native(), "-map", "0:v:0", "-map", "0:a:0",
                                  "-vf", fmt::format("scale={}:{}", kWidth, kHeight)};
    args.insert(args.end(), after_inputs, encoder.end());
    return args;
}

void BM_FramePipelineVsFfmpeg(benchmark::State& state) {
    kavri_bench::ClipFixture fixture(state, "1280x720");
    if (!fixture.ready()) return;
    AppSettings app;
    app.output_dir = fixture.dir.path();
    app.ffmpeg_path = fixture.ffmpeg;
    auto media = probe_media(fixture.clip, app);
    if (!media) {
        state.SkipWithError("cannot probe the clip");
        return;
    }
    ConvertSettings settings;
    settings.output_format = OutputFormat::Mp4;
    settings.quality = 80;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.text_watermark = TextWatermarkConfig{.text = "Kavri Video Converter",
                                                  .position = WatermarkPosition::BottomRight,
                                                  .opacity = 0.8f,
                                                  .font_size = 32};
    // The hardware choices are made once per process: take them outside the measurement.
    (void)select_hw_decode(media->codec_name, fixture.ffmpeg, fixture.clip, media->width, media->height);
    const std::vector<std::string> direct = direct_args(fixture.ffmpeg, fixture.clip, fixture.dir / "direct.mp4");
    const ProgressReporter reporter("bench", kavri_test::running_job_list("bench"));
    const std::filesystem::path ours = fixture.dir / "ours.mp4";

    kavri_bench::run_paired(
        state,
        [&] {
            return run_generic_pipeline(ConversionControl::create(), fixture.clip, *media, settings, app, ours, reporter)
                .has_value();
        },
        [&] {
            auto run = platform::run_quiet(fixture.ffmpeg, direct);
            return run && run->success();
        });
}

BENCHMARK(BM_FramePipelineVsFfmpeg)->Iterations(1)->Repetitions(7)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
