// The body of the add_media_from_url command: downloads the media behind an http or https URL,
// describes the saved file and adds it to the job list as if the user had picked it.
#pragma once

#include <string_view>

#include "commands/media_download.hpp"
#include "error.hpp"
#include "job.hpp"
#include "service/job_manager.hpp"
#include "settings.hpp"

namespace kavriconverter_lib::commands {

// The settings of every job imported from a URL: mp4 at quality 80, nothing else set.
ConvertSettings url_import_settings();

// Trims the URL, refuses an empty one ("URL is empty") and any other scheme than http:// or
// https:// ("URL must start with http:// or https://"), downloads it, describes the saved file
// (the SWF header for swf and exe, else the media probe) and adds the job. The saved file stays
// when a later step fails.
Result<SwfInfo> add_media_from_url(std::string_view url, const service::JobManager& job_manager,
                                   const service::SharedSettings& settings, const DownloadOptions& options = {});

}  // namespace kavriconverter_lib::commands
