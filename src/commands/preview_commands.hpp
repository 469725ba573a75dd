// The preview commands: load_preview, get_preview_frame, advance_preview_frame, seek_preview,
// get_preview_info, unload_preview.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "commands/command_io.hpp"
#include "service/preview.hpp"

namespace kavriconverter_lib::commands {

std::span<const CommandEntry> preview_commands();

// The frame that get_preview_frame (Current) or advance_preview_frame (Next) answers, before its
// JSON form: the same handle call, and a failure as the same error text.
enum class PreviewStep { Current, Next };
std::expected<service::PreviewFrame, std::string> preview_frame(AppState& state, PreviewStep step);

}  // namespace kavriconverter_lib::commands
