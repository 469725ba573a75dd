/*
 * Connects the two update commands to the app_update functions, handing them the update
 * configuration held in AppState. A check answers the update information as JSON; an install
 * answers null.
 */
#include "commands/update_commands.hpp"

#include "app_update/update_commands.hpp"
#include "commands/app_state.hpp"

namespace kavriconverter_lib::commands {

namespace {

// Both answer plain texts, without an error-kind prefix.
Reply check_app_update(AppState& state, const CommandArgs&) {
    auto info = app_update::check_app_update_cmd(state.update_config);
    if (!info) return std::unexpected(info.error());
    return app_update::update_info_to_json(*info);
}

Reply install_app_update(AppState& state, const CommandArgs& args) {
    auto url = args.text("downloadUrl");
    if (!url) return std::unexpected(url.error());
    // The URL comes from the command's caller, while the configuration and request_exit come from
    // the state; null is answered only after the install reports success.
    auto installed = app_update::install_app_update(*url, state.update_config, state.request_exit);
    if (!installed) return std::unexpected(installed.error());
    return null_reply();
}

constexpr CommandEntry kCommands[] = {
    {"check_app_update_cmd", check_app_update},
    {"install_app_update", install_app_update},
};

}  // namespace

std::span<const CommandEntry> update_commands() { return kCommands; }

}  // namespace kavriconverter_lib::commands
