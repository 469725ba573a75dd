/*
 * Submits small tasks to a WorkerPool and checks when it adds, reuses and retires workers and what
 * its destructor waits for. Tasks report back through atomics and latches captured by reference.
 * Polling covers changes that happen a little after a task has ended.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <stdexcept>
#include <thread>

#include "log.hpp"
#include "platform/worker_pool.hpp"
#include "support/waiting.hpp"

namespace {

using namespace std::chrono_literals;
using kavri_test::eventually;
using kavriconverter_lib::platform::WorkerPool;

TEST(WorkerPool, BlockingTasksEachGetAWorker) {
    WorkerPool pool;
    constexpr int kTasks = 6;
    std::latch all_running(kTasks);
    std::latch release(1);
    for (int i = 0; i < kTasks; ++i) {
        pool.submit([&] {
            all_running.count_down();
            release.wait();
        });
    }
    all_running.wait();  // would hang if a task had to wait for another's worker
    // No task can end before the release, so no worker is free for reuse and the count is exact.
    EXPECT_EQ(pool.worker_count(), static_cast<std::size_t>(kTasks));
    release.count_down();
}

TEST(WorkerPool, IdleWorkersAreReusedThenRetire) {
    WorkerPool pool(50ms);
    std::atomic<int> done{0};
    for (int i = 0; i < 20; ++i) {
        pool.submit([&] { ++done; });
        // The counter rises inside the task, before its worker is idle again. Without the second
        // wait, the next submit could find no idle worker and add one.
        ASSERT_TRUE(eventually([&] { return done.load() == i + 1; }));
        ASSERT_TRUE(eventually([&] { return pool.idle_count() == pool.worker_count(); }));  // back to waiting
    }
    EXPECT_LE(pool.worker_count(), 2u);
    // Workers retire without a further submit, and the task after this shows that an empty pool
    // starts one again.
    EXPECT_TRUE(eventually([&] { return pool.worker_count() == 0; }));
    pool.submit([&] { ++done; });
    EXPECT_TRUE(eventually([&] { return done.load() == 21; }));
}

TEST(WorkerPool, ThrowingTaskIsLoggedAndTheWorkerGoesOn) {
    auto capture = std::make_shared<kavriconverter_lib::log::CaptureSink>();
    kavriconverter_lib::log::ScopedSink scoped(capture);
    std::atomic<bool> after{false};
    {
        // Leaving this scope waits for both tasks, so the flag and the log are final when checked.
        WorkerPool pool;
        pool.submit([] { throw std::runtime_error("boom"); });
        pool.submit([&] { after = true; });
    }
    EXPECT_TRUE(after.load());
    EXPECT_TRUE(capture->contains("[WorkerPool] Task failed: boom"));
}

TEST(WorkerPool, DestructionWaitsForQueuedAndRunningTasks) {
    std::atomic<int> done{0};
    {
        WorkerPool pool;
        for (int i = 0; i < 10; ++i) {
            pool.submit([&] {
                std::this_thread::sleep_for(2ms);
                ++done;
            });
        }
    }
    EXPECT_EQ(done.load(), 10);
}

TEST(WorkerPool, LastOwnerMayBeOneOfItsOwnTasks) {
    auto pool = std::make_shared<WorkerPool>();
    std::atomic<bool> ran{false};
    std::latch finished(1);
    // Taken before the move below empties `pool`; the pointer stays valid because the task then
    // owns the pool.
    auto* raw = pool.get();
    raw->submit([pool = std::move(pool), &ran, &finished]() mutable {
        ran = true;
        pool.reset();  // would wait for this very worker if the pool did not know it
        finished.count_down();
    });
    finished.wait();
    EXPECT_TRUE(ran.load());
}

}  // namespace
