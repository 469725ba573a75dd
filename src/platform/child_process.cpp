/*
 * Starts child processes with posix_spawn, connects their standard streams to pipes, null or the
 * parent's own streams, and reports how they ended. A spawned child is owned by one object:
 * peeking looks at its end without reaping it, waiting reaps it and caches the status, and
 * destroying the object kills and reaps a child that is still owned. Pipe output is read either by
 * a background thread that keeps text or hands over lines, or by a poll loop in the one-shot
 * capture run. Errors travel as error codes built from errno values, and no id is signalled or
 * waited on once it may belong to another process.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cerrno>
#include <mutex>

extern char** environ;

namespace kavriconverter_lib::platform {

namespace {

// The posix_spawn family returns its error number and leaves errno unspecified, so those results
// come here directly; last_errno is for calls that set errno and must run before another call
// overwrites it.
std::error_code errno_code(int value) { return std::error_code(value, std::generic_category()); }
std::error_code last_errno() { return errno_code(errno); }

// Decodes a waitpid word into one of two forms: exit(3) gives exited with code 3, while a death by
// SIGKILL leaves exited unset and stores signal 9.
ExitStatus status_from_wait(int raw) {
    ExitStatus status;
    if (WIFEXITED(raw)) {
        status.exited = true;
        status.code = WEXITSTATUS(raw);
    } else if (WIFSIGNALED(raw)) {
        status.signal = WTERMSIG(raw);
        status.core_dumped = WCOREDUMP(raw);
    }
    return status;
}

// Blocks until the child ends and reaps it. After success the kernel may reuse the pid, so callers
// must not signal or wait on it again.
SysResult<ExitStatus> wait_pid(pid_t pid) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0) {
        if (errno != EINTR) return std::unexpected(last_errno());
    }
    return status_from_wait(raw);
}

// Owns the spawn attribute objects for the duration of one spawn.
struct SpawnSetup {
    // Each flag is set only after its init call succeeded, because destroying an object that was
    // never initialised is undefined. An early return from spawn therefore cleans up just what
    // exists.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnSetup() {
        if (actions_ok) posix_spawn_file_actions_destroy(&actions);
        if (attr_ok) posix_spawnattr_destroy(&attr);
    }
};

// One standard stream: the child's end is placed at `target`, the parent keeps the other end.
int plan_stream(SpawnSetup& setup, Stdio mode, int target, bool child_reads, UniqueFd& child_end,
                UniqueFd& parent_end) {
    // Returns 0 or an error number, like the posix_spawn calls. The queued actions run later, in
    // the child.
    switch (mode) {
        case Stdio::Inherit: return 0;
        case Stdio::Null:
            return posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null",
                                                    child_reads ? O_RDONLY : O_WRONLY, 0);
        case Stdio::Pipe: {
            int fds[2];
            // Close-on-exec is set atomically with creation, so a process started at the same
            // moment by another thread can't inherit an end. An inherited write end would hold
            // back end of file.
            if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
            UniqueFd read_end(fds[0]);
            UniqueFd write_end(fds[1]);
            // The direction decides the ends: for stdin the child gets the read end and the parent
            // the write end, for stdout and stderr the reverse.
            child_end = child_reads ? std::move(read_end) : std::move(write_end);
            parent_end = child_reads ? std::move(write_end) : std::move(read_end);
            // dup2 clears close-on-exec on the copy; glibc also clears it when the numbers match.
            return posix_spawn_file_actions_adddup2(&setup.actions, child_end.get(), target);
        }
    }
    return EINVAL;
}

// Splits the stream at line feeds, carrying partial lines between reads: "ab\ncd" followed by
// "e\n" delivers "ab" and then "cde". Empty lines are delivered too.
void drain_lines(int fd, const PipeDrain::LineHandler& handler_in) {
    // A local copy, so that it can be cleared after a throw without touching the caller's handler.
    PipeDrain::LineHandler handler = handler_in;
    std::string line;
    std::array<char, 65536> buffer;
    auto deliver = [&](std::string_view text) {
        if (!handler) return;
        if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
        try {
            handler(text);
        } catch (...) {
            handler = nullptr;  // a failing handler gets no more lines; the pipe is still drained
        }
    };
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
        while (!chunk.empty()) {
            std::size_t lf = chunk.find('\n');
            if (lf == std::string_view::npos) {
                line.append(chunk);
                // Bounds memory when no line feed comes: the text so far goes out as if it were a
                // line, and the rest follows in later calls. A piece can exceed the limit by up to
                // one read.
                if (line.size() >= PipeDrain::kMaxLine) {
                    deliver(line);
                    line.clear();
                }
                break;
            }
            line.append(chunk.substr(0, lf));
            deliver(line);
            line.clear();
            chunk.remove_prefix(lf + 1);
        }
    }
    // Output that ends without a line feed still gives its last line.
    if (!line.empty()) deliver(line);
}

// Keeps the first half and the last half of at most `limit` bytes of a stream, so that both
// a program's first lines and its last ones (where the final error stands) survive.
class HeadTailBuffer {
public:
    // An odd limit gives the spare byte to the head: 5 splits into 3 and 2. With a limit of 0
    // nothing is kept.
    explicit HeadTailBuffer(std::size_t limit) : head_limit_(limit - limit / 2), tail_limit_(limit / 2) {}

    // With limit 8, the 13 bytes "abcdefghijklm" put "abcd" in the head and nine bytes in the
    // tail; nine is more than twice 4, so the tail shrinks to "jklm".
    void append(std::string_view chunk) {
        // The head never grows past its limit while appending, so this subtraction can't wrap.
        const std::size_t room = head_limit_ - head_.size();
        head_.append(chunk.substr(0, room));
        if (chunk.size() <= room) return;
        tail_.append(chunk.substr(room));
        // Dropping only once twice the tail has gathered keeps the cost per byte constant.
        if (tail_.size() > 2 * tail_limit_) drop_tail_front();
    }

    // The tail may hold more than its limit without having been trimmed yet, and that already
    // counts as truncated because take() will cut it.
    bool truncated() const { return dropped_ || tail_.size() > tail_limit_; }

    // What was kept; when bytes were dropped, the seam falls on line ends where there are any.
    std::string take() {
        // The tail receives bytes only once the head is full, so with nothing dropped the two
        // halves join seamlessly. Both are used up or altered here, so call this after the last
        // append.
        if (!truncated()) return std::move(head_) + tail_;
        drop_tail_front();
        std::string_view tail = tail_;
        // If the last dropped byte was a line feed, the tail already starts on a whole line and
        // its first line must stay. Otherwise that line is a fragment and is removed.
        if (before_tail_ != '\n') {
            if (std::size_t lf = tail.find('\n'); lf != std::string_view::npos) tail.remove_prefix(lf + 1);
        }
        // Cuts the head's unfinished last line. With limit 12, "ab\ncdefgh\nijk\n" leaves
        // "ab\ncde" and "h\nijk\n", which become "ab\nijk\n".
        if (std::size_t lf = head_.rfind('\n'); lf != std::string::npos) head_.resize(lf + 1);
        return std::move(head_.append(tail));
    }

private:
    void drop_tail_front() {
        if (tail_.size() <= tail_limit_) return;
        const std::size_t excess = tail_.size() - tail_limit_;
        // Read before the erase; the check above makes the excess at least 1, so the index is
        // valid.
        before_tail_ = tail_[excess - 1];
        tail_.erase(0, excess);
        dropped_ = true;
    }

    std::size_t head_limit_;
    std::size_t tail_limit_;
    std::string head_;
    std::string tail_;
    bool dropped_ = false;
    char before_tail_ = '\n';
};

}  // namespace

bool is_not_found(std::error_code code) { return code == std::errc::no_such_file_or_directory; }

// An absolute path begins with a slash, so a file named "-v" can't be read as an option by the
// program that receives it. If the path can't be made absolute, it is passed as given.
std::string path_arg(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    return ec ? path.native() : absolute.native();
}

// Changes the signal disposition of the whole process: writing to a pipe whose reader is gone then
// fails with EPIPE instead of ending the program.
void ignore_sigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction action {};
        action.sa_handler = SIG_IGN;
        sigemptyset(&action.sa_mask);
        ::sigaction(SIGPIPE, &action, nullptr);
    });
}

bool signal_process(std::uint32_t pid, int signal_number) {
    // kill gives special meaning to 0 (the caller's own process group) and to negative ids.
    // Without the upper bound, 4294967295 would become -1 and signal every process it may.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), signal_number) == 0;
}

// ---- UniqueFd ----

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

int UniqueFd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

// Closes the descriptor held before taking the new one, so the argument must not be the descriptor
// already held.
void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

// Repeats after partial writes: if 4 of 10 bytes are accepted, the next call offers the other 6.
// On an error the caller doesn't learn how many bytes went out. Empty input succeeds without a
// system call.
SysResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_errno());
        }
        // A write that accepts nothing would repeat for ever.
        if (n == 0) return std::unexpected(errno_code(EIO));
        bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

SysResult<void> write_all(int fd, std::string_view bytes) {
    return write_all(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// A count below the buffer size means end of file, not an error. A read error discards the count
// of bytes already placed in the buffer.
SysResult<std::size_t> read_full(int fd, std::span<std::uint8_t> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        ssize_t n = ::read(fd, buffer.data() + done, buffer.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_errno());
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Gives, for example, "exit code: 3" or "signal: 11 (SIGSEGV) (core dumped)". sigabbrev_np returns
// the name without its SIG prefix, or null for an unknown number, which then stands alone.
std::string ExitStatus::to_string() const {
    if (exited) return "exit code: " + std::to_string(code);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (core_dumped) text += " (core dumped)";
    return text;
}

// ---- ChildProcess ----

SysResult<ChildProcess> ChildProcess::spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                                            const SpawnOptions& options) {
    ignore_sigpipe();
    const std::string& program_text = program.native();
    // Reported as ENOENT, so is_not_found treats an empty program name like a missing one.
    if (program_text.empty()) return std::unexpected(errno_code(ENOENT));

    SpawnSetup setup;
    if (int rc = posix_spawn_file_actions_init(&setup.actions)) return std::unexpected(errno_code(rc));
    setup.actions_ok = true;
    if (int rc = posix_spawnattr_init(&setup.attr)) return std::unexpected(errno_code(rc));
    setup.attr_ok = true;

    // The file actions store only descriptor numbers, so the child's ends must stay open until the
    // spawn call has returned.
    UniqueFd child_in, child_out, child_err;
    UniqueFd parent_in, parent_out, parent_err;
    // Actions run in the child in the order they were added. The stream setup must precede the
    // close of everything from 3 up, or the pipe ends would be gone before dup2 copies them.
    if (int rc = plan_stream(setup, options.stdin_mode, 0, true, child_in, parent_in))
        return std::unexpected(errno_code(rc));
    if (int rc = plan_stream(setup, options.stdout_mode, 1, false, child_out, parent_out))
        return std::unexpected(errno_code(rc));
    if (int rc = plan_stream(setup, options.stderr_mode, 2, false, child_err, parent_err))
        return std::unexpected(errno_code(rc));
    // Nothing beyond the three standard streams reaches the child, even descriptors that other
    // code opened without close-on-exec.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3)) return std::unexpected(errno_code(rc));

    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
    // child, undoing what ignore_sigpipe did in this process.
    sigaddset(&defaults, SIGPIPE);
    sigset_t mask;
    // The empty mask lets the child start with no signal blocked, even if the spawning thread
    // blocks some.
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setsigmask(&setup.attr, &mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    // In a session of its own the child has no controlling terminal, so an interrupt typed at this
    // program's terminal doesn't reach it.
    if (options.new_session) flags |= POSIX_SPAWN_SETSID;
    posix_spawnattr_setflags(&setup.attr, flags);

    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    // The array points into program_text and args without copying, so both must outlive the spawn
    // call. The casts only satisfy its signature; the strings are not modified.
    argv.push_back(const_cast<char*>(program_text.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    pid_t pid = -1;
    // A bare name such as "tool" is looked up in PATH, while "./tool" is used as a path.
    bool search_path = program_text.find('/') == std::string::npos;
    int rc = search_path ? ::posix_spawnp(&pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(), environ)
                         : ::posix_spawn(&pid, program_text.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
    if (rc != 0) return std::unexpected(errno_code(rc));

    // Only the parent's ends move into the result. If the parent kept a write end of the child's
    // stdout, a reader here would never see end of file.
    ChildProcess child(pid);
    child.stdin_ = std::move(parent_in);
    child.stdout_ = std::move(parent_out);
    child.stderr_ = std::move(parent_err);
    return child;  // the child's ends close here
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      reaped_(other.reaped_),
      gone_(other.gone_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {
    // The source's destructor must not kill the child that now belongs to this object.
    other.pid_ = -1;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
        // Kills and reaps the child held so far, unless it was already reaped, before taking over
        // the other one.
        release_state();
        pid_ = other.pid_;
        reaped_ = other.reaped_;
        gone_ = other.gone_;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        other.pid_ = -1;
    }
    return *this;
}

ChildProcess::~ChildProcess() { release_state(); }

void ChildProcess::release_state() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    // Once reaped or gone, the id may name an unrelated process, so it must not be signalled.
    // Otherwise SIGKILL makes the wait that follows end, and no zombie is left.
    if (pid_ > 0 && !reaped_ && !gone_) {
        ::kill(pid_, SIGKILL);
        (void)wait_pid(pid_);
    }
    pid_ = -1;
    reaped_.reset();
    gone_ = false;
}

SysResult<void> ChildProcess::write_stdin(std::span<const std::uint8_t> bytes) {
    if (!stdin_) return std::unexpected(errno_code(EBADF));
    return write_all(stdin_.get(), bytes);
}

// The first success is cached and later calls return it, since a pid can be reaped only once.
SysResult<ExitStatus> ChildProcess::wait() {
    if (reaped_) return *reaped_;
    // waitpid reads 0 and -1 as "any child" of a group or of the whole process, so an object
    // without a child must stop here.
    if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
    auto status = wait_pid(pid_);
    if (status) reaped_ = *status;
    // ECHILD means the child was reaped elsewhere; marking it gone keeps kill and the destructor
    // off an id that may be reused.
    if (!status && status.error() == errno_code(ECHILD)) gone_ = true;
    return status;
}

// Gives nothing both for a running child and for an error; try_peek tells the two apart.
std::optional<ExitStatus> ChildProcess::peek() const {
    auto status = try_peek();
    return status ? *status : std::nullopt;
}

SysResult<std::optional<ExitStatus>> ChildProcess::try_peek() const { return peek_exit(WNOHANG); }

// Blocks until the child ends but leaves it unreaped, so its id stays reserved until wait() or the
// destructor reaps it.
SysResult<ExitStatus> ChildProcess::wait_exit() const {
    auto status = peek_exit(0);
    if (!status) return std::unexpected(status.error());
    // Without WNOHANG waitid returns only once the child has ended.
    if (!*status) return std::unexpected(errno_code(ECHILD));
    return **status;
}

SysResult<std::optional<ExitStatus>> ChildProcess::wait_exit_for(std::chrono::milliseconds timeout) const {
    auto now = try_peek();
    // An error, a child that has already ended or a timeout of zero or less is answered at once,
    // without sleeping.
    if (!now || *now || timeout.count() <= 0) return now;
    // Readable once the process has ended; the id is still ours (not reaped), so it names the child.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (pidfd) {
        pollfd ready{pidfd.get(), POLLIN, 0};
        (void)::poll(&ready, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(timeout.count(), INT_MAX)));
    } else {
        // Without a pidfd the whole timeout passes, even if the child ends sooner.
        std::this_thread::sleep_for(timeout);
    }
    return try_peek();
}

// WNOWAIT leaves the ended child in place for a later wait(). Passing WNOHANG makes the call
// return at once; passing 0 makes it block.
SysResult<std::optional<ExitStatus>> ChildProcess::peek_exit(int extra_flags) const {
    if (reaped_) return reaped_;
    if (pid_ <= 0) return std::unexpected(errno_code(ECHILD));
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | extra_flags) == 0) break;
        if (errno == ECHILD) gone_ = true;
        if (errno != EINTR) return std::unexpected(last_errno());
    }
    // With WNOHANG, waitid also succeeds when nothing has ended, and then the pid field is 0. The
    // empty optional means "still running".
    if (info.si_pid == 0) return std::optional<ExitStatus>();
    ExitStatus status;
    // si_status holds the exit code after a normal exit and the signal number otherwise, so
    // si_code must be checked first.
    if (info.si_code == CLD_EXITED) {
        status.exited = true;
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
        status.core_dumped = info.si_code == CLD_DUMPED;
    }
    return status;
}

// A child that has ended but is not yet reaped still accepts the signal without effect; after
// reaping the call is refused with ESRCH.
SysResult<void> ChildProcess::kill(int signal_number) {
    if (reaped_ || gone_ || pid_ <= 0) return std::unexpected(errno_code(ESRCH));
    if (::kill(pid_, signal_number) != 0) return std::unexpected(last_errno());
    return {};
}

// Gives up ownership without killing: the pipes close and a background thread reaps the child when
// it ends. The thread holds a copy of the pid, since this object may be gone by then.
void ChildProcess::detach() {
    stdin_.reset();
    stdout_.reset();
    stderr_.reset();
    if (pid_ > 0 && !reaped_) {
        pid_t pid = pid_;
        try {
            std::thread([pid] { (void)wait_pid(pid); }).detach();
        } catch (...) {
            // No thread: the child stays a zombie until this program ends; it is never killed.
        }
    }
    pid_ = -1;
    reaped_.reset();
}

// ---- PipeDrain ----

struct PipeDrain::State {
    // Held by shared pointer, so the reader thread's buffer stays put when the PipeDrain is moved.
    // It has no lock: the owner touches it only after joining the thread.
    explicit State(std::size_t keep_limit) : kept(keep_limit) {}
    HeadTailBuffer kept;
};

PipeDrain PipeDrain::collect(UniqueFd fd, std::size_t keep_limit) {
    PipeDrain drain;
    drain.state_ = std::make_shared<State>(keep_limit);
    drain.thread_ = std::thread([state = drain.state_, fd = std::move(fd)]() mutable {
        // An exception leaving a thread function would end the program. If appending throws,
        // reading stops and what was kept so far remains.
        try {
            std::array<char, 65536> buffer;
            for (;;) {
                ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                state->kept.append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            }
        } catch (...) {
        }
        fd.reset();
    });
    return drain;
}

// The handler runs on the reader thread, so data it shares needs its own locking, and it must not
// finish or destroy its own drain, since a thread can't join itself. finish() returns an empty
// string here.
PipeDrain PipeDrain::each_line(UniqueFd fd, LineHandler on_line) {
    PipeDrain drain;
    drain.state_ = std::make_shared<State>(0);
    drain.thread_ = std::thread([fd = std::move(fd), on_line = std::move(on_line)]() mutable {
        try {
            drain_lines(fd.get(), on_line);
        } catch (...) {
        }
        fd.reset();
    });
    return drain;
}

PipeDrain& PipeDrain::operator=(PipeDrain&& other) noexcept {
    if (this != &other) {
        // Assigning over a joinable std::thread would terminate the program, so the old reader is
        // joined first, which waits for its pipe to end.
        if (thread_.joinable()) thread_.join();
        state_ = std::move(other.state_);
        thread_ = std::move(other.thread_);
    }
    return *this;
}

PipeDrain::~PipeDrain() {
    // Blocks until every write end of the pipe is closed, including copies that the child's own
    // children inherited.
    if (thread_.joinable()) thread_.join();
}

std::string PipeDrain::finish() {
    if (thread_.joinable()) thread_.join();
    if (!state_) return {};
    return state_->kept.take();
}

bool PipeDrain::truncated() const {
    // While the thread may still be appending, the answer is false without looking at the buffer;
    // call finish() first. The answer stays valid after the text was taken.
    if (thread_.joinable() || !state_) return false;
    return state_->kept.truncated();
}

// ---- one-shot runs ----

namespace {

// Sends a watch's `ending` once: explicitly before the wait, else when the run returns early
// (before the child's own destructor reaps it).
class EndingNotice {
public:
    EndingNotice(const RunWatch& watch, std::uint32_t id) : watch_(watch), id_(id) {
        if (watch_.started) watch_.started(id_);
    }
    EndingNotice(const EndingNotice&) = delete;
    EndingNotice& operator=(const EndingNotice&) = delete;
    ~EndingNotice() { send(); }

    void send() {
        if (sent_) return;
        // Set before the callback, so a callback that throws is not called a second time by the
        // destructor.
        sent_ = true;
        if (watch_.ending) watch_.ending(id_);
    }

private:
    // Held by reference, so the watch must outlive the notice.
    const RunWatch& watch_;
    std::uint32_t id_;
    bool sent_ = false;
};

}  // namespace

// Reads both streams in one loop, because draining one to its end first could hang: the child
// would block on the other pipe once that was full. A non-zero exit code is a normal result, not
// an error.
SysResult<CapturedRun> run_capture(const std::filesystem::path& program, const std::vector<std::string>& args,
                                   std::size_t keep_limit, const RunWatch& watch) {
    auto child = ChildProcess::spawn(program, args, {.stdout_mode = Stdio::Pipe, .stderr_mode = Stdio::Pipe});
    if (!child) return std::unexpected(child.error());
    // Declared after the child and so destroyed before it: on an early return the id is still
    // unreaped when the notice goes out.
    EndingNotice notice(watch, child->id());
    UniqueFd out = child->take_stdout();
    UniqueFd err = child->take_stderr();
    HeadTailBuffer out_kept(keep_limit), err_kept(keep_limit);
    std::array<char, 65536> buffer;
    // Runs until both pipes reach end of file, not until the child exits, so a grandchild that
    // holds a pipe open prolongs the run.
    while (out || err) {
        pollfd fds[2];
        nfds_t count = 0;
        UniqueFd* owners[2];
        HeadTailBuffer* sinks[2];
        for (auto [fd, sink] : {std::pair{&out, &out_kept}, std::pair{&err, &err_kept}}) {
            // Closed streams are skipped and the entries move up: once stdout has ended, index 0
            // stands for stderr, which is why owners and sinks are recorded by index.
            if (!*fd) continue;
            fds[count] = {fd->get(), POLLIN, 0};
            owners[count] = fd;
            sinks[count++] = sink;
        }
        if (::poll(fds, count, -1) < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(last_errno());  // the child is killed and reaped on return
        }
        for (nfds_t i = 0; i < count; ++i) {
            // Hang-up and error events count too; the read then returns any remaining bytes first,
            // and later 0 or an error, which closes the stream.
            if (fds[i].revents == 0) continue;
            ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                owners[i]->reset();
                continue;
            }
            sinks[i]->append(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        }
    }
    CapturedRun run{.stdout_bytes = out_kept.take(), .stderr_bytes = err_kept.take()};
    // Must come before wait(), which frees the id for reuse.
    notice.send();
    auto status = child->wait();
    if (!status) return std::unexpected(status.error());
    run.status = *status;
    return run;
}

// An error comes back only when spawning or waiting fails; a program that fails by itself shows in
// the returned status.
SysResult<ExitStatus> run_quiet(const std::filesystem::path& program, const std::vector<std::string>& args) {
    auto child = ChildProcess::spawn(program, args);
    if (!child) return std::unexpected(child.error());
    return child->wait();
}

}  // namespace kavriconverter_lib::platform
