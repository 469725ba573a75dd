/*
 * Exercises the start path of the job manager with a scripted fake in place of real conversions. A
 * test adds a job and starts it, which records a run that can be inspected and ended through
 * fake_.run(n)->finish, where n follows the order of starts. A test that ends a run checks settled
 * before reading the job, so its assertions see the applied result. The cases share one theme: a
 * result or a restart may change a job only if the job's status and its generation, which counts
 * its starts, still allow it.
 */
#include <gtest/gtest.h>

#include "job_manager_fixture.hpp"
#include "log.hpp"

namespace kavri_test {
namespace {

using kl::JobStatus;
using svc::JobManagerTestAccess;

class StartJobTest : public JobManagerFixture {};

TEST_F(StartJobTest, UnknownIdIsNotFound) {
    auto started = manager_.start_job("no-such-job");
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().to_string(), "Job error: Job no-such-job not found");
    // The refusal comes before the router, so no run is recorded.
    EXPECT_EQ(fake_.run_count(), 0u);
}

// One combination of the configured limit and the other jobs running when the target is started.
// shown_limit is the number in the refusal text; it differs from setting when setting is 0.
struct LimitCase {
    std::uint64_t setting;
    int running;
    bool allowed;
    std::uint64_t shown_limit;
};

class StartJobLimitTest : public JobManagerFixture, public ::testing::WithParamInterface<LimitCase> {};

// The target job has a finished earlier run, so a refusal that touched anything would show.
TEST_P(StartJobLimitTest, RefusesAtTheLimitBeforeChangingAnything) {
    const LimitCase& c = GetParam();
    std::string target = add();
    // This is the target's first run, so it has index 0 and generation 1; the jobs that fill the
    // slots follow from index 1.
    start(target);
    fake_.run(0)->finish(std::filesystem::path("/out/first.mp4"));
    ASSERT_TRUE(settled(target));
    for (int i = 0; i < c.running; ++i) start(add());
    set_limit(c.setting);
    kl::Job before = job(target);
    // A successful restart requests cancel on the previous run's control, even when that run has
    // finished. Keeping the old control lets the refused case show that this step was not reached.
    auto old_control = fake_.run(0)->control;

    auto started = manager_.start_job(target);

    if (c.allowed) {
        EXPECT_TRUE(started.has_value());
        EXPECT_EQ(status(target), JobStatus::Running);
        return;
    }
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().to_string(), fmt::format("Job error: Max concurrent jobs ({}) reached", c.shown_limit));
    EXPECT_EQ(job(target), before);
    EXPECT_EQ(JobManagerTestAccess::generation(manager_, target), 1u);
    EXPECT_FALSE(old_control->cancel_requested());
    // The target's first run plus the fillers: the case with setting 2 and two running jobs must
    // still show 3 runs.
    EXPECT_EQ(fake_.run_count(), 1u + c.running);
}

// A setting of 0 acts as a limit of 1: with nothing running the start passes, with one job running
// it is refused and the message says 1.
INSTANTIATE_TEST_SUITE_P(Limits, StartJobLimitTest,
                         ::testing::Values(LimitCase{0, 0, true, 1}, LimitCase{0, 1, false, 1},
                                           LimitCase{1, 1, false, 1}, LimitCase{2, 1, true, 2},
                                           LimitCase{2, 2, false, 2}, LimitCase{3, 2, true, 3}));

// How the previous run ended before the restart.
enum class Previous { Completed, Failed, RunningThatStops };

class StartJobRestartTest : public JobManagerFixture, public ::testing::WithParamInterface<Previous> {};

TEST_P(StartJobRestartTest, StartsAgainWithFreshStateAndTheCurrentOutput) {
    std::string id = add();
    start(id);
    auto first = fake_.run(0);
    std::filesystem::path expected_output = job(id).output_path;
    if (GetParam() == Previous::Completed) {
        // A completed run replaces the planned output path with the one it reports, and the
        // restart must write to that path. The other two cases keep the path the job already had.
        expected_output = "/out/done.mp4";
        first->finish(expected_output);
    } else if (GetParam() == Previous::Failed) {
        first->finish(eng::PipelineResult(kl::fail(kl::AppError::encoder("broken"))));
    }
    // The third case leaves the first run going on purpose: start_job itself has to cancel it and
    // wait for its end before launching the second.
    if (GetParam() != Previous::RunningThatStops) {
        ASSERT_TRUE(settled(id));
    }
    kl::Job before = job(id);

    ASSERT_TRUE(manager_.start_job(id).has_value());

    EXPECT_TRUE(first->control->cancel_requested());
    ASSERT_EQ(fake_.run_count(), 2u);
    auto second = fake_.run(1);
    EXPECT_EQ(second->output, expected_output);
    EXPECT_EQ(second->job_id, id);
    kl::Job after = job(id);
    EXPECT_EQ(after.status, JobStatus::Running);
    EXPECT_EQ(after.progress, 0u);
    EXPECT_EQ(after.current_frame, 0u);
    EXPECT_FALSE(after.error.has_value());
    EXPECT_FALSE(after.completed_at.has_value());
    ASSERT_TRUE(after.started_at.has_value());
    EXPECT_NE(after.started_at, before.started_at);
    EXPECT_EQ(JobManagerTestAccess::generation(manager_, id), 2u);
    // The job's control entry now steers the new run.
    auto entry = JobManagerTestAccess::control_at(manager_, position(id));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->control, second->control);
    // Cancelling by position goes through the control entry, so this reaches the second run only
    // if the restart replaced the entry.
    manager_.cancel_job_at(position(id));
    EXPECT_TRUE(second->control->cancel_requested());
}

INSTANTIATE_TEST_SUITE_P(Restarts, StartJobRestartTest,
                         ::testing::Values(Previous::Completed, Previous::Failed, Previous::RunningThatStops));

// A restart whose previous run does not end within the wait gives up without a trace: the
// generation stays, so the late result still ends the job.
TEST_F(StartJobTest, RestartThatTimesOutLeavesNoTraceAndTheLateResultEndsTheJob) {
    auto capture = std::make_shared<kl::log::CaptureSink>();
    kl::log::ScopedSink scoped(capture);
    // The run keeps going after the cancel request, which makes the restart wait out its whole
    // time limit.
    fake_.ignore_cancel(true);
    std::string id = add();
    start(id);
    kl::Job before = job(id);

    auto again = manager_.start_job(id);

    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().to_string(), fmt::format("Job error: Job {} is already running", id));
    EXPECT_TRUE(capture->contains(fmt::format("[JobManager] Timed out waiting for job {} to become inactive", id)));
    // A result is dropped when its generation differs from the job's. Had the abandoned restart
    // moved this to 2, the late result of generation 1 would be ignored and the job would stay
    // Running.
    EXPECT_EQ(JobManagerTestAccess::generation(manager_, id), 1u);
    EXPECT_EQ(fake_.run_count(), 1u);
    EXPECT_EQ(job(id), before);
    auto entry = JobManagerTestAccess::control_at(manager_, position(id));
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(entry->control, fake_.run(0)->control);
    EXPECT_EQ(entry->starting, nullptr);

    fake_.run(0)->finish(std::filesystem::path("/out/late.mp4"));
    ASSERT_TRUE(settled(id));
    EXPECT_EQ(status(id), JobStatus::Completed);
    EXPECT_EQ(job(id).output_path, "/out/late.mp4");
}

// An outcome handed to the run and the job state it must lead to. error is the full text with its
// kind prefix, and is empty for success.
struct ResultCase {
    std::string name;
    RunOutcome outcome;
    JobStatus status;
    std::optional<std::string> error;
};

class FinishRunTest : public JobManagerFixture, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(FinishRunTest, AppliesTheRunResult) {
    const ResultCase& c = GetParam();
    std::string id = add();
    start(id);
    {
        auto locked = manager_.lock_jobs();
        // A recognisable count, set by hand, shows that applying a result leaves current_frame
        // alone, even on completion, where progress becomes 100. The block releases the job list
        // before the job is read again.
        locked.jobs()[0].current_frame = 7;
    }
    kl::Job before = job(id);

    fake_.run(0)->finish(c.outcome);
    ASSERT_TRUE(settled(id));

    kl::Job after = job(id);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(after.error, c.error);
    EXPECT_TRUE(after.completed_at.has_value());
    EXPECT_EQ(after.started_at, before.started_at);
    EXPECT_EQ(after.current_frame, 7u);
    EXPECT_EQ(after.total_frames, before.total_frames);
    if (c.status == JobStatus::Completed) {
        EXPECT_EQ(after.progress, 100u);
        EXPECT_EQ(after.output_path, "/out/real.mp4");
    } else {
        EXPECT_EQ(after.output_path, before.output_path);
    }
}

// The error text decides between Cancelled and Failed, whatever the error kind: an encoder error
// reading "x Cancelled y" counts as a cancel, while lower-case "cancelled" is a failure. An
// exception thrown by the run also ends as Failed.
INSTANTIATE_TEST_SUITE_P(
    Results, FinishRunTest,
    ::testing::Values(
        ResultCase{"Output", eng::PipelineResult(std::filesystem::path("/out/real.mp4")), JobStatus::Completed, {}},
        ResultCase{"CancelledByUser", eng::PipelineResult(kl::fail(kl::AppError::job("Cancelled by user"))),
                   JobStatus::Cancelled, "Job error: Cancelled by user"},
        ResultCase{"CancelledInsideOtherText", eng::PipelineResult(kl::fail(kl::AppError::encoder("x Cancelled y"))),
                   JobStatus::Cancelled, "Encoder error: x Cancelled y"},
        ResultCase{"LowerCaseIsNoCancel", eng::PipelineResult(kl::fail(kl::AppError::encoder("cancelled"))),
                   JobStatus::Failed, "Encoder error: cancelled"},
        ResultCase{"Panicked", kThrow, JobStatus::Failed,
                   "Pipeline error: Conversion thread panicked: uncaught exception"}),
    [](const auto& info) { return info.param.name; });

TEST_F(StartJobTest, ResultOfACancelledOrRemovedJobIsDiscarded) {
    std::string cancelled = add();
    std::string removed = add();
    start(cancelled);
    start(removed);
    // Setting the status directly leaves the generation at 1, unlike a real cancel, so the status
    // alone must cause the result to be discarded.
    set_status(cancelled, JobStatus::Cancelled);
    JobManagerTestAccess::remove(manager_, removed);

    fake_.run(0)->finish(std::filesystem::path("/out/a.mp4"));
    fake_.run(1)->finish(std::filesystem::path("/out/b.mp4"));

    ASSERT_TRUE(settled(cancelled));
    ASSERT_TRUE(settled(removed));
    EXPECT_EQ(status(cancelled), JobStatus::Cancelled);
    // A missing completion time shows that the late result wrote nothing to the job.
    EXPECT_FALSE(job(cancelled).completed_at.has_value());
    // The late result must not bring the removed job back.
    EXPECT_EQ(manager_.lock_jobs().jobs().size(), 1u);
}

TEST_F(StartJobTest, RouterErrorFailsTheJobAndIsReturned) {
    std::string id = add();
    fake_.refuse_next(kl::AppError::job("Unsupported input format: xyz"));

    auto started = manager_.start_job(id);

    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().kind(), kl::AppError::Kind::Job);
    EXPECT_EQ(started.error().message(), "Unsupported input format: xyz");
    kl::Job after = job(id);
    EXPECT_EQ(after.status, JobStatus::Failed);
    EXPECT_EQ(after.error, "Job error: Unsupported input format: xyz");
    // Both times are set because the job is marked started before the router is asked, then failed
    // when the router refuses.
    EXPECT_TRUE(after.started_at.has_value());
    EXPECT_TRUE(after.completed_at.has_value());
    EXPECT_EQ(JobManagerTestAccess::generation(manager_, id), 1u);
    // No run exists to deliver a result, so nothing may be left waiting for one.
    EXPECT_FALSE(JobManagerTestAccess::is_awaited(manager_, id));
}

TEST_F(StartJobTest, RunGetsTheJobsSettingsAndASettingsSnapshot) {
    std::string id = add("movie.final.mov");
    {
        // The change comes after the job was added, so a run that sees 33 got its settings at the
        // start, not at the add.
        std::lock_guard lock(settings_->mutex);
        settings_->value.default_quality = 33;
    }
    start(id);
    auto run = fake_.run(0);
    EXPECT_EQ(run->input, "/nonexistent-input/movie.final.mov");
    // Only the last extension is replaced: movie.final.mov becomes movie.final.mp4.
    EXPECT_EQ(run->output, "/nonexistent-output/movie.final.mp4");
    EXPECT_EQ(run->app_settings.default_quality, 33);
    EXPECT_EQ(run->settings, kl::ConvertSettings{});
}

// Two starts racing for the last slot: the check under the hold that marks Running lets one win.
TEST_F(StartJobTest, ConcurrentStartsNeverExceedTheLimit) {
    set_limit(1);
    // The race depends on thread timing, so it is repeated with fresh jobs.
    for (int round = 0; round < 20; ++round) {
        std::string a = add();
        std::string b = add();
        std::atomic<int> ok{0};
        std::thread first([&] { ok += manager_.start_job(a).has_value(); });
        std::thread second([&] { ok += manager_.start_job(b).has_value(); });
        first.join();
        second.join();
        EXPECT_EQ(ok.load(), 1);
        auto locked = manager_.lock_jobs();
        std::size_t active = 0;
        for (const auto& job : locked.jobs()) active += kl::is_active(job.status);
        EXPECT_EQ(active, 1u);
        // Frees the slot for the next round. Otherwise the winner would still count as active,
        // both new starts would be refused and ok would be 0.
        for (auto& job : locked.jobs()) {
            if (job.status == JobStatus::Running) job.status = JobStatus::Cancelled;
        }
    }
}

}  // namespace
}  // namespace kavri_test
