// Child processes over posix_spawn: argument vectors (never a shell), each standard stream piped,
// sent to /dev/null or inherited, all pipes O_CLOEXEC, SIGPIPE ignored here and default in the child.
//
//   auto child = platform::ChildProcess::spawn("ffmpeg", {"-i", platform::path_arg(input), ...},
//                                              {.stdin_mode = Stdio::Pipe, .stderr_mode = Stdio::Pipe});
//   if (!child) { if (platform::is_not_found(child.error())) ...; }
//   platform::PipeDrain err = platform::PipeDrain::each_line(child->take_stderr(), on_line);
//   child->write_stdin(bytes);  // an error (EPIPE) when the child is gone; the program lives
//   child->close_stdin();
//   err.finish();               // drained to the end before waiting
//   auto status = child->wait();
//
// The process id stays valid (the child cannot be reused by the system) until `wait` reaps it;
// `peek` and `kill` never reap. Anyone who hands the id to another thread (the process registry)
// must withdraw it before calling `wait`.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "error.hpp"

namespace kavriconverter_lib::platform {

template <class T>
using SysResult = std::expected<T, std::error_code>;

// The system's text for an error: "No such file or directory (os error 2)".
using kavriconverter_lib::os_error_text;

// True for the error a spawn reports when the program does not exist (ENOENT).
bool is_not_found(std::error_code code);

// A path as a child-process argument: made absolute, native bytes kept (never lossy), so that a
// name such as "x:y.mp4" or "-out.mp4" is never taken for a protocol or an option.
std::string path_arg(const std::filesystem::path& path);

// Sets SIGPIPE to SIG_IGN for this program, so a write to a dead child returns EPIPE. Idempotent;
// `ChildProcess::spawn` calls it.
void ignore_sigpipe();

// Sends one signal to the process with this id; true when it was delivered. 0 (our own process
// group) and ids above INT_MAX (negative as a pid_t: a group, or every process) are never signalled.
bool signal_process(std::uint32_t pid, int signal_number);

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    explicit operator bool() const { return valid(); }
    int release();
    void reset(int fd = -1);

private:
    int fd_ = -1;
};

// Writes all bytes, retrying on EINTR and short writes. EPIPE when the reader is gone; a write
// that accepts nothing is EIO.
SysResult<void> write_all(int fd, std::span<const std::uint8_t> bytes);
SysResult<void> write_all(int fd, std::string_view bytes);
// Reads until `buffer` is full or the end of input; returns the number of bytes read (less than
// the buffer's size only at the end).
SysResult<std::size_t> read_full(int fd, std::span<std::uint8_t> buffer);

// How a child ended.
struct ExitStatus {
    bool exited = false;  // ended through exit(); else killed by `signal`
    int code = 0;         // exit code when exited
    int signal = 0;       // the terminating signal when not exited
    bool core_dumped = false;

    bool success() const { return exited && code == 0; }
    // "exit code: 1", "signal: 9 (SIGKILL)", "signal: 11 (SIGSEGV) (core dumped)".
    std::string to_string() const;
};

enum class Stdio {
    Null,     // /dev/null
    Pipe,     // a pipe to this program
    Inherit,  // this program's own stream
};

struct SpawnOptions {
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Null;
    Stdio stderr_mode = Stdio::Null;
    // Starts the child in a session of its own (setsid), so it outlives this program's terminal.
    bool new_session = false;
};

class ChildProcess {
public:
    // Starts `program` with `args` (argv[0] is the program text). A program name without a "/" is
    // looked up on PATH. A missing program gives an error for which is_not_found() is true.
    // Descriptors other than 0-2 are never inherited by the child.
    static SysResult<ChildProcess> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                         const SpawnOptions& options = {});

    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&& other) noexcept;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    // A child that was neither waited for nor detached is killed (SIGKILL) and reaped here.
    ~ChildProcess();

    pid_t pid() const { return pid_; }
    // The process id as the registry keeps it.
    std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }

    // The parent's ends of the piped streams (invalid when not piped or already taken/closed).
    UniqueFd& stdin_fd() { return stdin_; }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // Writes to the child's standard input; an error (EPIPE) when the child closed it or ended,
    // EBADF when standard input is not piped or already closed.
    SysResult<void> write_stdin(std::span<const std::uint8_t> bytes);
    // Closes the parent's end of standard input, so the child sees the end of its input.
    void close_stdin() { stdin_.reset(); }

    // Waits for the child to end and reaps it. Repeated calls return the same status.
    SysResult<ExitStatus> wait();
    // The exit status if the child has ended, without reaping it (the id stays reserved).
    std::optional<ExitStatus> peek() const;
    // As `peek`, with the query's own failure (ECHILD when the child was reaped elsewhere, as
    // with SIGCHLD ignored) kept apart from "still running".
    SysResult<std::optional<ExitStatus>> try_peek() const;
    // Blocks until the child has ended and returns how, without reaping it: the id stays
    // reserved, so it can still be withdrawn from other threads before `wait` reaps it.
    SysResult<ExitStatus> wait_exit() const;
    // Waits up to `timeout` for the child to end, without reaping it; no value while it still
    // runs. Returns as soon as the child ends (through a pidfd; a plain sleep without one).
    SysResult<std::optional<ExitStatus>> wait_exit_for(std::chrono::milliseconds timeout) const;
    // Sends a signal (SIGKILL unless told). ESRCH once the child was reaped.
    SysResult<void> kill(int signal_number = SIGKILL);
    // Gives up ownership: a detached thread reaps the child when it ends. No more calls allowed.
    void detach();

    bool reaped() const { return reaped_.has_value(); }

private:
    explicit ChildProcess(pid_t pid) : pid_(pid) {}
    // waitid(WEXITED | WNOWAIT | extra_flags) on the child; no value while it still runs.
    SysResult<std::optional<ExitStatus>> peek_exit(int extra_flags) const;
    void release_state();

    pid_t pid_ = -1;
    std::optional<ExitStatus> reaped_;
    // Set when the system reports no such child (reaped elsewhere): its id is never signalled.
    mutable bool gone_ = false;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// Drains a pipe to its end on its own thread so that the child never blocks on a full pipe.
// The thread is joined by `finish` or the destructor.
class PipeDrain {
public:
    // At most this many bytes are kept: the first half and the last half of the stream. The
    // bytes between are read and dropped, and the seam falls on line ends where there are any.
    static constexpr std::size_t kDefaultKeepLimit = 16u << 20;
    // Lines longer than this are delivered in pieces.
    static constexpr std::size_t kMaxLine = 1u << 20;

    using LineHandler = std::function<void(std::string_view line)>;

    // Keeps what is read (the head and the tail of at most `keep_limit` bytes).
    static PipeDrain collect(UniqueFd fd, std::size_t keep_limit = kDefaultKeepLimit);
    // Calls `on_line` on the drain thread for every line, without its "\n" or "\r\n"; a last line
    // without a line feed is delivered too. An exception from the handler is swallowed and the
    // pipe is still drained.
    static PipeDrain each_line(UniqueFd fd, LineHandler on_line);

    PipeDrain() = default;
    PipeDrain(PipeDrain&&) noexcept = default;
    PipeDrain& operator=(PipeDrain&& other) noexcept;
    ~PipeDrain();

    // Waits for the end of the pipe; returns what `collect` kept (empty for `each_line`).
    std::string finish();
    bool truncated() const;

private:
    struct State;
    std::shared_ptr<State> state_;
    std::thread thread_;
};

// The result of a run whose output was captured.
struct CapturedRun {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

// Told about the child of a run: `started` right after the spawn, `ending` before the child is
// reaped (on every path), so that an id handed on is withdrawn while it still names the child.
struct RunWatch {
    std::function<void(std::uint32_t id)> started{};
    std::function<void(std::uint32_t id)> ending{};
};

// Runs a program with standard input from /dev/null, captures standard output and standard error
// completely (each kept as head and tail of at most `keep_limit` bytes, the rest drained and
// dropped) and waits for it.
SysResult<CapturedRun> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   std::size_t keep_limit = PipeDrain::kDefaultKeepLimit,
                                   const RunWatch& watch = {});

// Runs a program with all three streams on /dev/null and waits for it.
SysResult<ExitStatus> run_quiet(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace kavriconverter_lib::platform
