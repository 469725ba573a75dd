/*
 * Turns a URL into a job in a fixed order: trim and check the text, download, probe the saved
 * file, add the job. The first failure ends the import, so no job is added for a file that could
 * not be described.
 */
#include "commands/url_import.hpp"

#include <fmt/format.h>

#include <exception>

#include "commands/import_commands.hpp"
#include "text.hpp"

namespace kavriconverter_lib::commands {

namespace fs = std::filesystem;

namespace {

// download_media as the command's blocking task: whatever escapes it is the task's failure.
Result<fs::path> run_download(const std::string& url, const DownloadOptions& options) {
    try {
        return download_media(url, options);
    } catch (const std::exception& error) {
        // Errors that download_media returns as values keep their own text; this prefix marks
        // exceptions.
        return fail(AppError::job(fmt::format("Download task failed: {}", error.what())));
    } catch (...) {
        return fail(AppError::job("Download task failed: unknown failure"));
    }
}

}  // namespace

ConvertSettings url_import_settings() { return new_job_settings(); }

Result<SwfInfo> add_media_from_url(std::string_view url, const service::JobManager& job_manager,
                                   const service::SharedSettings& settings, const DownloadOptions& options) {
    std::string trimmed(text::trim_unicode_whitespace(url));
    if (trimmed.empty()) return fail(AppError::job("URL is empty"));
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://"))
        return fail(AppError::job("URL must start with http:// or https://"));

    auto saved = run_download(trimmed, options);
    if (!saved) return fail(saved.error());
    // The snapshot is taken after the download, so the probe uses the settings as they are then,
    // not as they were when the transfer began.
    auto info = probe_path(*saved, settings->snapshot());
    if (!info) return fail(info.error());
    job_manager.add_job(*saved, *info, url_import_settings());
    return info;
}

}  // namespace kavriconverter_lib::commands
