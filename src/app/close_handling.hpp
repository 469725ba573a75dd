// What happens when the main window is asked to close: jobs are cancelled only when their locks
// are free at that moment (the back end's hook), every registered FFmpeg process is killed, the
// program's temporary files are deleted and the downloads under way are stopped with their part
// files removed. Nothing here waits for a job lock or a transfer.
#pragma once

#include <functional>
#include <string_view>

namespace kavriconverter_lib::app {

// Start-up, close handling and the shell log under the crate's root target.
inline constexpr std::string_view kAppLogTarget = "kavriconverter_lib";

// Runs on the GTK main thread before the window closes. `try_cancel_jobs` must not block.
void handle_close_request(const std::function<void()>& try_cancel_jobs);

}  // namespace kavriconverter_lib::app
