// A job manager with a fake conversion starter. Each fake run is a real thread that blocks on a
// latch until the test finishes it with an outcome, or ends with "Cancelled by user" as soon as its
// cancel flag is set (unless told to ignore it), or ends after a set time. Like a frame loop it
// counts a tick per step while its pause flag is clear and sleeps while it is set; like a pipeline
// it keeps the flags it is given, its control reads status 1 (2 when paused before it began) from
// the start and 4 once it returns an output. A start can be held inside the starter, as the
// router's probe holds it, until the test lets it go, and a start can be made to throw there.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "service/job_manager.hpp"
#include "support/waiting.hpp"
#include "uuid.hpp"

namespace kavriconverter_lib::service {

// Reaches into the manager's state where a test must see or stage it.
struct JobManagerTestAccess {
    static bool is_awaited(const JobManager& manager, const std::string& id) {
        std::lock_guard lock(manager.active_jobs_->mutex);
        return manager.active_jobs_->ids.contains(id);
    }
    static std::uint64_t generation(const JobManager& manager, const std::string& id) {
        std::lock_guard lock(manager.run_generations_->mutex);
        auto found = manager.run_generations_->by_job.find(id);
        return found == manager.run_generations_->by_job.end() ? 0 : found->second;
    }
    // The control entry at the position; none when it is empty or past the end.
    static std::optional<JobControl> control_at(const JobManager& manager, std::size_t position) {
        std::lock_guard lock(manager.controls_->mutex);
        if (position >= manager.controls_->entries.size()) return std::nullopt;
        return manager.controls_->entries[position];
    }
    static std::size_t control_count(const JobManager& manager) {
        std::lock_guard lock(manager.controls_->mutex);
        return manager.controls_->entries.size();
    }
    // Removes a job with its control entry, as the editing operations do, without steering its run.
    static void remove(const JobManager& manager, const std::string& id) {
        std::lock_guard jobs(manager.jobs_->mutex);
        std::lock_guard controls(manager.controls_->mutex);
        auto& list = manager.jobs_->jobs;
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (list[i].id != id) continue;
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
            if (i < manager.controls_->entries.size()) {
                manager.controls_->entries.erase(manager.controls_->entries.begin() + static_cast<std::ptrdiff_t>(i));
            }
            return;
        }
    }
};

}  // namespace kavriconverter_lib::service

namespace kavri_test {

namespace kl = kavriconverter_lib;
namespace svc = kavriconverter_lib::service;
namespace eng = kavriconverter_lib::engine;
using namespace std::chrono_literals;

// What a fake run's body ends with; none makes it throw instead of returning.
using RunOutcome = std::optional<eng::PipelineResult>;
inline const RunOutcome kThrow = std::nullopt;

struct FakeRun {
    std::filesystem::path input;
    kl::ConvertSettings settings;
    kl::AppSettings app_settings;
    std::optional<std::filesystem::path> output;
    std::string job_id;
    std::shared_ptr<eng::ConversionControl> control;
    bool ignore_cancel = false;
    std::optional<std::chrono::milliseconds> auto_finish;
    std::latch released{1};
    RunOutcome outcome;
    std::atomic<bool> ended{false};
    std::atomic<std::uint64_t> ticks{0};
    // Runs of the same job that had not ended when this one was started.
    std::size_t others_live_at_start = 0;

    void finish(RunOutcome result) {
        outcome = std::move(result);
        released.count_down();
    }
};

// A start held inside the starter: `entered` opens when the start arrives there, and the start
// goes on once the test opens `release`.
struct StartGate {
    std::latch entered{1};
    std::latch release{1};
};

// Gates that the next calls meet in turn: a call takes the first gate, if any, and waits there.
class GateQueue {
public:
    std::shared_ptr<StartGate> hold_next() {
        auto gate = std::make_shared<StartGate>();
        std::lock_guard lock(mutex_);
        gates_.push_back(gate);
        return gate;
    }

    void pass() {
        std::shared_ptr<StartGate> gate;
        {
            std::lock_guard lock(mutex_);
            if (gates_.empty()) return;
            gate = std::move(gates_.front());
            gates_.pop_front();
        }
        gate->entered.count_down();
        gate->release.wait();
    }

private:
    std::mutex mutex_;
    std::deque<std::shared_ptr<StartGate>> gates_;
};

class FakeStarter {
public:
    svc::ConversionStarter starter() {
        return [state = state_](const std::filesystem::path& input, kl::ConvertSettings settings,
                                const kl::AppSettings& app_settings, std::optional<std::filesystem::path> output,
                                kl::ProgressReporter reporter,
                                std::shared_ptr<eng::ConversionControl> control) -> kl::Result<eng::ConversionStart> {
            state->gates.pass();
            return state->start(input, std::move(settings), app_settings, std::move(output), reporter.job_id(),
                                std::move(control));
        };
    }

    // The next start waits inside the starter until the gate is released.
    std::shared_ptr<StartGate> hold_next_start() { return state_->gates.hold_next(); }

    // The next start fails with this error, as the router refuses an input.
    void refuse_next(kl::AppError error) {
        std::lock_guard lock(state_->mutex);
        state_->refusals.push_back(std::move(error));
    }
    // The next start throws inside the starter.
    void throw_next() { state_->throw_next = true; }
    // Runs started from now on keep going when their cancel flag is set.
    void ignore_cancel(bool ignore) { state_->ignore_cancel = ignore; }
    // Runs started from now on end by themselves with their planned output after `delay`.
    void auto_finish(std::chrono::milliseconds delay) { state_->auto_finish = delay; }

    std::size_t run_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->runs.size();
    }
    std::shared_ptr<FakeRun> run(std::size_t index) const {
        std::lock_guard lock(state_->mutex);
        return state_->runs.at(index);
    }
    std::vector<std::shared_ptr<FakeRun>> runs() const {
        std::lock_guard lock(state_->mutex);
        return state_->runs;
    }
    std::size_t live_runs() const { return state_->live->load(); }

    // Finishes every run still waiting, so that no result task outlives the test.
    void release_all() {
        for (auto& run : runs()) {
            if (run->released.try_wait()) continue;
            run->finish(eng::PipelineResult(kl::fail(kl::AppError::job("test over"))));
        }
    }

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<FakeRun>> runs;
        std::deque<kl::AppError> refusals;
        GateQueue gates;
        std::atomic<bool> ignore_cancel{false};
        std::atomic<bool> throw_next{false};
        std::optional<std::chrono::milliseconds> auto_finish;
        std::shared_ptr<std::atomic<std::size_t>> live = std::make_shared<std::atomic<std::size_t>>(0);

        kl::Result<eng::ConversionStart> start(const std::filesystem::path& input, kl::ConvertSettings settings,
                                               const kl::AppSettings& app_settings,
                                               std::optional<std::filesystem::path> output, std::string job_id,
                                               std::shared_ptr<eng::ConversionControl> control) {
            if (throw_next.exchange(false)) throw std::runtime_error("starter broke");
            auto run = std::make_shared<FakeRun>();
            {
                std::lock_guard lock(mutex);
                if (!refusals.empty()) {
                    kl::AppError error = std::move(refusals.front());
                    refusals.pop_front();
                    return kl::fail(std::move(error));
                }
                run->auto_finish = auto_finish;
                run->others_live_at_start = static_cast<std::size_t>(std::count_if(
                    runs.begin(), runs.end(), [&](const auto& other) { return other->job_id == job_id && !other->ended; }));
                run->job_id = job_id;
                runs.push_back(run);
            }
            run->input = input;
            run->settings = std::move(settings);
            run->app_settings = app_settings;
            run->output = std::move(output);
            run->control = std::move(control);
            run->control->status->store(run->control->pause_requested() ? eng::control_status::kPaused
                                                                         : eng::control_status::kRunning);
            run->ignore_cancel = ignore_cancel.load();
            ++*live;
            auto thread = eng::PipelineThread::spawn("fake-run", [run, live = live]() -> eng::PipelineResult {
                struct Ended {
                    FakeRun& run;
                    std::atomic<std::size_t>& live;
                    ~Ended() {
                        run.ended = true;
                        --live;
                    }
                } ended{*run, *live};
                eng::PipelineResult result = body(*run);
                if (result) run->control->status->store(eng::control_status::kCompleted);
                return result;
            });
            return eng::ConversionStart{eng::PipelineKind::Generic, std::move(thread)};
        }

        static eng::PipelineResult body(FakeRun& run) {
            auto deadline = std::chrono::steady_clock::now() + run.auto_finish.value_or(24h);
            while (!run.released.try_wait()) {
                if (!run.ignore_cancel && run.control->cancel_requested()) {
                    return kl::fail(kl::AppError::job("Cancelled by user"));
                }
                if (run.control->pause_requested()) {
                    std::this_thread::sleep_for(1ms);
                    continue;
                }
                ++run.ticks;
                if (std::chrono::steady_clock::now() >= deadline) return run.output.value_or(run.input);
                std::this_thread::sleep_for(200us);
            }
            if (!run.outcome) throw std::runtime_error("run failed");
            return *run.outcome;
        }
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Job ids that stress threads add and pick at random; "none" while there are none.
class IdPool {
public:
    void add(std::string id) {
        std::lock_guard lock(mutex_);
        ids_.push_back(std::move(id));
    }
    std::string pick(std::mt19937& random) const {
        std::lock_guard lock(mutex_);
        if (ids_.empty()) return "none";
        return ids_[std::uniform_int_distribution<std::size_t>(0, ids_.size() - 1)(random)];
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> ids_;
};

inline svc::JobManagerTimings fast_timings() {
    return svc::JobManagerTimings{.inactive_poll = 1ms, .inactive_polls = 300, .slot_poll = 1ms};
}

// Waits for a previous run for up to minutes, however busy the machine.
inline svc::JobManagerTimings patient_timings() {
    return svc::JobManagerTimings{.inactive_poll = 1ms, .inactive_polls = 300'000, .slot_poll = 1ms};
}

class JobManagerFixture : public ::testing::Test {
protected:
    explicit JobManagerFixture(svc::JobManagerTimings timings = fast_timings())
        : settings_(std::make_shared<svc::SettingsCell>()),
          manager_(settings_, fake_.starter(), std::make_shared<kl::platform::WorkerPool>(), timings) {
        settings_->value.output_dir = "/nonexistent-output";
        settings_->value.max_concurrent_jobs = 4;
    }
    ~JobManagerFixture() override {
        fake_.release_all();
        eventually([&] { return fake_.live_runs() == 0; });
    }

    void set_limit(std::uint64_t limit) {
        std::lock_guard lock(settings_->mutex);
        settings_->value.max_concurrent_jobs = limit;
    }

    // Adds a Pending job for a video input named `name`; its id.
    std::string add(const std::string& name = "clip.mp4") {
        kl::SwfInfo info;
        info.id = kl::new_uuid_v4();
        info.file_path = std::filesystem::path("/nonexistent-input") / name;
        info.file_name = name;
        info.total_frames = 50;
        return manager_.add_job(info.file_path, info, kl::ConvertSettings{});
    }

    kl::Job job(const std::string& id) {
        auto locked = manager_.lock_jobs();
        for (const kl::Job& job : locked.jobs()) {
            if (job.id == id) return job;
        }
        ADD_FAILURE() << "no job " << id;
        return {};
    }
    kl::JobStatus status(const std::string& id) { return job(id).status; }
    std::size_t position(const std::string& id) {
        auto locked = manager_.lock_jobs();
        for (std::size_t i = 0; i < locked.jobs().size(); ++i) {
            if (locked.jobs()[i].id == id) return i;
        }
        return static_cast<std::size_t>(-1);
    }
    void set_status(const std::string& id, kl::JobStatus status) {
        auto locked = manager_.lock_jobs();
        for (kl::Job& job : locked.jobs()) {
            if (job.id == id) job.status = status;
        }
    }
    // Waits until the job's result task has ended.
    bool settled(const std::string& id) {
        return eventually([&] { return !svc::JobManagerTestAccess::is_awaited(manager_, id); });
    }
    // Starts the job and waits until its result task is waiting for the run.
    void start(const std::string& id) {
        ASSERT_TRUE(manager_.start_job(id).has_value());
        ASSERT_TRUE(eventually([&] { return svc::JobManagerTestAccess::is_awaited(manager_, id); }));
    }

    svc::SharedSettings settings_;
    FakeStarter fake_;
    svc::JobManager manager_;
};

}  // namespace kavri_test
