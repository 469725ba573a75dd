#include "commands/job_commands.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "commands/app_state.hpp"
#include "log.hpp"

namespace kavriconverter_lib::commands {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::commands";

// The rows are copied under the jobs lock and written after it is released: progress updates of
// running conversions wait on that lock.
Reply get_jobs(AppState& state, const CommandArgs&) {
    std::vector<service::JobSummary> summaries;
    {
        auto locked = state.job_manager.lock_jobs();
        summaries = service::JobManager::job_summaries(locked.jobs());
    }
    return job_summaries_to_response(summaries);
}

// Finds the job by a linear search under the jobs lock and returns a clone, so the caller can go
// on without the lock while the original keeps changing. An unknown id gives an empty result,
// which get_job_detail turns into an error reply.
std::optional<Job> copy_job(const service::JobManager& manager, const std::string& job_id) {
    auto locked = manager.lock_jobs();
    auto& jobs = locked.jobs();
    auto found = std::find_if(jobs.begin(), jobs.end(), [&](const Job& job) { return job.id == job_id; });
    if (found == jobs.end()) return std::nullopt;
    return found->clone();
}

Reply get_job_detail(AppState& state, const CommandArgs& args) {
    auto job_id = args.text("jobId");
    if (!job_id) return std::unexpected(job_id.error());
    auto job = copy_job(state.job_manager, *job_id);
    if (!job) return error_reply(AppError::job(fmt::format("Job {} not found", *job_id)));
    return written_reply(job_to_json(std::move(*job)));
}

Reply update_job_settings(AppState& state, const CommandArgs& args) {
    auto job_id = args.text("jobId");
    if (!job_id) return std::unexpected(job_id.error());
    // Read before the manager is called, so settings that cannot be parsed leave the job as it
    // was.
    auto settings = args.convert_settings("settings");
    if (!settings) return std::unexpected(settings.error());
    return status_reply(state.job_manager.update_job_settings(*job_id, std::move(*settings)));
}

// The body of a command that takes `jobId` and hands it to one manager operation.
template <Status (service::JobManager::*Operation)(const std::string&) const>
Reply with_job_id(AppState& state, const CommandArgs& args) {
    // The operation is a template argument, not a captured value, so each instance is a plain
    // function that fits the constexpr table below. A new command of this shape needs only a row
    // there, provided its operation is const and takes just the id.
    auto job_id = args.text("jobId");
    if (!job_id) return std::unexpected(job_id.error());
    return status_reply((state.job_manager.*Operation)(*job_id));
}

Reply clear_finished_jobs(AppState& state, const CommandArgs&) {
    // The operation hands back no status to report, so the reply is null; clear_all_jobs and
    // cancel_all_jobs answer likewise.
    state.job_manager.clear_finished_jobs();
    return null_reply();
}

Reply clear_all_jobs(AppState& state, const CommandArgs&) {
    state.job_manager.clear_all_jobs();
    return null_reply();
}

// Wraps the unload in a callback that the manager can run during its own start sequence. It holds
// the state by reference, so it must not be kept longer than the state lives.
service::PreviewRelease release_preview(const AppState& state) {
    return [&state] { return state.preview.unload(); };
}

// Claims the start when the call is dispatched, so that a cancel, pause or cancel-all dispatched
// after it is applied to it even when its worker runs first.
StartClaims claim_job_start(AppState& state, const CommandArgs& args) {
    auto job_id = args.text("jobId");
    if (!job_id) return {};
    return state.job_manager.claim_starts({*job_id});
}

// The start releases the preview whatever it finds, so a refused start still leaves it unloaded;
// it claims the job first (unless its dispatch did), so a cancel or pause sent during the unload
// reaches the start.
Reply start_job(AppState& state, const CommandArgs& args, StartClaims claims) {
    auto job_id = args.text("jobId");
    if (!job_id) return std::unexpected(job_id.error());
    log::info(kLogTarget, "[start_job] Called with job_id: {}", *job_id);
    return status_reply(state.job_manager.start_job(*job_id, release_preview(state), std::move(claims)));
}

StartClaims claim_job_starts(AppState& state, const CommandArgs& args) {
    auto job_ids = args.texts("jobIds");
    if (!job_ids) return {};
    return state.job_manager.claim_starts(*job_ids);
}

Reply start_jobs(AppState& state, const CommandArgs& args, StartClaims claims) {
    auto job_ids = args.texts("jobIds");
    if (!job_ids) return std::unexpected(job_ids.error());
    return status_reply(state.job_manager.start_jobs(*job_ids, release_preview(state), std::move(claims)));
}

// A claimed body called directly, without claims of its dispatch.
template <Reply (*Body)(AppState&, const CommandArgs&, StartClaims)>
Reply unclaimed(AppState& state, const CommandArgs& args) {
    return Body(state, args, {});
}

Reply start_all_jobs(AppState& state, const CommandArgs&) {
    return status_reply(state.job_manager.start_all_jobs(release_preview(state)));
}

Reply cancel_all_jobs(AppState& state, const CommandArgs&) {
    state.job_manager.cancel_all();
    return null_reply();
}

using service::JobManager;

constexpr CommandEntry kCommands[] = {
    {"get_jobs", get_jobs},
    {"get_job_detail", get_job_detail},
    {"update_job_settings", update_job_settings},
    {"remove_job", with_job_id<&JobManager::remove_job>},
    {"clear_finished_jobs", clear_finished_jobs},
    {"clear_all_jobs", clear_all_jobs},
    {"start_job", unclaimed<start_job>, claim_job_start, start_job},
    {"start_jobs", unclaimed<start_jobs>, claim_job_starts, start_jobs},
    {"start_all_jobs", start_all_jobs},
    {"pause_job", with_job_id<&JobManager::pause_job>},
    {"resume_job", with_job_id<&JobManager::resume_job>},
    {"cancel_job", with_job_id<&JobManager::cancel_job>},
    {"cancel_all_jobs", cancel_all_jobs},
};

}  // namespace

std::span<const CommandEntry> job_commands() { return kCommands; }

std::string job_summaries_to_response(const std::vector<service::JobSummary>& summaries) {
    // Created as an array outright, so an empty job list is written as [] and not as null.
    json::Ordered rows = json::Ordered::array();
    for (const service::JobSummary& summary : summaries) rows.push_back(service::job_summary_to_json(summary));
    return json::dump_compact(rows);
}

}  // namespace kavriconverter_lib::commands
