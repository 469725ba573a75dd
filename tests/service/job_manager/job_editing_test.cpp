/*
 * Checks the operations that change the job list: new settings, removal, clearing finished jobs
 * and clearing all. The settings tests put real files in a temporary folder and look at the output
 * path the manager picks, while the others follow the run and the control entry of each job that
 * leaves or stays. Jobs and control entries are two lists matched by position, so each edit has to
 * change both. Run indexes follow the order of starts, not list positions, and the two drift apart
 * once a job never starts or is removed.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "log.hpp"
#include "steering_fixture.hpp"
#include "support/test_env.hpp"

namespace kavri_test {
namespace {

using kl::JobStatus;
using kl::OutputFormat;
using svc::JobManagerTestAccess;
namespace fs = std::filesystem;

class JobEditingTest : public SteeringFixture {
protected:
    // Names the output folder explicitly, so the chosen path falls inside the test's own folder
    // and not in the application's.
    kl::ConvertSettings settings_in(const fs::path& folder, OutputFormat format) {
        kl::ConvertSettings s;
        s.output_format = format;
        s.output_dir = folder;
        s.quality = 55;
        return s;
    }
    // The temporary stream closes at the end of the statement, so the file is on disk when this
    // returns.
    void touch(const fs::path& path) { std::ofstream(path) << "x"; }

    // A real folder, because the choice of an output name depends on what already exists on disk.
    TempDir dir_;
};

// With clip.mp4 taken on disk, the input clip.avi gets clip_1.mp4. The job has already completed,
// and new settings do not put it back to Pending.
TEST_F(JobEditingTest, UpdatePassesOverNamesOnDiskAndKeepsTheStatus) {
    std::string id = add("clip.avi");
    start(id);
    fake_.run(0)->finish(fs::path("/out/clip.mp4"));
    ASSERT_TRUE(settled(id));
    touch(dir_ / "clip.mp4");
    kl::Job before = job(id);
    kl::ConvertSettings wanted = settings_in(dir_.path(), OutputFormat::Mp4);

    ASSERT_TRUE(manager_.update_job_settings(id, wanted).has_value());

    // Just the settings and the output path may differ from the copy, so the status and the
    // completion time are covered by the comparison as well.
    kl::Job expected = before;
    expected.settings = wanted;
    expected.output_path = dir_ / "clip_1.mp4";
    EXPECT_EQ(job(id), expected);
}

TEST_F(JobEditingTest, UpdateToAnImageSequenceNamesAFolderAndCreatesNothing) {
    std::string id = add("clip.avi");
    fs::create_directory(dir_ / "clip_png");
    // A plain file blocks a folder name just as a folder does: clip_png and clip_png_1 are both
    // taken, which leaves clip_png_2.
    touch(dir_ / "clip_png_1");

    ASSERT_TRUE(manager_.update_job_settings(id, settings_in(dir_.path(), OutputFormat::PngSeq)).has_value());

    EXPECT_EQ(job(id).output_path, dir_ / "clip_png_2");
    EXPECT_FALSE(fs::exists(dir_ / "clip_png_2"));
}

// The last extension alone is replaced, so movie.final.mov becomes movie.final.mkv. The folder is
// the output_dir that the fixture puts in the shared settings, since the job's settings name none.
TEST_F(JobEditingTest, UpdateWithoutAFolderUsesTheApplicationFolder) {
    std::string id = add("movie.final.mov");
    kl::ConvertSettings wanted;
    wanted.output_format = OutputFormat::Mkv;

    ASSERT_TRUE(manager_.update_job_settings(id, wanted).has_value());

    EXPECT_EQ(job(id).output_path, fs::path("/nonexistent-output/movie.final.mkv"));
    EXPECT_FALSE(fs::exists("/nonexistent-output"));
}

// Two jobs whose inputs share a stem never get one output path; a job's own earlier path,
// with nothing on disk there, stays usable.
TEST_F(JobEditingTest, UpdatePassesOverOtherListedOutputsButNotItsOwn) {
    std::string first = add("clip.avi");
    std::string second = add("clip.mp4");
    ASSERT_TRUE(manager_.update_job_settings(first, settings_in(dir_.path(), OutputFormat::Mkv)).has_value());
    // Nothing is on disk at clip.mkv, so the step to clip_1.mkv can come just from the first job's
    // planned path in the list.
    ASSERT_TRUE(manager_.update_job_settings(second, settings_in(dir_.path(), OutputFormat::Mkv)).has_value());
    EXPECT_EQ(job(first).output_path, dir_ / "clip.mkv");
    EXPECT_EQ(job(second).output_path, dir_ / "clip_1.mkv");

    // If the job's own path counted as taken, this repeat would pass over clip.mkv and also
    // clip_1.mkv, which the second job holds, and end at clip_2.mkv.
    ASSERT_TRUE(manager_.update_job_settings(first, settings_in(dir_.path(), OutputFormat::Mkv)).has_value());
    EXPECT_EQ(job(first).output_path, dir_ / "clip.mkv");
}

TEST_F(JobEditingTest, UpdateRefusesUnknownAndActiveJobsWithoutChanges) {
    std::string running = stage(Prior::Running);
    std::string paused = stage(Prior::Paused);
    kl::ConvertSettings wanted = settings_in(dir_.path(), OutputFormat::Gif);

    auto missing = manager_.update_job_settings("no-such-job", wanted);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().to_string(), "Job error: Job no-such-job not found");
    // A paused job counts as running here, because its run is still alive with the settings it was
    // started with.
    for (const std::string& id : {running, paused}) {
        kl::Job before = job(id);
        auto refused = manager_.update_job_settings(id, wanted);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().to_string(), "Job error: Cannot change settings while a job is running");
        EXPECT_EQ(job(id), before);
    }
}

TEST_F(JobEditingTest, RemoveRefusesARunningJob) {
    std::string id = stage(Prior::Running);

    auto refused = manager_.remove_job(id);

    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "Job error: Cannot remove a running job. Cancel it first.");
    // The temporary lock lasts until the end of this statement, so later calls can take the list
    // again.
    EXPECT_EQ(manager_.lock_jobs().jobs().size(), 1u);
    // The refusal must have no side effect on the run, so its cancel flag is still clear.
    EXPECT_FALSE(fake_.run(0)->control->cancel_requested());
}

// A removed Paused job takes its run with it: the run is told to cancel (pause cleared, so it
// wakes), ends, and its result finds no job.
TEST_F(JobEditingTest, RemovingAPausedJobEndsItsRun) {
    std::string keep = stage(Prior::Running);
    std::string paused = stage(Prior::Paused);
    // Index 1 because the paused job was the second to start.
    auto run = fake_.run(1);

    ASSERT_TRUE(manager_.remove_job(paused).has_value());

    EXPECT_TRUE(run->control->cancel_requested());
    EXPECT_FALSE(run->control->pause_requested());
    EXPECT_TRUE(eventually([&] { return run->ended.load(); }));
    // Waiting works after the removal because awaited ids are kept apart from the job list.
    ASSERT_TRUE(settled(paused));
    auto locked = manager_.lock_jobs();
    ASSERT_EQ(locked.jobs().size(), 1u);
    EXPECT_EQ(locked.jobs()[0].id, keep);
}

// Removing an unknown id counts as success, unlike updating its settings, which returns an error.
TEST_F(JobEditingTest, RemoveOfAnUnknownIdChangesNothing) {
    std::string id = stage(Prior::Completed);
    kl::Job before = job(id);

    EXPECT_TRUE(manager_.remove_job("no-such-job").has_value());

    EXPECT_EQ(job(id), before);
    EXPECT_EQ(JobManagerTestAccess::control_count(manager_), 1u);
}

TEST_F(JobEditingTest, RemoveKeepsTheOthersPairedWithTheirControls) {
    std::string first = stage(Prior::Running);
    std::string second = stage(Prior::Completed);
    std::string third = stage(Prior::Running);

    ASSERT_TRUE(manager_.remove_job(second).has_value());

    ASSERT_EQ(JobManagerTestAccess::control_count(manager_), 2u);
    EXPECT_EQ(JobManagerTestAccess::control_at(manager_, position(first))->control, fake_.run(0)->control);
    // The third job now sits at position 1 but still owns run 2. Comparing the shared pointers
    // shows that it kept its own control object and not merely one with equal flags.
    EXPECT_EQ(JobManagerTestAccess::control_at(manager_, position(third))->control, fake_.run(2)->control);
    EXPECT_EQ(JobManagerTestAccess::generation(manager_, second), 1u);  // generations outlive their jobs
}

TEST_F(JobEditingTest, ClearFinishedKeepsActiveAndPendingJobsWithTheirEntries) {
    std::string completed = stage(Prior::Completed);
    std::string running = stage(Prior::Running);
    std::string failed = stage(Prior::Failed);
    std::string pending = stage(Prior::NeverStarted);
    std::string cancelled = stage(Prior::Cancelled);
    // Index 1 because the completed job took run 0; the pending job between the others starts no
    // run.
    auto running_control = fake_.run(1)->control;

    manager_.clear_finished_jobs();

    {
        auto locked = manager_.lock_jobs();
        ASSERT_EQ(locked.jobs().size(), 2u);
        EXPECT_EQ(locked.jobs()[0].id, running);
        EXPECT_EQ(locked.jobs()[1].id, pending);
    }
    ASSERT_EQ(JobManagerTestAccess::control_count(manager_), 2u);
    EXPECT_EQ(JobManagerTestAccess::control_at(manager_, 0)->control, running_control);
    // control_at returns none both for an empty entry and for a position past the end. The count
    // of 2 checked above rules out the second, so the pending job really keeps an empty entry in
    // its place.
    EXPECT_FALSE(JobManagerTestAccess::control_at(manager_, 1).has_value());
    EXPECT_FALSE(running_control->cancel_requested());
}

// Running and paused jobs are cancelled before the lists are emptied, as their runs could not be
// reached through the list afterwards.
TEST_F(JobEditingTest, ClearAllCancelsKillsThenEmptiesBothLists) {
    auto capture = std::make_shared<kl::log::CaptureSink>();
    kl::log::ScopedSink scoped(capture);
    std::string running = stage(Prior::Running);
    std::string paused = stage(Prior::Paused);
    stage(Prior::NeverStarted);
    eng::register_pid(6161);

    manager_.clear_all_jobs();

    EXPECT_TRUE(manager_.lock_jobs().jobs().empty());
    EXPECT_EQ(JobManagerTestAccess::control_count(manager_), 0u);
    EXPECT_EQ(killed_pids(), (std::vector<std::uint32_t>{6161}));
    // Covers two runs, since the job that never started has none.
    for (const auto& run : fake_.runs()) {
        EXPECT_TRUE(run->control->cancel_requested());
        EXPECT_FALSE(run->control->pause_requested());
        EXPECT_TRUE(eventually([&] { return run->ended.load(); }));
    }
    ASSERT_TRUE(settled(running) && settled(paused));
    auto messages = capture->messages(kl::log::Level::Info);
    auto cancelled = std::find(messages.begin(), messages.end(), "[JobManager] All running jobs cancelled");
    auto cleared = std::find(messages.begin(), messages.end(), "[JobManager] All jobs cleared, FFmpeg processes killed");
    ASSERT_NE(cancelled, messages.end());
    ASSERT_NE(cleared, messages.end());
    // Both iterators point into the same vector, so the smaller one is the earlier record. The two
    // checks above come first because an end iterator would make this comparison meaningless.
    EXPECT_LT(cancelled, cleared);
}

// The list is cleared while the router starts the run: the run is cancelled with its entry rather
// than left beyond reach.
TEST_F(JobEditingTest, RunWhoseJobLeftTheListWhileStartingIsCancelled) {
    // The starter has to call the manager, but the manager is built with the starter, so the
    // pointer is filled in after construction and before the first start.
    svc::JobManager* self = nullptr;
    svc::ConversionStarter clearing = [&, inner = fake_.starter()](
                                          const fs::path& input, kl::ConvertSettings settings,
                                          const kl::AppSettings& app, std::optional<fs::path> output,
                                          kl::ProgressReporter reporter,
                                          std::shared_ptr<eng::ConversionControl> control) {
        // The run is started first, so it is already live when the list is emptied under it.
        auto started =
            inner(input, std::move(settings), app, std::move(output), std::move(reporter), std::move(control));
        // Clearing needs the job list, so start_job must not hold that list's lock while it waits
        // for the starter.
        self->clear_all_jobs();
        return started;
    };
    // Built separately because the fixture's manager already has the plain starter; the runs still
    // land in fake_, where the checks find them.
    svc::JobManager manager(settings_, clearing, std::make_shared<kl::platform::WorkerPool>(), fast_timings());
    self = &manager;
    kl::SwfInfo info;
    info.id = kl::new_uuid_v4();
    info.file_path = "/nonexistent-input/clip.mp4";
    std::string id = manager.add_job(info.file_path, info, {});

    ASSERT_TRUE(manager.start_job(id).has_value());

    // Stops the test before run(0), which throws when there is no run.
    ASSERT_EQ(fake_.run_count(), 1u);
    EXPECT_TRUE(fake_.run(0)->control->cancel_requested());
    EXPECT_TRUE(eventually([&] { return fake_.run(0)->ended.load(); }));
    // Asks the local manager directly, as settled() looks at the fixture's own.
    EXPECT_TRUE(eventually([&] { return !JobManagerTestAccess::is_awaited(manager, id); }));
}

}  // namespace
}  // namespace kavri_test
