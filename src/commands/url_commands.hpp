// Importing media from a URL: add_media_from_url.
#pragma once

#include <span>

#include "commands/command_io.hpp"

namespace kavriconverter_lib::commands {

std::span<const CommandEntry> url_commands();

}  // namespace kavriconverter_lib::commands
