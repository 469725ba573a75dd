// The program's log file: its folder, the purge of oversized files at start-up, and the
// process-wide file sink (level Info, one "[date time LEVEL target] message" line per record).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "error.hpp"
#include "log.hpp"

namespace kavriconverter_lib::app {

// Files directly in the log folder larger than this are deleted at start-up.
inline constexpr std::uintmax_t kLogSizeLimit = 10'485'760;
inline constexpr std::string_view kLogFileName = "kavriconverter.log";

// <local data folder>/kavriconverter/logs; the relative "logs" when that folder is unknown.
std::filesystem::path log_folder();

// Deletes every regular file (links followed) directly in `folder` whose listed size exceeds
// kLogSizeLimit. A deletion failure is reported through `report` as
// "Failed to delete oversized log {}: {}"; an unlistable folder or unreadable entry is skipped.
void purge_oversized_logs(const std::filesystem::path& folder,
                          const std::function<void(const std::string&)>& report);

// Creates the folder (failure ignored), purges it (failures on standard error), opens the log
// file for appending and installs it as the process-wide Info sink. Fails with the system's
// error when the file cannot be opened.
Result<std::shared_ptr<log::FileSink>> install_log_file(const std::filesystem::path& folder);

}  // namespace kavriconverter_lib::app
