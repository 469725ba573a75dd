/*
 * Finds the user's folders from environment variables, the XDG user-dirs file and /proc, without
 * caching anything. The base directories fall back to a path under the home folder, while Videos
 * and Documents have no fallback and come back empty. The user-dirs file is itself looked up
 * through `config_dir`, so changing XDG_CONFIG_HOME or HOME also changes those two.
 */
#include "platform/known_folders.hpp"

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace kavriconverter_lib::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    // Copied at once, because a later change to the environment may invalidate the pointer.
    return std::string(value);
}

std::optional<fs::path> base_dir(const char* variable, const char* home_relative) {
    if (auto value = env_value(variable)) {
        fs::path p(*value);
        // The XDG base-directory rules ignore relative values.
        if (p.is_absolute()) return p;
    }
    if (auto home = home_dir()) return *home / home_relative;
    return std::nullopt;
}

// Parses one value of user-dirs.dirs: a double-quoted text that is either "$HOME/..." or an
// absolute path, with backslash escapes.
std::optional<fs::path> parse_user_dir_value(std::string_view raw, const fs::path& home) {
    while (!raw.empty() && (raw.back() == ' ' || raw.back() == '\t' || raw.back() == '\r')) raw.remove_suffix(1);
    // The length check stops a lone quote from counting as both the opening and the closing one.
    if (raw.size() < 2 || raw.front() != '"' || raw.back() != '"') return std::nullopt;
    raw = raw.substr(1, raw.size() - 2);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            // The character after a backslash is taken literally, so `\"` gives a quote; a
            // backslash at the very end is kept as it is.
            value.push_back(raw[++i]);
        } else {
            value.push_back(raw[i]);
        }
    }
    fs::path result;
    constexpr std::string_view kHome = "$HOME";
    // The name must end there or be followed by a slash: "$HOME/Videos" matches, "$HOMEX/Videos"
    // does not and is rejected below.
    if (value.starts_with(kHome) && (value.size() == kHome.size() || value[kHome.size()] == '/')) {
        std::string rest = value.substr(kHome.size());
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        if (rest.empty()) return std::nullopt;  // set to the home folder: disabled
        // The leading slashes had to go first, since joining an absolute path with `/` would
        // discard `home`.
        result = home / rest;
    } else if (!value.empty() && value.front() == '/') {
        result = value;
    } else {
        return std::nullopt;
    }
    std::error_code ec;
    // Also catches the home folder under another spelling or through a link. If the comparison
    // fails, for instance on a missing folder, it yields false and `user_dir` makes the existence
    // check.
    if (fs::equivalent(result, home, ec)) return std::nullopt;
    return result;
}

std::optional<fs::path> user_dir(std::string_view key) {
    auto config = config_dir();
    auto home = home_dir();
    if (!config || !home) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    if (!in) return std::nullopt;
    std::optional<fs::path> found;
    std::string line;
    while (std::getline(in, line)) {
        std::string_view view(line);
        while (!view.empty() && (view.front() == ' ' || view.front() == '\t')) view.remove_prefix(1);
        if (view.empty() || view.front() == '#') continue;
        auto eq = view.find('=');
        if (eq == std::string_view::npos || view.substr(0, eq) != key) continue;
        // A later line for the same key wins, as when the file is sourced by a shell.
        found = parse_user_dir_value(view.substr(eq + 1), *home);
    }
    std::error_code ec;
    // Tested after the whole file is read, so a last entry that is unusable does not bring back an
    // earlier one.
    if (found && !fs::is_directory(*found, ec)) return std::nullopt;
    return found;
}

}  // namespace

std::optional<fs::path> home_dir() {
    if (auto home = env_value("HOME")) return fs::path(*home);
    return std::nullopt;
}

std::optional<fs::path> config_dir() { return base_dir("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> data_dir() { return base_dir("XDG_DATA_HOME", ".local/share"); }

std::optional<fs::path> videos_dir() { return user_dir("XDG_VIDEOS_DIR"); }

std::optional<fs::path> documents_dir() { return user_dir("XDG_DOCUMENTS_DIR"); }

fs::path temp_dir() {
    if (auto tmp = env_value("TMPDIR")) return fs::path(*tmp);
    return fs::path("/tmp");
}

std::optional<fs::path> current_exe() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

}  // namespace kavriconverter_lib::platform
