// The application state every command receives: the preview thread's handle, the job manager,
// the shared settings record (the very cell the job manager holds) and the batch queue. It also
// carries the worker pool that runs the commands, the shell's exit request and where updates come
// from.
//
// The state is built once and never changed afterwards; each member brings its own locking.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "app_update/update_config.hpp"
#include "error.hpp"
#include "platform/worker_pool.hpp"
#include "service/batch_queue.hpp"
#include "service/job_manager.hpp"
#include "service/preview.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::commands {

// The batch queue behind its own lock; only the batch commands use it.
struct BatchCell {
    explicit BatchCell(service::BatchQueue initial) : queue(std::move(initial)) {}
    std::mutex mutex;
    service::BatchQueue queue;
};

// Asks the application to end with the exit code (install_app_update); set by the shell.
using ExitRequest = std::function<void(int exit_code)>;

struct AppState {
    service::PreviewHandle preview;
    service::JobManager job_manager;
    service::SharedSettings settings;
    std::shared_ptr<BatchCell> batch;
    // The command run time: every call runs as one task on it (the job manager's run-result
    // tasks share it).
    std::shared_ptr<platform::WorkerPool> pool;
    ExitRequest request_exit;
    app_update::UpdateConfig update_config;
};

// The parts a state is built from; the production factory passes the real router and preview
// thread, tests a fake starter or a scripted preview.
struct AppStateParts {
    AppSettings settings;
    service::ConversionStarter starter;
    service::PreviewHandle preview;
    std::shared_ptr<platform::WorkerPool> pool = std::make_shared<platform::WorkerPool>();
    service::JobManagerTimings timings = {};
    ExitRequest request_exit = [](int) {};
    app_update::UpdateConfig update_config = app_update::built_in_update_config();
};

// One settings cell shared by the job manager and the state; the batch queue from a copy of
// the settings with a concurrency of 1.
std::unique_ptr<AppState> make_app_state(AppStateParts parts);

}  // namespace kavriconverter_lib::commands
