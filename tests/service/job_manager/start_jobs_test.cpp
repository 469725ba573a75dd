/*
 * Exercises the batch calls start_jobs and start_all_jobs, which first release the preview and
 * then start jobs one by one, waiting whenever no slot is free. Because such a wait blocks the
 * caller, tests that need one run the batch on a second thread, change the jobs from the test
 * thread and join the batch before checking the end state. Tests whose batch never has to wait
 * call the manager directly.
 */
#include <gtest/gtest.h>

#include "job_manager_fixture.hpp"
#include "log.hpp"

namespace kavri_test {
namespace {

using kl::JobStatus;
using svc::JobManagerTestAccess;

// A preview release that succeeds, for tests where the release itself is not the subject.
kl::Status preview_released() { return {}; }

class StartJobsTest : public JobManagerFixture {
protected:
    // Runs the batch on a thread of its own, as a command task would.
    void start_batch(std::vector<std::string> ids) {
        // The ids move into the closure, so they live as long as the thread. Assigning to batch_
        // while it still holds an unjoined thread would terminate the program, so a test must join
        // one batch before it starts another.
        batch_ = std::thread([this, ids = std::move(ids)] { EXPECT_TRUE(manager_.start_jobs(ids, preview_released)); });
    }
    void start_all_batch() {
        batch_ = std::thread([this] { EXPECT_TRUE(manager_.start_all_jobs(preview_released)); });
    }
    // May be called repeatedly: the destructor calls it again after tests that have already
    // joined.
    void join_batch() {
        if (batch_.joinable()) batch_.join();
    }
    // The batch has counted the slots many times over and has still not started the job.
    void expect_still_waiting(const std::string& id) {
        std::this_thread::sleep_for(30ms);
        EXPECT_EQ(status(id), JobStatus::Pending);
        EXPECT_TRUE(batch_.joinable());
    }
    // Also covers a test that a failed assertion ended early. The runs are released first, because
    // a batch waiting for a slot might otherwise never finish and the join would hang. The join is
    // needed because destroying a joinable std::thread terminates the program.
    ~StartJobsTest() override {
        fake_.release_all();
        join_batch();
    }

    std::thread batch_;
};

enum class Freed { Finish, Failure, Cancel, Removal };

class SlotTest : public StartJobsTest, public ::testing::WithParamInterface<Freed> {};

// With a limit of 2, a and b fill the slots and c waits. Pausing b changes nothing, since a paused
// job keeps its slot; only when a ends, by any of the four ways, does c start.
TEST_P(SlotTest, WaitsForAFreedSlotAndPausingFreesNone) {
    set_limit(2);
    std::string a = add();
    std::string b = add();
    std::string c = add();
    start(a);
    start(b);
    start_batch({c});
    expect_still_waiting(c);

    set_status(b, JobStatus::Paused);
    expect_still_waiting(c);

    switch (GetParam()) {
        case Freed::Finish: fake_.run(0)->finish(std::filesystem::path("/out/a.mp4")); break;
        case Freed::Failure: fake_.run(0)->finish(eng::PipelineResult(kl::fail(kl::AppError::encoder("x")))); break;
        case Freed::Cancel:
            set_status(a, JobStatus::Cancelled);
            manager_.cancel_job_at(position(a));
            break;
        case Freed::Removal: JobManagerTestAccess::remove(manager_, a); break;
    }
    join_batch();
    EXPECT_EQ(status(c), JobStatus::Running);
    // Runs 0 and 1 belong to a and b, so the batch's start is run 2.
    EXPECT_EQ(fake_.run(2)->job_id, c);
    EXPECT_EQ(status(b), JobStatus::Paused);
}

INSTANTIATE_TEST_SUITE_P(Frees, SlotTest, ::testing::Values(Freed::Finish, Freed::Failure, Freed::Cancel, Freed::Removal));

// Neither a missing nor a cancelled id reaches the starter, and neither counts as a failure: the
// batch succeeds and logs nothing at error level.
TEST_F(StartJobsTest, SkipsMissingAndCancelledIdsSilently) {
    auto capture = std::make_shared<kl::log::CaptureSink>();
    kl::log::ScopedSink scoped(capture);
    std::string cancelled = add();
    std::string pending = add();
    set_status(cancelled, JobStatus::Cancelled);

    ASSERT_TRUE(manager_.start_jobs({"missing", cancelled, pending}, preview_released));

    ASSERT_EQ(fake_.run_count(), 1u);
    EXPECT_EQ(fake_.run(0)->job_id, pending);
    EXPECT_EQ(status(cancelled), JobStatus::Cancelled);
    EXPECT_TRUE(capture->messages(kl::log::Level::Error).empty());
}

TEST_F(StartJobsTest, EmptyListReleasesThePreviewOnly) {
    int releases = 0;
    ASSERT_TRUE(manager_.start_jobs({}, [&]() -> kl::Status {
        ++releases;
        return {};
    }));
    // Exactly one call: an empty list does not skip the release.
    EXPECT_EQ(releases, 1);
}

// The running job keeps the only slot throughout, so the join can return only if the batch looks
// at the job's status while it waits and gives up on a cancelled one.
TEST_F(StartJobsTest, JobCancelledWhileWaitingIsSkipped) {
    set_limit(1);
    std::string running = add();
    std::string waiting = add();
    start(running);
    start_batch({waiting});
    expect_still_waiting(waiting);

    set_status(waiting, JobStatus::Cancelled);
    join_batch();

    EXPECT_EQ(status(waiting), JobStatus::Cancelled);
    EXPECT_EQ(fake_.run_count(), 1u);
}

TEST_F(StartJobsTest, FailedStartIsLoggedAndTheBatchGoesOn) {
    auto capture = std::make_shared<kl::log::CaptureSink>();
    kl::log::ScopedSink scoped(capture);
    std::string refused = add();
    std::string next = add();
    // Applies to the next start only, so the first job is refused and the second goes through.
    fake_.refuse_next(kl::AppError::job("Unsupported input format: xyz"));

    ASSERT_TRUE(manager_.start_jobs({refused, next}, preview_released));

    EXPECT_EQ(status(refused), JobStatus::Failed);
    EXPECT_EQ(status(next), JobStatus::Running);
    EXPECT_TRUE(capture->contains(fmt::format(
        "[JobManager] Failed to start job {} (continuing batch): Job error: Unsupported input format: xyz", refused)));
}

// The release comes before any change to the jobs. Had start_all_jobs reset finished jobs first,
// the failed job would now be Pending.
TEST_F(StartJobsTest, FailedPreviewReleaseStartsAndResetsNothing) {
    std::string failed = add();
    std::string pending = add();
    set_status(failed, JobStatus::Failed);
    auto refuse = []() -> kl::Status { return kl::fail(kl::AppError::system("Preview thread unavailable")); };

    auto batch = manager_.start_jobs({pending}, refuse);
    auto all = manager_.start_all_jobs(refuse);

    ASSERT_FALSE(batch.has_value());
    EXPECT_EQ(batch.error().to_string(), "System error: Preview thread unavailable");
    ASSERT_FALSE(all.has_value());
    EXPECT_EQ(fake_.run_count(), 0u);
    EXPECT_EQ(status(failed), JobStatus::Failed);
    EXPECT_EQ(status(pending), JobStatus::Pending);
}

// Finished jobs are reset and started along with the pending one, in list order, as runs 1 to 3
// after the running job's run 0. All four end up running at once, so the fixture's limit must
// admit at least four.
TEST_F(StartJobsTest, StartAllResetsFinishedJobsAndStartsPendingOnesInOrder) {
    std::string completed = add();
    std::string failed = add();
    std::string pending = add();
    std::string running = add();
    start(running);
    {
        auto locked = manager_.lock_jobs();
        for (auto& job : locked.jobs()) {
            if (job.id == completed) {
                job.status = JobStatus::Completed;
                job.output_path = "/out/earlier.mp4";
            }
            if (job.id == failed) {
                job.status = JobStatus::Failed;
                job.error = "Encoder error: x";
                job.completed_at = "2024-01-01T00:00:00.000000+00:00";
            }
        }
    }
    auto running_run = fake_.run(0);

    ASSERT_TRUE(manager_.start_all_jobs(preview_released));

    ASSERT_EQ(fake_.run_count(), 4u);
    EXPECT_EQ(fake_.run(1)->job_id, completed);
    // The reset keeps the output path of the earlier run, so the new run writes to the same place.
    EXPECT_EQ(fake_.run(1)->output, "/out/earlier.mp4");
    EXPECT_EQ(fake_.run(2)->job_id, failed);
    EXPECT_EQ(fake_.run(3)->job_id, pending);
    // A job that is already running is left alone; a restart would have cancelled this control.
    EXPECT_FALSE(running_run->control->cancel_requested());
    EXPECT_FALSE(job(failed).error.has_value());
    for (const auto& id : {completed, failed, pending, running}) EXPECT_EQ(status(id), JobStatus::Running);
}

// "Convert All" then Stop: the jobs the user cancels while the batch waits stay cancelled.
TEST_F(StartJobsTest, StartAllSkipsJobsCancelledWhileItWaits) {
    set_limit(1);
    std::string running = add();
    std::string first = add();
    std::string second = add();
    start(running);
    start_all_batch();
    expect_still_waiting(first);

    set_status(first, JobStatus::Cancelled);
    set_status(second, JobStatus::Cancelled);
    // The slot is freed only after both cancels. In the other order the batch could start the
    // first job before its cancel arrived.
    fake_.run(0)->finish(std::filesystem::path("/out/r.mp4"));
    join_batch();

    EXPECT_EQ(fake_.run_count(), 1u);
    EXPECT_EQ(status(first), JobStatus::Cancelled);
    EXPECT_EQ(status(second), JobStatus::Cancelled);
}

}  // namespace
}  // namespace kavri_test
