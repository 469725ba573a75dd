// Steering a job while its start is under way: held in the preview release, in the wait for the
// previous run, or inside the router (reading or probing the input). A cancel or cancel-all before
// the job is marked leaves it Cancelled with no run; a pause makes the run start paused; once the
// job is marked, the steering reaches the run itself.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "job_manager_fixture.hpp"

namespace kavri_test {
namespace {

using kl::JobStatus;
using svc::JobManagerTestAccess;

// Where a start is held while the test steers the job.
enum class Seam { PreviewRelease, PreviousRunWait, Router };

const char* seam_name(Seam seam) {
    switch (seam) {
        case Seam::PreviewRelease: return "PreviewRelease";
        case Seam::PreviousRunWait: return "PreviousRunWait";
        case Seam::Router: return "Router";
    }
    return "?";
}

// A preview release that blocks until the test lets it go.
struct ReleaseGate {
    std::latch entered{1};
    std::latch release{1};

    svc::PreviewRelease release_preview() {
        return [this] {
            entered.count_down();
            release.wait();
            return kl::Status{};
        };
    }
};

// A start of the job on a thread of its own, held at its seam until `finish`. For the wait seam
// the job must have a run that ignores its cancel; the start is held until that run is finished.
class HeldStart {
public:
    HeldStart(svc::JobManager& manager, FakeStarter& fake, const std::string& id, Seam seam) : seam_(seam) {
        std::shared_ptr<FakeRun> previous = seam == Seam::PreviousRunWait ? fake.runs().back() : nullptr;
        if (seam == Seam::Router) gate_ = fake.hold_next_start();
        thread_ = std::thread([&manager, id, this] {
            result_ = manager.start_job(id, seam_ == Seam::PreviewRelease ? release_.release_preview()
                                                                          : svc::PreviewRelease{});
        });
        switch (seam) {
            case Seam::PreviewRelease: release_.entered.wait(); break;
            case Seam::Router: gate_->entered.wait(); break;
            case Seam::PreviousRunWait:
                // The start has told the previous run to stop and waits for it to end.
                EXPECT_TRUE(eventually([&] { return previous->control->cancel_requested(); }));
                previous_ = previous;
                break;
        }
    }
    ~HeldStart() { (void)finish(); }

    kl::Status finish() {
        if (!thread_.joinable()) return result_;
        release_.release.count_down();
        if (gate_) gate_->release.count_down();
        if (previous_) previous_->finish(eng::PipelineResult(kl::fail(kl::AppError::job("Cancelled by user"))));
        thread_.join();
        return result_;
    }

private:
    Seam seam_;
    ReleaseGate release_;
    std::shared_ptr<StartGate> gate_;
    std::shared_ptr<FakeRun> previous_;
    kl::Status result_;
    std::thread thread_;
};

enum class Steer { CancelJob, CancelAll, PauseJob };

const char* steer_name(Steer steer) {
    switch (steer) {
        case Steer::CancelJob: return "CancelJob";
        case Steer::CancelAll: return "CancelAll";
        case Steer::PauseJob: return "PauseJob";
    }
    return "?";
}

kl::Status apply(svc::JobManager& manager, Steer steer, const std::string& id) {
    switch (steer) {
        case Steer::CancelJob: return manager.cancel_job(id);
        case Steer::CancelAll: manager.cancel_all(); return {};
        case Steer::PauseJob: return manager.pause_job(id);
    }
    return {};
}

class StartSeamFixture : public JobManagerFixture {
protected:
    StartSeamFixture() : JobManagerFixture(patient_timings()) {}

    // A job ready for a start held at the seam: Pending, or for the wait seam Running with a run
    // that ignores the restart's cancel.
    std::string stage(Seam seam) {
        std::string id = add();
        if (seam != Seam::PreviousRunWait) return id;
        fake_.ignore_cancel(true);
        start(id);
        fake_.ignore_cancel(false);
        return id;
    }
};

struct SeamCase {
    Seam seam;
    Steer steer;
};

class SteerDuringStartTest : public StartSeamFixture, public ::testing::WithParamInterface<SeamCase> {};

TEST_P(SteerDuringStartTest, IsAppliedToTheStart) {
    const auto [seam, steer] = GetParam();
    std::string id = stage(seam);
    std::size_t runs_before = fake_.run_count();
    kl::Status started;
    {
        HeldStart start(manager_, fake_, id, seam);
        ASSERT_TRUE(apply(manager_, steer, id).has_value());
        started = start.finish();
    }
    ASSERT_TRUE(started.has_value()) << started.error().to_string();

    if (steer == Steer::PauseJob) {
        // The run starts paused and the job shows it.
        ASSERT_EQ(fake_.run_count(), runs_before + 1);
        auto run = fake_.runs().back();
        EXPECT_TRUE(run->control->pause_requested());
        EXPECT_EQ(run->control->status->load(), eng::control_status::kPaused);
        EXPECT_EQ(status(id), JobStatus::Paused);
        EXPECT_EQ(run->ticks.load(), 0u);
        ASSERT_TRUE(manager_.resume_job(id).has_value());
        EXPECT_TRUE(eventually([&] { return run->ticks.load() > 0; }));
        EXPECT_EQ(status(id), JobStatus::Running);
        return;
    }
    ASSERT_TRUE(settled(id));
    kl::Job after = job(id);
    EXPECT_EQ(after.status, JobStatus::Cancelled);
    EXPECT_EQ(after.error, "Cancelled by user");
    auto entry = JobManagerTestAccess::control_at(manager_, position(id));
    if (seam == Seam::Router) {
        // The job was marked before the cancel: its run got it and ended by itself.
        ASSERT_EQ(fake_.run_count(), 1u);
        EXPECT_TRUE(fake_.run(0)->control->cancel_requested());
        EXPECT_TRUE(fake_.run(0)->ended.load());
        return;
    }
    // No run was started, and the start left nothing behind in the job's entry.
    EXPECT_EQ(fake_.run_count(), runs_before);
    if (seam == Seam::PreviewRelease) {
        EXPECT_FALSE(entry.has_value());
        EXPECT_EQ(JobManagerTestAccess::generation(manager_, id), 0u);
    } else {
        ASSERT_TRUE(entry.has_value());
        EXPECT_EQ(entry->control, fake_.run(0)->control);
        EXPECT_EQ(entry->starting, nullptr);
    }
}

std::vector<SeamCase> all_seam_cases() {
    std::vector<SeamCase> cases;
    for (Seam seam : {Seam::PreviewRelease, Seam::PreviousRunWait, Seam::Router}) {
        for (Steer steer : {Steer::CancelJob, Steer::CancelAll, Steer::PauseJob}) cases.push_back({seam, steer});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Steering, SteerDuringStartTest, ::testing::ValuesIn(all_seam_cases()),
                         [](const auto& info) {
                             return std::string(seam_name(info.param.seam)) + steer_name(info.param.steer);
                         });

class StartRaceTest : public StartSeamFixture, public ::testing::WithParamInterface<Seam> {};

// A second start while the first is under way is refused and leaves no trace; the first run is
// the only one and its result ends the job.
TEST_P(StartRaceTest, SecondStartWhileTheFirstIsUnderWayIsRefused) {
    Seam seam = GetParam();
    std::string id = stage(seam);
    std::size_t runs_before = fake_.run_count();
    std::uint64_t generation_before = JobManagerTestAccess::generation(manager_, id);
    kl::Status first;
    {
        HeldStart start(manager_, fake_, id, seam);
        auto second = manager_.start_job(id, [] { return kl::Status{}; });
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().to_string(), fmt::format("Job error: Job {} is already running", id));
        EXPECT_EQ(JobManagerTestAccess::generation(manager_, id), generation_before);
        first = start.finish();
    }
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ASSERT_EQ(fake_.run_count(), runs_before + 1);
    EXPECT_EQ(JobManagerTestAccess::generation(manager_, id), generation_before + 1);
    fake_.runs().back()->finish(std::filesystem::path("/out/once.mp4"));
    ASSERT_TRUE(settled(id));
    EXPECT_EQ(status(id), JobStatus::Completed);
}

INSTANTIATE_TEST_SUITE_P(Seams, StartRaceTest, ::testing::Values(Seam::PreviewRelease, Seam::PreviousRunWait),
                         [](const auto& info) { return seam_name(info.param); });

using StartSteeringTest = StartSeamFixture;

// Start, cancel and start again, then cancel while the restart waits for the first run: the
// restart starts nothing and the job stays Cancelled.
TEST_F(StartSteeringTest, CancelDuringARestartsWaitIsKept) {
    fake_.ignore_cancel(true);
    std::string id = add();
    start(id);
    fake_.ignore_cancel(false);
    auto first = fake_.run(0);
    ASSERT_TRUE(manager_.cancel_job(id).has_value());
    kl::Job cancelled = job(id);
    kl::Status restarted;
    std::thread restart([&] { restarted = manager_.start_job(id); });
    ASSERT_TRUE(eventually([&] {
        auto entry = JobManagerTestAccess::control_at(manager_, position(id));
        return entry && entry->starting != nullptr;
    }));

    ASSERT_TRUE(manager_.cancel_job(id).has_value());
    first->finish(eng::PipelineResult(kl::fail(kl::AppError::job("Cancelled by user"))));
    restart.join();

    ASSERT_TRUE(restarted.has_value()) << restarted.error().to_string();
    ASSERT_TRUE(settled(id));
    EXPECT_EQ(fake_.run_count(), 1u);
    kl::Job after = job(id);
    EXPECT_EQ(after.status, JobStatus::Cancelled);
    EXPECT_EQ(after.completed_at, cancelled.completed_at);
    EXPECT_EQ(JobManagerTestAccess::generation(manager_, id), 3u);  // the start and two cancels
}

// A cancel and a new start while the first start is still in the router: the new start waits
// until the first run has ended, so the two runs never overlap.
TEST_F(StartSteeringTest, RestartAfterACancelWaitsForTheFirstRun) {
    std::string id = add();
    kl::Status restarted;
    {
        HeldStart first(manager_, fake_, id, Seam::Router);
        ASSERT_TRUE(manager_.cancel_job(id).has_value());
        std::thread second([&] { restarted = manager_.start_job(id); });
        ASSERT_TRUE(first.finish().has_value());
        second.join();
    }
    ASSERT_TRUE(restarted.has_value()) << restarted.error().to_string();
    ASSERT_EQ(fake_.run_count(), 2u);
    EXPECT_TRUE(fake_.run(0)->control->cancel_requested());
    EXPECT_FALSE(fake_.run(1)->control->cancel_requested());
    EXPECT_EQ(fake_.run(0)->others_live_at_start, 0u);
    EXPECT_EQ(fake_.run(1)->others_live_at_start, 0u);
    EXPECT_EQ(status(id), JobStatus::Running);
    EXPECT_EQ(JobManagerTestAccess::generation(manager_, id), 3u);  // two starts and the cancel
    manager_.cancel_all();
    EXPECT_TRUE(settled(id));
}

// The router refuses after the job was cancelled during its start: the job keeps the cancel.
TEST_F(StartSteeringTest, RouterErrorAfterACancelKeepsTheJobCancelled) {
    std::string id = add();
    fake_.refuse_next(kl::AppError::system("No video stream found in ffprobe output"));
    kl::Status started;
    {
        HeldStart start(manager_, fake_, id, Seam::Router);
        ASSERT_TRUE(manager_.cancel_job(id).has_value());
        started = start.finish();
    }
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().to_string(), "System error: No video stream found in ffprobe output");
    kl::Job after = job(id);
    EXPECT_EQ(after.status, JobStatus::Cancelled);
    EXPECT_EQ(after.error, "Cancelled by user");
    EXPECT_FALSE(JobManagerTestAccess::is_awaited(manager_, id));
}

// A failing preview release fails the start before anything of it shows.
TEST_F(StartSteeringTest, FailedPreviewReleaseLeavesNoTrace) {
    std::string id = add();
    auto started = manager_.start_job(id, [] { return kl::Status(kl::fail(kl::AppError::swf_runtime("gone"))); });
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().to_string(), "SWF runtime error: gone");
    EXPECT_EQ(status(id), JobStatus::Pending);
    EXPECT_FALSE(JobManagerTestAccess::control_at(manager_, position(id)).has_value());
    EXPECT_EQ(fake_.run_count(), 0u);
    ASSERT_TRUE(manager_.start_job(id).has_value());
}

// A start that throws after marking the job ends it Failed instead of leaving it Running.
TEST_F(StartSteeringTest, ExceptionAfterMarkingFailsTheJob) {
    std::string id = add();
    fake_.throw_next();
    auto started = manager_.start_job(id);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().to_string(), "Pipeline error: Conversion thread panicked: uncaught exception");
    kl::Job after = job(id);
    EXPECT_EQ(after.status, JobStatus::Failed);
    EXPECT_EQ(after.error, started.error().to_string());
    EXPECT_TRUE(after.completed_at.has_value());
    EXPECT_FALSE(JobManagerTestAccess::is_awaited(manager_, id));
    ASSERT_TRUE(manager_.start_job(id).has_value());
    EXPECT_EQ(status(id), JobStatus::Running);
}

}  // namespace
}  // namespace kavri_test
