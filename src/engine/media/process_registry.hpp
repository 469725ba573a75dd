// The process-wide list of running FFmpeg process ids (so that clearing the job list or closing
// the window can end them all) and the program's temporary files.
//
// Register a child's id right after spawning it; unregister it before reaping it
// (ChildProcess::wait), so that a killed id always still names our own child.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/child_process.hpp"

namespace kavriconverter_lib::engine {

// Every temporary file of the program begins with this name.
inline constexpr std::string_view kTempFilePrefix = "kavriconverter_";

// While the registry is closed (the program is closing) every id registered is killed at once.
void register_pid(std::uint32_t pid);
// Removes every copy of the id.
void unregister_pid(std::uint32_t pid);
// Empties the registry and ends every process that stood in it, in registration order, all under
// the registry's lock (the kill function must not touch the registry).
void kill_all_ffmpeg();
// Ends one process (SIGKILL). Does not touch the registry; failures are ignored.
void kill_pid(std::uint32_t pid);
// kill_all_ffmpeg, and from now on every process registered is killed as soon as it is: the
// program is closing and no run may leave a process behind.
void close_process_registry();

// The registered ids in registration order.
std::vector<std::uint32_t> registered_pids();
// Whether the id stands in the registry (false once kill_all_ffmpeg has taken it out).
bool is_registered_pid(std::uint32_t pid);

// run_capture with the child registered while it runs, so that kill_all_ffmpeg ends it.
platform::SysResult<platform::CapturedRun> run_capture_registered(const std::filesystem::path& program,
                                                                  const std::vector<std::string>& args);

// What kill_pid uses to end a process; tests inject a recorder. Returns the previous function.
using KillFunction = void (*)(std::uint32_t pid);
KillFunction set_kill_function(KillFunction kill);

// "<temp dir>/kavriconverter_<uuid>.<extension>" (leading dots of the extension dropped).
// Creates nothing.
std::filesystem::path temp_file_path(std::string_view extension);

// A temporary file made by create_temp_file: held locked (file_lock.hpp) while its holder lives,
// so that another instance's sweep leaves it; the holder deletes it. Programs that write it by its
// path (FFmpeg with -y) open the same file, which keeps the lock and the mode 0600.
class TempFile {
public:
    TempFile() = default;
    TempFile(TempFile&& other) noexcept;
    TempFile& operator=(TempFile&& other) noexcept;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { remove(); }

    // None once removed or moved from.
    const std::optional<std::filesystem::path>& path() const { return path_; }
    // Deletes the file and lets it go; every failure is ignored.
    void remove();

private:
    friend Result<TempFile> create_temp_file(std::string_view extension, std::string_view infix);
    TempFile(std::filesystem::path path, platform::UniqueFd lock);

    std::optional<std::filesystem::path> path_;
    platform::UniqueFd lock_;
};

// Reserves a fresh empty file "<temp dir>/kavriconverter_<infix><uuid>.<extension>", created
// exclusively with mode 0600 (never through an existing name or link) and held from the start.
Result<TempFile> create_temp_file(std::string_view extension, std::string_view infix = {});
// create_temp_file filled with `parts`, one after the other; the file goes again when writing fails.
Result<TempFile> write_temp_file(std::initializer_list<std::span<const std::uint8_t>> parts,
                                 std::string_view extension, std::string_view infix = {});

// Deletes this user's regular files (links to files count) in the temp dir whose names are valid
// UTF-8 beginning with kTempFilePrefix, except those another running instance holds: this
// process's own held files go too (start-up has none; the close ends their runs). One level;
// failures are ignored.
void cleanup_temp_files();

namespace process_registry_testing {
// Marks the registry lock as poisoned (a holder failed inside) or clears the mark.
void set_poisoned(bool poisoned);
// Whether another thread could take the registry's lock now; never call it holding the lock.
bool lock_is_free();
// Opens the registry again after close_process_registry.
void reopen();
}  // namespace process_registry_testing

}  // namespace kavriconverter_lib::engine
