// Steering and editing from many threads at once, beside adds and starts. Run under
// ThreadSanitizer (label tsan) with the lock-order checks on; the job list and the control list
// must stay paired at every poll.
#include <gtest/gtest.h>

#include <random>

#include "steering_fixture.hpp"

namespace kavri_test {
namespace {

class JobControlStressTest : public SteeringFixture {};

TEST_F(JobControlStressTest, SteeringAndEditingKeepTheListsPaired) {
    fake_.auto_finish(2ms);
    std::atomic<bool> stop{false};
    std::atomic<std::size_t> unpaired{0};
    std::atomic<std::size_t> polls{0};
    IdPool ids;
    auto some_id = [&](std::mt19937& random) { return ids.pick(random); };
    auto repeat = [&](int seed, auto step) {
        return std::thread([&, seed, step] {
            std::mt19937 random(seed);
            while (!stop) {
                step(random);
                std::this_thread::sleep_for(200us);
            }
        });
    };

    std::vector<std::thread> threads;
    threads.push_back(repeat(1, [&](std::mt19937&) { ids.add(add()); }));
    threads.push_back(repeat(2, [&](std::mt19937& r) { (void)manager_.start_job(some_id(r)); }));
    threads.push_back(repeat(3, [&](std::mt19937& r) {
        std::string id = some_id(r);
        switch (r() % 3) {
            case 0: (void)manager_.pause_job(id); break;
            case 1: (void)manager_.resume_job(id); break;
            default: (void)manager_.cancel_job(id); break;
        }
    }));
    threads.push_back(repeat(4, [&](std::mt19937& r) {
        switch (r() % 8) {
            case 0: manager_.clear_finished_jobs(); break;
            case 1: manager_.cancel_all(); break;
            case 2: manager_.try_cancel_all(); break;
            case 3: manager_.clear_all_jobs(); break;
            default: (void)manager_.remove_job(some_id(r)); break;
        }
    }));
    threads.push_back(repeat(5, [&](std::mt19937& r) {
        kl::ConvertSettings settings;
        settings.output_format = r() % 2 ? kl::OutputFormat::Mkv : kl::OutputFormat::PngSeq;
        (void)manager_.update_job_settings(some_id(r), settings);
    }));
    threads.emplace_back([&] {
        while (!stop) {
            auto locked = manager_.lock_jobs();
            if (locked.jobs().size() != svc::JobManagerTestAccess::control_count(manager_)) ++unpaired;
            ++polls;
        }
    });

    std::this_thread::sleep_for(1500ms);
    stop = true;
    for (auto& thread : threads) thread.join();
    manager_.clear_all_jobs();

    EXPECT_EQ(unpaired.load(), 0u);
    EXPECT_GT(polls.load(), 0u);
    EXPECT_GT(fake_.run_count(), 0u);
    // Every run was cancelled or ended by itself: none is left paused out of reach.
    EXPECT_TRUE(eventually([&] { return fake_.live_runs() == 0; }));
}

}  // namespace
}  // namespace kavri_test
