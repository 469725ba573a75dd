// The job-list commands over a job manager with a fake conversion starter.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "commands_fixture.hpp"
#include "log.hpp"

namespace kavri_test {
namespace {

using JobCommandsTest = CommandsFixture;

// Building the text through the JSON library escapes the id, so odd ids such as one with a leading
// space reach the command exactly as given.
std::string id_arg(const std::string& id) { return nlohmann::json({{"jobId", id}}).dump(); }

TEST_F(JobCommandsTest, ListAndDetailShowTheirKeysAndOutputPaths) {
    std::string id = add_job("clip.mp4");
    // ordered_json keeps the keys in the order the reply wrote them, where plain json would sort
    // them, so the comparison below also fixes the column order.
    auto rows = nlohmann::ordered_json::parse(ok("get_jobs"));
    ASSERT_EQ(rows.size(), 1u);
    std::vector<std::string> keys;
    for (auto& [key, value] : rows[0].items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"job_id", "file_name", "file_size", "width", "height", "fps", "status",
                                              "progress", "current_frame", "total_frames", "error", "output_path",
                                              "compat_score", "is_convertible", "content_type", "compat_summary"}));
    EXPECT_EQ(rows[0]["job_id"], id);
    // A pending row has no output path yet, although the detail reply below already names the
    // planned one.
    EXPECT_TRUE(rows[0]["output_path"].is_null());

    auto detail = nlohmann::ordered_json::parse(ok("get_job_detail", id_arg(id)));
    EXPECT_EQ(detail.begin().key(), "id");
    EXPECT_EQ(detail["output_path"], (temp_ / "out/clip.mp4").string());
    EXPECT_EQ(detail["status"], "Pending");

    // Ids are matched exactly, with no case folding or trimming, and the error repeats the id as
    // it was sent.
    std::string upper = id;
    // std::toupper is undefined for negative values other than EOF, hence the cast through
    // unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& other : {upper, " " + id}) {
        EXPECT_EQ(error("get_job_detail", id_arg(other)), "Job error: Job " + other + " not found");
    }
}

TEST_F(JobCommandsTest, StartJobUnloadsThePreviewFirst) {
    EXPECT_EQ(error("start_job", id_arg("nope")), "Job error: Job nope not found");
    // The unload comes before the job is looked up, so even a start with an unknown id counts one.
    EXPECT_EQ(unloads(), 1u);
    std::string id = add_job();
    EXPECT_EQ(ok("start_job", id_arg(id)), "null");
    EXPECT_EQ(unloads(), 2u);
    EXPECT_EQ(fake_.run_count(), 1u);
    EXPECT_EQ(nlohmann::json::parse(ok("get_jobs"))[0]["status"], "Running");
}

// One steering command with the outcome it must have. A cancel leaves runs at 0 because the
// conversion never begins; a pause leaves it at 1 because the job still starts, with the pause
// already requested.
struct SteerDuringUnload {
    std::string command;
    std::string status;  // of the job once the start has returned
    std::size_t runs;
};

class StartDuringUnloadTest : public CommandsFixture, public ::testing::WithParamInterface<SteerDuringUnload> {};

// The page sends a steering command while start_job still waits for the preview to unload: the
// start takes it over instead of losing it.
TEST_P(StartDuringUnloadTest, SteeringSentDuringTheUnloadIsApplied) {
    const SteerDuringUnload& c = GetParam();
    std::string id = add_job();
    // The hold is set before the thread starts, so that the unload it catches is the one this
    // start makes.
    auto unload = hold_next_unload();
    cmd::Reply started;
    // The call returns only once the start is answered, which the held unload prevents, so it
    // needs a thread of its own. The reply is written there and read only after the join.
    std::thread start([&] { started = call("start_job", id_arg(id)); });
    // Steering before this point could reach a job whose start has not begun, which is a different
    // case from the one tested.
    unload->entered.wait();
    std::string args = c.command == "cancel_all_jobs" ? "{}" : id_arg(id);
    EXPECT_EQ(ok(c.command, args), "null");
    unload->release.count_down();
    start.join();

    // An error reply becomes the text "error", so a failed start shows up as a plain mismatch with
    // "null".
    EXPECT_EQ(started.value_or("error"), "null");
    EXPECT_EQ(nlohmann::json::parse(ok("get_jobs"))[0]["status"], c.status);
    // This must stop the test on a mismatch, because run(0) below needs a run to exist.
    ASSERT_EQ(fake_.run_count(), c.runs);
    if (c.runs == 1) {
        EXPECT_TRUE(fake_.run(0)->control->pause_requested());
    }
}

// The command names serve as test name suffixes, which gtest requires to be unique within the
// suite.
INSTANTIATE_TEST_SUITE_P(Commands, StartDuringUnloadTest,
                         ::testing::Values(SteerDuringUnload{"cancel_job", "Cancelled", 0},
                                           SteerDuringUnload{"cancel_all_jobs", "Cancelled", 0},
                                           SteerDuringUnload{"pause_job", "Paused", 1}),
                         [](const auto& info) { return info.param.command; });

// Holds the first worker that logs a record containing `text` until the test releases it, or
// throws there instead.
class WorkerSeam : public kl::log::Sink {
public:
    enum class Action { Hold, Throw };
    WorkerSeam(std::string text, Action action) : Sink(kl::log::Level::Info), text_(std::move(text)), action_(action) {}
    // The exchange runs only when the text matches, so other records do not use the seam up. Being
    // atomic, it lets exactly one of several threads logging the text go on; later matches return
    // at once.
    void write(const kl::log::Record& record) override {
        if (record.message.find(text_) == std::string::npos || met_.exchange(true)) return;
        // The exception leaves through the logging call into the code that logged, as if that code
        // had failed there.
        if (action_ == Action::Throw) throw std::runtime_error("seam failure");
        // Signalling entered before waiting lets the test know that the worker is parked; the
        // other order would leave both sides waiting.
        gate.entered.count_down();
        gate.release.wait();
    }
    StartGate gate;

private:
    std::string text_;
    Action action_;
    std::atomic<bool> met_{false};
};

// A dispatched call whose reply the test awaits later.
std::future<cmd::Reply> dispatch_call(cmd::AppState& state, const std::string& name, const std::string& args) {
    // The promise must outlive this function, since the reply may come after it returns. Sharing
    // it also keeps the callback copyable, which a captured move-only promise would not.
    auto answer = std::make_shared<std::promise<cmd::Reply>>();
    auto reply = answer->get_future();
    cmd::dispatch(state, name, args, [answer](cmd::Reply r) { answer->set_value(std::move(r)); });
    return reply;
}

// One pairing of a start command and the steering command that follows while the start is held.
struct DispatchOrder {
    std::string start;     // start_job or start_jobs
    std::string steering;  // sent after it
};

class DispatchOrderTest : public CommandsFixture, public ::testing::WithParamInterface<DispatchOrder> {};

// A steering command dispatched right after a start is answered before the start's worker has
// reached the job manager: the start still takes it over.
TEST_P(DispatchOrderTest, SteeringDispatchedAfterAStartReachesItWhicheverWorkerRunsFirst) {
    const DispatchOrder& c = GetParam();
    std::string id = add_job();
    // The start's worker is held before its body reaches the job manager: start_job at its log
    // record, start_jobs at the preview unload.
    auto seam = std::make_shared<WorkerSeam>("[start_job] Called", WorkerSeam::Action::Hold);
    kl::log::ScopedSink scoped(seam);
    // The aliasing constructor points at the gate inside the seam while sharing ownership of the
    // whole seam, so both branches yield the same pointer type. The unload hold is set only for
    // start_jobs; the seam's text, with its closing bracket, cannot match a "[start_jobs]" record.
    std::shared_ptr<StartGate> held = c.start == "start_job" ? std::shared_ptr<StartGate>(seam, &seam->gate)
                                                             : hold_next_unload();
    // The braces around the single id make a one-element JSON array, so start_jobs gets a list.
    std::string args = c.start == "start_job" ? id_arg(id) : nlohmann::json({{"jobIds", {id}}}).dump();
    auto started = dispatch_call(*state_, c.start, args);
    held->entered.wait();

    // The start's worker is still parked here, so getting an answer at all shows that steering
    // does not wait for it.
    EXPECT_EQ(ok(c.steering, c.steering == "cancel_all_jobs" ? "{}" : id_arg(id)), "null");
    held->release.count_down();
    EXPECT_EQ(started.get().value_or("error"), "null");

    auto row = nlohmann::json::parse(ok("get_jobs"))[0];
    // A paused start still makes its run, with the pause requested on its control, whereas either
    // cancel prevents the run altogether.
    if (c.steering == "pause_job") {
        EXPECT_EQ(row["status"], "Paused");
        ASSERT_EQ(fake_.run_count(), 1u);
        EXPECT_TRUE(fake_.run(0)->control->pause_requested());
        return;
    }
    EXPECT_EQ(row["status"], "Cancelled");
    EXPECT_EQ(row["error"], "Cancelled by user");
    EXPECT_EQ(fake_.run_count(), 0u);
}

// Crosses the 2 start commands with the 3 steering commands, giving 6 cases.
std::vector<DispatchOrder> dispatch_orders() {
    std::vector<DispatchOrder> cases;
    for (std::string start : {"start_job", "start_jobs"}) {
        for (std::string steering : {"cancel_job", "cancel_all_jobs", "pause_job"}) cases.push_back({start, steering});
    }
    return cases;
}

// Gives names such as start_jobs_then_pause_job.
INSTANTIATE_TEST_SUITE_P(Commands, DispatchOrderTest, ::testing::ValuesIn(dispatch_orders()),
                         [](const auto& info) { return info.param.start + "_then_" + info.param.steering; });

// A start whose body fails before it reaches the job manager leaves nothing of its dispatch's
// claim: the job is untouched by a cancel-all and starts again normally.
TEST_F(JobCommandsTest, ClaimOfAStartWhoseBodyFailsLeavesNoTrace) {
    std::string id = add_job();
    {
        // The inner block confines the throwing sink to the first start, so the later commands log
        // normally.
        auto seam = std::make_shared<WorkerSeam>("[start_job] Called", WorkerSeam::Action::Throw);
        kl::log::ScopedSink scoped(seam);
        EXPECT_EQ(error("start_job", id_arg(id)), "seam failure");
    }
    // The job at index 0 must have no control left; a leftover one would give the cancel-all below
    // something to cancel and turn the job from Pending to Cancelled.
    EXPECT_FALSE(svc::JobManagerTestAccess::control_at(state_->job_manager, 0).has_value());
    EXPECT_EQ(ok("cancel_all_jobs"), "null");
    EXPECT_EQ(nlohmann::json::parse(ok("get_jobs"))[0]["status"], "Pending");
    EXPECT_EQ(ok("start_job", id_arg(id)), "null");
    EXPECT_EQ(nlohmann::json::parse(ok("get_jobs"))[0]["status"], "Running");
}

// A second start_job while a restart of the job waits for its previous run is refused; the
// restart makes the one new run, and the job ends with it.
TEST_F(JobCommandsTest, SecondStartDuringARestartIsRefused) {
    std::string id = add_job();
    // Cancels are ignored only around the first start, so that run stays alive after its cancel
    // request and keeps the restart waiting, while the second run behaves normally.
    fake_.ignore_cancel(true);
    ok("start_job", id_arg(id));
    fake_.ignore_cancel(false);
    auto previous = fake_.run(0);
    cmd::Reply restarted;
    // Starting a job whose run is live cancels that run and waits for its end, so this call blocks
    // until the test finishes the previous run.
    std::thread restart([&] { restarted = call("start_job", id_arg(id)); });
    // The cancel request is the visible sign that the restart has taken hold; a second start sent
    // earlier could become the restart itself.
    ASSERT_TRUE(eventually([&] { return previous->control->cancel_requested(); }));

    EXPECT_EQ(error("start_job", id_arg(id)), "Job error: Job " + id + " is already running");
    // Ending the previous run is what lets the restart go on.
    previous->finish(eng::PipelineResult(kl::fail(kl::AppError::job("Cancelled by user"))));
    restart.join();

    EXPECT_EQ(restarted.value_or("error"), "null");
    // The first run and the restart make 2; the refused start adds none.
    ASSERT_EQ(fake_.run_count(), 2u);
    fake_.run(1)->finish(std::filesystem::path("/out/once.mp4"));
    ASSERT_TRUE(eventually([&] { return nlohmann::json::parse(ok("get_jobs"))[0]["status"] == "Completed"; }));
}

TEST_F(JobCommandsTest, RefusedStartsAndSteeringErrorsCarryTheJobPrefix) {
    std::string id = add_job();
    // A refusal by the starter reaches the caller under the job prefix and also marks the job
    // Failed, rather than leaving it Pending.
    fake_.refuse_next(kl::AppError::job("Unsupported input format: xyz"));
    EXPECT_EQ(error("start_job", id_arg(id)), "Job error: Unsupported input format: xyz");
    EXPECT_EQ(nlohmann::json::parse(ok("get_job_detail", id_arg(id)))["status"], "Failed");
    EXPECT_EQ(error("pause_job", id_arg("ghost")), "Job error: Job ghost not found");
    EXPECT_EQ(error("resume_job", id_arg("ghost")), "Job error: Job ghost not found");
    EXPECT_EQ(error("cancel_job", id_arg("ghost")), "Job error: Job ghost not found");
}

TEST_F(JobCommandsTest, PauseResumeCancelAndRemoveARunningJob) {
    std::string id = add_job();
    ok("start_job", id_arg(id));
    EXPECT_EQ(error("remove_job", id_arg(id)), "Job error: Cannot remove a running job. Cancel it first.");
    EXPECT_EQ(ok("pause_job", id_arg(id)), "null");
    EXPECT_EQ(nlohmann::json::parse(ok("get_jobs"))[0]["status"], "Paused");
    EXPECT_EQ(ok("resume_job", id_arg(id)), "null");
    EXPECT_EQ(nlohmann::json::parse(ok("get_jobs"))[0]["status"], "Running");
    EXPECT_EQ(ok("cancel_job", id_arg(id)), "null");
    EXPECT_EQ(nlohmann::json::parse(ok("get_jobs"))[0]["error"], "Cancelled by user");
    // The row reads Cancelled as soon as the command returns, but the run may still be winding
    // down, so removal waits until no run is live.
    ASSERT_TRUE(eventually([&] { return fake_.live_runs() == 0; }));
    EXPECT_EQ(ok("remove_job", id_arg(id)), "null");
    EXPECT_EQ(ok("get_jobs"), "[]");
}

TEST_F(JobCommandsTest, CancelAllLeavesPendingJobsAlone) {
    std::string running = add_job("a.mp4"), pending = add_job("b.mp4");
    ok("start_job", id_arg(running));
    EXPECT_EQ(ok("cancel_all_jobs"), "null");
    auto rows = nlohmann::json::parse(ok("get_jobs"));
    EXPECT_EQ(rows[0]["status"], "Cancelled");
    EXPECT_EQ(rows[0]["error"], "Cancelled by user");
    EXPECT_EQ(rows[1]["status"], "Pending");
}

TEST_F(JobCommandsTest, StartSeveralAndAllThenCompletedRowsShowTheirOutput) {
    // Runs now complete by themselves after a few milliseconds, so the statuses below are polled.
    fake_.auto_finish(std::chrono::milliseconds(5));
    add_job("a.mp4");
    std::string b = add_job("b.mp4");
    // An unknown id in the list does not fail the command, and the known job beside it still runs.
    EXPECT_EQ(ok("start_jobs", nlohmann::json({{"jobIds", {b, "missing"}}}).dump()), "null");
    // The preview is unloaded once for the whole command, not once per id.
    EXPECT_EQ(unloads(), 1u);
    ASSERT_TRUE(eventually([&] { return nlohmann::json::parse(ok("get_jobs"))[1]["status"] == "Completed"; }));
    EXPECT_EQ(ok("start_all_jobs"), "null");
    EXPECT_EQ(unloads(), 2u);
    ASSERT_TRUE(eventually([&] {
        auto rows = nlohmann::json::parse(ok("get_jobs"));
        return rows[0]["status"] == "Completed" && rows[1]["status"] == "Completed";
    }));
    auto rows = nlohmann::json::parse(ok("get_jobs"));
    EXPECT_EQ(rows[0]["progress"], 100);
    EXPECT_EQ(rows[0]["output_path"], (temp_ / "out/a.mp4").string());
    EXPECT_EQ(ok("clear_finished_jobs"), "null");
    EXPECT_EQ(ok("get_jobs"), "[]");
}

TEST_F(JobCommandsTest, UpdateSettingsGivesANewOutputPath) {
    std::string id = add_job("clip.mp4");
    // The path is worked out again from the new format: out/clip.mp4 becomes the folder
    // out/clip_png.
    EXPECT_EQ(ok("update_job_settings",
                 nlohmann::json({{"jobId", id},
                                 {"settings", {{"output_format", "png_seq"}, {"quality", 70}, {"alpha_channel", true}}}})
                     .dump()),
              "null");
    auto detail = nlohmann::json::parse(ok("get_job_detail", id_arg(id)));
    EXPECT_EQ(detail["settings"]["output_format"], "png_seq");
    EXPECT_EQ(detail["output_path"], (temp_ / "out/clip_png").string());
    // The settings here are well formed, so the unknown id is the only reason to fail.
    EXPECT_EQ(error("update_job_settings",
                    nlohmann::json({{"jobId", "ghost"},
                                    {"settings", {{"output_format", "mp4"}, {"quality", 70}, {"alpha_channel", true}}}})
                        .dump()),
              "Job error: Job ghost not found");
}

}  // namespace
}  // namespace kavri_test
