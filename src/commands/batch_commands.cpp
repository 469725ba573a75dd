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

Reply without_arguments(AppState&, const CommandArgs& args) { return not_available_reply(args.command()); }

constexpr CommandEntry kCommands[] = {
    {"add_batch_job", add_batch_job},
    {"get_batch_jobs", without_arguments},
    {"get_batch_status", without_arguments},
    {"start_batch", without_arguments},
    {"cancel_batch", without_arguments},
    {"clear_batch_completed", without_arguments},
};

}  // namespace

std::span<const CommandEntry> batch_commands() { return kCommands; }

}  // namespace kavriconverter_lib::commands
