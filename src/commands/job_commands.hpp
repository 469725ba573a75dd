// The job-list commands: listing, detail, editing, starting, pausing, resuming and cancelling
// jobs through the job manager.
#pragma once

#include <span>
#include <string>
#include <vector>

#include "commands/command_io.hpp"
#include "service/job_manager.hpp"

namespace kavriconverter_lib::commands {

std::span<const CommandEntry> job_commands();

// The reply of get_jobs: a JSON array of the summaries in their key order.
std::string job_summaries_to_response(const std::vector<service::JobSummary>& summaries);

}  // namespace kavriconverter_lib::commands
