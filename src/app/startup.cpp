/*
 * Brings the program up in a fixed order and stays in the window's loop until it closes. Each step
 * needs the ones before it: logging first, then the back end, the context, GTK, the signal sources
 * and the shell, which takes over the back end's handlers. A step that fails ends the run through
 * `fatal`, whose return value becomes the exit status.
 */
#include "app/startup.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "app/app_context.hpp"
#include "app/backend_wiring.hpp"
#include "app/close_handling.hpp"
#include "app/log_setup.hpp"
#include "app/shell.hpp"
#include "log.hpp"

namespace kavriconverter_lib::app {

namespace {

constexpr int kFatalStatus = 101;

// A string_view need not end in a null byte, so its length is passed as the precision.
int fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    return kFatalStatus;
}

// GLib calls this from the main loop, not inside the signal handler, so logging is allowed here.
// G_SOURCE_CONTINUE keeps the source installed for a repeated signal.
gboolean close_on_signal(gpointer signal_number) {
    log::info(kAppLogTarget, "Signal {} received, closing the window", GPOINTER_TO_INT(signal_number));
    request_main_window_close();
    return G_SOURCE_CONTINUE;
}

// SIGTERM, SIGINT and SIGHUP close the window through the close handling, on the main loop.
void close_on_termination_signals() {
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add(signal_number, close_on_signal, GINT_TO_POINTER(signal_number));
    }
}

bool has_flag(int argc, char** argv, std::string_view flag) {
    for (int i = 1; i < argc; ++i)
        if (argv[i] == flag) return true;
    return false;
}

}  // namespace

int run(int argc, char** argv) {
    auto log_file = install_log_file(log_folder());
    if (!log_file) return fatal("Failed to create log file: " + os_error_text(log_file.error().io_code()));
    log::info(kAppLogTarget, "Kavri Video Converter starting...");

    // Read before gtk_init_check, which may remove arguments from argv.
    const bool automation = has_flag(argc, argv, "--automation");
    auto wired = wire_backend(automation);
    if (!wired) return fatal(wired.error().to_string());
    Backend backend = std::move(*wired);

    // Two layers tell the failures apart: an empty optional means the builder threw, and an error
    // inside the Result carries a text to report.
    std::optional<Result<AppContext>> context;
    // The lambda writes to a local by reference, so the thread has to be finished before `context`
    // is read below.
    auto thread = run_on_thread_with_stack(kContextThreadStack, [&context] {
        try {
            context = generated_app_context();
        } catch (...) {
            context.reset();
        }
    });
    if (!thread) return fatal("unable to create thread with 8MiB stack");
    if (!context || !*context)
        return fatal("Failed to create the application context" +
                     (context ? ": " + context->error().to_string() : std::string()));

    if (!gtk_init_check(&argc, &argv))
        return fatal("error while running Kavri Video Converter: no display to open the window on");
    // The sources are dispatched only while the main loop runs, so a signal caught before then
    // waits for run_shell.
    close_on_termination_signals();
    auto shell = run_shell(**context, ShellOptions{automation, std::move(backend.handle_command),
                                                   std::move(backend.preview_frames),
                                                   std::move(backend.try_cancel_jobs)});
    if (!shell) return fatal("error while running Kavri Video Converter: " + shell.error().message());
    return 0;
}

}  // namespace kavriconverter_lib::app
