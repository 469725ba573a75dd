// Many threads adding, starting, cancelling and polling at once. Run under ThreadSanitizer (label
// tsan) with the lock-order checks on; the limit on active jobs must hold at every poll.
#include <gtest/gtest.h>

#include <random>

#include "job_manager_fixture.hpp"

namespace kavri_test {
namespace {

using kl::JobStatus;

// Two threads add 80 jobs in all while others start, cancel and poll at random, sharing one
// manager, one pool of ids and a stop flag. The threads run against each other for 1.5 seconds,
// then are joined before the final counts are read. Exceeding the limit is counted in the polling
// thread and asserted only at the end.
class JobManagerStressTest : public JobManagerFixture {};

TEST_F(JobManagerStressTest, ConcurrentUseKeepsTheLimitAndTheLists) {
    constexpr std::uint64_t kLimit = 3;
    set_limit(kLimit);
    fake_.auto_finish(3ms);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> over_limit{0};
    std::atomic<std::size_t> polls{0};
    IdPool ids;
    auto some_id = [&](std::mt19937& random) { return ids.pick(random); };

    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        // t is captured by value because the loop variable changes and ends while the thread still
        // runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                ids.add(add(t == 0 ? "clip.mp4" : "other.avi"));
            }
        });
    }
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(t);
            while (!stop) {
                (void)manager_.start_job(some_id(random));
                std::this_thread::sleep_for(200us);
            }
        });
    }
    threads.emplace_back([&] {
        std::mt19937 random(7);
        while (!stop) {
            // Both ids are drawn independently, so one call may name the same job twice, or jobs
            // already started or cancelled; it must still succeed.
            ASSERT_TRUE(manager_.start_jobs({some_id(random), some_id(random)}, [] { return kl::Status{}; }));
        }
    });
    threads.emplace_back([&] {
        std::mt19937 random(11);
        while (!stop) {
            // The range includes 80, one past the last index of a full list, so out-of-range
            // cancels are exercised too.
            manager_.cancel_job_at(std::uniform_int_distribution<std::size_t>(0, 80)(random));
            std::this_thread::sleep_for(300us);
        }
    });
    threads.emplace_back([&] {
        while (!stop) {
            // The lock is held through the count, so the active jobs come from one consistent
            // list.
            auto locked = manager_.lock_jobs();
            auto rows = svc::JobManager::job_summaries(locked.jobs());
            std::size_t active = 0;
            for (const auto& row : rows) {
                active += kl::is_active(row.status);
                (void)svc::job_summary_to_json(row).dump();
            }
            if (active > kLimit) ++over_limit;
            ++polls;
        }
    });

    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (auto& thread : threads) thread.join();
    fake_.release_all();

    EXPECT_EQ(over_limit.load(), 0u);
    EXPECT_GT(polls.load(), 0u);
    // More than three runs means that ended runs gave their slots to later jobs.
    EXPECT_GT(fake_.run_count(), kLimit);
    EXPECT_EQ(manager_.lock_jobs().jobs().size(), 80u);
    EXPECT_EQ(svc::JobManagerTestAccess::control_count(manager_), 80u);
    // Only two input names are used for 80 jobs, so a set of 80 paths proves that clashing output
    // names were made distinct.
    std::set<std::filesystem::path> outputs;
    for (const auto& job : manager_.lock_jobs().jobs()) outputs.insert(job.output_path);
    EXPECT_EQ(outputs.size(), 80u);
}

}  // namespace
}  // namespace kavri_test
