// The SWF information and analysis commands: get_swf_info, analyze_swf, analyze_swf_bytes.
#pragma once

#include <span>

#include "commands/command_io.hpp"

namespace kavriconverter_lib::commands {

std::span<const CommandEntry> swf_commands();

}  // namespace kavriconverter_lib::commands
