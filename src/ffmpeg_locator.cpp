/*
 * Picks the FFmpeg program to run and derives the matching ffprobe path from its text. find_ffmpeg
 * collects what depends on the process, the environment variable and the running executable's
 * path, and hands it to find_ffmpeg_from, which holds the search order. A candidate that does not
 * exist is passed over silently.
 */
#include "ffmpeg_locator.hpp"

#include <cstdlib>
#include <system_error>

#include "platform/known_folders.hpp"
#include "text.hpp"

namespace kavriconverter_lib {

namespace fs = std::filesystem;

namespace {

// The error_code overload turns an unreadable path into false instead of an exception, and a
// dangling link counts as absent.
bool exists_following_links(const fs::path& path) {
    if (path.empty()) return false;
    std::error_code ec;
    fs::file_status status = fs::status(path, ec);
    return !ec && fs::exists(status);
}

fs::path bundled(const fs::path& folder) { return folder / "3rd" / "ffmpeg" / "ffmpeg"; }

}  // namespace

fs::path find_ffmpeg_from(const std::optional<fs::path>& configured, const std::optional<fs::path>& executable,
                          const std::optional<std::string>& dev_dir) {
    if (configured && exists_following_links(*configured)) return *configured;
    if (executable) {
        fs::path folder = executable->parent_path();
        // A bare executable name has an empty parent, and joining onto that would search relative
        // to the working directory.
        if (!folder.empty()) {
            fs::path candidate = bundled(folder);
            if (exists_following_links(candidate)) return candidate;
        }
    }
    if (dev_dir && text::is_valid_utf8(*dev_dir)) {
        fs::path candidate = bundled(fs::path(*dev_dir));
        if (exists_following_links(candidate)) return candidate;
    }
    return fs::path("ffmpeg");
}

fs::path find_ffmpeg(const std::optional<fs::path>& configured) {
    std::optional<std::string> dev_dir;
    if (const char* value = std::getenv(kDevDirEnvVar)) dev_dir = std::string(value);
    return find_ffmpeg_from(configured, platform::current_exe(), dev_dir);
}

fs::path ffprobe_beside(const fs::path& ffmpeg) {
    // Trailing slashes go first, so "/opt/ffmpeg/" gives "/opt/ffprobe"; parent_path() would keep
    // "/opt/ffmpeg" as the folder.
    std::string s = ffmpeg.native();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    // No parent at all (empty path or the root): the working directory.
    if (s.empty() || s == "/") return fs::path(".") / "ffprobe";
    auto slash = s.rfind('/');
    // A bare name: the bare "ffprobe", found on PATH like the bare "ffmpeg".
    if (slash == std::string::npos) return fs::path("ffprobe");
    std::string_view folder(s.data(), slash);
    while (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    // The only separators were at the root, as in "/ffmpeg" or "//ffmpeg".
    if (folder.empty()) return fs::path("/ffprobe");
    return fs::path(folder) / "ffprobe";
}

}  // namespace kavriconverter_lib
