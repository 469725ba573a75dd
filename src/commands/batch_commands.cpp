#include "commands/batch_commands.hpp"

#include "commands/app_state.hpp"

namespace kavriconverter_lib::commands {

namespace {

// The rows read their arguments; the bodies are not part of this build yet.
Reply add_batch_job(AppState&, const CommandArgs& args) {
    if (auto path = args.text("path"); !path) return std::unexpected(path.error());
    if (auto settings = args.convert_settings("settings"); !settings) return std::unexpected(settings.error());
    return not_available_reply(args.command());
}

constexpr CommandEntry kCommands[] = {
    {"add_batch_job", add_batch_job},
    {"get_batch_jobs", not_available_command},
    {"get_batch_status", not_available_command},
    {"start_batch", not_available_command},
    {"cancel_batch", not_available_command},
    {"clear_batch_completed", not_available_command},
};

}  // namespace

std::span<const CommandEntry> batch_commands() { return kCommands; }

}  // namespace kavriconverter_lib::commands
