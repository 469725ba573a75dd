// The preview commands: load_preview, get_preview_frame, advance_preview_frame, seek_preview,
// get_preview_info, unload_preview.
#pragma once

#include <span>

#include "commands/command_io.hpp"

namespace kavriconverter_lib::commands {

std::span<const CommandEntry> preview_commands();

}  // namespace kavriconverter_lib::commands
