/*
 * Keeps the list of conversion jobs and takes each one from adding through starting, steering and
 * finishing to removal. The job list and the control list are paired by position, so both change
 * under the jobs lock, which is taken before the controls lock; the settings and generation locks
 * come after those. A start reserves the job with a claim, cancels the earlier run, waits until
 * its id leaves the active set, marks the record and launches the pipeline. A pool task then joins
 * that thread and writes the outcome, unless a newer generation or a cancellation has overtaken
 * it.
 */
#include "service/job_manager.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "engine/document/swf_analyzer.hpp"
#include "engine/media/process_registry.hpp"
#include "log.hpp"
#include "text.hpp"

namespace kavriconverter_lib::service {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::service::job_manager";

using platform::RankedLock;

// The pointer goes straight into the vector, so it holds only while the caller keeps the jobs lock
// and neither adds nor removes a job.
Job* find_job(std::vector<Job>& jobs, std::string_view job_id) {
    auto found = std::find_if(jobs.begin(), jobs.end(), [&](const Job& job) { return job.id == job_id; });
    return found == jobs.end() ? nullptr : &*found;
}

// Gives an index rather than a pointer because the same index picks the job's entry in the control
// list. It is stale as soon as the jobs lock is dropped.
std::optional<std::size_t> job_position(const std::vector<Job>& jobs, std::string_view job_id) {
    auto found = std::find_if(jobs.begin(), jobs.end(), [&](const Job& job) { return job.id == job_id; });
    if (found == jobs.end()) return std::nullopt;
    return static_cast<std::size_t>(found - jobs.begin());
}

std::size_t count_active(const std::vector<Job>& jobs) {
    return static_cast<std::size_t>(
        std::count_if(jobs.begin(), jobs.end(), [](const Job& job) { return is_active(job.status); }));
}

// Pending is neither finished nor active, so this is not the opposite of `is_active`.
bool is_finished(JobStatus status) {
    return status == JobStatus::Completed || status == JobStatus::Failed || status == JobStatus::Cancelled;
}

AppError job_not_found(std::string_view job_id) { return AppError::job(fmt::format("Job {} not found", job_id)); }

// Sets the cancel flag, then clears the pause flag (in that order: the run must not resume first).
void cancel_control(engine::ConversionControl& control) {
    control.cancel->store(true);
    control.pause->store(false);
}

// Steers the entry's run and the start under way alike, so that neither escapes a steering that
// arrives while the one hands over to the other.
void steer_entry(const std::optional<JobControl>& entry, void (*steer)(engine::ConversionControl&)) {
    if (!entry) return;
    // Either pointer may be null: a first start has only `starting`, a run has only `control`, and
    // a restart has both until `mark_started` replaces the entry.
    if (entry->control) steer(*entry->control);
    if (entry->starting) steer(*entry->starting);
}

void cancel_entry(const std::optional<JobControl>& entry) { steer_entry(entry, &cancel_control); }

bool start_under_way(const std::optional<JobControl>& entry) { return entry && entry->starting; }

AppError already_running(std::string_view job_id) {
    return AppError::job(fmt::format("Job {} is already running", job_id));
}

// The entry without its start under way; empty again when the job never ran.
void clear_start(std::optional<JobControl>& entry) {
    if (!entry) return;
    entry->starting.reset();
    // An entry that has neither a run nor a start goes back to the empty state `add_job` gave it,
    // while one with a run keeps steering that run.
    if (!entry->control) entry.reset();
}

// The job record of a run that begins; Paused when a pause reached its start.
void mark_running(Job& job, bool paused) {
    // A pause during the start sets only the flag on the new control, because the job was not
    // Running yet. The status catches up here, so the record and the run agree from the beginning.
    job.status = paused ? JobStatus::Paused : JobStatus::Running;
    job.progress = 0;
    job.current_frame = 0;
    job.error.reset();
    job.started_at = local_time_rfc3339();
    job.completed_at.reset();
}

// The job record of a run stopped by the user.
void mark_cancelled(Job& job) {
    job.status = JobStatus::Cancelled;
    // The record gets the message of the engine's own cancellation error, so a job stopped from
    // here carries an error text although nothing failed.
    job.error = engine::cancelled_error().message();
    job.completed_at = local_time_rfc3339();
}

// Pause sets the flag before the status, resume clears it before the status.
void pause_control(engine::ConversionControl& control) {
    control.pause->store(true);
    control.status->store(engine::control_status::kPaused);
}

void resume_control(engine::ConversionControl& control) {
    control.pause->store(false);
    control.status->store(engine::control_status::kRunning);
}

// Cancels every Running or Paused job and every start under way with its run; the caller holds
// both lists. A Cancelled job being started again keeps its earlier cancellation.
void cancel_active_jobs(std::vector<Job>& jobs, std::vector<std::optional<JobControl>>& entries) {
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // A finished job that is being started again does not count as active, so its start has to
        // be looked for separately or it would slip past the cancellation.
        bool starting = i < entries.size() && start_under_way(entries[i]);
        if (!is_active(jobs[i].status) && !starting) continue;
        if (i < entries.size()) cancel_entry(entries[i]);
        // An already Cancelled job keeps its first completion time, although the flags of its new
        // start were set just above.
        if (jobs[i].status != JobStatus::Cancelled) mark_cancelled(jobs[i]);
    }
}

// Drops the items whose position `gone` marks, keeping the others in order; positions past the
// end of `gone` stay.
template <class T>
void compact(std::vector<T>& items, const std::vector<bool>& gone) {
    // `kept` is the next slot to fill and never runs ahead of `i`. With items A, B, C and `gone`
    // {false, true, false}, A stays, C moves to slot 1, and the resize to 2 cuts off the rest.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i < gone.size() && gone[i]) continue;
        // The test avoids moving an item onto itself, which could empty it, as long as nothing
        // before it has been dropped.
        if (kept != i) items[kept] = std::move(items[i]);
        ++kept;
    }
    // The slots past `kept` hold dropped or moved-from items. This form of resize also requires
    // `T` to be default constructible, although the list never grows here.
    items.resize(kept);
}

// Removes the jobs that `leaving` picks and the control entries at their positions; the caller
// holds the jobs lock. A run that a removed entry still steers is cancelled: nobody could reach it
// afterwards, and a paused one would sleep with its FFmpeg process stopped forever.
void remove_jobs_and_entries(std::vector<Job>& jobs, ControlList& controls,
                             const std::function<bool(const Job&)>& leaving) {
    // The choice is recorded by position before anything moves, because compacting the jobs
    // destroys the positions by which the control entries are found.
    std::vector<bool> gone;
    gone.reserve(jobs.size());
    for (const Job& job : jobs) gone.push_back(leaving(job));
    compact(jobs, gone);

    // The jobs lock is already held, so taking the controls lock second follows the same order as
    // `with_job_entry`. Until both lists are compacted they do not match, which is why the caller
    // must not let go of the jobs lock in between.
    RankedLock lock(controls.mutex, kControlsLock);
    for (std::size_t i = 0; i < gone.size() && i < controls.entries.size(); ++i) {
        // Cancelling comes before compacting, since the entry is this list's way to the run's
        // flags and is gone afterwards.
        if (gone[i]) cancel_entry(controls.entries[i]);
    }
    compact(controls.entries, gone);
}

// True when a listed job other than `except` has `candidate` as its output path.
bool held_by_listed_job(const std::vector<Job>& jobs, const std::filesystem::path& candidate,
                        const Job* except = nullptr) {
    // The job to leave out is recognised by address, so a null `except` leaves out none. Paths are
    // compared as written, without resolving links or relative parts.
    return std::any_of(jobs.begin(), jobs.end(),
                       [&](const Job& job) { return &job != except && job.output_path == candidate; });
}

// The listed job with this id, reset to Pending when it had finished; its id, or none.
std::optional<std::string> reuse_listed_job(std::vector<Job>& jobs, std::string_view job_id) {
    // A Pending, Running or Paused job is returned untouched; only a finished one is made ready
    // for another run. Its settings and output path stay as they were in either case.
    Job* job = find_job(jobs, job_id);
    if (!job) return std::nullopt;
    if (is_finished(job->status)) {
        job->status = JobStatus::Pending;
        job->progress = 0;
        job->error.reset();
        job->completed_at.reset();
        job->started_at.reset();
    }
    // Returns a copy of the id, so the caller can use it after the jobs lock is gone.
    return job->id;
}

struct Compatibility {
    std::uint8_t score = 0;
    bool is_convertible = false;
    std::string content_type;
    std::string summary;
};

std::string_view container_label(std::optional<InputFormat> kind) {
    if (!kind) return "Unknown";
    switch (*kind) {
        case InputFormat::Swf: return "SWF (Flash)";
        case InputFormat::Flv: return "FLV (Flash Video)";
        case InputFormat::Avi: return "AVI";
        case InputFormat::Mp4: return "MP4";
        case InputFormat::WebM: return "WebM";
        case InputFormat::Mkv: return "Matroska (MKV)";
        case InputFormat::Mov: return "MOV (QuickTime)";
        case InputFormat::Wmv: return "WMV";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch, a
    // compiler can warn when a new format is added without a label.
    return "Unknown";
}

// The compatibility fields: from the SWF analysis for an swf or exe file, a container label otherwise.
Compatibility compatibility_of(const std::filesystem::path& input, const std::filesystem::path& info_path) {
    // The recorded path decides which branch runs, while the label and the analysis use the path
    // that was passed in. Outside the SWF branch the score is a fixed 100 and no analysis takes
    // place.
    if (input_format_from_path(info_path) != InputFormat::Swf) {
        return Compatibility{100, true, std::string(container_label(input_format_from_path(input))), "Compatible"};
    }
    auto analysis = engine::analyze_file(input);
    if (!analysis) {
        log::warn(kLogTarget, "[JobManager] Compatibility analysis failed for {}: {}", text::path_display(input),
                  analysis.error());
        // A failed analysis does not stop the job from being added; it is listed with score 0,
        // marked not convertible, and the reason goes into the summary.
        return Compatibility{0, false, "Unknown", fmt::format("Analysis failed: {}", analysis.error())};
    }
    return Compatibility{analysis->score, analysis->is_convertible, std::string(engine::label(analysis->content_type)),
                         analysis->summary};
}

// With stem `clip` and extension `mp4`, clash 0 gives `clip.mp4` and clash 2 gives `clip_2.mp4`.
// An image sequence has no dot in its name: with extension `png` the same clashes give `clip_png`
// and `clip_png_2`.
std::string output_name(std::string_view stem, OutputFormat format, std::uint64_t clash) {
    std::string_view ext = extension(format);
    if (is_image_sequence(format)) {
        return clash == 0 ? fmt::format("{}_{}", stem, ext) : fmt::format("{}_{}_{}", stem, ext, clash);
    }
    return clash == 0 ? fmt::format("{}.{}", stem, ext) : fmt::format("{}_{}.{}", stem, clash, ext);
}

// What finish_run takes over from start_job, the hold on active_jobs among it.
struct RunResultTask {
    std::string job_id;
    // While this guard lives the job's id stays in `active_jobs`, which holds back a new run of
    // the same job and keeps `wait_until_no_run` waiting.
    ActiveJobGuard awaited;
    engine::PipelineThread thread;
    std::uint64_t generation = 0;
    SharedJobList jobs;
    std::shared_ptr<RunGenerations> run_generations;
};

// Two layers of failure become one here: a thread that ended by an exception turns into a pipeline
// error, and otherwise the pipeline's own success or error passes through unchanged.
engine::PipelineResult join_run(engine::PipelineThread& thread) {
    auto joined = thread.join();
    if (!joined) return fail(AppError::pipeline(fmt::format("Conversion thread panicked: {}", joined.error().payload)));
    return std::move(*joined);
}

std::uint64_t generation_of(RunGenerations& generations, const std::string& job_id) {
    RankedLock lock(generations.mutex, kRunGenerationsLock);
    auto found = generations.by_job.find(job_id);
    // A run's generation is at least 1, because `mark_started` increments before it stores, so the
    // 0 for an unknown job never matches a real run.
    return found == generations.by_job.end() ? 0 : found->second;
}

void apply_run_result(JobList& list, const std::string& job_id, const engine::PipelineResult& result) {
    RankedLock lock(list.mutex, kJobsLock);
    Job* job = find_job(list.jobs, job_id);
    // A removed job has no record left to write to. The Cancelled test matters for `cancel_all`,
    // which marks jobs without advancing their generation, so a late result would otherwise
    // overwrite the cancellation.
    if (!job || job->status == JobStatus::Cancelled) return;
    if (result) {
        job->status = JobStatus::Completed;
        job->progress = 100;
        // The path the run reports replaces the planned one, so the record names what was really
        // written.
        job->output_path = *result;
    } else {
        std::string text = result.error().to_string();
        // Cancellation is told from failure by the text of the error: the word `Cancelled`, with
        // that capital, anywhere in it gives Cancelled. Rewording the engine's cancellation error
        // would therefore turn stopped runs into Failed ones.
        job->status = text.find("Cancelled") != std::string::npos ? JobStatus::Cancelled : JobStatus::Failed;
        job->error = std::move(text);
    }
    job->completed_at = local_time_rfc3339();
}

// Waits for the run's thread and applies its result while the run is still the job's current one.
// The id leaves active_jobs when the task ends, after the job record shows the outcome.
void finish_run(RunResultTask task) {
    // Blocks this pool worker for as long as the conversion lasts. The generation is read only
    // after the join, so a cancellation made at any time during the run is seen.
    engine::PipelineResult result = join_run(task.thread);
    std::uint64_t current = generation_of(*task.run_generations, task.job_id);
    // For example, a run started as generation 3 is cancelled by `cancel_job`, which raises the
    // number to 4; when its thread ends, 3 differs from 4 and the result is dropped.
    if (current != task.generation) {
        log::info(kLogTarget, "[JobManager] Ignoring stale run result for job {} (gen {} vs {})", task.job_id,
                  task.generation, current);
        return;
    }
    apply_run_result(*task.jobs, task.job_id, result);
}

}  // namespace

// ---- records -------------------------------------------------------------------------

ActiveJobGuard::ActiveJobGuard(std::string job_id, std::shared_ptr<ActiveJobs> active_jobs)
    : job_id_(std::move(job_id)), active_jobs_(std::move(active_jobs)) {}

std::optional<ActiveJobGuard> ActiveJobGuard::claim_if_free(std::string job_id,
                                                            std::shared_ptr<ActiveJobs> active_jobs) {
    // The test and the insertion share one hold, so of two callers asking for the same id only one
    // gets a guard. The guard shares ownership of the set, which keeps the set and its mutex alive
    // as long as the guard.
    RankedLock lock(active_jobs->mutex, kActiveJobsLock);
    if (active_jobs->ids.contains(job_id)) return std::nullopt;
    active_jobs->ids.insert(job_id);
    return ActiveJobGuard(std::move(job_id), std::move(active_jobs));
}

ActiveJobGuard::~ActiveJobGuard() {
    // A guard whose pointer was moved away has nothing to release. Without this test, destroying
    // the moved-from guard inside `claim_if_free` would use a null pointer.
    if (!active_jobs_) return;
    RankedLock lock(active_jobs_->mutex, kActiveJobsLock);
    active_jobs_->ids.erase(job_id_);
}

json::Ordered job_summary_to_json(const JobSummary& summary) {
    // The ordered object keeps keys in the order of insertion, so the order of the statements
    // below is the order of the output.
    json::Ordered out = json::Ordered::object();
    out["job_id"] = summary.job_id;
    out["file_name"] = summary.file_name;
    out["file_size"] = summary.file_size;
    out["width"] = summary.width;
    out["height"] = summary.height;
    out["fps"] = json::f64_value(summary.fps);
    serialize_status_field(out, summary.status);
    out["progress"] = summary.progress;
    out["current_frame"] = summary.current_frame;
    out["total_frames"] = summary.total_frames;
    out["error"] = json::optional_text_value(summary.error);
    out["output_path"] = json::optional_text_value(summary.output_path);
    out["compat_score"] = summary.compat_score;
    out["is_convertible"] = summary.is_convertible;
    out["content_type"] = summary.content_type;
    out["compat_summary"] = summary.compat_summary;
    return out;
}

std::filesystem::path join_path(const std::filesystem::path& folder, std::string name) {
    // The path operator drops `folder` when `name` is an absolute path, so `name` has to be a
    // plain relative name.
    return folder / std::filesystem::path(std::move(name));
}

std::string output_stem(const std::filesystem::path& input) {
    auto stem = text::file_stem(input);
    // An input without a stem still gets a usable output name.
    return stem ? text::utf8_lossy(*stem) : std::string("output");
}

std::filesystem::path unique_output_path(const std::filesystem::path& folder, std::string_view stem,
                                         OutputFormat format,
                                         const std::function<bool(const std::filesystem::path&)>& taken) {
    // Ends only when `taken` says no. If `clip.mp4` and `clip_1.mp4` are taken, the third pass
    // returns `clip_2.mp4`. Nothing is created on disk, so the name is reserved only once a listed
    // job holds it under the jobs lock.
    for (std::uint64_t clash = 0;; ++clash) {
        std::filesystem::path candidate = join_path(folder, output_name(stem, format, clash));
        if (!taken(candidate)) return candidate;
    }
}

bool path_exists(const std::filesystem::path& path) {
    std::error_code ec;
    // The error code overload keeps a failed status query from throwing; such a path counts as
    // absent. Links are followed, so a link whose target is gone counts as absent too.
    return std::filesystem::exists(std::filesystem::status(path, ec));
}

// ---- the manager and its queries -----------------------------------------------------

struct JobManager::RunInput {
    std::filesystem::path input;
    ConvertSettings settings;
    std::filesystem::path output;
};

// The lists are shared pointers because progress reporters and finishing tasks receive copies of
// them and work on other threads.
JobManager::JobManager(SharedSettings settings, ConversionStarter starter, std::shared_ptr<platform::WorkerPool> pool,
                       JobManagerTimings timings)
    : jobs_(std::make_shared<JobList>()),
      controls_(std::make_shared<ControlList>()),
      settings_(std::move(settings)),
      active_jobs_(std::make_shared<ActiveJobs>()),
      run_generations_(std::make_shared<RunGenerations>()),
      starter_(std::move(starter)),
      pool_(std::move(pool)),
      timings_(timings) {}

std::vector<JobSummary> JobManager::job_summaries(const std::vector<Job>& jobs) {
    std::vector<JobSummary> out;
    out.reserve(jobs.size());
    for (const Job& job : jobs) {
        // `output_path` is filled in from the moment a job is added, so it is only a plan until
        // the job completes. The summary shows it for Completed jobs alone, together with a
        // progress of 100.
        bool completed = job.status == JobStatus::Completed;
        out.push_back(JobSummary{
            .job_id = job.id,
            .file_name = job.swf_info.file_name,
            .file_size = job.swf_info.file_size,
            .width = job.swf_info.width,
            .height = job.swf_info.height,
            .fps = job.swf_info.fps,
            .status = job.status,
            .progress = completed ? 100u : job.progress,
            .current_frame = job.current_frame,
            .total_frames = job.total_frames,
            .error = job.error,
            .output_path = completed ? std::optional(text::path_display(job.output_path)) : std::nullopt,
            .compat_score = job.compat_score,
            .is_convertible = job.is_convertible,
            .content_type = job.content_type,
            .compat_summary = job.compat_summary,
        });
    }
    return out;
}

std::vector<std::string> JobManager::pending_job_ids(const std::vector<Job>& jobs) {
    std::vector<std::string> ids;
    for (const Job& job : jobs) {
        if (job.status == JobStatus::Pending) ids.push_back(job.id);
    }
    return ids;
}

// ---- adding jobs ---------------------------------------------------------------------

std::string JobManager::add_job(const std::filesystem::path& input, SwfInfo info, ConvertSettings settings) const {
    {
        // An already listed record is answered here, before the analysis. The settings passed in
        // are not used in that case. The braces end the hold, so the steps after them run without
        // the jobs lock.
        RankedLock lock(jobs_->mutex, kJobsLock);
        if (auto listed = reuse_listed_job(jobs_->jobs, info.id)) return *listed;
    }
    std::filesystem::path folder = output_folder(settings);
    std::string stem = output_stem(input);
    Compatibility compat = compatibility_of(input, info.file_path);

    RankedLock lock(jobs_->mutex, kJobsLock);
    // Another addition of the same record may have come first while no lock was held.
    if (auto listed = reuse_listed_job(jobs_->jobs, info.id)) return *listed;
    // Choosing the name and appending the job happen under one hold, so two additions at the same
    // time cannot pick the same output path.
    std::filesystem::path output = unique_output_path(folder, stem, settings.output_format, [&](const auto& candidate) {
        return held_by_listed_job(jobs_->jobs, candidate) || path_exists(candidate);
    });
    Job job;
    job.id = info.id;
    // Read before `info` is moved into the job on the next line; `id` above has the same need.
    job.total_frames = info.total_frames;
    job.swf_info = std::move(info);
    job.settings = std::move(settings);
    job.output_path = std::move(output);
    job.compat_score = compat.score;
    job.is_convertible = compat.is_convertible;
    job.content_type = std::move(compat.content_type);
    job.compat_summary = std::move(compat.summary);
    jobs_->jobs.push_back(std::move(job));
    {
        // The matching empty entry is appended while the jobs lock is still held, so nobody who
        // takes both locks sees a job without its entry.
        RankedLock controls(controls_->mutex, kControlsLock);
        controls_->entries.emplace_back();
    }
    // The id is copied into the return value before the lock is released.
    return jobs_->jobs.back().id;
}

// ---- starting a job ------------------------------------------------------------------

std::uint64_t JobManager::max_concurrent_jobs() const {
    RankedLock lock(settings_->mutex, kSettingsLock);
    std::uint64_t limit = settings_->value.max_concurrent_jobs;
    // A configured 0 would keep every job from starting, so it counts as 1.
    return limit == 0 ? 1 : limit;
}

void JobManager::cancel_job_at(std::size_t position) const {
    RankedLock lock(controls_->mutex, kControlsLock);
    if (position >= controls_->entries.size()) return;
    const auto& entry = controls_->entries[position];
    // Only the existing run is cancelled, unlike in `cancel_entry`. `start_job` gets here while
    // its own control sits in `starting`, and cancelling that one would stop the very start that
    // is being made.
    if (entry && entry->control) cancel_control(*entry->control);
}

// A claim stands for a control placed in the job's `starting` slot and takes it back when
// destroyed. It keeps a plain pointer to the manager, so the manager must outlive it.
StartClaim::StartClaim(const JobManager& manager, std::string job_id,
                       std::shared_ptr<engine::ConversionControl> control)
    : manager_(&manager), job_id_(std::move(job_id)), control_(std::move(control)) {}

StartClaim::StartClaim(StartClaim&& other) noexcept
    : manager_(std::exchange(other.manager_, nullptr)),
      job_id_(std::move(other.job_id_)),
      control_(std::move(other.control_)) {}

StartClaim& StartClaim::operator=(StartClaim&& other) noexcept {
    if (this == &other) return *this;
    // The claim held so far is given back before the new one replaces it, or its job would stay
    // reserved with no owner left to free it.
    withdraw();
    manager_ = std::exchange(other.manager_, nullptr);
    job_id_ = std::move(other.job_id_);
    control_ = std::move(other.control_);
    return *this;
}

StartClaim::~StartClaim() { withdraw(); }

void StartClaim::withdraw() {
    // The exchange makes a second call do nothing, so assignment and destruction can both call
    // this without checking.
    if (auto* manager = std::exchange(manager_, nullptr)) manager->withdraw_start(job_id_, *control_);
}

namespace {

// The job's claim taken out of `claims`, if there is one.
std::optional<StartClaim> take_claim(StartClaims& claims, const std::string& job_id) {
    auto found = std::find_if(claims.begin(), claims.end(), [&](const StartClaim& c) { return c.job_id() == job_id; });
    if (found == claims.end()) return std::nullopt;
    // Moved out before the erase, so what `erase` removes is an emptied claim and the job's start
    // stays reserved.
    std::optional<StartClaim> taken(std::move(*found));
    claims.erase(found);
    return taken;
}

}  // namespace

// Tells `start_job` how the marking ended. The generation stays 0 for a cancelled start, since no
// run gets a number then.
struct JobManager::MarkedStart {
    bool cancelled = false;  // a cancel reached the start: the job is Cancelled and no run starts
    std::uint64_t generation = 0;
};

Status JobManager::start_job(const std::string& job_id, const PreviewRelease& release_preview,
                             StartClaims claims) const {
    auto claimed = take_claim(claims, job_id);
    // A failure to claim is kept rather than returned at once, so the preview is released either
    // way. Claiming first also means that a cancel arriving during the release already finds a
    // control to set.
    Result<StartClaim> claim = claimed ? Result<StartClaim>(std::move(*claimed)) : claim_start(job_id);
    if (release_preview) {
        // On a failed release the claim is destroyed on return, which clears the job's start
        // again.
        if (auto released = release_preview(); !released) return released;
    }
    if (!claim) return fail(claim.error());
    // An early refusal, before the job's current run is cancelled. It does not reserve a slot, so
    // `mark_started` counts once more.
    if (auto allowed = check_limit(); !allowed) return allowed;
    auto run = copy_run_input(job_id);
    if (!run) return fail(run.error());
    // The order matters: the wait below can only end once the earlier run has left the active set,
    // and this tells that run to stop.
    cancel_current_run(job_id);
    // Held from here on, so that a cancel and a new start of the job in the meantime wait for
    // this run: two runs never write one output.
    auto awaited = claim_when_inactive(job_id);
    if (!awaited) return fail(already_running(job_id));
    auto marked = mark_started(job_id, claim->control());
    if (!marked) return fail(marked.error());
    // A start that was cancelled on its way is not an error for the caller; the guard and the
    // claim are given back on return.
    if (marked->cancelled) return {};
    // The entry's `starting` is already empty by now, so the claim's destructor finds nothing of
    // its own to withdraw and the run keeps its control.
    return launch_run(job_id, std::move(*run), claim->control(), marked->generation, std::move(*awaited));
}

Result<StartClaim> JobManager::claim_start(const std::string& job_id) const {
    auto control = engine::ConversionControl::create();
    bool claimed = false;
    auto found = with_job_entry(job_id, [&](Job&, std::optional<JobControl>& entry) {
        // One start per job at a time: a second request leaves the first one's control in place
        // and is refused below as already running.
        if (start_under_way(entry)) return;
        if (!entry) entry.emplace();
        // From here on cancel, pause and resume reach this control through `steer_entry`, although
        // no run exists yet.
        entry->starting = control;
        claimed = true;
    });
    if (!found) return fail(found.error());
    if (!claimed) return fail(already_running(job_id));
    // The claim is built after `with_job_entry` has released its locks, because destroying a claim
    // takes those same locks.
    return StartClaim(*this, job_id, std::move(control));
}

StartClaims JobManager::claim_starts(const std::vector<std::string>& job_ids) const {
    StartClaims claims;
    for (const std::string& job_id : job_ids) {
        // Ids that cannot be claimed are skipped without an error: unlisted ones, ones with a
        // start under way, and the second of two equal ids. `start_job` tries to claim again when
        // it is given no claim.
        if (auto claim = claim_start(job_id)) claims.push_back(std::move(*claim));
    }
    return claims;
}

void JobManager::withdraw_start(const std::string& job_id, const engine::ConversionControl& control) const {
    (void)with_job_entry(job_id, [&](Job&, std::optional<JobControl>& entry) {
        // The control is compared by address, so a claim that ends late cannot clear a newer start
        // of the same job, and one whose start became a run changes nothing.
        if (entry && entry->starting.get() == &control) clear_start(entry);
    });
}

Status JobManager::check_limit() const {
    RankedLock lock(jobs_->mutex, kJobsLock);
    std::size_t active = count_active(jobs_->jobs);
    // The settings lock is taken inside the jobs lock here, so code that holds the settings lock
    // must not ask for the jobs lock.
    std::uint64_t limit = max_concurrent_jobs();
    // With a limit of 2, one active job passes and two are refused.
    if (active >= limit) return fail(AppError::job(fmt::format("Max concurrent jobs ({}) reached", limit)));
    return {};
}

Result<JobManager::RunInput> JobManager::copy_run_input(const std::string& job_id) const {
    RankedLock lock(jobs_->mutex, kJobsLock);
    const Job* job = find_job(jobs_->jobs, job_id);
    if (!job) return fail(job_not_found(job_id));
    return RunInput{job->swf_info.file_path, job->settings, job->output_path};
}

void JobManager::cancel_current_run(const std::string& job_id) const {
    // The position is found again under the jobs lock, so a removal in between cannot redirect it.
    RankedLock lock(jobs_->mutex, kJobsLock);
    // `cancel_job_at` takes the controls lock itself, so here only the jobs lock may be held.
    auto position = job_position(jobs_->jobs, job_id);
    if (position) cancel_job_at(*position);
}

std::optional<ActiveJobGuard> JobManager::claim_when_inactive(const std::string& job_id) const {
    // Waits at most about `inactive_polls` times `inactive_poll`. Each round tries to claim rather
    // than just looking, so there is no gap between finding the id free and taking it. With 0
    // polls it gives up at once.
    for (std::uint32_t test = 0; test < timings_.inactive_polls; ++test) {
        if (auto claimed = ActiveJobGuard::claim_if_free(job_id, active_jobs_)) return claimed;
        std::this_thread::sleep_for(timings_.inactive_poll);
    }
    log::warn(kLogTarget, "[JobManager] Timed out waiting for job {} to become inactive", job_id);
    return std::nullopt;
}

Result<JobManager::MarkedStart> JobManager::mark_started(
    const std::string& job_id, const std::shared_ptr<engine::ConversionControl>& control) const {
    // The job may have left the list and come back (added again) without this start.
    Result<MarkedStart> marked = fail(job_not_found(job_id));
    auto found = with_job_entry(job_id, [&](Job& job, std::optional<JobControl>& entry) {
        // An empty entry or another control means this claim no longer belongs to the listed job,
        // and the answer stays the not-found error set above.
        if (!entry || entry->starting != control) return;
        // The wait for the earlier run can be long, and a cancel may have set this flag meanwhile.
        // It is read under both locks, so a `cancel_job` comes either before this point and is
        // seen here, or after it and reaches the run's control.
        if (control->cancel_requested()) {
            if (job.status != JobStatus::Cancelled) mark_cancelled(job);
            clear_start(entry);
            marked = MarkedStart{.cancelled = true};
            return;
        }
        if (is_active(job.status)) {
            marked = fail(already_running(job_id));
            return;
        }
        // Checked again under this hold: two starts of different jobs could both have passed the
        // first check.
        std::uint64_t limit = max_concurrent_jobs();
        // The count and the change to an active status happen under the same jobs lock, so the
        // limit cannot be passed by two starts that overlap.
        if (count_active(jobs_->jobs) >= limit) {
            marked = fail(AppError::job(fmt::format("Max concurrent jobs ({}) reached", limit)));
            return;
        }
        RankedLock generations(run_generations_->mutex, kRunGenerationsLock);
        // A missing id starts at 0, so the first run gets 1, the next one 2, and results of
        // earlier runs no longer match.
        marked = MarkedStart{.generation = ++run_generations_->by_job[job_id]};
        mark_running(job, control->pause_requested());
        // The kind stays Generic until the router has said which pipeline runs.
        *entry = JobControl{engine::PipelineKind::Generic, control, nullptr};
    });
    if (!found) return fail(found.error());
    return marked;
}

// Runs without list locks. Until the finishing task takes over `awaited`, any way out of here
// destroys the guard and frees the job's id for another start.
Status JobManager::launch_run(const std::string& job_id, RunInput run,
                              std::shared_ptr<engine::ConversionControl> control, std::uint64_t generation,
                              ActiveJobGuard awaited) const {
    try {
        AppSettings app_settings = settings_->snapshot();
        // The starter works on copies of the input, settings and output path, so a later edit of
        // the listed job does not reach this run.
        auto started = starter_(run.input, std::move(run.settings), app_settings, std::move(run.output),
                                ProgressReporter(job_id, jobs_), control);
        if (!started) {
            // The record already says Running at this point, so it has to be closed here; no
            // finishing task exists that would do it.
            mark_failed(job_id, started.error());
            return fail(std::move(started.error()));
        }
        record_kind(job_id, *control, started->kind);
        // The task carries everything `finish_run` needs, since this call returns as soon as the
        // run has begun. Success here means started, not converted.
        pool_->submit([task = RunResultTask{job_id, std::move(awaited), std::move(started->thread), generation,
                                            jobs_, run_generations_}]() mutable { finish_run(std::move(task)); });
        return {};
    } catch (...) {
        // The job shows Running: it ends Failed, and a run that did begin is told to stop.
        cancel_control(*control);
        AppError error =
            AppError::pipeline(fmt::format("Conversion thread panicked: {}", platform::kThreadPanicPayload));
        mark_failed(job_id, error);
        return fail(std::move(error));
    }
}

void JobManager::mark_failed(const std::string& job_id, const AppError& error) const {
    RankedLock lock(jobs_->mutex, kJobsLock);
    Job* job = find_job(jobs_->jobs, job_id);
    // A job cancelled while its run was starting stays Cancelled.
    if (!job || !is_active(job->status)) return;
    job->status = JobStatus::Failed;
    job->error = error.to_string();
    job->completed_at = local_time_rfc3339();
}

void JobManager::record_kind(const std::string& job_id, const engine::ConversionControl& control,
                             engine::PipelineKind kind) const {
    (void)with_job_entry(job_id, [&](Job&, std::optional<JobControl>& entry) {
        // The address test keeps the kind from landing on a different run's entry. A job removed
        // in the meantime is no error, which is why the status is discarded.
        if (entry && entry->control.get() == &control) entry->kind = kind;
    });
}

std::filesystem::path JobManager::output_folder(const ConvertSettings& settings) const {
    // The job's own folder wins, and the application's setting is read only when there is none.
    if (settings.output_dir) return *settings.output_dir;
    RankedLock lock(settings_->mutex, kSettingsLock);
    return settings_->value.output_dir;
}

// ---- cancel, pause and resume --------------------------------------------------------

Status JobManager::cancel_job(const std::string& job_id) const {
    // Works in any state: the flags are set on whatever control exists, but a Completed or Failed
    // job with no start under way keeps its record as it is.
    return with_job_entry(job_id, [&](Job& job, std::optional<JobControl>& entry) {
        // A start under way is stopped too; a Cancelled job keeps its earlier cancellation.
        bool stops = job.status == JobStatus::Pending || is_active(job.status) ||
                     (start_under_way(entry) && job.status != JobStatus::Cancelled);
        cancel_entry(entry);
        // Makes the result of a run in progress stale, so `finish_run` drops it even if the
        // conversion still succeeds after the cancel.
        advance_listed_generation(job_id);
        if (stops) mark_cancelled(job);
    });
}

Status JobManager::pause_job(const std::string& job_id) const {
    // For a start under way only the flag is set now; the status turns to Paused when
    // `mark_started` sees that flag.
    return steer_job(job_id, &pause_control, JobStatus::Running, JobStatus::Paused);
}

Status JobManager::resume_job(const std::string& job_id) const {
    return steer_job(job_id, &resume_control, JobStatus::Paused, JobStatus::Running);
}

Status JobManager::steer_job(const std::string& job_id, void (*steer)(engine::ConversionControl&), JobStatus from,
                             JobStatus to) const {
    return with_job_entry(job_id, [&](Job& job, std::optional<JobControl>& entry) {
        steer_entry(entry, steer);
        // The flags are set whatever the status is, but only the expected one changes. Pausing a
        // Completed job therefore succeeds and leaves it Completed.
        if (job.status == from) job.status = to;
    });
}

void JobManager::cancel_all() const {
    // Both locks are held over the whole pass, so no job can be started between two cancellations.
    // Pending jobs without a start under way are left alone.
    RankedLock jobs(jobs_->mutex, kJobsLock);
    {
        RankedLock controls(controls_->mutex, kControlsLock);
        cancel_active_jobs(jobs_->jobs, controls_->entries);
    }
    log::info(kLogTarget, "[JobManager] All running jobs cancelled");
}

void JobManager::try_cancel_all() const {
    // Only tried, never waited for, so the rank checks that guard waiting locks do not apply.
    {
        // If either lock is busy the records and flags stay as they are, and the call still goes
        // on to kill the FFmpeg processes. It therefore never blocks on these two locks.
        std::unique_lock jobs(jobs_->mutex, std::try_to_lock);
        if (jobs.owns_lock()) {
            std::unique_lock controls(controls_->mutex, std::try_to_lock);
            if (controls.owns_lock()) cancel_active_jobs(jobs_->jobs, controls_->entries);
        }
    }
    engine::kill_all_ffmpeg();
    log::info(kLogTarget, "[JobManager] All jobs cancelled and FFmpeg processes killed");
}

bool JobManager::wait_until_no_run(std::chrono::milliseconds limit) const {
    constexpr auto kPoll = std::chrono::milliseconds(10);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            RankedLock lock(active_jobs_->mutex, kActiveJobsLock);
            // Ids are in this set from the claim in `start_job` until the run's finishing task
            // ends, so an empty set also means that the outcomes of those runs have been dealt
            // with.
            if (active_jobs_->ids.empty()) return true;
        }
        // Tested after the set, so a limit of 0 still looks once. The sleep is not shortened near
        // the deadline, so the wait can overrun by about one poll.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPoll);
    }
}

// Runs `act` with the jobs and controls locks held, so `act` must take neither again; the settings
// and generation locks may still follow, as in `mark_started`. For an unlisted id `act` is not
// called.
Status JobManager::with_job_entry(const std::string& job_id,
                                  const std::function<void(Job&, std::optional<JobControl>&)>& act) const {
    RankedLock jobs(jobs_->mutex, kJobsLock);
    auto position = job_position(jobs_->jobs, job_id);
    if (!position) return fail(job_not_found(job_id));
    RankedLock controls(controls_->mutex, kControlsLock);
    // The lists stay paired; an entry past the end would be an empty one.
    std::optional<JobControl> none;
    act(jobs_->jobs[*position], *position < controls_->entries.size() ? controls_->entries[*position] : none);
    return {};
}

void JobManager::advance_listed_generation(const std::string& job_id) const {
    RankedLock lock(run_generations_->mutex, kRunGenerationsLock);
    auto found = run_generations_->by_job.find(job_id);
    // A job that never ran has no number and gets none here, as there is no run whose result would
    // have to be outdated.
    if (found != run_generations_->by_job.end()) ++found->second;
}

// ---- editing the job list ------------------------------------------------------------

Status JobManager::update_job_settings(const std::string& job_id, ConvertSettings settings) const {
    RankedLock lock(jobs_->mutex, kJobsLock);
    Job* job = find_job(jobs_->jobs, job_id);
    if (!job) return fail(job_not_found(job_id));
    // An active run was started with a copy of the old settings and output path, so changing the
    // record now would make it describe something else than the run.
    if (is_active(job->status)) return fail(AppError::job("Cannot change settings while a job is running"));
    std::filesystem::path folder = output_folder(settings);
    std::string stem = output_stem(job->swf_info.file_path);
    // The other listed jobs' outputs are passed over as adding does; the job's own earlier path
    // counts only when something exists there.
    job->output_path = unique_output_path(folder, stem, settings.output_format, [&](const auto& candidate) {
        return held_by_listed_job(jobs_->jobs, candidate, job) || path_exists(candidate);
    });
    // Moved last, because the folder and the format above are still read from `settings`.
    job->settings = std::move(settings);
    return {};
}

Status JobManager::remove_job(const std::string& job_id) const {
    RankedLock lock(jobs_->mutex, kJobsLock);
    const Job* job = find_job(jobs_->jobs, job_id);
    // Only Running is refused. A Paused job may be removed, and its run is cancelled on the way
    // out. An id that is not listed removes nothing and still returns success.
    if (job && job->status == JobStatus::Running) {
        return fail(AppError::job("Cannot remove a running job. Cancel it first."));
    }
    remove_jobs_and_entries(jobs_->jobs, *controls_, [&](const Job& listed) { return listed.id == job_id; });
    return {};
}

void JobManager::clear_finished_jobs() const {
    RankedLock lock(jobs_->mutex, kJobsLock);
    // A finished job may have a new start under way; removing its entry cancels that start as
    // well.
    remove_jobs_and_entries(jobs_->jobs, *controls_, [](const Job& job) { return is_finished(job.status); });
}

void JobManager::clear_all_jobs() const {
    cancel_all();
    engine::kill_all_ffmpeg();
    {
        // Both lists go under one hold, so a job added meanwhile cannot lose its entry.
        RankedLock lock(jobs_->mutex, kJobsLock);
        // Cancels again through the entries, which catches a run or start that began after
        // `cancel_all` had released its locks.
        remove_jobs_and_entries(jobs_->jobs, *controls_, [](const Job&) { return true; });
    }
    log::info(kLogTarget, "[JobManager] All jobs cleared, FFmpeg processes killed");
}

// ---- starting several jobs -----------------------------------------------------------

std::size_t JobManager::active_job_count() const {
    RankedLock lock(jobs_->mutex, kJobsLock);
    return count_active(jobs_->jobs);
}

bool JobManager::is_startable(const std::string& job_id) const {
    RankedLock lock(jobs_->mutex, kJobsLock);
    const Job* job = find_job(jobs_->jobs, job_id);
    // Completed and Failed jobs count as startable too; only a cancelled or removed job ends the
    // wait in `start_when_slot_free`.
    return job && job->status != JobStatus::Cancelled;
}

void JobManager::start_when_slot_free(const std::string& job_id, StartClaims claims) const {
    while (is_startable(job_id)) {
        // No lock is held between polls, so jobs can finish, be cancelled or be removed while this
        // waits. The free slot is not reserved; `start_job` counts again and may still refuse.
        if (active_job_count() < max_concurrent_jobs()) break;
        std::this_thread::sleep_for(timings_.slot_poll);
    }
    // The loop ends for two reasons, a free slot or a job that is no longer wanted, and this tells
    // them apart. On return the unused claims are destroyed, which withdraws the start.
    if (!is_startable(job_id)) return;
    // The preview release is passed empty because the batch has already done it. A failure is only
    // logged, so one bad job does not hold up those after it.
    if (auto started = start_job(job_id, {}, std::move(claims)); !started) {
        log::error(kLogTarget, "[JobManager] Failed to start job {} (continuing batch): {}", job_id,
                   started.error().to_string());
    }
}

void JobManager::reset_finished_jobs() const {
    RankedLock lock(jobs_->mutex, kJobsLock);
    for (Job& job : jobs_->jobs) {
        if (!is_finished(job.status)) continue;
        // A Cancelled job becomes Pending here too, so starting everything also runs jobs that
        // were cancelled before the call.
        job.status = JobStatus::Pending;
        job.progress = 0;
        job.error.reset();
        job.completed_at.reset();
    }
}

Status JobManager::start_jobs(const std::vector<std::string>& job_ids, const PreviewRelease& release_preview,
                              StartClaims claims) const {
    // Called without a test, so it must hold a function here, while `start_job` also accepts an
    // empty one. If it fails, the claims are destroyed and no job is started.
    if (auto released = release_preview(); !released) return released;
    for (const std::string& job_id : job_ids) {
        StartClaims own;
        // Just this job's claim is handed on. The rest stay in `claims`, so jobs further down the
        // list remain reserved and can be cancelled while earlier ones wait for a slot.
        if (auto claim = take_claim(claims, job_id)) own.push_back(std::move(*claim));
        start_when_slot_free(job_id, std::move(own));
    }
    // Reports that the batch was worked through, not that each job started; single failures are
    // found in the log and, for a failed launch, in the job's record.
    return {};
}

Status JobManager::start_all_jobs(const PreviewRelease& release_preview) const {
    if (auto released = release_preview(); !released) return released;
    // Has to come before the ids are collected, since only Pending jobs are picked and finished
    // ones would be left out.
    reset_finished_jobs();
    std::vector<std::string> job_ids;
    {
        RankedLock lock(jobs_->mutex, kJobsLock);
        // The ids are copied so that the jobs lock is free during the long wait for slots. Jobs
        // added after this point are not part of the batch.
        job_ids = pending_job_ids(jobs_->jobs);
    }
    // Each id is looked at again before its start, as start_jobs does: a job cancelled while the
    // batch waits stays cancelled.
    for (const std::string& job_id : job_ids) start_when_slot_free(job_id, {});
    return {};
}

}  // namespace kavriconverter_lib::service
