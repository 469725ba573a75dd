/*
 * Keeps a mutex-guarded list of child process ids that can all be killed at once, and creates,
 * fills and sweeps the program's temporary files. Ids enter and leave through register_pid and
 * unregister_pid, which run_capture_registered hands to the platform layer as its start and end
 * callbacks. kill_all_ffmpeg empties the list and passes the ids to kill_pid, which goes through a
 * replaceable function pointer. An exception while the list is changed or emptied poisons the
 * registry, and those operations then do nothing further. The temporary-file half shares no state
 * with the list; its parts are tied together by the common name prefix.
 */
#include "engine/media/process_registry.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <utility>

#include "log.hpp"
#include "platform/child_process.hpp"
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
    // Once true, registering, unregistering and kill_all_ffmpeg leave the list alone; the two
    // query functions still read it. In this code only set_poisoned clears it.
    bool poisoned = false;
};

// A function-local static is built on first use, and C++ guarantees that this happens once even
// when several threads arrive together.
Registry& registry() {
    static Registry instance;
    return instance;
}

void signal_kill(std::uint32_t pid) {
    // 0 would be our own process group and -1 every process: only a single positive id is signalled.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// Atomic because set_kill_function may swap it while another thread is inside kill_pid; no lock
// guards it.
std::atomic<KillFunction> g_kill{&signal_kill};

}  // namespace

void register_pid(std::uint32_t pid) {
    Registry& reg = registry();
    std::lock_guard lock(reg.mutex);
    if (reg.poisoned) return;
    try {
        // Duplicates are not checked for, so an id registered twice is listed twice and would be
        // signalled twice.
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

Result<std::filesystem::path> create_temp_file(std::string_view extension, std::string_view infix) {
    int last_error = EEXIST;
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::filesystem::path path = temp_name(infix, extension);
        // O_EXCL makes the open fail with EEXIST when the name is taken, even by a dangling link,
        // so an existing file is never reused.
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return path;
        }
        last_error = errno;
        // A taken name is worth another uuid, up to eight tries in total; errors such as a full
        // disk or a missing directory would just repeat.
        if (last_error != EEXIST) break;
    }
    return fail(AppError::io_errno(last_error));
}

Result<std::filesystem::path> write_temp_file(std::span<const std::uint8_t> bytes, std::string_view extension,
                                              std::string_view infix) {
    auto path = create_temp_file(extension, infix);
    if (!path) return path;
    // Reopened without O_CREAT: if the reserved file has vanished in the meantime this fails
    // instead of making a new one with other permissions.
    platform::UniqueFd fd(::open(path->c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
    std::error_code error = fd.valid() ? std::error_code() : std::error_code(errno, std::generic_category());
    if (!error) {
        if (auto written = platform::write_all(fd.get(), bytes); !written) error = written.error();
    }
    // Closed by hand because close can report a late write error that a destructor would swallow.
    // release() gives up ownership first, so the descriptor is not closed twice, and an earlier
    // error takes precedence.
    if (fd.valid() && ::close(fd.release()) != 0 && !error) error = std::error_code(errno, std::generic_category());
    if (error) {
        std::error_code ignored;
        std::filesystem::remove(*path, ignored);
        return fail(AppError::io(error));
    }
    return path;
}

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
        // lstat looks at the entry itself, so a link is judged by its own owner rather than its
        // target's. The remove below likewise deletes the link and leaves the target.
        if (::lstat(path.c_str(), &entry) != 0 || entry.st_uid != me) continue;
        log::debug(kLogTarget, "[TempCleanup] Removing {}", text::path_display(path));
        std::error_code remove_ec;
        std::filesystem::remove(path, remove_ec);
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
}  // namespace process_registry_testing

}  // namespace kavriconverter_lib::engine
