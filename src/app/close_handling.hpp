// What happens when the main window is asked to close (or the program gets SIGTERM, SIGINT or
// SIGHUP, which ask the window to close): the back end's hook cancels the jobs only when their
// locks are free at that moment and gives their runs a bounded time to end, so that each run
// removes its incomplete output as a cancel does; every registered FFmpeg process is killed, and
// any started from then on at once; the program's temporary files that no other running instance
// holds are deleted and the downloads under way are stopped with their part files removed.
// Nothing here waits for a job lock or a transfer.
#pragma once

#include <functional>
#include <string_view>

namespace kavriconverter_lib::app {

// Start-up, close handling and the shell log under the crate's root target.
inline constexpr std::string_view kAppLogTarget = "kavriconverter_lib";

// Runs on the GTK main thread before the window closes. `close_jobs` must not wait for a lock;
// it may wait a bounded time for the cancelled runs.
void handle_close_request(const std::function<void()>& close_jobs);

}  // namespace kavriconverter_lib::app
