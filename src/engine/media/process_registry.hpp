// The process-wide list of running FFmpeg process ids (so that clearing the job list or closing
// the window can end them all) and the program's temporary files.
//
// Register a child's id right after spawning it; unregister it before reaping it
// (ChildProcess::wait), so that a killed id always still names our own child.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "platform/child_process.hpp"

namespace kavriconverter_lib::engine {

// Every temporary file of the program begins with this name.
inline constexpr std::string_view kTempFilePrefix = "kavriconverter_";

void register_pid(std::uint32_t pid);
// Removes every copy of the id.
void unregister_pid(std::uint32_t pid);
// Empties the registry and ends every process that stood in it, in registration order, all under
// the registry's lock (the kill function must not touch the registry).
void kill_all_ffmpeg();
// Ends one process (SIGKILL). Does not touch the registry; failures are ignored.
void kill_pid(std::uint32_t pid);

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

// Reserves a fresh empty file "<temp dir>/kavriconverter_<infix><uuid>.<extension>", created
// exclusively with mode 0600 (never through an existing name or link). A program that later
// writes the file (FFmpeg with -y) keeps that mode.
Result<std::filesystem::path> create_temp_file(std::string_view extension, std::string_view infix = {});
// create_temp_file filled with `bytes`; the file is removed again when writing it fails.
Result<std::filesystem::path> write_temp_file(std::span<const std::uint8_t> bytes, std::string_view extension,
                                              std::string_view infix = {});

// Deletes this user's regular files (links to files count) in the temp dir whose names are
// valid UTF-8 beginning with kTempFilePrefix. One level; failures are ignored.
void cleanup_temp_files();

namespace process_registry_testing {
// Marks the registry lock as poisoned (a holder failed inside) or clears the mark.
void set_poisoned(bool poisoned);
// Whether another thread could take the registry's lock now; never call it holding the lock.
bool lock_is_free();
}  // namespace process_registry_testing

}  // namespace kavriconverter_lib::engine
