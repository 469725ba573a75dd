// A close while real conversions run: the back end's close part and the close handling, on jobs
// converting clips made by ffmpeg's lavfi sources. No FFmpeg process is left and no unusable
// output stays behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/backend_wiring.hpp"
#include "app/close_handling.hpp"
#include "core/env_guard.hpp"
#include "engine/media/media_probe.hpp"
#include "engine/media/process_registry.hpp"
#include "engine/pipeline/conversion_router.hpp"
#include "platform/worker_pool.hpp"
#include "service/job_manager.hpp"
#include "support/process_table.hpp"
#include "support/test_env.hpp"
#include "support/waiting.hpp"

namespace app = kavriconverter_lib::app;
namespace eng = kavriconverter_lib::engine;
namespace kl = kavriconverter_lib;
namespace svc = kavriconverter_lib::service;
namespace fs = std::filesystem;

namespace {

// Running (not yet ended) ffmpeg children of this process whose command line holds `text`.
std::vector<std::uint32_t> live_ffmpeg_with(const std::string& text) {
    std::vector<std::uint32_t> found;
    for (std::uint32_t pid : kavri_test::child_pids()) {
        const std::string cmdline = kavri_test::process_cmdline(pid);
        if (kavri_test::process_ended(pid)) continue;
        if (fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() != "ffmpeg") continue;
        if (text.empty() || cmdline.find(text) != std::string::npos) found.push_back(pid);
    }
    return found;
}

class CloseDuringConversion : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("TMPDIR", (dir / "tmp").string());
        fs::create_directories(dir / "tmp");
        fs::create_directories(out);
        ffmpeg = kavri_test::require_program("ffmpeg");
        settings->value.output_dir = out;
        settings->value.max_concurrent_jobs = 4;
    }
    void TearDown() override {
        manager.cancel_all();
        eng::process_registry_testing::reopen();
        kavri_test::eventually([] { return eng::registered_pids().empty(); });
    }

    fs::path make_clip(const std::string& name, const std::string& lavfi_args) {
        const fs::path clip = dir / name;
        EXPECT_EQ(kavri_test::run_shell(ffmpeg.string() + " -v error -y " + lavfi_args + " '" + clip.string() + "'"), 0);
        return clip;
    }

    std::string add(const fs::path& clip, kl::OutputFormat format) {
        auto media = eng::probe_media(clip, kl::AppSettings::defaults());
        EXPECT_TRUE(media.has_value());
        kl::ConvertSettings job;
        job.output_format = format;
        job.quality = 80;
        job.output_dir = out;
        return manager.add_job(clip, eng::swf_info_from_media_info(*media), job);
    }

    void close() {
        app::handle_close_request([this] { app::close_jobs(manager); });
    }

    kavri_test::TempDir dir;
    fs::path out = dir / "out";
    EnvGuard env;
    fs::path ffmpeg;
    svc::SharedSettings settings = std::make_shared<svc::SettingsCell>();
    svc::JobManager manager{settings, &eng::start_conversion, std::make_shared<kl::platform::WorkerPool>()};
};

// The MP3 export of a long clip's sound is under way: the close ends it and leaves no FFmpeg.
TEST_F(CloseDuringConversion, MidMp3ExportLeavesNoFfmpeg) {
    const fs::path clip = make_clip("long sound.mkv",
                                    "-f lavfi -i color=size=32x32:rate=1 -f lavfi -i sine=sample_rate=44100 -t 900 "
                                    "-c:v mpeg4 -c:a pcm_s16le");
    const std::string id = add(clip, kl::OutputFormat::Mp3);
    ASSERT_TRUE(manager.start_job(id).has_value());
    ASSERT_TRUE(kavri_test::eventually([] { return !live_ffmpeg_with("libmp3lame").empty(); }));

    close();

    EXPECT_TRUE(live_ffmpeg_with("").empty());
    EXPECT_TRUE(eng::registered_pids().empty());
    // The export was ended, not waited for: no whole MP3 (192 kbit/s over 900 s) was written.
    const fs::path output = out / "long sound.mp3";
    if (fs::exists(output)) EXPECT_LT(fs::file_size(output), 900u * 192000 / 8 / 2);
}

// Every run stopped by the close removes what it leaves unusable, as a cancel does: no output
// file under 1,024 bytes stays, and no temporary file.
TEST_F(CloseDuringConversion, MidConversionLeavesNoSmallOutput) {
    const fs::path clip = make_clip("clip.avi", "-f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine -t 120 "
                                                "-c:v mpeg4 -q:v 5 -c:a pcm_s16le");
    std::vector<std::string> ids;
    for (kl::OutputFormat format : {kl::OutputFormat::Mkv, kl::OutputFormat::Mp4, kl::OutputFormat::PngSeq}) {
        ids.push_back(add(clip, format));
        ASSERT_TRUE(manager.start_job(ids.back()).has_value());
    }
    // Each run has got going.
    ASSERT_TRUE(kavri_test::eventually([&] {
        auto locked = manager.lock_jobs();
        std::size_t going = 0;
        for (const kl::Job& job : locked.jobs())
            if (job.current_frame > 0) ++going;
        return going == ids.size();
    }));

    close();

    EXPECT_TRUE(live_ffmpeg_with("").empty());
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
        if (entry.is_regular_file()) EXPECT_GE(entry.file_size(), 1024u) << entry.path();
    }
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));
}

}  // namespace
