// A start of a job racing a cancel, a cancel-all, a pause or a second start of the same job, many
// rounds over. Run under ThreadSanitizer (label tsan). Whatever order the two calls land in, the
// job's record agrees with its runs' flags, no two runs of the job overlap, and the job ends
// Completed or Cancelled once its runs end, never left Running.
#include <gtest/gtest.h>

#include <latch>

#include "job_manager_fixture.hpp"

namespace kavri_test {
namespace {

using kl::JobStatus;

enum class Rival { CancelJob, CancelAll, PauseJob, StartJob };
constexpr Rival kRivals[] = {Rival::CancelJob, Rival::CancelAll, Rival::PauseJob, Rival::StartJob};

class StartRaceStressTest : public JobManagerFixture {
protected:
    StartRaceStressTest() : JobManagerFixture(patient_timings()) {}

    void call(Rival rival, const std::string& id) {
        switch (rival) {
            case Rival::CancelJob: (void)manager_.cancel_job(id); break;
            case Rival::CancelAll: manager_.cancel_all(); break;
            case Rival::PauseJob: (void)manager_.pause_job(id); break;
            case Rival::StartJob: (void)manager_.start_job(id); break;
        }
    }

    std::vector<std::shared_ptr<FakeRun>> runs_of(const std::string& id) {
        std::vector<std::shared_ptr<FakeRun>> out;
        for (auto& run : fake_.runs()) {
            if (run->job_id == id) out.push_back(run);
        }
        return out;
    }
};

TEST_F(StartRaceStressTest, JobAndRunsAgreeWhateverTheOrder) {
    constexpr int kRounds = 400;
    std::size_t paused_apart = 0, cancelled_unseen = 0, overlapping = 0, unfinished = 0;
    std::size_t outcomes[2] = {0, 0};  // Completed, Cancelled
    for (int round = 0; round < kRounds; ++round) {
        Rival rival = kRivals[round % 4];
        std::string id = add();
        std::latch go(2);
        std::thread starter([&] {
            go.arrive_and_wait();
            (void)manager_.start_job(id);
        });
        std::thread other([&] {
            go.arrive_and_wait();
            call(rival, id);
        });
        starter.join();
        other.join();

        auto runs = runs_of(id);
        if (rival == Rival::PauseJob && !runs.empty()) {
            paused_apart += (status(id) == JobStatus::Paused) != runs.back()->control->pause_requested();
        }
        for (auto& run : runs) overlapping += run->others_live_at_start != 0;
        // Runs that were not cancelled end with their output; cancelled ones end by themselves.
        for (auto& run : runs) {
            if (!run->control->cancel_requested()) run->finish(std::filesystem::path("/out/done.mp4"));
        }
        ASSERT_TRUE(settled(id));
        ASSERT_TRUE(eventually([&] {
            auto live = runs_of(id);
            return std::all_of(live.begin(), live.end(), [](const auto& run) { return run->ended.load(); });
        }));
        JobStatus end = status(id);
        if (end == JobStatus::Completed) ++outcomes[0];
        else if (end == JobStatus::Cancelled) ++outcomes[1];
        else ++unfinished;
        if (end == JobStatus::Cancelled) {
            for (auto& run : runs) cancelled_unseen += !run->control->cancel_requested();
        }
        manager_.clear_finished_jobs();
    }
    EXPECT_EQ(paused_apart, 0u);
    EXPECT_EQ(cancelled_unseen, 0u);
    EXPECT_EQ(overlapping, 0u);
    EXPECT_EQ(unfinished, 0u);
    EXPECT_EQ(outcomes[0] + outcomes[1], static_cast<std::size_t>(kRounds));
}

}  // namespace
}  // namespace kavri_test
