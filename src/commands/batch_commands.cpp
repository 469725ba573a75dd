/*
 * Answers the batch commands on the one queue held in AppState. Each body reaches the queue
 * through with_queue, takes what it needs under the lock and builds the reply text after the lock
 * is released. The table at the end ties the command names to these bodies.
 */
#include "commands/batch_commands.hpp"

#include <filesystem>
#include <mutex>

#include "commands/app_state.hpp"

namespace kavriconverter_lib::commands {

namespace {

// Every batch body holds the queue's lock for the whole of its work on the queue.
template <class Work>
auto with_queue(AppState& state, Work work) {
    std::lock_guard lock(state.batch->mutex);
    // The `auto` return type returns by value, so the result itself is never a reference into the
    // queue that would outlive the lock.
    return work(state.batch->queue);
}

// The file-system test comes before the lock; a folder passes it.
Reply add_batch_job(AppState& state, const CommandArgs& args) {
    auto path = args.text("path");
    if (!path) return std::unexpected(path.error());
    auto settings = args.convert_settings("settings");
    if (!settings) return std::unexpected(settings.error());
    // All checks come before add_job, so a bad argument or a missing file leaves the queue as it
    // was.
    if (auto found = require_metadata(*path); !found) return error_reply(found.error());
    return text_reply(with_queue(state, [&](service::BatchQueue& queue) {
        return queue.add_job(std::filesystem::path(*path), std::move(*settings));
    }));
}

Reply get_batch_jobs(AppState& state, const CommandArgs&) {
    return json_values_to_response(with_queue(state, [](const service::BatchQueue& queue) { return queue.job_list(); }));
}

Reply get_batch_status(AppState& state, const CommandArgs&) {
    return free_json_text(with_queue(state, [](const service::BatchQueue& queue) {
        // The sizes of `jobs` and `pending` are read under one lock, so no other batch command can
        // change the queue between them.
        return nlohmann::json{
            {"total_jobs", queue.jobs.size()},
            {"pending_jobs", queue.pending.size()},
            {"completed_jobs", queue.completed_count->load()},
            {"failed_jobs", queue.failed_count->load()},
            {"is_running", queue.is_running->load()},
        };
    }));
}

// Reports the counts and starts nothing.
Reply start_batch(AppState& state, const CommandArgs&) {
    return free_json_text(with_queue(state, [](const service::BatchQueue& queue) {
        return nlohmann::json{
            {"message", "Batch processing started"},
            {"total_jobs", queue.jobs.size()},
            {"pending_jobs", queue.pending.size()},
        };
    }));
}

Reply cancel_batch(AppState& state, const CommandArgs&) {
    // Only the flag is set; `jobs` and `pending` stay as they are. The earlier value that exchange
    // returns is ignored, so cancelling twice answers null both times.
    with_queue(state, [](service::BatchQueue& queue) { return queue.cancel_requested->exchange(true); });
    return null_reply();
}

Reply clear_batch_completed(AppState& state, const CommandArgs&) {
    with_queue(state, [](service::BatchQueue& queue) {
        queue.clear_completed();
        return true;
    });
    return null_reply();
}

constexpr CommandEntry kCommands[] = {
    {"add_batch_job", add_batch_job},
    {"get_batch_jobs", get_batch_jobs},
    {"get_batch_status", get_batch_status},
    {"start_batch", start_batch},
    {"cancel_batch", cancel_batch},
    {"clear_batch_completed", clear_batch_completed},
};

}  // namespace

// The table has static storage, so the span stays valid for the whole run of the program.
std::span<const CommandEntry> batch_commands() { return kCommands; }

}  // namespace kavriconverter_lib::commands
