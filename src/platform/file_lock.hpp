// Files held by a running program: an exclusive advisory lock (flock) on an open descriptor, kept
// for as long as the file is in use. Another instance's sweep removes only files whose lock it can
// take, so a file in use is never removed under its holder.
#pragma once

namespace kavriconverter_lib::platform {

// Takes the exclusive lock of the open file without waiting; false when another open file
// description holds it (this process's own included) or the lock cannot be taken.
bool try_lock_file(int fd);

// For a sweep: true when `fd` is a regular file that nobody holds, locked now by `fd`.
bool lock_if_unheld_regular_file(int fd);

}  // namespace kavriconverter_lib::platform
