// Steering a job while its start is still inside the router (reading or probing the input): the
// run's control is in place from the moment the job shows Running, and a restart in that window
// waits for the first run.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "job_manager_fixture.hpp"

namespace kavri_test {
namespace {

using kl::JobStatus;
using svc::JobManagerTestAccess;

// A start held inside the starter; the test steers the job meanwhile, then lets the start go on.
class HeldStart {
public:
    HeldStart(svc::JobManager& manager, FakeStarter& fake, const std::string& id)
        : gate_(fake.hold_next_start()), thread_([&manager, id, this] { result_ = manager.start_job(id); }) {
        gate_->entered.wait();
    }
    ~HeldStart() { finish(); }

    kl::Status finish() {
        gate_->release.count_down();
        if (thread_.joinable()) thread_.join();
        return result_;
    }

private:
    std::shared_ptr<StartGate> gate_;
    kl::Status result_;
    std::thread thread_;
};

struct SteerCase {
    std::string name;
    std::function<kl::Status(svc::JobManager&, const std::string&)> steer;
    bool cancel;
    bool pause;
    JobStatus status;
};

class SteerDuringStartTest : public JobManagerFixture, public ::testing::WithParamInterface<SteerCase> {};

TEST_P(SteerDuringStartTest, ReachesTheRunThatIsStarting) {
    const SteerCase& c = GetParam();
    std::string id = add();
    HeldStart start(manager_, fake_, id);
    ASSERT_EQ(status(id), JobStatus::Running);
    // The run's result task is already awaited: a restart now would wait for this run.
    EXPECT_TRUE(JobManagerTestAccess::is_awaited(manager_, id));

    ASSERT_TRUE(c.steer(manager_, id).has_value());
    ASSERT_TRUE(start.finish().has_value());

    auto run = fake_.run(0);
    EXPECT_EQ(run->control->cancel_requested(), c.cancel);
    EXPECT_EQ(run->control->pause_requested(), c.pause);
    EXPECT_EQ(status(id), c.status);
    if (c.pause) {
        EXPECT_EQ(run->control->status->load(), eng::control_status::kPaused);
        EXPECT_EQ(run->ticks.load(), 0u);
        ASSERT_TRUE(manager_.resume_job(id).has_value());
        EXPECT_TRUE(eventually([&] { return run->ticks.load() > 0; }));
        return;
    }
    // The cancelled run ends by itself and its result leaves the job as the cancel left it.
    ASSERT_TRUE(settled(id));
    EXPECT_TRUE(run->ended.load());
    EXPECT_EQ(job(id).error, "Cancelled by user");
}

INSTANTIATE_TEST_SUITE_P(
    Steering, SteerDuringStartTest,
    ::testing::Values(
        SteerCase{"CancelJob", [](svc::JobManager& m, const std::string& id) { return m.cancel_job(id); }, true, false,
                  JobStatus::Cancelled},
        SteerCase{"CancelAll",
                  [](svc::JobManager& m, const std::string&) {
                      m.cancel_all();
                      return kl::Status{};
                  },
                  true, false, JobStatus::Cancelled},
        SteerCase{"PauseJob", [](svc::JobManager& m, const std::string& id) { return m.pause_job(id); }, false, true,
                  JobStatus::Paused}),
    [](const auto& info) { return info.param.name; });

// A cancel and a new start while the first start is still in the router: the new start waits
// until the first run has ended, so the two runs never overlap.
TEST_F(SteerDuringStartTest, RestartAfterACancelWaitsForTheFirstRun) {
    // Waits for the first run for up to minutes, however busy the machine.
    svc::JobManager manager(settings_, fake_.starter(), std::make_shared<kl::platform::WorkerPool>(),
                            {.inactive_poll = 1ms, .inactive_polls = 300'000, .slot_poll = 1ms});
    kl::SwfInfo info;
    info.id = kl::new_uuid_v4();
    info.file_path = "/nonexistent-input/clip.mp4";
    std::string id = manager.add_job(info.file_path, info, {});
    kl::Status restarted;
    {
        HeldStart first(manager, fake_, id);
        ASSERT_TRUE(manager.cancel_job(id).has_value());
        std::thread second([&] { restarted = manager.start_job(id); });
        ASSERT_TRUE(first.finish().has_value());
        second.join();
    }
    ASSERT_TRUE(restarted.has_value()) << restarted.error().to_string();
    ASSERT_EQ(fake_.run_count(), 2u);
    EXPECT_TRUE(fake_.run(0)->control->cancel_requested());
    EXPECT_FALSE(fake_.run(1)->control->cancel_requested());
    EXPECT_EQ(fake_.run(0)->others_live_at_start, 0u);
    EXPECT_EQ(fake_.run(1)->others_live_at_start, 0u);
    EXPECT_EQ(manager.lock_jobs().jobs()[0].status, JobStatus::Running);
    EXPECT_EQ(JobManagerTestAccess::generation(manager, id), 3u);  // two starts and the cancel
    manager.cancel_all();
    EXPECT_TRUE(eventually([&] { return !JobManagerTestAccess::is_awaited(manager, id); }));
}

// The router refuses after the job was cancelled during its start: the job keeps the cancel.
TEST_F(SteerDuringStartTest, RouterErrorAfterACancelKeepsTheJobCancelled) {
    std::string id = add();
    fake_.refuse_next(kl::AppError::system("No video stream found in ffprobe output"));
    kl::Status started;
    {
        HeldStart start(manager_, fake_, id);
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

}  // namespace
}  // namespace kavri_test
