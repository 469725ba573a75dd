// The one check made before the program reads a path or hands it to FFmpeg: after following
// links the path must name a regular file. A FIFO, device or socket is refused at once and never
// opened, so nothing waits for a writer.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/stat.h>

namespace kavriconverter_lib::platform {

// Why a file of this status is not read as a regular file ("not a regular file", or the
// system's text for a folder), or nothing when it is one.
std::optional<std::string> not_regular_file_reason(const struct stat& status);

// The size of the regular file at `path`; otherwise the reason above, or the system's error text
// ("No such file or directory (os error 2)").
std::expected<std::uintmax_t, std::string> regular_file_size(const std::filesystem::path& path);

}  // namespace kavriconverter_lib::platform
