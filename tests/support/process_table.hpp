// Reads of /proc for tests. A process may end while it is read: that is a state (gone), never an
// error or an exception.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kavri_test {

// The state letter of /proc/PID/stat ('R', 'S', 'T', 'Z', ...); 0 when there is no such process.
char process_state(std::uint32_t pid);

// The process has ended: a zombie until it is reaped, or gone.
bool process_ended(std::uint32_t pid);

// The command line of the process, its arguments separated by NULs; empty when it is gone.
std::string process_cmdline(std::uint32_t pid);

// The ids of the processes listed in /proc at the moment.
std::vector<std::uint32_t> listed_pids();

// The children of this process that have not been reaped yet (ended ones are in state 'Z').
std::vector<std::uint32_t> child_pids();

}  // namespace kavri_test
