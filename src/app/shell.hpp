// The desktop shell: one GTK 3 window "main" holding a WebKitGTK web view that shows the
// embedded front end from kavri://localhost/, the script bridge behind window.kavri
// (script_api.hpp), the file and message dialogs, drag-and-drop turned into page events, the
// delayed show and the close handling. GTK is touched only on the main thread; the program's own
// commands run on a worker pool and reply through the main loop.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/app_context.hpp"
#include "app/bridge.hpp"
#include "app/preview_scheme.hpp"

namespace kavriconverter_lib::app {

struct ShellOptions {
    // --automation: WebKit automation allowed and the view controlled by it; file dialogs and drops
    // come from the files that automation.hpp names.
    bool automation = false;
    CommandHandler handle_command;
    // Answers the page's binary frame requests (preview_scheme.hpp); none refuses them.
    PreviewFrameHandler preview_frames;
    // Cancels the jobs without waiting for any lock (close handling).
    std::function<void()> try_cancel_jobs;
};

// Creates the hidden window, shows and focuses it 300 ms later and runs the GTK main loop until
// the window has closed. GTK must be initialised on this thread. Fails with the shell's error.
Result<void> run_shell(const AppContext& context, ShellOptions options);

// Asks the main window to close through the close handling, from any thread.
void request_main_window_close();

// A GTK file-filter pattern that matches the extension in any letter case ("mp4" -> "*.[mM][pP]4").
std::string case_insensitive_pattern(std::string_view extension);

// The GTK patterns of one dialog filter {name, extensions: ["mp4", ...], names: ["ffmpeg*", ...]}:
// one per extension, and one per file-name pattern (`*` and `?` are wildcards); all match in any
// letter case.
std::vector<std::string> file_filter_patterns(const nlohmann::json& filter);

}  // namespace kavriconverter_lib::app
