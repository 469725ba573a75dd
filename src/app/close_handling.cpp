#include "app/close_handling.hpp"

#include "commands/media_download.hpp"
#include "engine/media/process_registry.hpp"
#include "log.hpp"

namespace kavriconverter_lib::app {

void handle_close_request(const std::function<void()>& close_jobs) {
    log::info(kAppLogTarget, "Window closing, cancelling all running jobs...");
    try {
        if (close_jobs) close_jobs();
    } catch (...) {
        log::error(kAppLogTarget, "Cancelling jobs on close failed");
    }
    // The back end's hook has done so already; this covers a back end that could not.
    engine::close_process_registry();
    engine::cleanup_temp_files();
    commands::stop_active_downloads();
}

}  // namespace kavriconverter_lib::app
