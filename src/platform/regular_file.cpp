/*
 * Turns a file status into a refusal text, testing for folders first so that they get the system's
 * wording.
 */
#include "platform/regular_file.hpp"

#include <cerrno>

#include "error.hpp"

namespace kavriconverter_lib::platform {

std::optional<std::string> not_regular_file_reason(const struct stat& status) {
    if (S_ISDIR(status.st_mode)) return os_error_text(EISDIR);
    if (!S_ISREG(status.st_mode)) return std::string("not a regular file");
    return std::nullopt;
}

}  // namespace kavriconverter_lib::platform
