/*
 * Checks what the cancel, pause and resume commands and the two bulk cancels do to a job record,
 * its control entry and its run generation. A table crosses each operation with each prior state:
 * a job is staged, copied, steered, and the result is compared with the copy. The tests after it
 * follow fake runs on their own threads, where the manager and the run share one control object,
 * so a flag set by a command shows up in the run. Results come back through a separate task, so
 * tests wait for the run or for that task before they read what it leaves behind.
 */
#include <gtest/gtest.h>

#include "log.hpp"
#include "steering_fixture.hpp"

namespace kavri_test {
namespace {

using kl::JobStatus;
using svc::JobManagerTestAccess;

// CancelAll and TryCancelAll take no job id; in the table they act on the one staged job because
// it is the whole list.
enum class Op { Cancel, Pause, Resume, CancelAll, TryCancelAll };

const char* op_name(Op op) {
    switch (op) {
        case Op::Cancel: return "Cancel";
        case Op::Pause: return "Pause";
        case Op::Resume: return "Resume";
        case Op::CancelAll: return "CancelAll";
        case Op::TryCancelAll: return "TryCancelAll";
    }
    // Reached just for a value outside the enumerators, since each case above returns.
    return "?";
}

// One row of the table: the operation, the state the job is staged in, and what must be true
// afterwards. The row holds the full expected control, so a flag that changes by accident fails
// the case too.
struct SteerCase {
    Op op;
    Prior prior;
    JobStatus status;
    std::optional<ControlState> control;  // none: the job has no control entry
    // Stays 0 for a job that never ran and is 1 after its first start. Cancelling that one job
    // raises it to 2, so a result from run 1 no longer matches; the bulk cancels leave it at 1.
    std::uint64_t generation;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SteerCase. A failing row then reads like "Pause on Running" instead of a byte dump.
void PrintTo(const SteerCase& c, std::ostream* out) { *out << op_name(c.op) << " on " << prior_name(c.prior); }

// Keeps the rows short. The order is cancel flag, pause flag, status, so C(false, true, 2) is a
// paused run and C(true, false, 2) is one cancelled while paused: the pause flag is cleared but
// the status number stays.
constexpr ControlState C(bool cancel, bool pause, std::uint8_t status) { return {cancel, pause, status}; }
constexpr auto kNone = std::nullopt;

// Before any operation the controls read: Running {F,F,1}, Paused {F,T,2}, Completed {F,F,4},
// Failed and Cancelled {F,F,1}.
const SteerCase kSteerCases[] = {
    {Op::Cancel, Prior::NeverStarted, JobStatus::Cancelled, kNone, 0},
    {Op::Cancel, Prior::Running, JobStatus::Cancelled, C(true, false, 1), 2},
    {Op::Cancel, Prior::Paused, JobStatus::Cancelled, C(true, false, 2), 2},
    {Op::Cancel, Prior::Completed, JobStatus::Completed, C(true, false, 4), 2},
    {Op::Cancel, Prior::Failed, JobStatus::Failed, C(true, false, 1), 2},
    {Op::Cancel, Prior::Cancelled, JobStatus::Cancelled, C(true, false, 1), 2},

    {Op::Pause, Prior::NeverStarted, JobStatus::Pending, kNone, 0},
    {Op::Pause, Prior::Running, JobStatus::Paused, C(false, true, 2), 1},
    {Op::Pause, Prior::Paused, JobStatus::Paused, C(false, true, 2), 1},
    {Op::Pause, Prior::Completed, JobStatus::Completed, C(false, true, 2), 1},
    {Op::Pause, Prior::Failed, JobStatus::Failed, C(false, true, 2), 1},
    {Op::Pause, Prior::Cancelled, JobStatus::Cancelled, C(false, true, 2), 1},

    {Op::Resume, Prior::NeverStarted, JobStatus::Pending, kNone, 0},
    {Op::Resume, Prior::Running, JobStatus::Running, C(false, false, 1), 1},
    {Op::Resume, Prior::Paused, JobStatus::Running, C(false, false, 1), 1},
    {Op::Resume, Prior::Completed, JobStatus::Completed, C(false, false, 1), 1},
    {Op::Resume, Prior::Failed, JobStatus::Failed, C(false, false, 1), 1},
    {Op::Resume, Prior::Cancelled, JobStatus::Cancelled, C(false, false, 1), 1},

    {Op::CancelAll, Prior::NeverStarted, JobStatus::Pending, kNone, 0},
    {Op::CancelAll, Prior::Running, JobStatus::Cancelled, C(true, false, 1), 1},
    {Op::CancelAll, Prior::Paused, JobStatus::Cancelled, C(true, false, 2), 1},
    {Op::CancelAll, Prior::Completed, JobStatus::Completed, C(false, false, 4), 1},
    {Op::CancelAll, Prior::Failed, JobStatus::Failed, C(false, false, 1), 1},
    {Op::CancelAll, Prior::Cancelled, JobStatus::Cancelled, C(false, false, 1), 1},

    {Op::TryCancelAll, Prior::NeverStarted, JobStatus::Pending, kNone, 0},
    {Op::TryCancelAll, Prior::Running, JobStatus::Cancelled, C(true, false, 1), 1},
    {Op::TryCancelAll, Prior::Paused, JobStatus::Cancelled, C(true, false, 2), 1},
    {Op::TryCancelAll, Prior::Completed, JobStatus::Completed, C(false, false, 4), 1},
    {Op::TryCancelAll, Prior::Failed, JobStatus::Failed, C(false, false, 1), 1},
    {Op::TryCancelAll, Prior::Cancelled, JobStatus::Cancelled, C(false, false, 1), 1},
};

// Takes the parameter through WithParamInterface because SteeringFixture already brings the
// GoogleTest base class; TestWithParam would add a second one.
class SteerTableTest : public SteeringFixture, public ::testing::WithParamInterface<SteerCase> {
protected:
    // A failed ASSERT here returns from this helper but not from the calling test, which goes on
    // to its own checks.
    void apply(Op op, const std::string& id) {
        switch (op) {
            // The three commands for a single job must report success in every prior state, even
            // where they leave the job's status alone, as with Pause on Completed.
            case Op::Cancel: ASSERT_TRUE(manager_.cancel_job(id).has_value()); break;
            case Op::Pause: ASSERT_TRUE(manager_.pause_job(id).has_value()); break;
            case Op::Resume: ASSERT_TRUE(manager_.resume_job(id).has_value()); break;
            case Op::CancelAll: manager_.cancel_all(); break;
            case Op::TryCancelAll: manager_.try_cancel_all(); break;
        }
    }
};

TEST_P(SteerTableTest, JobStatusControlAndGeneration) {
    const SteerCase& c = GetParam();
    std::string id = stage(c.prior);
    // Copied after staging and before the operation, so that whatever staging wrote to the job is
    // not counted as a change.
    kl::Job before = job(id);

    apply(c.op, id);

    kl::Job after = job(id);
    EXPECT_EQ(after.status, c.status);
    EXPECT_EQ(control_state(id), c.control);
    EXPECT_EQ(JobManagerTestAccess::generation(manager_, id), c.generation);
    // Only a job the operation cancelled changes beyond its status, and then only error and time.
    kl::Job expected = before;
    // Starting from the copy and changing the allowed fields makes the final comparison catch a
    // change to any other field that job equality covers.
    expected.status = c.status;
    // Cancelling a job that is already Cancelled fails this condition, so its old error and
    // completion time must survive unchanged.
    if (c.status == JobStatus::Cancelled && before.status != JobStatus::Cancelled) {
        expected.error = "Cancelled by user";
        ASSERT_TRUE(after.completed_at.has_value());
        // The exact time cannot be predicted, so it is taken from the result once the line above
        // has shown that it exists.
        expected.completed_at = after.completed_at;
    }
    EXPECT_EQ(after, expected);
}

// Five operations times six prior states give 30 cases.
INSTANTIATE_TEST_SUITE_P(Table, SteerTableTest, ::testing::ValuesIn(kSteerCases));

class JobControlTest : public SteeringFixture {};

TEST_F(JobControlTest, UnknownIdFailsEveryCommandAndChangesNothing) {
    std::string id = stage(Prior::Running);
    kl::Job before = job(id);
    using Command = kl::Status (svc::JobManager::*)(const std::string&) const;
    // One loop can call all three because they share a signature. With two unknown ids each, that
    // makes six failed calls before the job is checked for changes.
    for (Command command : {&svc::JobManager::cancel_job, &svc::JobManager::pause_job, &svc::JobManager::resume_job}) {
        // A prefix of a listed id is not that id.
        for (std::string unknown : {std::string("no-such-job"), id.substr(0, id.size() - 1)}) {
            auto result = (manager_.*command)(unknown);
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().to_string(), fmt::format("Job error: Job {} not found", unknown));
        }
    }
    EXPECT_EQ(job(id), before);
    EXPECT_EQ(control_state(id), C(false, false, 1));
    EXPECT_EQ(JobManagerTestAccess::generation(manager_, id), 1u);
}

// Proves the pause and the resume by the run's tick count, which grows with each step and stands
// still while the pause flag is set.
TEST_F(JobControlTest, PausedRunSleepsUntilResumedAndThenFinishes) {
    std::string id = stage(Prior::Running);
    auto run = fake_.run(0);
    // Without a first tick, a count that holds still could just mean that the run's thread has not
    // begun.
    ASSERT_TRUE(eventually([&] { return run->ticks > 0; }));

    ASSERT_TRUE(manager_.pause_job(id).has_value());
    // A step under way when the flag was set ends: the count holds still, then stays so.
    const auto settled_at = held_still([&] { return run->ticks.load(); }, 300ms);
    ASSERT_TRUE(settled_at);
    const std::uint64_t paused_at = *settled_at;
    // A fake run sleeps 200us between ticks, so an unpaused one would move the count many times in
    // this span.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(run->ticks.load(), paused_at);
    EXPECT_EQ(status(id), JobStatus::Paused);

    ASSERT_TRUE(manager_.resume_job(id).has_value());
    // This check has to come before finish: a fake run looks at its release latch ahead of its
    // pause flag, so finish would end it even if the resume had done nothing.
    EXPECT_TRUE(eventually([&] { return run->ticks > paused_at; }));
    run->finish(std::filesystem::path("/out/clip.mp4"));
    ASSERT_TRUE(settled(id));
    EXPECT_EQ(status(id), JobStatus::Completed);
    EXPECT_EQ(job(id).output_path, "/out/clip.mp4");
}

// The run began under generation 1 and the cancel moves the job to 2, so the run's own result is
// dropped and the record written by the cancel stands.
TEST_F(JobControlTest, CancelOfAPausedRunEndsItAndItsResultIsStale) {
    auto capture = std::make_shared<kl::log::CaptureSink>();
    kl::log::ScopedSink scoped(capture);
    std::string id = stage(Prior::Paused);
    auto run = fake_.run(0);

    ASSERT_TRUE(manager_.cancel_job(id).has_value());

    EXPECT_TRUE(eventually([&] { return run->ended.load(); }));
    // The stale-result record comes from the result task, so the log is read after that task has
    // ended; the end of the run alone is too early.
    ASSERT_TRUE(settled(id));
    EXPECT_TRUE(capture->contains(fmt::format("[JobManager] Ignoring stale run result for job {} (gen 1 vs 2)", id)));
    kl::Job after = job(id);
    EXPECT_EQ(after.status, JobStatus::Cancelled);
    EXPECT_EQ(after.error, "Cancelled by user");
}

// Unlike a cancel by id, the bulk cancel keeps the generation. A late result therefore still
// matches its generation, and it is the Cancelled status that keeps it from being applied.
TEST_F(JobControlTest, CancelAllCancelsTheActiveJobsAndLeavesGenerations) {
    auto capture = std::make_shared<kl::log::CaptureSink>();
    kl::log::ScopedSink scoped(capture);
    std::string first = stage(Prior::Running);
    std::string second = stage(Prior::Paused);
    std::string pending = stage(Prior::NeverStarted);

    manager_.cancel_all();

    EXPECT_EQ(status(first), JobStatus::Cancelled);
    EXPECT_EQ(status(second), JobStatus::Cancelled);
    EXPECT_EQ(status(pending), JobStatus::Pending);
    ASSERT_TRUE(job(first).completed_at && job(second).completed_at);
    EXPECT_EQ(JobManagerTestAccess::generation(manager_, first), 1u);
    // Result tasks find the jobs Cancelled and leave them without a stale-result record.
    ASSERT_TRUE(settled(first) && settled(second));
    EXPECT_EQ(job(first).error, "Cancelled by user");
    EXPECT_FALSE(capture->contains("Ignoring stale run result"));
    EXPECT_TRUE(capture->contains("[JobManager] All running jobs cancelled"));
}

TEST_F(JobControlTest, CancelAllWithNothingToCancelStillLogs) {
    auto capture = std::make_shared<kl::log::CaptureSink>();
    kl::log::ScopedSink scoped(capture);
    std::string done = stage(Prior::Completed);
    kl::Job before = job(done);

    manager_.cancel_all();

    EXPECT_EQ(job(done), before);
    // Compares the whole list, so staging the completed run and cancelling nothing must together
    // log exactly this one Info message.
    EXPECT_EQ(capture->messages(kl::log::Level::Info),
              std::vector<std::string>{"[JobManager] All running jobs cancelled"});
}

// With the job list taken, the call must not wait: it skips the jobs, yet still kills the
// registered processes and empties the registry.
TEST_F(JobControlTest, TryCancelAllWithABusyListCancelsNothingButKillsAndLogs) {
    auto capture = std::make_shared<kl::log::CaptureSink>();
    kl::log::ScopedSink scoped(capture);
    std::string id = stage(Prior::Running);
    eng::register_pid(4242);
    eng::register_pid(4343);

    {
        auto held = manager_.lock_jobs();  // another task holds the job list
        // The attempt needs its own thread because this one already holds the list. Joining while
        // the list is held also proves that the call does not block; if it waited for the lock,
        // the join would never return.
        std::thread closing([&] { manager_.try_cancel_all(); });
        closing.join();
    }

    // Read after the block ends, since status() locks the job list itself.
    EXPECT_EQ(status(id), JobStatus::Running);
    EXPECT_EQ(control_state(id), C(false, false, 1));
    EXPECT_EQ(killed_pids(), (std::vector<std::uint32_t>{4242, 4343}));
    EXPECT_TRUE(eng::registered_pids().empty());
    EXPECT_TRUE(capture->contains("[JobManager] All jobs cancelled and FFmpeg processes killed"));
}

TEST_F(JobControlTest, TryCancelAllWithFreeListsCancelsThenKills) {
    std::string id = stage(Prior::Paused);
    eng::register_pid(5151);

    manager_.try_cancel_all();

    EXPECT_EQ(status(id), JobStatus::Cancelled);
    EXPECT_EQ(killed_pids(), (std::vector<std::uint32_t>{5151}));
}

// Controls are matched to jobs by position. Removing the second job moves the third from position
// 2 to 1 in both lists; if its control entry did not move along, commands for the third job would
// miss its run.
TEST_F(JobControlTest, SteeringAfterARemovalBeforeTheJobReachesItsOwnRun) {
    std::string first = stage(Prior::Completed);
    std::string second = stage(Prior::NeverStarted);
    std::string third = stage(Prior::Running);
    // The second job never started, so the third job's run is the latest one and its index differs
    // from the job's position.
    auto third_run = fake_.runs().back();
    ASSERT_TRUE(manager_.remove_job(second).has_value());

    ASSERT_TRUE(manager_.pause_job(third).has_value());
    EXPECT_EQ(control_state(third), C(false, true, 2));
    ASSERT_TRUE(manager_.resume_job(third).has_value());
    EXPECT_EQ(control_state(third), C(false, false, 1));
    ASSERT_TRUE(manager_.cancel_job(third).has_value());

    // The run holds the same control object, so reading the flag here shows that the command
    // reached this run and, on the next line, that it did not touch the first one.
    EXPECT_TRUE(third_run->control->cancel_requested());
    EXPECT_FALSE(fake_.run(0)->control->cancel_requested());
    EXPECT_EQ(status(first), JobStatus::Completed);
    EXPECT_EQ(status(third), JobStatus::Cancelled);
}

}  // namespace
}  // namespace kavri_test
