#include "platform/regular_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "error.hpp"

namespace kavriconverter_lib::platform {

namespace {

constexpr std::size_t kReadBlock = 1 << 16;

FileRefusal system_refusal(int error) { return FileRefusal{error, os_error_text(error)}; }

FileRefusal size_refusal(std::uint64_t max_bytes) {
    return FileRefusal{0, fmt::format("file is larger than the {} byte limit", max_bytes)};
}

}  // namespace

std::optional<std::string> not_regular_file_reason(const struct stat& status) {
    if (S_ISDIR(status.st_mode)) return os_error_text(EISDIR);
    if (!S_ISREG(status.st_mode)) return std::string("not a regular file");
    return std::nullopt;
}

std::expected<OpenedFile, FileRefusal> open_regular_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::unexpected(system_refusal(errno));
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) return std::unexpected(system_refusal(errno));
    if (auto reason = not_regular_file_reason(status)) return std::unexpected(FileRefusal{0, std::move(*reason)});
    const auto size = static_cast<std::uint64_t>(status.st_size);
    if (size > max_bytes) return std::unexpected(size_refusal(max_bytes));
    return OpenedFile{std::move(fd), size};
}

std::expected<std::vector<std::uint8_t>, FileRefusal> read_regular_file(const std::filesystem::path& path,
                                                                        std::uint64_t max_bytes) {
    auto file = open_regular_file(path, max_bytes);
    if (!file) return std::unexpected(std::move(file.error()));
    std::vector<std::uint8_t> bytes;
    bytes.reserve(static_cast<std::size_t>(file->size));
    std::uint8_t block[kReadBlock];
    for (;;) {
        const ssize_t n = ::read(file->fd.get(), block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(system_refusal(errno));
        if (n == 0) return bytes;
        if (static_cast<std::uint64_t>(n) > max_bytes - bytes.size()) return std::unexpected(size_refusal(max_bytes));
        bytes.insert(bytes.end(), block, block + n);
    }
}

std::optional<std::string_view> special_file_kind(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return std::nullopt;
    if (S_ISCHR(status.st_mode) || S_ISBLK(status.st_mode)) return "a device";
    if (S_ISFIFO(status.st_mode)) return "a FIFO";
    if (S_ISSOCK(status.st_mode)) return "a socket";
    return std::nullopt;
}

std::error_code remove_file_or_link(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return {};  // nothing there to remove
    if (!S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) return {};
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::error_code(errno, std::generic_category());
    return {};
}

}  // namespace kavriconverter_lib::platform
