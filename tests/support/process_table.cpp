#include "support/process_table.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace kavri_test {

namespace {

// The whole contents of a /proc file; empty when it cannot be opened or read (the process ended).
std::string read_proc_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) text.clear();
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

std::string proc_path(std::uint32_t pid, const char* file) { return "/proc/" + std::to_string(pid) + "/" + file; }

// The fields of /proc/PID/stat after the name: "PID (COMM) S PPID ...". The name may hold blanks
// and parentheses; the state follows the last ')'. Empty when the process is gone.
std::string stat_after_name(std::uint32_t pid) {
    const std::string stat = read_proc_file(proc_path(pid, "stat"));
    const std::size_t paren = stat.rfind(')');
    return paren == std::string::npos || paren + 2 >= stat.size() ? std::string() : stat.substr(paren + 2);
}

}  // namespace

char process_state(std::uint32_t pid) {
    const std::string fields = stat_after_name(pid);
    return fields.empty() ? 0 : fields[0];
}

bool process_ended(std::uint32_t pid) {
    const char state = process_state(pid);
    return state == 'Z' || state == 0;
}

std::string process_cmdline(std::uint32_t pid) { return read_proc_file(proc_path(pid, "cmdline")); }

std::vector<std::uint32_t> listed_pids() {
    std::vector<std::uint32_t> pids;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return pids;
    while (const dirent* entry = ::readdir(proc)) {
        const std::string name = entry->d_name;
        if (!name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isdigit(c); })) {
            pids.push_back(static_cast<std::uint32_t>(std::strtoul(name.c_str(), nullptr, 10)));
        }
    }
    ::closedir(proc);
    return pids;
}

std::vector<std::uint32_t> child_pids() {
    const unsigned long self = static_cast<unsigned long>(::getpid());
    std::vector<std::uint32_t> children;
    for (std::uint32_t pid : listed_pids()) {
        const std::string fields = stat_after_name(pid);
        if (fields.size() > 2 && std::strtoul(fields.c_str() + 2, nullptr, 10) == self) children.push_back(pid);
    }
    return children;
}

}  // namespace kavri_test
