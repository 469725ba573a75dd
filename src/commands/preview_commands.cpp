#include "commands/preview_commands.hpp"

#include "commands/app_state.hpp"

namespace kavriconverter_lib::commands {

namespace {

// The rows read their arguments; the bodies are not part of this build yet.
Reply load_preview(AppState&, const CommandArgs& args) {
    if (auto path = args.text("path"); !path) return std::unexpected(path.error());
    return not_available_reply(args.command());
}

Reply seek_preview(AppState&, const CommandArgs& args) {
    if (auto frame = args.u32("frame"); !frame) return std::unexpected(frame.error());
    return not_available_reply(args.command());
}

constexpr CommandEntry kCommands[] = {
    {"load_preview", load_preview},
    {"get_preview_frame", not_available_command},
    {"advance_preview_frame", not_available_command},
    {"seek_preview", seek_preview},
    {"get_preview_info", not_available_command},
    {"unload_preview", not_available_command},
};

}  // namespace

std::span<const CommandEntry> preview_commands() { return kCommands; }

}  // namespace kavriconverter_lib::commands
