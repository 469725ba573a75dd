// The update check: reads the version manifest of the update site and tells whether a newer version
// of the program exists, with the address of its installer. Errors are plain texts.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app_update/update_config.hpp"

namespace kavriconverter_lib::app_update {

inline constexpr std::string_view kCurrentVersion = "1.0.0";
// Largest manifest read.
inline constexpr std::uint64_t kMaxManifestBytes = 1u << 20;

struct Version {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    auto operator<=>(const Version&) const = default;
};

struct UpdateInfo {
    std::string current_version;
    std::string latest_version;
    bool update_available = false;
    std::string download_url;
    std::string installer_name;
    bool operator==(const UpdateInfo&) const = default;
};

// "major.minor[.patch[.more]]" of unsigned 32-bit decimal numbers, each with an optional "+".
std::optional<Version> parse_version(std::string_view text);

// The version text of an installer name "kavrivideoconverter_setup_{v}.exe" or
// "kavriconverter_setup_{v}.exe" (compared in lower case) when parse_version accepts it.
std::optional<std::string> parse_installer_version(std::string_view name);

// The entry of a manifest text: its version and installer name, or none.
struct ManifestEntry {
    std::string version;
    std::string installer_name;
};
std::optional<ManifestEntry> read_manifest(std::string_view body);

// The UpdateInfo of an entry on the site of `config`.
UpdateInfo update_info_for(const ManifestEntry& entry, const UpdateConfig& config);

// The five keys currentVersion, latestVersion, updateAvailable, downloadUrl, installerName.
std::string update_info_to_json(const UpdateInfo& info);

// Fetches /products/version.json of the update site (https only, 30 seconds in all).
std::expected<UpdateInfo, std::string> check_update(const UpdateConfig& config);

}  // namespace kavriconverter_lib::app_update
