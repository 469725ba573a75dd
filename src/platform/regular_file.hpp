// The one check made before the program reads a path or hands it to FFmpeg, on the status of the
// path with links followed (stat, or fstat of a non-blocking open): only a regular file is read, so
// a FIFO, device or socket is refused at once and nothing waits for a writer.
#pragma once

#include <optional>
#include <string>

#include <sys/stat.h>

namespace kavriconverter_lib::platform {

// Why a file of this status is not read as a regular file ("not a regular file", or the
// system's text for a folder), or nothing when it is one.
std::optional<std::string> not_regular_file_reason(const struct stat& status);

}  // namespace kavriconverter_lib::platform
