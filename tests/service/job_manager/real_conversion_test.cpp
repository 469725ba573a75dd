// Runs under the limit, pause, resume and removal against real conversions through the
// conversion router, on clips made by ffmpeg's lavfi sources.
//
// Routes: clip.avi to mp4 takes the single-process transcode (an AVI is not stream-copied to MP4),
// whose watcher stops and continues the FFmpeg process; clip.avi to mkv takes the frame pipeline,
// whose decoding loop sleeps while paused.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <latch>
#include <thread>

#include "engine/media/media_probe.hpp"
#include "engine/media/process_registry.hpp"
#include "engine/pipeline/conversion_router.hpp"
#include "job_manager_fixture.hpp"
#include "log.hpp"
#include "service/job_manager.hpp"
#include "support/process_table.hpp"
#include "support/test_env.hpp"
#include "support/waiting.hpp"

namespace kavri_test {
namespace {

namespace kl = kavriconverter_lib;
namespace svc = kavriconverter_lib::service;
namespace eng = kavriconverter_lib::engine;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kl::JobStatus;

// Every process of the list is stopped (state 'T').
bool all_stopped(const std::vector<std::uint32_t>& pids) {
    return !pids.empty() && std::all_of(pids.begin(), pids.end(), [](std::uint32_t pid) { return process_state(pid) == 'T'; });
}

// Every process of the list is stopped or has ended: where a pause leads, whether it holds or not.
bool stopped_or_ended(const std::vector<std::uint32_t>& pids) {
    return std::all_of(pids.begin(), pids.end(),
                       [](std::uint32_t pid) { return process_state(pid) == 'T' || process_ended(pid); });
}

// Ids of this process's children that run ffmpeg.
std::vector<std::uint32_t> ffmpeg_children() {
    std::vector<std::uint32_t> found;
    for (std::uint32_t pid : child_pids()) {
        const std::string cmdline = process_cmdline(pid);
        if (fs::path(cmdline.substr(0, cmdline.find('\0'))).filename() == "ffmpeg") found.push_back(pid);
    }
    return found;
}

// The router entered only once the test lets it: the job shows Running meanwhile, as it does
// while the router probes the input. Keeps the run's control for the test to look at.
class HeldRouter {
public:
    svc::ConversionStarter starter() {
        return [this](const fs::path& input, kl::ConvertSettings settings, const kl::AppSettings& app,
                      std::optional<fs::path> output, kl::ProgressReporter reporter,
                      std::shared_ptr<eng::ConversionControl> control) {
            control_ = control;
            entered.count_down();
            release.wait();
            return eng::start_conversion(input, std::move(settings), app, std::move(output), std::move(reporter),
                                         std::move(control));
        };
    }
    const eng::ConversionControl& control() const { return *control_; }

    std::latch entered{1};
    std::latch release{1};

private:
    std::shared_ptr<eng::ConversionControl> control_;
};

class RealConversionTest : public ::testing::Test {
protected:
    void SetUp() override {
        ffmpeg_ = require_program("ffmpeg");
        ASSERT_FALSE(ffmpeg_.empty());
        clip_ = dir_ / "clip.avi";
        // Long enough that the conversion is still going after the pause checks below.
        ASSERT_EQ(run_shell(ffmpeg_.string() + " -v error -y -f lavfi -i testsrc2=size=640x360:rate=25 -t 60"
                                               " -c:v mpeg4 -q:v 5 '" + clip_.string() + "'"),
                  0);
        settings_->value.output_dir = dir_.path();
        settings_->value.max_concurrent_jobs = 2;
    }
    void TearDown() override {
        manager_.cancel_all();
        eventually([&] { return eng::registered_pids().empty(); });
    }

    std::string add(kl::OutputFormat format) { return add_to(manager_, format); }
    std::string add_to(svc::JobManager& manager, kl::OutputFormat format) {
        auto media = eng::probe_media(clip_, kl::AppSettings::defaults());
        EXPECT_TRUE(media.has_value());
        kl::ConvertSettings settings;
        settings.output_format = format;
        settings.quality = 80;
        settings.output_dir = dir_.path();
        return manager.add_job(clip_, kavriconverter_lib::engine::swf_info_from_media_info(*media), settings);
    }
    kl::Job job(const std::string& id) { return job_of(manager_, id); }
    static kl::Job job_of(svc::JobManager& manager, const std::string& id) {
        auto locked = manager.lock_jobs();
        for (const kl::Job& job : locked.jobs()) {
            if (job.id == id) return job;
        }
        return {};
    }
    bool listed(const std::string& id) {
        auto locked = manager_.lock_jobs();
        return std::any_of(locked.jobs().begin(), locked.jobs().end(), [&](const kl::Job& j) { return j.id == id; });
    }
    // Starts the job and waits until its run has written some progress.
    void start_and_get_going(const std::string& id) {
        ASSERT_TRUE(manager_.start_job(id).has_value());
        ASSERT_TRUE(eventually([&] { return job(id).current_frame > 0; }));
    }

    TempDir dir_;
    fs::path ffmpeg_;
    fs::path clip_;
    svc::SharedSettings settings_ = std::make_shared<svc::SettingsCell>();
    svc::JobManager manager_{settings_, &eng::start_conversion, std::make_shared<kl::platform::WorkerPool>()};
};

class PauseRouteTest : public RealConversionTest, public ::testing::WithParamInterface<kl::OutputFormat> {};

TEST_P(PauseRouteTest, PausedRunMakesNoProgressThenResumesAndFinishes) {
    std::string id = add(GetParam());
    start_and_get_going(id);

    const bool transcode = GetParam() == kl::OutputFormat::Mp4;
    const auto pids = eng::registered_pids();
    ASSERT_TRUE(manager_.pause_job(id).has_value());
    const std::uint32_t at_pause = job(id).current_frame;
    if (transcode) {
        // The watcher stops the FFmpeg process (with a pause that does nothing, it runs to its end).
        ASSERT_FALSE(pids.empty());
        ASSERT_TRUE(eventually([&] { return stopped_or_ended(pids); }));
    }
    // What was under way lands: progress read before the stop, or the one frame in hand (whose
    // write may wait long on a busy encoder). The count holds still for a second, then is
    // compared over another.
    const auto settled = held_still([&] { return job(id).current_frame; }, 1s);
    ASSERT_TRUE(settled) << "the frame count kept moving while paused";
    const kl::Job paused = job(id);
    std::this_thread::sleep_for(1s);
    const kl::Job still = job(id);
    ASSERT_EQ(still.status, JobStatus::Paused);
    ASSERT_LT(still.current_frame, still.total_frames) << "the run went on to its end";
    if (transcode) {
        EXPECT_EQ(still.current_frame, *settled);
        EXPECT_EQ(still.progress, paused.progress);
        EXPECT_EQ(eng::registered_pids(), pids);
        EXPECT_TRUE(all_stopped(pids));
    } else {
        // The frame loop holds before its next frame: at most the frame in hand was added.
        EXPECT_LE(still.current_frame, at_pause + 1);
    }

    ASSERT_TRUE(manager_.resume_job(id).has_value());
    EXPECT_TRUE(eventually([&] { return job(id).current_frame > still.current_frame; }));
    ASSERT_TRUE(eventually([&] { return job(id).status == JobStatus::Completed; }));
    kl::Job done = job(id);
    EXPECT_EQ(done.progress, 100u);
    EXPECT_TRUE(fs::is_regular_file(done.output_path));
}

INSTANTIATE_TEST_SUITE_P(Routes, PauseRouteTest, ::testing::Values(kl::OutputFormat::Mp4, kl::OutputFormat::Mkv),
                         [](const auto& info) { return std::string(kl::identifier(info.param)); });

// Two short clips with a limit of one: the second run starts only after the first has ended,
// and both complete with their output files.
TEST(RealConversionLimit, TwoClipsWithLimitOneRunOneAfterTheOther) {
    const fs::path ffmpeg = require_program("ffmpeg");
    ASSERT_FALSE(ffmpeg.empty());
    TempDir dir;
    auto settings = std::make_shared<svc::SettingsCell>();
    settings->value.output_dir = dir.path();
    settings->value.max_concurrent_jobs = 1;
    svc::JobManager manager{settings, &eng::start_conversion, std::make_shared<kl::platform::WorkerPool>()};
    std::vector<std::string> ids;
    for (const char* name : {"first.mp4", "second.mp4"}) {
        const fs::path clip = dir / name;
        ASSERT_EQ(run_shell(ffmpeg.string() + " -v error -y -f lavfi -i testsrc2=size=160x120:rate=25 -t 1"
                                              " -c:v libx264 -pix_fmt yuv420p '" + clip.string() + "'"),
                  0);
        auto media = eng::probe_media(clip, kl::AppSettings::defaults());
        ASSERT_TRUE(media.has_value());
        kl::ConvertSettings job_settings;
        job_settings.output_format = kl::OutputFormat::Mkv;
        job_settings.quality = 80;
        ids.push_back(manager.add_job(clip, eng::swf_info_from_media_info(*media), job_settings));
    }
    ASSERT_TRUE(manager.start_jobs(ids, [] { return kl::Status{}; }).has_value());
    auto finished = [&] {
        auto locked = manager.lock_jobs();
        return std::all_of(locked.jobs().begin(), locked.jobs().end(),
                           [](const kl::Job& j) { return !kl::is_active(j.status) && j.status != JobStatus::Pending; });
    };
    ASSERT_TRUE(eventually(finished));
    auto locked = manager.lock_jobs();
    const kl::Job& first = locked.jobs()[0];
    const kl::Job& second = locked.jobs()[1];
    ASSERT_EQ(first.status, JobStatus::Completed) << first.error.value_or("");
    ASSERT_EQ(second.status, JobStatus::Completed) << second.error.value_or("");
    EXPECT_TRUE(fs::exists(first.output_path));
    EXPECT_TRUE(fs::exists(second.output_path));
    // RFC 3339 times of one offset compare as text: the second started no earlier than the first ended.
    EXPECT_GE(*second.started_at, *first.completed_at);
}

TEST_F(RealConversionTest, RemovingAPausedTranscodeEndsItsFfmpegProcess) {
    std::string id = add(kl::OutputFormat::Mp4);
    start_and_get_going(id);
    ASSERT_TRUE(manager_.pause_job(id).has_value());
    const auto pids = eng::registered_pids();
    ASSERT_FALSE(pids.empty());
    ASSERT_TRUE(eventually([&] { return stopped_or_ended(pids); }));
    ASSERT_TRUE(all_stopped(pids));

    ASSERT_TRUE(manager_.remove_job(id).has_value());

    EXPECT_FALSE(listed(id));
    EXPECT_TRUE(eventually(
        [&] { return std::all_of(pids.begin(), pids.end(), [](std::uint32_t pid) { return process_state(pid) == 0; }); }));
    EXPECT_TRUE(eventually([&] { return eng::registered_pids().empty(); }));
}

// Steering a real start while the router is still ahead of it (its probe of the input takes a
// moment): the cancel reaches the run, which ends with no FFmpeg process left and no output
// written to its end; the pause holds the FFmpeg process stopped until the resume.
class SteerRealStartTest : public RealConversionTest {
protected:
    // Adds an MP4 job and starts it; `steer` runs while the job shows Running and the router is
    // held, then the router goes on and the start returns.
    std::string start_steered(const std::function<void(const std::string&)>& steer) {
        std::string id = add_to(held_, kl::OutputFormat::Mp4);
        std::thread starting([this, id] { EXPECT_TRUE(held_.start_job(id).has_value()); });
        router_.entered.wait();
        EXPECT_EQ(job_of(held_, id).status, JobStatus::Running);
        steer(id);
        router_.release.count_down();
        starting.join();
        return id;
    }

    HeldRouter router_;
    svc::JobManager held_{settings_, router_.starter(), std::make_shared<kl::platform::WorkerPool>()};
};

TEST_F(SteerRealStartTest, CancelEndsTheRunWithNoFfmpegLeft) {
    auto capture = std::make_shared<kl::log::CaptureSink>();
    kl::log::ScopedSink scoped(capture);
    const std::string id = start_steered([this](const std::string& job) { ASSERT_TRUE(held_.cancel_job(job).has_value()); });

    EXPECT_TRUE(router_.control().cancel_requested());
    ASSERT_TRUE(eventually([&] { return !svc::JobManagerTestAccess::is_awaited(held_, id); }));
    kl::Job done = job_of(held_, id);
    EXPECT_EQ(done.status, JobStatus::Cancelled);
    EXPECT_EQ(done.error, "Cancelled by user");
    EXPECT_TRUE(capture->contains(fmt::format("[JobManager] Ignoring stale run result for job {} (gen 1 vs 2)", id)));
    EXPECT_TRUE(eng::registered_pids().empty());
    EXPECT_TRUE(ffmpeg_children().empty());
    // Whatever FFmpeg began before it saw the cancel is not a finished conversion.
    if (fs::exists(done.output_path)) {
        EXPECT_LT(fs::file_size(done.output_path), 1024u * 1024u);
    }
}

TEST_F(SteerRealStartTest, PauseHoldsTheFfmpegProcessStoppedUntilTheResume) {
    const std::string id = start_steered([this](const std::string& job) { ASSERT_TRUE(held_.pause_job(job).has_value()); });

    EXPECT_TRUE(router_.control().pause_requested());
    ASSERT_TRUE(eventually([] { return all_stopped(eng::registered_pids()); }));
    EXPECT_EQ(job_of(held_, id).status, JobStatus::Paused);

    ASSERT_TRUE(held_.resume_job(id).has_value());
    EXPECT_TRUE(eventually([&] { return job_of(held_, id).current_frame > 0; }));
    held_.cancel_all();
    EXPECT_TRUE(eventually([&] { return !svc::JobManagerTestAccess::is_awaited(held_, id); }));
    EXPECT_TRUE(eventually([] { return eng::registered_pids().empty(); }));
}

}  // namespace
}  // namespace kavri_test
