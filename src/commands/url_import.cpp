#include "commands/url_import.hpp"

#include <exception>

#include "engine/document/swf_runtime.hpp"
#include "engine/media/media_probe.hpp"
#include "platform/lock_order.hpp"
#include "text.hpp"

namespace kavriconverter_lib::commands {

namespace fs = std::filesystem;

namespace {

// download_media as the command's blocking task: whatever escapes it is the task's failure.
Result<fs::path> run_download(const std::string& url, const DownloadOptions& options) {
    try {
        return download_media(url, options);
    } catch (const std::exception& error) {
        return fail(AppError::job(fmt::format("Download task failed: {}", error.what())));
    } catch (...) {
        return fail(AppError::job("Download task failed: unknown failure"));
    }
}

AppSettings copy_settings(const service::SharedSettings& settings) {
    platform::RankedLock lock(settings->mutex, service::kSettingsLock);
    return settings->value.clone();
}

Result<SwfInfo> describe_saved_file(const fs::path& path, const AppSettings& settings) {
    std::string extension = text::to_lower_ascii(text::extension(path).value_or(""));
    if (extension == "swf" || extension == "exe") return engine::read_swf_info(path);
    auto media = engine::probe_media(path, settings);
    if (!media) return fail(media.error());
    return engine::swf_info_from_media_info(*media);
}

}  // namespace

ConvertSettings url_import_settings() {
    ConvertSettings settings;
    settings.output_format = OutputFormat::Mp4;
    settings.quality = 80;
    return settings;
}

Result<SwfInfo> add_media_from_url(std::string_view url, const service::JobManager& job_manager,
                                   const service::SharedSettings& settings, const DownloadOptions& options) {
    std::string trimmed(text::trim_unicode_whitespace(url));
    if (trimmed.empty()) return fail(AppError::job("URL is empty"));
    if (!trimmed.starts_with("http://") && !trimmed.starts_with("https://"))
        return fail(AppError::job("URL must start with http:// or https://"));

    auto saved = run_download(trimmed, options);
    if (!saved) return fail(saved.error());
    auto info = describe_saved_file(*saved, copy_settings(settings));
    if (!info) return fail(info.error());
    job_manager.add_job(*saved, *info, url_import_settings());
    return info;
}

}  // namespace kavriconverter_lib::commands
