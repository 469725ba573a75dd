#include "commands/update_commands.hpp"

#include "commands/app_state.hpp"

namespace kavriconverter_lib::commands {

namespace {

// The rows read their arguments; the bodies are not part of this build yet.
Reply install_app_update(AppState&, const CommandArgs& args) {
    if (auto url = args.text("downloadUrl"); !url) return std::unexpected(url.error());
    return not_available_reply(args.command());
}

constexpr CommandEntry kCommands[] = {
    {"check_app_update_cmd", not_available_command},
    {"install_app_update", install_app_update},
};

}  // namespace

std::span<const CommandEntry> update_commands() { return kCommands; }

}  // namespace kavriconverter_lib::commands
