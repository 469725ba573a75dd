#include "commands/swf_commands.hpp"

#include "commands/app_state.hpp"

namespace kavriconverter_lib::commands {

namespace {

// The rows read their arguments; the bodies are not part of this build yet.
Reply with_path(AppState&, const CommandArgs& args) {
    if (auto path = args.text("path"); !path) return std::unexpected(path.error());
    return not_available_reply(args.command());
}

Reply analyze_swf_bytes(AppState&, const CommandArgs& args) {
    if (auto data = args.bytes("data"); !data) return std::unexpected(data.error());
    return not_available_reply(args.command());
}

constexpr CommandEntry kCommands[] = {
    {"get_swf_info", with_path},
    {"analyze_swf", with_path},
    {"analyze_swf_bytes", analyze_swf_bytes},
};

}  // namespace

std::span<const CommandEntry> swf_commands() { return kCommands; }

}  // namespace kavriconverter_lib::commands
