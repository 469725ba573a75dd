// The update installer: checks that its address lies in the products folder of the update site,
// downloads it with its detached Ed25519 signature ("<address>.sig"), verifies it in memory against
// the configured public key, writes it into a private folder and starts it silently in a session
// of its own without waiting for it. Errors are plain texts; a refused installer leaves nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app_update/update_config.hpp"

namespace kavriconverter_lib::app_update {

// Largest installer read.
inline constexpr std::uint64_t kMaxInstallerBytes = std::uint64_t{512} << 20;
inline constexpr std::string_view kFallbackInstallerName = "KavriVideoConverter_Setup.exe";

// The arguments the installer is started with.
const std::vector<std::string>& installer_arguments();

// A checked installer address and the file name the installer is saved under.
struct InstallerSource {
    std::string url;
    std::string signature_url;
    std::string file_name;
};

// Accepts only an https address on the site's host and port, without user information, whose path
// lies under /products/ with no "." or ".." segment and no encoded ".", "/" or "\".
std::expected<InstallerSource, std::string> check_installer_url(const std::string& url, const UpdateConfig& config);

// The refusal of an address outside the update site's products folder.
std::string outside_site_refusal(const std::string& url);

// The path's last segment when it is a plain file name, else KavriVideoConverter_Setup.exe.
std::string installer_file_name(std::string_view path);

// True when `signature` is a valid Ed25519 signature of `bytes` by the key given as 64 hex digits.
bool signature_valid(std::string_view bytes, std::string_view signature, std::string_view public_key_hex);

// Downloads, verifies, saves and starts the installer at `url` (https only, 600 seconds in all).
std::expected<void, std::string> download_and_install_update(const std::string& url, const UpdateConfig& config);

}  // namespace kavriconverter_lib::app_update
