// The update commands: check_app_update_cmd and install_app_update. They answer plain error
// texts, not AppError texts.
#pragma once

#include <span>

#include "commands/command_io.hpp"

namespace kavriconverter_lib::commands {

std::span<const CommandEntry> update_commands();

}  // namespace kavriconverter_lib::commands
