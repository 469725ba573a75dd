#include "app/backend_wiring.hpp"

#include <filesystem>
#include <system_error>

#include "settings.hpp"

namespace kavriconverter_lib::app {

// INTEGRATION POINT. Until the command surface, job manager and preview service are merged, the
// shell answers every command with "Command {} not found" and closing cancels no job (it still
// kills every registered FFmpeg process and deletes the temporary files). When they land:
//   1. put the loaded settings into the shared settings record (one mutex, shared pointer);
//   2. JobManager::new with a second reference to it;
//   3. spawn_preview_thread(), keep the PreviewHandle;
//   4. copy the settings under the lock, BatchQueue::new(copy, 1) in its own mutex;
//   5. create output_dir under the settings lock (below, keep it);
//   6. AppState{preview, job_manager, settings, batch};
//   7. handle_command = the dispatcher over that AppState (unknown names answer
//      "Command {} not found"); try_cancel_jobs = [state] { state.job_manager.try_cancel_all(); }.
Backend wire_backend() {
    AppSettings settings = AppSettings::load();
    std::error_code ec;
    std::filesystem::create_directories(settings.output_dir, ec);
    return Backend{unknown_command_handler(), {}};
}

}  // namespace kavriconverter_lib::app
