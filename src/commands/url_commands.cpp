#include "commands/url_commands.hpp"

#include "commands/app_state.hpp"

namespace kavriconverter_lib::commands {

namespace {

// The row reads its argument; the body is not part of this build yet.
Reply add_media_from_url(AppState&, const CommandArgs& args) {
    if (auto url = args.text("url"); !url) return std::unexpected(url.error());
    return not_available_reply(args.command());
}

constexpr CommandEntry kCommands[] = {
    {"add_media_from_url", add_media_from_url},
};

}  // namespace

std::span<const CommandEntry> url_commands() { return kCommands; }

}  // namespace kavriconverter_lib::commands
