// SWF -> MP4 through the SWF pipeline (render thread, frame channel, encoder) on the render
// benchmark scene (1280x720, 300 frames) against the Encoder alone fed the same frames, rendered
// beforehand and held in memory. Both run in each iteration, in alternating order; "ratio" is
// pipeline time / encoder time. "peak_rss_mb" is the peak resident memory of the pipeline runs,
// taken before the frames for the encoder-only runs are held.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/media/encoder.hpp"
#include "engine/media/hw_encoder.hpp"
#include "engine/pipeline/pipeline.hpp"
#include "engine/render/swf_render_engine.hpp"
#include "ffmpeg_compare.hpp"
#include "render_scene.hpp"
#include "support/test_env.hpp"

namespace {

namespace lib = kavriconverter_lib;
namespace eng = kavriconverter_lib::engine;
namespace fs = std::filesystem;

std::vector<std::vector<std::uint8_t>> render_all(const std::vector<std::uint8_t>& swf) {
    std::vector<std::vector<std::uint8_t>> frames;
    eng::RenderEngine engine = eng::RenderEngine::create(kavri_bench::kSceneWidth, kavri_bench::kSceneHeight);
    if (!engine.load_swf(swf)) return frames;
    for (std::uint32_t n = 0; n < engine.total_frames(); ++n) {
        if (!engine.prepare_frame(n)) return {};
        auto frame = engine.compose_frame(n);
        if (!frame) return {};
        frames.push_back(std::move(frame->data));
    }
    return frames;
}

void BM_SwfPipelineVsEncoder(benchmark::State& state) {
    const fs::path ffmpeg = kavri_test::require_program("ffmpeg");
    kavri_test::TempDir dir;
    const std::vector<std::uint8_t> swf = kavri_bench::build_scene_movie();
    lib::AppSettings settings;
    settings.output_dir = dir.path();
    settings.ffmpeg_path = ffmpeg;
    eng::hw_encoder_caps(ffmpeg);  // detection once, outside the measurement

    auto pipeline = [&]() {
        lib::ConvertSettings job;
        job.output_format = lib::OutputFormat::Mp4;
        job.quality = 80;
        auto jobs = std::make_shared<lib::JobList>();
        auto result = eng::run_swf_pipeline(eng::ConversionControl::create(), swf, "scene", job, settings.clone(),
                                            dir / "pipeline.mp4", lib::ProgressReporter("bench", jobs));
        return result.has_value();
    };
    // The first repetition measures the pipeline's peak before any frames are held; the frames
    // are kept for the later repetitions.
    static double pipeline_peak_mb = 0;
    static std::vector<std::vector<std::uint8_t>> frames;
    if (frames.empty()) {
        if (!pipeline()) {
            state.SkipWithError("the pipeline failed");
            return;
        }
        pipeline_peak_mb = kavri_bench::peak_rss_mb();
        frames = render_all(swf);
    }
    if (frames.size() != kavri_bench::kSceneFrames) {
        state.SkipWithError("rendering the frames failed");
        return;
    }
    auto encoder_alone = [&]() {
        eng::EncoderConfig config;
        config.output_path = dir / "encoder.mp4";
        config.fps = 30;
        config.width = kavri_bench::kSceneWidth;
        config.height = kavri_bench::kSceneHeight;
        config.output_format = lib::OutputFormat::Mp4;
        config.video_codec = lib::VideoCodec::H264;
        config.quality = 80;
        auto encoder = eng::Encoder::create(config, settings);
        if (!encoder) return false;
        for (const auto& frame : frames) {
            if (!(*encoder)->write_frame(frame)) return false;
        }
        return (*encoder)->finish().has_value();
    };
    kavri_bench::run_paired(state, pipeline, encoder_alone);
    state.counters["peak_rss_mb"] = pipeline_peak_mb;
}
BENCHMARK(BM_SwfPipelineVsEncoder)->Iterations(1)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
