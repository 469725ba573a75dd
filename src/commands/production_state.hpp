// The application state as the program runs it: conversions started by the conversion router,
// a real preview thread. Start-up and kavri-dev build it here; tests build theirs with
// make_app_state and a starter of their own.
#pragma once

#include <memory>

#include "commands/app_state.hpp"
#include "error.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::commands {

// Starts the preview thread and builds the state around `settings`, with updates from
// `update_config`. Fails only when the preview thread cannot be started.
Result<std::unique_ptr<AppState>> create_app_state(
    AppSettings settings, app_update::UpdateConfig update_config = app_update::built_in_update_config());

}  // namespace kavriconverter_lib::commands
