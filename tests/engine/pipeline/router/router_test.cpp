// start_conversion: classification, the work done on the calling thread, and the pipeline thread.
#include <gtest/gtest.h>

#include <fstream>

#include "engine/media/process_registry.hpp"
#include "engine/media/tools/env_override.hpp"
#include "engine/pipeline/generic_decoder/runner_fixtures.hpp"
#include "engine/pipeline/conversion_router.hpp"
#include "log.hpp"

namespace kavriconverter_lib::engine {
namespace {

namespace fs = std::filesystem;
using kavri_test::TempDir;

class Router : public ::testing::Test {
protected:
    TempDir dir;
    kavri_test::EnvOverride tmpdir{"TMPDIR", dir.path().native()};
    SharedJobList jobs = kavri_test::running_job_list("job");

    AppSettings app() const {
        AppSettings settings;
        settings.output_dir = dir / "out";
        return settings;
    }
    static ConvertSettings wav_settings() {
        ConvertSettings settings;
        settings.output_format = OutputFormat::Wav;
        return settings;
    }
    Result<ConversionStart> start(const fs::path& input,
                                  std::shared_ptr<ConversionControl> control = ConversionControl::create()) {
        return start_conversion(input, wav_settings(), app(), std::nullopt, ProgressReporter("job", jobs),
                                std::move(control));
    }
    std::string error_of(const fs::path& input) {
        auto started = start(input);
        return started ? "started" : started.error().to_string();
    }
};

TEST_F(Router, RefusesWhatItCannotClassifyOrRead) {
    { std::ofstream(dir / "clip.xyz") << "x"; }
    { std::ofstream(dir / "clip") << "x"; }
    EXPECT_EQ(error_of(dir / "clip.xyz"), "Job error: Unsupported input format: xyz");
    EXPECT_EQ(error_of(dir / "clip"), "Job error: Unsupported input format: unknown");
    EXPECT_EQ(error_of(dir / "missing.swf"), "IO error: No such file or directory (os error 2)");
    EXPECT_EQ(error_of(dir / "missing.mp4"), "IO error: No such file or directory (os error 2)");
    fs::create_directory(dir / "folder.swf");
    EXPECT_EQ(error_of(dir / "folder.swf"), "IO error: Is a directory (os error 21)");
    EXPECT_TRUE(registered_pids().empty());
}

// The caller's control steers the run; a cancel set before the start (while the job manager
// was still marking the job Running) is kept by the pipeline.
TEST_F(Router, VideoGoesToTheGenericPipelineSteeredByTheCallersControl) {
    auto capture = std::make_shared<log::CaptureSink>(log::Level::Info);
    log::ScopedSink sink(capture);
    const fs::path input = kavri_test::make_media(dir.path(), "clip.MP4", {"-c:v", "libx264", "-c:a", "aac", "-f", "mp4"});
    auto cancelled_early = ConversionControl::create();
    cancelled_early->cancel->store(true);
    auto first = start(input, cancelled_early);
    ASSERT_TRUE(first) << first.error().to_string();
    auto second_control = ConversionControl::create();
    auto second = start(input, second_control);
    ASSERT_TRUE(second) << second.error().to_string();
    EXPECT_EQ(first->kind, PipelineKind::Generic);

    auto cancelled = first->thread.join();
    auto finished = second->thread.join();
    ASSERT_TRUE(cancelled && finished);
    ASSERT_FALSE(*cancelled);
    EXPECT_EQ(cancelled->error().to_string(), "Job error: Cancelled by user");
    ASSERT_TRUE(*finished) << finished->error().to_string();
    EXPECT_EQ(**finished, dir / "out" / "clip.wav");
    EXPECT_FALSE(second_control->cancel->load());
    EXPECT_EQ(second_control->status->load(), control_status::kCompleted);
    EXPECT_TRUE(capture->contains("[Router] Mp4 file detected, using generic pipeline: " + input.native()));
}

TEST_F(Router, ExeFilesTakeTheSwfRoute) {
    { std::ofstream(dir / "game.exe") << "MZ not an SWF file"; }
    auto started = start(dir / "game.exe");
    ASSERT_TRUE(started) << started.error().to_string();
    EXPECT_EQ(started->kind, PipelineKind::Swf);
    auto joined = started->thread.join();
    ASSERT_TRUE(joined);
    EXPECT_FALSE(*joined);  // the bytes are no SWF file: the pipeline, not the router, refuses them
}

}  // namespace
}  // namespace kavriconverter_lib::engine
