// The job manager: the job list the front end polls, one control entry per job through which a
// started run is steered, the run generations that tell a late result from a current one, the
// set of jobs whose run result is still awaited, and the shared application settings.
//
// Lock order: jobs, then controls, then run_generations, then settings (released in reverse);
// active_jobs is a leaf, taken alone for one insert, removal or test. Every lock of the manager is
// a platform::RankedLock of the ranks below, so checking builds abort on a wrong order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/media/media_probe.hpp"
#include "engine/pipeline/conversion_router.hpp"
#include "error.hpp"
#include "job.hpp"
#include "json.hpp"
#include "platform/lock_order.hpp"
#include "platform/worker_pool.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::service {

inline constexpr platform::LockRank kJobsLock{1, "jobs"};
inline constexpr platform::LockRank kControlsLock{2, "controls"};
inline constexpr platform::LockRank kRunGenerationsLock{3, "run_generations"};
inline constexpr platform::LockRank kSettingsLock{4, "settings"};
inline constexpr platform::LockRank kActiveJobsLock{platform::kLeafRank, "active_jobs"};

// The application settings, one record behind one lock, shared with the application state.
struct SettingsCell {
    std::mutex mutex;
    AppSettings value;

    // A copy of the record, taken under its lock.
    AppSettings snapshot() {
        platform::RankedLock lock(mutex, kSettingsLock);
        return value.clone();
    }
};
using SharedSettings = std::shared_ptr<SettingsCell>;

// The control entry of a job: its latest run's pipeline kind and run control, and the control of
// a start under way. A start puts its run's control in `starting` before anything else, so that a
// cancel or pause during the start reaches it; marking the job moves it to `control`, and a start
// that ends without a run takes it out again.
struct JobControl {
    engine::PipelineKind kind = engine::PipelineKind::Generic;
    std::shared_ptr<engine::ConversionControl> control;   // none before the first run
    std::shared_ptr<engine::ConversionControl> starting;  // none unless a start is under way
};

// One optional entry per job, at the job's position in the job list.
struct ControlList {
    std::mutex mutex;
    std::vector<std::optional<JobControl>> entries;
};

// Ids of jobs whose run result is being awaited.
struct ActiveJobs {
    std::mutex mutex;
    std::unordered_set<std::string> ids;
};

// The run generation of each job started at least once; a missing entry reads as 0.
struct RunGenerations {
    std::mutex mutex;
    std::unordered_map<std::string, std::uint64_t> by_job;
};

// Holds a job id in active_jobs for one run: puts it in when made, takes it out when it goes. A
// start takes it before its run begins and hands it on to the run's result task.
class ActiveJobGuard {
public:
    // Puts the id in only when no run holds it, testing and inserting under one hold.
    static std::optional<ActiveJobGuard> claim_if_free(std::string job_id, std::shared_ptr<ActiveJobs> active_jobs);
    ActiveJobGuard(ActiveJobGuard&& other) noexcept = default;
    ActiveJobGuard& operator=(ActiveJobGuard&&) = delete;
    ~ActiveJobGuard();

private:
    // Takes over an id already put in.
    ActiveJobGuard(std::string job_id, std::shared_ptr<ActiveJobs> active_jobs);

    std::string job_id_;
    std::shared_ptr<ActiveJobs> active_jobs_;  // none once moved from
};

// One row of the job list as the front end receives it.
struct JobSummary {
    std::string job_id;
    std::string file_name;
    std::uint64_t file_size = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double fps = 0;
    JobStatus status = JobStatus::Pending;
    std::uint32_t progress = 0;  // 100 for a Completed job
    std::uint32_t current_frame = 0;
    std::uint32_t total_frames = 0;
    std::optional<std::string> error;
    std::optional<std::string> output_path;  // only for a Completed job
    std::uint8_t compat_score = 0;
    bool is_convertible = false;
    std::string content_type;
    std::string compat_summary;
};

// The sixteen keys in field order; error and output_path are null when absent.
json::Ordered job_summary_to_json(const JobSummary& summary);

// Starts one conversion steered by the given control; the signature of engine::start_conversion,
// which production passes.
using ConversionStarter = std::function<Result<engine::ConversionStart>(
    const std::filesystem::path& input, ConvertSettings settings, const AppSettings& app_settings,
    std::optional<std::filesystem::path> output, ProgressReporter reporter,
    std::shared_ptr<engine::ConversionControl> control)>;

// Releases the preview before a batch of starts; its error fails the batch.
using PreviewRelease = std::function<Status()>;

class JobManager;

// A start of one job claimed ahead of the call that runs it (JobManager::claim_starts): from the
// claim on, the job's entry holds the start's run control, so a cancel, pause or cancel-all sent
// after it reaches the start. A claim that no start takes up is withdrawn when it goes.
class StartClaim {
public:
    StartClaim(StartClaim&& other) noexcept;
    StartClaim& operator=(StartClaim&& other) noexcept;
    ~StartClaim();

    const std::string& job_id() const { return job_id_; }
    const std::shared_ptr<engine::ConversionControl>& control() const { return control_; }

private:
    friend class JobManager;
    StartClaim(const JobManager& manager, std::string job_id, std::shared_ptr<engine::ConversionControl> control);
    void withdraw();

    const JobManager* manager_;  // none once moved from
    std::string job_id_;
    std::shared_ptr<engine::ConversionControl> control_;
};

using StartClaims = std::vector<StartClaim>;

struct JobManagerTimings {
    // A start waits for the previous run's result task: this many tests, this far apart.
    std::chrono::milliseconds inactive_poll{100};
    std::uint32_t inactive_polls = 300;
    // A batch re-counts the active jobs this often while they fill the limit.
    std::chrono::milliseconds slot_poll{500};
};

// The job list locked for the life of the object (get_jobs, get_job_detail).
class LockedJobs {
public:
    explicit LockedJobs(JobList& list) : list_(list), lock_(list.mutex, kJobsLock) {}
    std::vector<Job>& jobs() { return list_.jobs; }

private:
    JobList& list_;
    platform::RankedLock lock_;
};

class JobManager {
public:
    // Empty lists; `settings` is the application's shared record. Runs are started by `starter`,
    // and their result tasks run on `pool`. Copies of the manager share all of its state.
    JobManager(SharedSettings settings, ConversionStarter starter, std::shared_ptr<platform::WorkerPool> pool,
               JobManagerTimings timings = {});

    LockedJobs lock_jobs() const { return LockedJobs(*jobs_); }

    // Queries on the job records, which the caller holds under the jobs lock.
    static std::vector<JobSummary> job_summaries(const std::vector<Job>& jobs);
    static std::vector<std::string> pending_job_ids(const std::vector<Job>& jobs);

    // Adds a Pending job for `input` with a unique output path and its compatibility fields and
    // returns its id; a record whose id is already listed returns that job, reset to Pending when
    // it had finished. Never fails.
    std::string add_job(const std::filesystem::path& input, SwfInfo info, ConvertSettings settings) const;

    // max_concurrent_jobs of the settings, 1 when it is 0.
    std::uint64_t max_concurrent_jobs() const;
    // Sets the cancel flag, then clears the pause flag, of the run at `position`, if it has one.
    void cancel_job_at(std::size_t position) const;

    // Stops and waits out the job's previous run, marks it Running and starts its conversion;
    // returns once the conversion runs, without waiting for it. `release_preview`, when given, runs
    // first (its error is returned), but after the start has put its run's control into the job's
    // entry: a cancel, pause or cancel-all at any moment of the start reaches the run, or is
    // applied when the job is marked (a cancelled start starts no run and succeeds; a paused one
    // starts its run paused). A start that fails before marking leaves no trace. Errors: "Job {}
    // not found", "Max concurrent jobs ({}) reached", "Job {} is already running" (also when
    // another start of the job is under way, or the previous run has not ended within the wait),
    // or the router's error. A claim of the job among `claims` is taken up as the start's own.
    Status start_job(const std::string& job_id, const PreviewRelease& release_preview = {},
                     StartClaims claims = {}) const;
    // The first step of start_job for each listed job, each in one short hold that never waits, so
    // a caller can take it in the order the calls arrive and run the rest elsewhere. Ids no job
    // has, and jobs with a start under way, get no claim.
    StartClaims claim_starts(const std::vector<std::string>& job_ids) const;

    // Steering one job; each steers the job's run and a start of it under way, and marks the job,
    // in one hold. Each fails with "Job {} not found" and changes nothing then.
    // cancel_job: cancel flag set, then pause cleared; the generation advances when the job has
    // one; a Pending, Running or Paused job becomes Cancelled with "Cancelled by user", and so
    // does a job being started that was not Cancelled already.
    Status cancel_job(const std::string& job_id) const;
    // pause_job: pause flag set, then control status 2; a Running job becomes Paused.
    Status pause_job(const std::string& job_id) const;
    // resume_job: pause flag cleared, then control status 1; a Paused job becomes Running.
    Status resume_job(const std::string& job_id) const;
    // Cancels every Running or Paused job and every start under way, waiting for the locks.
    void cancel_all() const;
    // As cancel_all only if the job list and the control list are both free at this moment (it
    // never waits); then kills every registered FFmpeg process, whether or not it cancelled.
    void try_cancel_all() const;
    // Waits up to `limit` until no run's result is awaited any more, polling; true when none is.
    // The close gives the cancelled runs this long to clean up after themselves.
    bool wait_until_no_run(std::chrono::milliseconds limit) const;

    // Editing the list. update_job_settings replaces a job's settings and gives it the first
    // output name free on disk and among the other listed jobs ("Job {} not found", "Cannot
    // change settings while a job is running").
    Status update_job_settings(const std::string& job_id, ConvertSettings settings) const;
    // Removes the job unless it is Running; a run its entry still steers is cancelled. An id no
    // job has is not an error.
    Status remove_job(const std::string& job_id) const;
    // Removes every Completed, Failed and Cancelled job with its control entry.
    void clear_finished_jobs() const;
    // Cancels everything, kills every registered FFmpeg process, then empties both lists.
    void clear_all_jobs() const;

    // Release the preview, then start the jobs one at a time as slots free up, skipping ids that
    // are gone or Cancelled and logging starts that fail. Only the preview's error fails them. Each
    // start takes up its job's claim among `claims`.
    Status start_jobs(const std::vector<std::string>& job_ids, const PreviewRelease& release_preview,
                      StartClaims claims = {}) const;
    // As start_jobs for every Pending job, after turning every finished job back into Pending.
    Status start_all_jobs(const PreviewRelease& release_preview) const;

private:
    struct RunInput;

    // Jobs counted Running or Paused.
    std::size_t active_job_count() const;
    bool is_startable(const std::string& job_id) const;
    void start_when_slot_free(const std::string& job_id, StartClaims claims) const;
    void reset_finished_jobs() const;

    // The steps of start_job; each looks the job up again by its id.
    struct MarkedStart;
    // Puts a new run control into the job's entry as the start under way: "Job {} not found", or
    // "Job {} is already running" when another start of the job is under way.
    Result<StartClaim> claim_start(const std::string& job_id) const;
    // Takes the control out of the job's entry if it is still the start under way there.
    void withdraw_start(const std::string& job_id, const engine::ConversionControl& control) const;
    Status check_limit() const;
    Result<RunInput> copy_run_input(const std::string& job_id) const;
    void cancel_current_run(const std::string& job_id) const;
    // Waits until the job's previous run has been awaited to its end, then holds the id for the
    // new run; none when the wait timed out (logged).
    std::optional<ActiveJobGuard> claim_when_inactive(const std::string& job_id) const;
    // Under one hold of the jobs, controls and run-generation locks: applies a cancel that reached
    // the start (the job Cancelled, no run), else checks the job and the limit, raises the
    // generation and marks the job Running (Paused when a pause reached the start), its control
    // now the entry's run control.
    Result<MarkedStart> mark_started(const std::string& job_id,
                                     const std::shared_ptr<engine::ConversionControl>& control) const;
    // Hands the marked job to the router and its run to a result task.
    Status launch_run(const std::string& job_id, RunInput run, std::shared_ptr<engine::ConversionControl> control,
                      std::uint64_t generation, ActiveJobGuard awaited) const;
    void mark_failed(const std::string& job_id, const AppError& error) const;
    void record_kind(const std::string& job_id, const engine::ConversionControl& control,
                     engine::PipelineKind kind) const;

    // Steering and editing helpers; each finds the job again by its id under the lock it takes.
    //
    // Holds the jobs and controls locks together and hands `act` the job with the id and its
    // control entry; "Job {} not found" when no job has the id. Steering and marking a job happen
    // in one such hold, so a start cannot mark the job between them.
    Status with_job_entry(const std::string& job_id,
                          const std::function<void(Job&, std::optional<JobControl>&)>& act) const;
    // Steers every control of the job's entry, then moves the job from `from` to `to` if it is in `from`.
    Status steer_job(const std::string& job_id, void (*steer)(engine::ConversionControl&), JobStatus from,
                     JobStatus to) const;
    // Adds 1 to the job's run generation if it has one; the caller may hold jobs and controls.
    void advance_listed_generation(const std::string& job_id) const;
    // The settings' output_dir, else the application's output folder.
    std::filesystem::path output_folder(const ConvertSettings& settings) const;

    SharedJobList jobs_;
    std::shared_ptr<ControlList> controls_;
    SharedSettings settings_;
    std::shared_ptr<ActiveJobs> active_jobs_;
    std::shared_ptr<RunGenerations> run_generations_;
    ConversionStarter starter_;
    std::shared_ptr<platform::WorkerPool> pool_;
    JobManagerTimings timings_;

    friend class StartClaim;
    friend struct JobManagerTestAccess;
};


// `folder` with `name` appended as one more component.
std::filesystem::path join_path(const std::filesystem::path& folder, std::string name);

// The input's file name without its last extension, as text; "output" without a file name.
std::string output_stem(const std::filesystem::path& input);

// The first output name free by `taken`: "{stem}.{ext}", then "{stem}_{n}.{ext}" for a file;
// "{stem}_{ext}", then "{stem}_{ext}_{n}" for an image-sequence folder (n = 1, 2, ...).
std::filesystem::path unique_output_path(const std::filesystem::path& folder, std::string_view stem,
                                         OutputFormat format,
                                         const std::function<bool(const std::filesystem::path&)>& taken);

// True when the file system reports anything at `path` (links followed); errors count as nothing.
bool path_exists(const std::filesystem::path& path);

}  // namespace kavriconverter_lib::service
