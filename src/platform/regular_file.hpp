// The checks made on a path before the program reads it, hands it to FFmpeg or writes over it.
//
// Reading: a non-blocking open with links followed, then fstat: only a regular file within its
// size cap is read, so a FIFO, device or socket is refused at once and nothing waits for a
// writer, and a missing permission says so.
// Writing: only a regular file or a symbolic link standing at an output path (links not
// followed) is ever removed or replaced; a device, FIFO or socket there is left alone.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include "platform/child_process.hpp"

namespace kavriconverter_lib::platform {

// Why a file of this status is not read as a regular file ("not a regular file", or the
// system's text for a folder), or nothing when it is one.
std::optional<std::string> not_regular_file_reason(const struct stat& status);

// Why a path was not opened or read as a regular file.
struct FileRefusal {
    int os_error = 0;    // the system's error of the open, fstat or read; 0 for a refused kind or size
    std::string reason;  // the system's text, the kind's (not_regular_file_reason) or the size limit's
};

struct OpenedFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};

inline constexpr std::uint64_t kNoSizeCap = std::numeric_limits<std::uint64_t>::max();

// Opens `path` for reading, links followed, without waiting on a FIFO or device: only a regular
// file of at most `max_bytes` passes ("file is larger than the {} byte limit" otherwise).
std::expected<OpenedFile, FileRefusal> open_regular_file(const std::filesystem::path& path,
                                                         std::uint64_t max_bytes = kNoSizeCap);

// The whole content of a file that open_regular_file passes; one that grows past `max_bytes`
// while it is read is refused alike.
std::expected<std::vector<std::uint8_t>, FileRefusal> read_regular_file(const std::filesystem::path& path,
                                                                        std::uint64_t max_bytes);

// "a device", "a FIFO" or "a socket" when one stands at `path` (links not followed); none for
// nothing, a regular file, a symbolic link or a folder.
std::optional<std::string_view> special_file_kind(const std::filesystem::path& path);

// Deletes the regular file or symbolic link standing at `path` (a link itself, never its target);
// a folder, device, FIFO or socket stays. The system's error when a deletion failed, else none.
std::error_code remove_file_or_link(const std::filesystem::path& path);

}  // namespace kavriconverter_lib::platform
