#include "app/backend_wiring.hpp"

#include <chrono>
#include <filesystem>
#include <memory>
#include <system_error>
#include <utility>

#include "app/automation.hpp"
#include "app/close_handling.hpp"
#include "app/shell.hpp"
#include "commands/command_surface.hpp"
#include "commands/media_download.hpp"
#include "commands/production_state.hpp"
#include "engine/media/process_registry.hpp"
#include "log.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::app {

namespace {

app_update::UpdateConfig update_config(bool automation) {
    auto config = app_update::built_in_update_config();
    if (!automation) return config;
    config = automation_update_config(std::move(config));
    log::info(kAppLogTarget, "[Automation] Update site: {}", config.site);
    return config;
}

}  // namespace

void close_jobs(const service::JobManager& jobs) {
    jobs.try_cancel_all();
    // From here a run that starts FFmpeg again (an export after its extraction was killed) has it
    // killed at once, so every run reaches its end.
    engine::close_process_registry();
    if (!jobs.wait_until_no_run(kCloseRunLimit)) {
        log::warn(kAppLogTarget, "Runs still going {} ms after the close; closing anyway", kCloseRunLimit.count());
    }
}

Result<Backend> wire_backend(bool automation) {
    AppSettings settings = AppSettings::load();
    std::error_code ec;
    std::filesystem::create_directories(settings.output_dir, ec);
    commands::remove_stale_part_files();
    engine::cleanup_temp_files();  // only what no running instance holds
    auto created = commands::create_app_state(std::move(settings), update_config(automation));
    if (!created) return fail(created.error());
    // Lives as long as the process: commands may still run while the window closes.
    std::shared_ptr<commands::AppState> state(std::move(*created));
    state->request_exit = [](int) { request_main_window_close(); };
    CommandHandler handle = [state](std::string name, std::string args_json, Reply reply) {
        commands::dispatch(*state, std::move(name), std::move(args_json), std::move(reply));
    };
    PreviewFrameHandler preview_frames = [state](commands::PreviewStep step,
                                                 std::function<void(PreviewFrameResult)> done) {
        state->pool->submit([state, step, done = std::move(done)] { done(commands::preview_frame(*state, step)); });
    };
    return Backend{std::move(handle), std::move(preview_frames), [state] { close_jobs(state->job_manager); }};
}

}  // namespace kavriconverter_lib::app
