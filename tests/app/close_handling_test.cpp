#include "app/close_handling.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "commands/media_download.hpp"
#include "core/env_guard.hpp"
#include "engine/media/process_registry.hpp"
#include "log.hpp"
#include "platform/child_process.hpp"
#include "support/loopback_server.hpp"
#include "support/test_env.hpp"
#include "support/waiting.hpp"

namespace app = kavriconverter_lib::app;
namespace commands = kavriconverter_lib::commands;
namespace engine = kavriconverter_lib::engine;
namespace klog = kavriconverter_lib::log;
namespace platform = kavriconverter_lib::platform;
namespace fs = std::filesystem;

// A private temp folder and a log capture for each test.
class CloseHandling : public ::testing::Test {
protected:
    void SetUp() override { env.set("TMPDIR", tmp.path().string()); }
    void TearDown() override { engine::process_registry_testing::reopen(); }

    // Members are destroyed in reverse order: the log registration goes before the sink it uses,
    // and the environment guard before the folder that TMPDIR names.
    kavri_test::TempDir tmp;
    EnvGuard env;
    std::shared_ptr<klog::CaptureSink> sink = std::make_shared<klog::CaptureSink>(klog::Level::Debug);
    klog::ScopedSink scoped{sink};
};

// A close request while another thread holds the job lock: the jobs keep their states, and the
// FFmpeg processes and temporary files go all the same, without waiting for the lock.
TEST_F(CloseHandling, JobLockHeldElsewhereStillKillsAndCleans) {
    auto child = platform::ChildProcess::spawn(kavri_test::require_program("sleep"), {"30"});
    ASSERT_TRUE(child.has_value());
    engine::register_pid(static_cast<std::uint32_t>(child->pid()));
    auto temp = engine::create_temp_file("wav");
    ASSERT_TRUE(temp.has_value());
    const fs::path temp_path = *temp->path();  // this process's own held file goes at close
    std::ofstream(tmp / "unrelated.wav") << "kept";

    std::mutex job_lock;
    std::vector<std::string> jobs = {"Running", "Paused"};
    bool locked = false;
    std::mutex ready_mutex;
    std::condition_variable ready;
    bool release = false;
    std::thread holder([&] {
        std::unique_lock hold(job_lock);
        {
            std::lock_guard g(ready_mutex);
            locked = true;
        }
        ready.notify_all();
        std::unique_lock wait_lock(ready_mutex);
        ready.wait(wait_lock, [&] { return release; });
    });
    {
        std::unique_lock wait_lock(ready_mutex);
        ready.wait(wait_lock, [&] { return locked; });
    }

    sink->clear();
    app::handle_close_request([&] {
        std::unique_lock attempt(job_lock, std::try_to_lock);
        if (attempt) jobs.assign(jobs.size(), "Cancelled");
    });

    {
        std::lock_guard g(ready_mutex);
        release = true;
    }
    ready.notify_all();
    holder.join();

    EXPECT_EQ(jobs, (std::vector<std::string>{"Running", "Paused"}));
    EXPECT_TRUE(engine::registered_pids().empty());
    auto status = child->wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGKILL) << status->to_string();
    EXPECT_FALSE(fs::exists(temp_path));
    EXPECT_TRUE(fs::exists(tmp / "unrelated.wav"));
    EXPECT_EQ(sink->messages(klog::Level::Info).front(), "Window closing, cancelling all running jobs...");
}

TEST_F(CloseHandling, WithoutJobsOrProcessesLogsAndCleans) {
    std::ofstream(tmp / "kavriconverter_left.wav") << "x";

    app::handle_close_request({});

    EXPECT_FALSE(fs::exists(tmp / "kavriconverter_left.wav"));
    EXPECT_TRUE(sink->contains("Window closing, cancelling all running jobs..."));
}

TEST_F(CloseHandling, FailingCancelHookDoesNotStopTheCleanUp) {
    std::ofstream(tmp / "kavriconverter_left.wav") << "x";
    // The exception must end inside handle_close_request: one that escaped would fail the test,
    // and the planted file would show whether the clean-up was skipped.
    app::handle_close_request([] { throw std::runtime_error("boom"); });
    EXPECT_FALSE(fs::exists(tmp / "kavriconverter_left.wav"));
}

// A download whose body never ends: the close removes its part file at once and the transfer
// stops soon after, leaving nothing in the downloads folder.
TEST_F(CloseHandling, StopsDownloadsAndRemovesTheirPartFiles) {
    // Set before download_folder() is asked, so that the folder watched here and the one the
    // download writes to are both inside the private folder.
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    const fs::path folder = commands::download_folder();
    kavri_test::LoopbackServer server;
    auto download = std::async(std::launch::async,
                               [&] { return commands::download_media(server.url("/endless/clip.mp4")); });
    auto entries = [&] {
        std::vector<fs::path> found;
        std::error_code ec;
        // The error-code form gives an empty listing when the folder does not exist yet, so
        // polling can start before the download has created it.
        for (const auto& entry : fs::directory_iterator(folder, ec)) found.push_back(entry.path());
        return found;
    };
    ASSERT_TRUE(kavri_test::eventually([&] { return entries().size() == 1; }));
    EXPECT_TRUE(entries().front().filename().string().ends_with(".part"));

    app::handle_close_request({});
    // Checked before waiting for the transfer, so the part file must be gone when the close
    // request returns. The same check after get() shows that the ending transfer did not create it
    // again.
    EXPECT_TRUE(entries().empty());

    auto result = download.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Job error: Cancelled by user");
    EXPECT_TRUE(entries().empty());
}
