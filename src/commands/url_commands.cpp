/*
 * Exposes the URL import as a command: it reads the "url" argument, runs add_media_from_url with
 * the state's job manager and settings and default download options, and answers the file's
 * information or an error.
 */
#include "commands/url_commands.hpp"

#include "commands/app_state.hpp"
#include "commands/url_import.hpp"

namespace kavriconverter_lib::commands {

namespace {

Reply add_media_from_url_command(AppState& state, const CommandArgs& args) {
    auto url = args.text("url");
    if (!url) return std::unexpected(url.error());
    auto info = add_media_from_url(*url, state.job_manager, state.settings);
    if (!info) return error_reply(info.error());
    return swf_info_to_response(*info);
}

constexpr CommandEntry kCommands[] = {
    {"add_media_from_url", add_media_from_url_command},
};

}  // namespace

std::span<const CommandEntry> url_commands() { return kCommands; }

}  // namespace kavriconverter_lib::commands
