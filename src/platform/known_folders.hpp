// The user's folders on Linux: XDG base directories, the XDG user dirs (Videos, Documents),
// the temporary folder and the running executable. Every lookup reads the environment anew,
// so a caller (or a test) that changes HOME / XDG_* / TMPDIR sees the change at once.
#pragma once

#include <filesystem>
#include <optional>

namespace kavriconverter_lib::platform {

// $HOME when set and not empty.
std::optional<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config; none without either.
std::optional<std::filesystem::path> config_dir();

// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share; none without either.
std::optional<std::filesystem::path> data_dir();

// XDG_VIDEOS_DIR / XDG_DOCUMENTS_DIR from <config_dir>/user-dirs.dirs. None when the file or
// the entry is missing, malformed, names the home folder itself (a disabled entry), or names
// a folder that does not exist.
std::optional<std::filesystem::path> videos_dir();
std::optional<std::filesystem::path> documents_dir();

// $TMPDIR when set and not empty, else /tmp.
std::filesystem::path temp_dir();

// The running program's executable (/proc/self/exe); none when it cannot be read.
std::optional<std::filesystem::path> current_exe();

}  // namespace kavriconverter_lib::platform
