#include "platform/regular_file.hpp"

#include <cerrno>

#include "error.hpp"

namespace kavriconverter_lib::platform {

std::optional<std::string> not_regular_file_reason(const struct stat& status) {
    if (S_ISDIR(status.st_mode)) return os_error_text(EISDIR);
    if (!S_ISREG(status.st_mode)) return std::string("not a regular file");
    return std::nullopt;
}

std::expected<std::uintmax_t, std::string> regular_file_size(const std::filesystem::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::unexpected(os_error_text(errno));
    if (auto reason = not_regular_file_reason(status)) return std::unexpected(std::move(*reason));
    return static_cast<std::uintmax_t>(status.st_size);
}

}  // namespace kavriconverter_lib::platform
