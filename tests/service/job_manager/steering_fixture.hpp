// The job manager fixture with jobs staged in each status, a reading of a job's control entry,
// and a recorder in place of process kills (kill_all_ffmpeg signals nothing here).
#pragma once

#include <optional>
#include <vector>

#include "engine/media/process_registry.hpp"
#include "job_manager_fixture.hpp"

namespace kavri_test {

// How a job got into its status before an operation; every one but NeverStarted has a control.
enum class Prior { NeverStarted, Running, Paused, Completed, Failed, Cancelled };

inline const char* prior_name(Prior prior) {
    switch (prior) {
        case Prior::NeverStarted: return "NeverStarted";
        case Prior::Running: return "Running";
        case Prior::Paused: return "Paused";
        case Prior::Completed: return "Completed";
        case Prior::Failed: return "Failed";
        case Prior::Cancelled: return "Cancelled";
    }
    return "?";
}

struct ControlState {
    bool cancel = false;
    bool pause = false;
    std::uint8_t status = 0;
    bool operator==(const ControlState&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const ControlState& c) {
    return out << "{cancel " << c.cancel << ", pause " << c.pause << ", status " << int(c.status) << "}";
}

inline std::vector<std::uint32_t>& killed_pids() {
    static std::vector<std::uint32_t> killed;
    return killed;
}
inline void record_kill(std::uint32_t pid) { killed_pids().push_back(pid); }
inline void ignore_kill(std::uint32_t) {}

class SteeringFixture : public JobManagerFixture {
protected:
    SteeringFixture() {
        previous_kill_ = eng::set_kill_function(&ignore_kill);
        eng::kill_all_ffmpeg();
        eng::set_kill_function(&record_kill);
        killed_pids().clear();
    }
    ~SteeringFixture() override {
        eng::set_kill_function(&ignore_kill);
        eng::kill_all_ffmpeg();
        eng::set_kill_function(previous_kill_);
    }

    // A job in the prior's status; runs that ended have settled before this returns.
    std::string stage(Prior prior) {
        std::string id = add();
        if (prior == Prior::NeverStarted) return id;
        start(id);
        auto run = fake_.runs().back();
        switch (prior) {
            case Prior::Paused:
                run->control->pause->store(true);
                run->control->status->store(eng::control_status::kPaused);
                set_status(id, kl::JobStatus::Paused);
                break;
            case Prior::Completed: run->finish(std::filesystem::path("/out/done.mp4")); break;
            case Prior::Failed: run->finish(eng::PipelineResult(kl::fail(kl::AppError::encoder("broken")))); break;
            case Prior::Cancelled:
                run->finish(eng::PipelineResult(kl::fail(kl::AppError::job("Cancelled by user"))));
                break;
            default: break;
        }
        if (prior != Prior::Running && prior != Prior::Paused) {
            EXPECT_TRUE(settled(id));
        }
        return id;
    }

    std::optional<ControlState> control_state(const std::string& id) {
        auto entry = svc::JobManagerTestAccess::control_at(manager_, position(id));
        if (!entry) return std::nullopt;
        const eng::ConversionControl& c = *entry->control;
        return ControlState{c.cancel->load(), c.pause->load(), c.status->load()};
    }

private:
    eng::KillFunction previous_kill_ = nullptr;
};

}  // namespace kavri_test
