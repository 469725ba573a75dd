// The batch-queue commands: add_batch_job, get_batch_jobs, get_batch_status, start_batch,
// cancel_batch, clear_batch_completed.
#pragma once

#include <span>

#include "commands/command_io.hpp"

namespace kavriconverter_lib::commands {

std::span<const CommandEntry> batch_commands();

}  // namespace kavriconverter_lib::commands
