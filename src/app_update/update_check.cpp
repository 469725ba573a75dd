/*
 * Turns the update site's manifest into an answer about newer versions. check_update fetches the
 * body, read_manifest picks one entry from it, and update_info_for compares that entry with
 * kCurrentVersion and builds the download address. A manifest may be a JSON object, a JSON array
 * or a plain list of lines; JSON is tried first and the lines are the fallback. parse_version
 * decides throughout which version texts count.
 */
#include "app_update/update_check.hpp"

#include <fmt/format.h>

#include <vector>

#include "json.hpp"
#include "app_update/update_http.hpp"
#include "text.hpp"

namespace kavriconverter_lib::app_update {

namespace {

// The order is a priority: object_entry tries the keys from left to right and the first usable
// value wins.
constexpr std::string_view kProductKeys[] = {"KavriVideoConverter", "Kavri Video Converter", "KavriConverter",
                                             "kavriconverter", "Brennok KavriConverter"};
// Kept in lower case because parse_installer_version compares them with a lower-cased name.
constexpr std::string_view kInstallerPrefixes[] = {"kavrivideoconverter_setup_", "kavriconverter_setup_"};
constexpr std::string_view kInstallerSuffix = ".exe";

std::optional<std::uint32_t> parse_number(std::string_view text) {
    // One sign is dropped, so "+7" reads as 7, while "+" alone is left empty and "++7" fails at
    // the second sign.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Tested after each digit, so the 64-bit value cannot overflow before the test;
        // "4294967296" is refused instead of wrapping to 0.
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and a text without the separator gives one
// part, so the result is never empty. The parts are views into the caller's text and must not
// outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return parts;
        text.remove_prefix(at + 1);
    }
}

// Keeps the newest candidate; among equal versions the last one.
void offer(std::optional<ManifestEntry>& kept, ManifestEntry candidate) {
    // Candidates come from installer_entry, so their versions parse. "1.2" and "1.2.0" count as
    // equal, and the later one replaces the kept one.
    if (kept && parse_version(kept->version) > parse_version(candidate.version)) return;
    kept = std::move(candidate);
}

std::optional<ManifestEntry> installer_entry(std::string_view name) {
    auto version = parse_installer_version(name);
    if (!version) return std::nullopt;
    // The version is cut out of the name, but the name itself keeps its spelling, since it later
    // becomes the end of the download address.
    return ManifestEntry{*version, std::string(name)};
}

// The last member of that name (a repeated name replaces the earlier one).
const json::Value* member(const json::Value& object, std::string_view name) {
    const json::Value* found = nullptr;
    for (const json::Member& m : object.members) {
        if (m.name == name) found = &m.value;
    }
    return found;
}

// A value may be a whole installer name or a bare version. One that is neither passes the turn to
// the next key; once a key yields an entry, later keys are not compared even if they hold a newer
// version.
std::optional<ManifestEntry> object_entry(const json::Value& object) {
    for (std::string_view key : kProductKeys) {
        const json::Value* value = member(object, key);
        if (!value || value->kind != json::Value::Kind::String) continue;
        if (auto entry = installer_entry(value->string)) return entry;
        // A bare "1.2.0" leads to the installer name KavriVideoConverter_Setup_1.2.0.exe.
        if (parse_version(value->string))
            return ManifestEntry{value->string, fmt::format("KavriVideoConverter_Setup_{}.exe", value->string)};
    }
    return std::nullopt;
}

std::optional<ManifestEntry> array_entry(const json::Value& array) {
    std::optional<ManifestEntry> newest;
    for (const json::Value& item : array.items) {
        // Other kinds of items are skipped rather than failing the array. Unlike in an object, a
        // bare version does not count here.
        if (item.kind != json::Value::Kind::String) continue;
        if (auto entry = installer_entry(item.string)) offer(newest, std::move(*entry));
    }
    return newest;
}

std::optional<ManifestEntry> json_entry(std::string_view text) {
    // Relies on read_manifest having trimmed the text, so that the first character tells JSON from
    // a plain list.
    if (!text.starts_with('{') && !text.starts_with('[')) return std::nullopt;
    auto document = json::parse_text(text);
    if (!document) return std::nullopt;
    if (document->kind == json::Value::Kind::Object) return object_entry(*document);
    if (document->kind == json::Value::Kind::Array) return array_entry(*document);
    return std::nullopt;
}

std::optional<ManifestEntry> line_entry(std::string_view text) {
    std::optional<ManifestEntry> newest;
    for (std::string_view line : split(text, '\n')) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim_unicode_whitespace(line);
        if (line.empty()) continue;
        // Lines that are not installer names are passed over, so other text may stand between
        // them.
        if (auto entry = installer_entry(line)) offer(newest, std::move(*entry));
    }
    return newest;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    std::vector<std::string_view> parts = split(text, '.');
    if (parts.size() < 2) return std::nullopt;
    auto major = parse_number(parts[0]);
    auto minor = parse_number(parts[1]);
    // A missing patch counts as 0, but one that is present must be a number: "1.2" gives 1.2.0 and
    // "1.2.x" gives nothing. Parts after the third are not looked at, so "1.2.3.beta" gives 1.2.3.
    std::optional<std::uint32_t> patch = parts.size() > 2 ? parse_number(parts[2]) : std::optional<std::uint32_t>(0);
    if (!major || !minor || !patch) return std::nullopt;
    return Version{*major, *minor, *patch};
}

std::optional<std::string> parse_installer_version(std::string_view name) {
    // Only the comparison uses this copy. The version is cut from `name` at the same positions,
    // which needs lower-casing to keep the length.
    std::string lower = text::to_lower_ascii(name);
    if (!lower.ends_with(kInstallerSuffix)) return std::nullopt;
    for (std::string_view prefix : kInstallerPrefixes) {
        // The length test keeps the subtraction in the next statement from going below zero.
        if (!lower.starts_with(prefix) || lower.size() < prefix.size() + kInstallerSuffix.size()) continue;
        std::string_view version = name.substr(prefix.size(), name.size() - prefix.size() - kInstallerSuffix.size());
        if (parse_version(version)) return std::string(version);
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<ManifestEntry> read_manifest(std::string_view body) {
    std::string_view text = text::trim_unicode_whitespace(body);
    if (text.empty()) return std::nullopt;
    // JSON that holds no usable entry also falls through to the line reader, not just text that
    // fails to parse.
    if (auto entry = json_entry(text)) return entry;
    return line_entry(text);
}

UpdateInfo update_info_for(const ManifestEntry& entry, const UpdateConfig& config) {
    auto latest = parse_version(entry.version);
    auto current = parse_version(kCurrentVersion);
    // A version that does not parse gives "no update" instead of an error. The comparison is by
    // number, major first: against 1.0.0, "1.0" is no update and "1.0.1" is one, and 1.10.0 is
    // newer than 1.9.0.
    return UpdateInfo{
        .current_version = std::string(kCurrentVersion),
        .latest_version = entry.version,
        .update_available = latest && current && *latest > *current,
        .download_url = config.products_url() + entry.installer_name,
        .installer_name = entry.installer_name,
    };
}

std::string update_info_to_json(const UpdateInfo& info) {
    json::Ordered object = json::Ordered::object();
    object["currentVersion"] = info.current_version;
    object["latestVersion"] = info.latest_version;
    object["updateAvailable"] = info.update_available;
    object["downloadUrl"] = info.download_url;
    object["installerName"] = info.installer_name;
    return json::dump_compact(object);
}

std::expected<UpdateInfo, std::string> check_update(const UpdateConfig& config) {
    auto client = update_client(std::chrono::seconds(30), config);
    if (!client) return std::unexpected(client.error());
    auto body = fetch(*client, config.products_url() + "version.json", kMaxManifestBytes,
                      {.request_failed = "Failed to fetch version info: {}",
                       .body_failed = "Failed to read version info: {}",
                       .bad_status = "Version server returned HTTP {}"});
    if (!body) return std::unexpected(body.error());
    // The converted text is needed only during this statement, because ManifestEntry holds its own
    // strings.
    auto entry = read_manifest(text::utf8_lossy(*body));
    if (!entry) return std::unexpected("Kavri Video Converter version info not found");
    return update_info_for(*entry, config);
}

}  // namespace kavriconverter_lib::app_update
