// An application state for command tests: a private HOME with its configuration folder and
// Videos folder, a fake conversion starter, and a scripted preview thread that counts the
// requests it answers (Unload succeeds, everything else reports nothing loaded); an unload can be
// held on the preview thread until the test lets it go.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "commands/app_state.hpp"
#include "commands/command_surface.hpp"
#include "core/env_guard.hpp"
#include "service/job_manager/job_manager_fixture.hpp"
#include "support/test_env.hpp"

namespace kavri_test {

namespace cmd = kavriconverter_lib::commands;
namespace fs = std::filesystem;

inline void write_text(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class CommandsFixture : public ::testing::Test {
protected:
    CommandsFixture() {
        env_.set("HOME", temp_.path().string());
        env_.set("XDG_CONFIG_HOME", (temp_ / "config").string());
        write_text(temp_ / "config/user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/Videos\"\n");
        fs::create_directories(temp_ / "Videos");
        kl::AppSettings settings;
        settings.output_dir = temp_ / "out";
        auto preview = svc::preview_testing::spawn(
            [unloads = unloads_, holds = unload_holds_](const svc::PreviewRequest& request) -> svc::PreviewReply {
                if (request.kind != svc::PreviewRequestKind::Unload) {
                    return kl::fail(kl::AppError::swf_runtime("No file loaded for preview"));
                }
                holds->pass();
                ++*unloads;
                return std::monostate{};
            },
            {});
        EXPECT_TRUE(preview.has_value());
        state_ = cmd::make_app_state(cmd::AppStateParts{.settings = settings,
                                                        .starter = fake_.starter(),
                                                        .preview = std::move(*preview),
                                                        .timings = patient_timings()});
    }
    ~CommandsFixture() override {
        fake_.release_all();
        eventually([&] { return fake_.live_runs() == 0; });
    }

    cmd::Reply call(const std::string& name, const std::string& args = "{}") {
        return cmd::invoke(*state_, name, args);
    }
    // The reply text of a call that must succeed.
    std::string ok(const std::string& name, const std::string& args = "{}") {
        auto reply = call(name, args);
        EXPECT_TRUE(reply.has_value()) << name << " " << args << ": " << reply.error();
        return reply.value_or("");
    }
    // The error text of a call that must fail.
    std::string error(const std::string& name, const std::string& args = "{}") {
        auto reply = call(name, args);
        EXPECT_FALSE(reply.has_value()) << name << " " << args << " answered " << *reply;
        return reply ? std::string() : reply.error();
    }

    kl::AppSettings shared_settings() {
        std::lock_guard lock(state_->settings->mutex);
        return state_->settings->value;
    }
    fs::path settings_file() const { return temp_ / "config/kavriconverter/kavriconverter.json"; }
    std::size_t unloads() const { return unloads_->load(); }
    // The next unload waits on the preview thread until the gate is released.
    std::shared_ptr<StartGate> hold_next_unload() { return unload_holds_->hold_next(); }

    // A Pending job for a made-up video input; its id.
    std::string add_job(const std::string& name = "clip.mp4") {
        kl::SwfInfo info;
        info.id = kl::new_uuid_v4();
        info.file_path = temp_ / "in" / name;
        info.file_name = name;
        info.total_frames = 25;
        return state_->job_manager.add_job(info.file_path, info, kl::ConvertSettings{});
    }

    TempDir temp_;
    EnvGuard env_;
    FakeStarter fake_;
    std::shared_ptr<std::atomic<std::size_t>> unloads_ = std::make_shared<std::atomic<std::size_t>>(0);
    std::shared_ptr<GateQueue> unload_holds_ = std::make_shared<GateQueue>();
    std::unique_ptr<cmd::AppState> state_;
};

}  // namespace kavri_test
