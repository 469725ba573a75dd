#include "engine/media/process_registry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "log.hpp"
#include "platform/child_process.hpp"
#include "platform/file_lock.hpp"
#include "platform/known_folders.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::process_registry";
constexpr std::string_view kPoisonText = "poisoned lock: another task failed inside";

// The list and its lock. A holder that fails inside (an exception) poisons it, as a thread
// that dies holding a lock would.
struct Registry {
    std::mutex mutex;
    std::vector<std::uint32_t> pids;
    bool poisoned = false;
    bool closed = false;
};

// A function-local static is built on first use, and C++ guarantees that this happens once even
// when several threads arrive together.
Registry& registry() {
    static Registry instance;
    return instance;
}

void signal_kill(std::uint32_t pid) { (void)platform::signal_process(pid, SIGKILL); }

// Atomic because set_kill_function may swap it while another thread is inside kill_pid; no lock
// guards it.
std::atomic<KillFunction> g_kill{&signal_kill};

}  // namespace

void register_pid(std::uint32_t pid) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.poisoned) return;
    try {
        if (reg.closed) {
            kill_pid(pid);  // not reaped yet: its owner unregisters it before waiting
            return;
        }
        reg.pids.push_back(pid);
        log::info(kLogTarget, "[ProcessRegistry] Registered FFmpeg PID: {}", pid);
    } catch (...) {
        reg.poisoned = true;
    }
}

void unregister_pid(std::uint32_t pid) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.poisoned) return;
    try {
        std::erase(reg.pids, pid);
        log::info(kLogTarget, "[ProcessRegistry] Unregistered FFmpeg PID: {}", pid);
    } catch (...) {
        reg.poisoned = true;
    }
}

void kill_all_ffmpeg() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.poisoned) {
        log::error(kLogTarget, "[ProcessRegistry] Failed to lock PID registry: {}", kPoisonText);
        return;
    }
    // Signalled under the lock: an owner stopping its process unregisters it before reaping it,
    // so while the lock is held no listed id can have been reaped and handed to another process.
    try {
        // Taking the ids out first means the list is already empty when the first signal goes out,
        // and stays empty if the kill function throws partway.
        const std::vector<std::uint32_t> pids = std::exchange(reg.pids, {});
        for (std::uint32_t pid : pids) kill_pid(pid);
    } catch (...) {
        reg.poisoned = true;
    }
}

void close_process_registry() {
    {
        Registry& reg = registry();
        std::lock_guard lock(reg.mutex);
        reg.closed = true;
    }
    kill_all_ffmpeg();
}

void kill_pid(std::uint32_t pid) {
    log::info(kLogTarget, "[ProcessRegistry] Killing FFmpeg PID: {}", pid);
    // Takes no registry lock, which is what lets kill_all_ffmpeg call this while holding the
    // non-recursive mutex.
    g_kill.load()(pid);
}

std::vector<std::uint32_t> registered_pids() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    return reg.pids;
}

bool is_registered_pid(std::uint32_t pid) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    return std::find(reg.pids.begin(), reg.pids.end(), pid) != reg.pids.end();
}

platform::SysResult<platform::CapturedRun> run_capture_registered(const std::filesystem::path& program,
                                                                  const std::vector<std::string>& args) {
    return platform::run_capture(program, args, platform::PipeDrain::kDefaultKeepLimit,
                                 {.started = register_pid, .ending = unregister_pid});
}

// Null puts signal_kill back, so kill_pid never loads a null pointer.
KillFunction set_kill_function(KillFunction kill) { return g_kill.exchange(kill ? kill : &signal_kill); }

namespace {

// Builds a name without touching the disk: infix "stream_" and extension ".swf" give
// "kavriconverter_stream_<uuid>.swf".
std::filesystem::path temp_name(std::string_view infix, std::string_view extension) {
    while (!extension.empty() && extension.front() == '.') extension.remove_prefix(1);
    std::string name(kTempFilePrefix);
    name += infix;
    name += new_uuid_v4();
    name += '.';
    name += extension;
    return platform::temp_dir() / name;
}

}  // namespace

std::filesystem::path temp_file_path(std::string_view extension) { return temp_name({}, extension); }

namespace {

// The temporary files this process holds, by file identity: another open of one of them cannot
// take its lock, yet the close removes them.
struct HeldFiles {
    std::mutex mutex;
    std::vector<std::pair<dev_t, ino_t>> ids;
};

HeldFiles& held_files() {
    static HeldFiles instance;
    return instance;
}

std::optional<std::pair<dev_t, ino_t>> file_id(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) return std::nullopt;
    return std::pair{status.st_dev, status.st_ino};
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Whether the path still names the file open at `fd` (a sweep may have removed it before the lock).
bool still_named(const std::filesystem::path& path, int fd) {
    struct stat named {}, opened {};
    return ::lstat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && same_file(named, opened);
}

bool held_here(int fd) {
    const auto id = file_id(fd);
    if (!id) return false;
    std::lock_guard lock(held_files().mutex);
    return std::ranges::find(held_files().ids, *id) != held_files().ids.end();
}

}  // namespace

TempFile::TempFile(std::filesystem::path path, platform::UniqueFd lock) : path_(std::move(path)), lock_(std::move(lock)) {
    if (const auto id = file_id(lock_.get())) {
        std::lock_guard guard(held_files().mutex);
        held_files().ids.push_back(*id);
    }
}

TempFile::TempFile(TempFile&& other) noexcept : path_(std::move(other.path_)), lock_(std::move(other.lock_)) {
    other.path_.reset();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.reset();
        lock_ = std::move(other.lock_);
    }
    return *this;
}

void TempFile::remove() {
    if (!path_) return;
    ::unlink(path_->c_str());
    path_.reset();
    if (const auto id = file_id(lock_.get())) {
        std::lock_guard guard(held_files().mutex);
        if (auto found = std::ranges::find(held_files().ids, *id); found != held_files().ids.end())
            held_files().ids.erase(found);
    }
    lock_.reset();
}

Result<TempFile> create_temp_file(std::string_view extension, std::string_view infix) {
    int last_error = EEXIST;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::filesystem::path path = temp_name(infix, extension);
        platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) {
            last_error = errno;
            if (last_error != EEXIST) break;
            continue;
        }
        // Between the creation and the lock another instance's sweep could have taken the
        // unheld file away: then the name is made anew.
        if (platform::try_lock_file(fd.get()) && still_named(path, fd.get())) {
            return TempFile(std::move(path), std::move(fd));
        }
        last_error = ENOENT;
    }
    return fail(AppError::io_errno(last_error));
}

Result<TempFile> write_temp_file(std::initializer_list<std::span<const std::uint8_t>> parts,
                                 std::string_view extension, std::string_view infix) {
    auto file = create_temp_file(extension, infix);
    if (!file) return file;
    platform::UniqueFd fd(::open(file->path()->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    std::error_code error = fd.valid() ? std::error_code() : std::error_code(errno, std::generic_category());
    for (std::span<const std::uint8_t> part : parts) {
        if (error) break;
        if (auto written = platform::write_all(fd.get(), part); !written) error = written.error();
    }
    if (fd.valid() && ::close(fd.release()) != 0 && !error) error = std::error_code(errno, std::generic_category());
    if (error) return fail(AppError::io(error));  // the holder removes the file
    return file;
}

namespace {

// A swept entry that is a link is removed as it is: no run holds a link. A regular file is
// removed when this process holds it or its lock can be taken; it is removed under that lock.
void remove_unless_held_elsewhere(const std::filesystem::path& path, const struct stat& entry) {
    if (!S_ISLNK(entry.st_mode)) {
        platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (!fd || !still_named(path, fd.get())) return;
        if (!held_here(fd.get()) && !platform::lock_if_unheld_regular_file(fd.get())) {
            log::debug(kLogTarget, "[TempCleanup] Keeping {} (held by a running instance)", text::path_display(path));
            return;
        }
        log::debug(kLogTarget, "[TempCleanup] Removing {}", text::path_display(path));
        ::unlink(path.c_str());
        return;
    }
    log::debug(kLogTarget, "[TempCleanup] Removing {}", text::path_display(path));
    ::unlink(path.c_str());
}

}  // namespace

void cleanup_temp_files() {
    std::filesystem::path dir = platform::temp_dir();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return;
    const uid_t me = ::geteuid();
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        const std::filesystem::path path = it->path();
        std::error_code kind_ec;
        if (!std::filesystem::is_regular_file(path, kind_ec)) continue;  // follows links
        std::string name = path.filename().native();
        if (!text::is_valid_utf8(name) || !name.starts_with(kTempFilePrefix)) continue;
        // The temp dir may be shared by every user: only this user's own entries are swept.
        struct stat entry {};
        if (::lstat(path.c_str(), &entry) != 0 || entry.st_uid != me) continue;
        remove_unless_held_elsewhere(path, entry);
    }
}

namespace process_registry_testing {
void set_poisoned(bool poisoned) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.poisoned = poisoned;
}

bool lock_is_free() {
    Registry& reg = registry();
    std::unique_lock lock(reg.mutex, std::try_to_lock);
    return lock.owns_lock();
}

void reopen() {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.closed = false;
}
}  // namespace process_registry_testing

}  // namespace kavriconverter_lib::engine
