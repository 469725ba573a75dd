// Media download from a URL: fetches one media file over http or https, decides its media kind from
// its first bytes and the URL, and saves it under a unique name in the downloads folder.
//
// The body streams into an exclusive, locked ".part" file beside its final name, with a size limit
// (a declared length above it is refused before the body), and is renamed only once complete and
// recognised; any failure leaves no file behind. The close handling stops the downloads under way
// and removes their part files; start-up removes the part files a killed run left.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "error.hpp"

namespace kavriconverter_lib::commands {

inline constexpr std::string_view kDownloadUserAgent = "KavriVideoConverter/1.0";

struct DownloadOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(120)};
    // Largest body saved.
    std::uint64_t max_bytes = std::uint64_t{8} << 30;
    // Trusts this CA bundle in place of the system store (tests with their own CA).
    std::optional<std::filesystem::path> ca_file{};
};

// The URL text after its last "/", cut before its first "?"; none when that is empty.
std::optional<std::string> url_name(std::string_view url);

// The lower-cased text after the name's last "." (none without one, or when it is the first
// character).
std::optional<std::string> url_extension(const std::optional<std::string>& name);

// The URL name when its extension as written equals the media kind exactly; else none.
std::optional<std::string> choose_download_file_name(const std::optional<std::string>& name, std::string_view kind);

// Every character other than an ASCII letter, digit, "-" or "." becomes one "_".
std::string sanitize_file_name(std::string_view text);

// <local application data, else the temporary folder>/kavriconverter/downloads (not created).
std::filesystem::path download_folder();

// Downloads the URL (trimmed, http:// or https://) and returns the saved file's full path. A URL
// name too long for the folder's file system is saved as "download.<kind>". Errors are
// AppError::Job texts ("Cancelled by user" once stopped), or AppError::Io for the folder and the
// file.
Result<std::filesystem::path> download_media(const std::string& url, const DownloadOptions& options = {});

// Stops every download under way in this process and removes its part file at once; each fails
// with "Cancelled by user" within about a second. Never waits for a transfer.
void stop_active_downloads();

// Removes the "*.part" files of the downloads folder that no download holds (what a killed or
// crashed run left).
void remove_stale_part_files();

}  // namespace kavriconverter_lib::commands
