/*
 * Builds the state for the running program. The preview thread starts first, and its error is
 * returned before any state exists; the settings, conversion starter, preview handle and update
 * configuration are then moved or passed into make_app_state.
 */
#include "commands/production_state.hpp"

#include "engine/pipeline/conversion_router.hpp"

namespace kavriconverter_lib::commands {

Result<std::unique_ptr<AppState>> create_app_state(AppSettings settings, app_update::UpdateConfig update_config) {
    auto preview = service::spawn_preview_thread();
    if (!preview) return fail(preview.error());
    return make_app_state(AppStateParts{.settings = std::move(settings),
                                        .starter = engine::start_conversion,
                                        .preview = std::move(*preview),
                                        .update_config = std::move(update_config)});
}

}  // namespace kavriconverter_lib::commands
