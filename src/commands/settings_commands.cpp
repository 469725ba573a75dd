#include "commands/settings_commands.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "commands/app_state.hpp"
#include "commands/output_formats.hpp"
#include "platform/child_process.hpp"
#include "text.hpp"

namespace kavriconverter_lib::commands {

namespace {

namespace fs = std::filesystem;

using platform::RankedLock;

// The desktop's opener: hands a folder to the user's file manager.
constexpr std::string_view kFolderOpener = "xdg-open";

Reply get_settings(AppState& state, const CommandArgs&) {
    return written_reply(app_settings_to_json(state.settings->snapshot()));
}

// The file is written under the settings lock and the shared record replaced only once it is
// saved, so an import's save of last_import_dir cannot interleave with this one and lose it.
Reply save_settings(AppState& state, const CommandArgs& args) {
    auto settings = args.app_settings("settings");
    if (!settings) return std::unexpected(settings.error());
    RankedLock lock(state.settings->mutex, service::kSettingsLock);
    if (auto saved = settings->save(); !saved) return error_reply(saved.error());
    state.settings->value = std::move(*settings);
    return null_reply();
}

Reply get_swf_import_dir(AppState& state, const CommandArgs&) {
    RankedLock lock(state.settings->mutex, service::kSettingsLock);
    return text_reply(text::path_display(swf_import_dir(state.settings->value)));
}

Reply get_output_formats(AppState&, const CommandArgs&) {
    return json_values_to_response(output_formats());
}

// Starts the opener with the folder as its one argument and leaves it running; a detached
// reaper collects it, so it never lingers as a zombie.
Status open_folder(const fs::path& folder) {
    auto opener = platform::ChildProcess::spawn(fs::path(kFolderOpener), {platform::path_arg(folder)});
    if (!opener) {
        return fail(AppError::system(fmt::format("Failed to open folder: {}", os_error_text(opener.error()))));
    }
    opener->detach();
    return {};
}

Reply open_output_folder(AppState& state, const CommandArgs&) {
    fs::path folder;
    {
        RankedLock lock(state.settings->mutex, service::kSettingsLock);
        folder = state.settings->value.output_dir;
    }
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return error_reply(AppError::io(error));
    return status_reply(open_folder(folder));
}

constexpr CommandEntry kCommands[] = {
    {"get_settings", get_settings},
    {"save_settings", save_settings},
    {"get_swf_import_dir", get_swf_import_dir},
    {"get_output_formats", get_output_formats},
    {"open_output_folder", open_output_folder},
};

}  // namespace

std::span<const CommandEntry> settings_commands() { return kCommands; }

}  // namespace kavriconverter_lib::commands
