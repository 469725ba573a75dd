// The one place where start-up connects the window to the back end: the shared state that the
// commands work on, the command handler, and the close handling's job cancel.
#pragma once

#include <chrono>
#include <functional>

#include "app/bridge.hpp"
#include "app/preview_scheme.hpp"
#include "error.hpp"
#include "service/job_manager.hpp"

namespace kavriconverter_lib::app {

// How long the close gives cancelled runs to end (and remove their incomplete outputs).
inline constexpr std::chrono::milliseconds kCloseRunLimit{5000};

// The back end's part of the close: cancels the jobs when their locks are free (never waiting
// for them), kills every FFmpeg process and any started from now on, then waits up to
// kCloseRunLimit for the runs to end, each applying its cancel's rule to its output.
void close_jobs(const service::JobManager& jobs);

struct Backend {
    CommandHandler handle_command;
    PreviewFrameHandler preview_frames;
    // The close's part: cancels every Running and Paused job when the job locks are free at that
    // moment (never waiting for them), then waits a bounded time for the runs to end.
    std::function<void()> try_cancel_jobs;
};

// Start-up's back-end steps: load the settings, create the output folder, remove the part files
// that killed downloads left and the temporary files no running instance holds, create the job manager, start the preview thread, create the batch
// queue, assemble the managed state. Under automation
// the update site comes from automation_update_config (automation.hpp).
Result<Backend> wire_backend(bool automation);

}  // namespace kavriconverter_lib::app
