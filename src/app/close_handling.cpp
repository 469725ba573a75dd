#include "app/close_handling.hpp"

#include "commands/media_download.hpp"
#include "engine/media/process_registry.hpp"
#include "log.hpp"

namespace kavriconverter_lib::app {

void handle_close_request(const std::function<void()>& try_cancel_jobs) {
    log::info(kAppLogTarget, "Window closing, cancelling all running jobs...");
    try {
        if (try_cancel_jobs) try_cancel_jobs();
    } catch (...) {
        log::error(kAppLogTarget, "Cancelling jobs on close failed");
    }
    // The back end's cancel kills them already; this covers a back end that could not.
    engine::kill_all_ffmpeg();
    engine::cleanup_temp_files();
    commands::stop_active_downloads();
}

}  // namespace kavriconverter_lib::app
