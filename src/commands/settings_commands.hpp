// The settings, format-list and folder commands: get_settings, save_settings,
// get_swf_import_dir, get_output_formats, open_output_folder.
#pragma once

#include <span>

#include "commands/command_io.hpp"

namespace kavriconverter_lib::commands {

std::span<const CommandEntry> settings_commands();

}  // namespace kavriconverter_lib::commands
