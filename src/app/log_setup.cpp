/*
 * Chooses the log folder, clears out oversized files and attaches the log file to the logger. The
 * purge runs before the file is opened, so an oversized log from an earlier run is removed rather
 * than appended to.
 */
#include "app/log_setup.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/known_folders.hpp"

namespace kavriconverter_lib::app {

namespace fs = std::filesystem;

fs::path log_folder() {
    if (auto data = platform::data_dir()) return *data / "kavriconverter" / "logs";
    return "logs";
}

void purge_oversized_logs(const fs::path& folder, const std::function<void(const std::string&)>& report) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        // A separate error code per entry lets one unreadable file be skipped without ending the
        // listing.
        std::error_code entry_ec;
        if (!it->is_regular_file(entry_ec) || entry_ec) continue;
        std::uintmax_t size = it->file_size(entry_ec);
        if (entry_ec || size <= kLogSizeLimit) continue;
        // `remove` returns false without an error when the file is already gone, which is not
        // reported.
        if (!fs::remove(it->path(), entry_ec) && entry_ec)
            report(fmt::format("Failed to delete oversized log {}: {}", it->path().string(), os_error_text(entry_ec)));
    }
}

Result<std::shared_ptr<log::FileSink>> install_log_file(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    purge_oversized_logs(folder, [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); });
    // Cleared so that a stale value is not reported as the reason for a failed open; EIO stands in
    // when none was set.
    errno = 0;
    auto sink = log::FileSink::open(folder / kLogFileName, log::Level::Info);
    if (!sink) return fail(AppError::io_errno(errno ? errno : EIO));
    log::add_sink(sink);
    return sink;
}

}  // namespace kavriconverter_lib::app
