/*
 * Builds the application state from its parts and ties the job manager to the shared settings and
 * pool.
 */
#include "commands/app_state.hpp"

namespace kavriconverter_lib::commands {

std::unique_ptr<AppState> make_app_state(AppStateParts parts) {
    auto settings = std::make_shared<service::SettingsCell>();
    settings->value = parts.settings.clone();
    // `settings` and the pool are passed on before they are moved into the state below; after
    // those moves the pointers would be empty.
    service::JobManager manager(settings, std::move(parts.starter), parts.pool, parts.timings);
    auto batch = std::make_shared<BatchCell>(service::BatchQueue(parts.settings.clone(), 1));
    return std::unique_ptr<AppState>(new AppState{std::move(parts.preview), std::move(manager), std::move(settings),
                                                  std::move(batch), std::move(parts.pool),
                                                  std::move(parts.request_exit), std::move(parts.update_config)});
}

}  // namespace kavriconverter_lib::commands
