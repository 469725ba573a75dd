/*
 * Runs real system programs through ChildProcess and the run helpers and checks what comes back:
 * output bytes, exit codes, signals and OS errors. Where output matters, a test spawns with a
 * pipe, hands the read end to a PipeDrain, finishes the drain and then waits for the child. That
 * order matters, because a child blocked on a full pipe or an open stdin does not exit. Peeking
 * leaves an ended child as a zombie whose id stays reserved, while wait reaps it; several tests
 * rest on that difference.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>

#include "support/process_table.hpp"
#include "support/test_env.hpp"
#include "support/waiting.hpp"

namespace platform = kavriconverter_lib::platform;
using platform::ChildProcess;
using platform::Stdio;

namespace {

// Views the text's own storage without copying it, so the text must stay alive as long as the span
// is used.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Waits (without reaping) until the child ends; false when it is still running at the ceiling.
bool ends(const ChildProcess& child) {
    return kavri_test::eventually([&] { return child.peek().has_value(); });
}

}  // namespace

TEST(ChildProcess, CapturesBothStreamsAndExitCode) {
    auto run = platform::run_capture("sh", {"-c", "printf out; printf err >&2; exit 3"});
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->stdout_bytes, "out");
    EXPECT_EQ(run->stderr_bytes, "err");
    // Failure and normal exit are separate facts: code 3 is no success, yet exited is true because
    // no signal ended the shell.
    EXPECT_FALSE(run->status.success());
    EXPECT_TRUE(run->status.exited);
    EXPECT_EQ(run->status.code, 3);
    EXPECT_EQ(run->status.to_string(), "exit code: 3");
}

TEST(ChildProcess, ArgumentsAreNeverInterpretedByAShell) {
    // printf repeats its format for each argument, so four arguments give four fields ending in a
    // bar. A shell would have split "a b", expanded $HOME and *, and run true as a second command.
    auto run = platform::run_capture("printf", {"%s|", "a b", "$HOME", "*", "; true"});
    ASSERT_TRUE(run);
    EXPECT_EQ(run->stdout_bytes, "a b|$HOME|*|; true|");
}

TEST(ChildProcess, MissingProgramReportsNotFound) {
    // A bare name is looked up in PATH, a name with a slash is taken as a path, and the empty name
    // matches nothing. Each must fail in spawn itself, not as a started child that exits with an
    // error code.
    for (const char* program : {"kavri-no-such-program", "/nonexistent/dir/ffmpeg", ""}) {
        auto child = ChildProcess::spawn(program, {});
        ASSERT_FALSE(child) << program;
        EXPECT_TRUE(platform::is_not_found(child.error())) << program << ": " << child.error().message();
        EXPECT_EQ(platform::os_error_text(child.error()), "No such file or directory (os error 2)");
        auto run = platform::run_capture(program, {});
        ASSERT_FALSE(run);
        EXPECT_TRUE(platform::is_not_found(run.error()));
    }
}

TEST(ChildProcess, TwoChildrenAtOnceEachSeeEndOfInput) {
    platform::SpawnOptions piped{.stdin_mode = Stdio::Pipe, .stdout_mode = Stdio::Pipe};
    auto a = ChildProcess::spawn("cat", {}, piped);
    auto b = ChildProcess::spawn("cat", {}, piped);
    ASSERT_TRUE(a && b);
    // Both outputs get their reader before any input is written, so neither cat can stall on
    // output that nobody takes.
    auto a_out = platform::PipeDrain::collect(a->take_stdout());
    auto b_out = platform::PipeDrain::collect(b->take_stdout());
    ASSERT_TRUE(a->write_stdin(bytes_of("first")));
    ASSERT_TRUE(b->write_stdin(bytes_of("second")));
    a->close_stdin();
    // A's write end must not have leaked into B: A ends while B still runs.
    bool a_ended = ends(*a);
    EXPECT_TRUE(a_ended) << "first child never saw the end of its input";
    // B's stdin is still open here, so its cat must still be blocked in a read.
    EXPECT_FALSE(b->peek());
    b->close_stdin();
    bool b_ended = ends(*b);
    EXPECT_TRUE(b_ended);
    // finish() below waits for the end of the output. A cat that is still running would hold it
    // open and hang the test, so a failed run kills both children first.
    if (!a_ended || !b_ended) {
        (void)a->kill();
        (void)b->kill();
    }
    EXPECT_EQ(a_out.finish(), "first");
    EXPECT_EQ(b_out.finish(), "second");
    EXPECT_TRUE(a->wait()->success());
    EXPECT_TRUE(b->wait()->success());
}

TEST(ChildProcess, WriteToDeadChildReturnsErrorAndProgramLives) {
    auto child = ChildProcess::spawn("true", {}, {.stdin_mode = Stdio::Pipe});
    ASSERT_TRUE(child);
    // `true` exits without reading its input. Waiting for it first makes sure the pipe has no
    // reader left when the write starts.
    ASSERT_TRUE(child->wait()->success());
    // 1 << 20 bytes is 1 MiB, more than the 64 KiB a Linux pipe holds by default, so the write
    // cannot succeed through buffering alone.
    std::string block(1 << 20, 'x');
    auto written = child->write_stdin(bytes_of(block));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::broken_pipe);
    child->close_stdin();
    // Once stdin is closed there is no descriptor to write to, so the error changes from a broken
    // pipe to a bad descriptor.
    EXPECT_EQ(child->write_stdin(bytes_of("x")).error(), std::errc::bad_file_descriptor);
}

TEST(ChildProcess, SigpipeIsDefaultInTheChild) {
    // `yes` dies of SIGPIPE when its reader goes away, although this program ignores SIGPIPE.
    auto child = ChildProcess::spawn("yes", {}, {.stdout_mode = Stdio::Pipe});
    ASSERT_TRUE(child);
    platform::UniqueFd out = child->take_stdout();
    std::uint8_t byte[16];
    // Reading 16 bytes proves that `yes` is running and writing. Closing the read end then makes
    // one of its next writes raise the signal. An ignored SIGPIPE would survive exec, and `yes`
    // would end with an exit code instead.
    ASSERT_TRUE(platform::read_full(out.get(), byte));
    out.reset();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->signal, SIGPIPE);
    EXPECT_EQ(status->to_string(), "signal: 13 (SIGPIPE)");
}

TEST(ChildProcess, SignalTextAndStatusPeekDoesNotReap) {
    auto child = ChildProcess::spawn("sleep", {"30"});
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->peek());
    ASSERT_TRUE(child->kill());
    // kill returns before the child has actually died, so the test waits for the exit before it
    // peeks at the status.
    ASSERT_TRUE(ends(*child));
    auto peeked = child->peek();
    ASSERT_TRUE(peeked);
    EXPECT_EQ(peeked->signal, SIGKILL);
    // Not reaped yet: the id still names our (ended) child, so signalling it is harmless.
    EXPECT_FALSE(child->reaped());
    // Signal 0 only asks whether the process exists and may be signalled, and a zombie still
    // counts as existing.
    EXPECT_TRUE(child->kill(0));
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
    EXPECT_TRUE(child->reaped());
    EXPECT_EQ(child->kill().error(), std::errc::no_such_process);
    // A second wait must return the remembered status, since the system has no zombie left to
    // report on.
    EXPECT_EQ(child->wait()->signal, SIGKILL);
}

TEST(ChildProcess, NoDescriptorBeyondTheStandardStreamsIsInherited) {
    kavri_test::TempDir dir;
    int fd = ::open((dir.path() / "leak").c_str(), O_CREAT | O_WRONLY, 0600);  // no O_CLOEXEC on purpose
    ASSERT_GE(fd, 0);
    // The fixed number 57 gives the shell command a known descriptor to look for. dup2 also leaves
    // close-on-exec off on the copy, so nothing but the spawn code can keep it out of the child.
    ASSERT_EQ(::dup2(fd, 57), 57);
    auto status = platform::run_quiet("sh", {"-c", "test -e /proc/self/fd/57"});
    ::close(57);
    ::close(fd);
    ASSERT_TRUE(status);
    // `test` exits with 1 when the condition is false and with a higher code on an error, so
    // checking for exactly 1 also rules out a broken command.
    EXPECT_EQ(status->code, 1) << "descriptor 57 reached the child";
}

TEST(ChildProcess, NullStdinGivesEndOfInput) {
    // cat without arguments copies its stdin, so it would hang here if it were given an input that
    // stays open.
    auto run = platform::run_capture("cat", {});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->stdout_bytes, "");
}

TEST(ChildProcess, CaptureKeepsOnlyTheLimitButDrainsEverything) {
    // The child writes 1000000 bytes, far more than a pipe holds. If reading stopped at the limit
    // of 1000, head would block or die of SIGPIPE, and the success check would fail.
    auto run = platform::run_capture("head", {"-c", "1000000", "/dev/zero"}, 1000);
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.success());
    EXPECT_EQ(run->stdout_bytes.size(), 1000u);
}

// Whole lines from the start and from the end; the lines between are dropped.
void expect_head_and_tail_of_seq(const std::string& kept, int last) {
    std::vector<int> numbers;
    std::istringstream in(kept);
    for (std::string line; std::getline(in, line);) numbers.push_back(std::stoi(line));
    // Guards the front() and back() calls below against an empty list. A fatal failure leaves just
    // this helper, and the calling test goes on.
    ASSERT_GE(numbers.size(), 4u) << kept;
    // Finds the first jump in the numbers. For 1, 2, 3, 299999, 300000 the seam stops at index 3,
    // where the tail begins; if it reaches the end of the list, nothing was dropped.
    std::size_t seam = 1;
    while (seam < numbers.size() && numbers[seam] == numbers[seam - 1] + 1) ++seam;
    EXPECT_EQ(numbers.front(), 1);
    EXPECT_EQ(numbers.back(), last);
    EXPECT_LT(seam, numbers.size()) << "nothing was dropped";
    // After the seam the numbers must rise by one again. A number cut short at the seam would make
    // a second jump and fail here.
    for (std::size_t i = seam + 1; i < numbers.size(); ++i) EXPECT_EQ(numbers[i], numbers[i - 1] + 1);
    EXPECT_LE(kept.size(), 1000u);
    EXPECT_TRUE(kept.ends_with("\n"));
}

TEST(ChildProcess, CaptureKeepsTheHeadAndTheTailOfLongOutput) {
    // Each stream carries nearly 2 MB, and the shell holds both open until it ends. Reading one to
    // its end before starting on the other would deadlock.
    auto run = platform::run_capture("sh", {"-c", "seq 1 300000; seq 1 300000 >&2"}, 1000);
    ASSERT_TRUE(run);
    expect_head_and_tail_of_seq(run->stdout_bytes, 300000);
    expect_head_and_tail_of_seq(run->stderr_bytes, 300000);

    auto child = ChildProcess::spawn("seq", {"1", "300000"}, {.stdout_mode = Stdio::Pipe});
    ASSERT_TRUE(child);
    auto drain = platform::PipeDrain::collect(child->take_stdout(), 1000);
    expect_head_and_tail_of_seq(drain.finish(), 300000);
    EXPECT_TRUE(drain.truncated());
    EXPECT_TRUE(child->wait()->success());
}

TEST(PipeDrain, DeliversLinesWithoutTheirEnds) {
    // The doubled backslashes reach printf as escapes, which it turns into bytes: a, CR, LF, b,
    // LF, LF, c.
    auto piped = ChildProcess::spawn("printf", {"a\\r\\nb\\n\\nc"}, {.stdout_mode = Stdio::Pipe});
    ASSERT_TRUE(piped);
    std::vector<std::string> lines;
    auto drain = platform::PipeDrain::each_line(piped->take_stdout(),
                                                [&](std::string_view line) { lines.emplace_back(line); });
    drain.finish();
    // CR LF and a bare LF both end a line, two LFs in a row give an empty line, and the last "c"
    // arrives although no line end follows it.
    EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "", "c"}));
    EXPECT_TRUE(piped->wait()->success());
}

TEST(PipeDrain, ThrowingHandlerStillDrainsThePipe) {
    auto child = ChildProcess::spawn("head", {"-c", "3000000", "/dev/zero"}, {.stdout_mode = Stdio::Pipe});
    ASSERT_TRUE(child);
    // The thrown value is an int, not a std::exception, so the drain has to cope with any type.
    // That head succeeds shows the rest of its 3000000 bytes were still read.
    auto drain = platform::PipeDrain::each_line(child->take_stdout(), [](std::string_view) { throw 1; });
    drain.finish();
    EXPECT_TRUE(child->wait()->success());
}

TEST(ChildProcess, PathArgumentsAreAbsoluteNativeBytes) {
    std::string cwd = std::filesystem::current_path().native();
    // Without the directory in front, a name with a colon could be taken for a scheme, and the
    // next one, with its dash, for an option.
    EXPECT_EQ(platform::path_arg("x:y.mp4"), cwd + "/x:y.mp4");
    EXPECT_EQ(platform::path_arg("-out.mp4"), cwd + "/-out.mp4");
    // These bytes are not valid UTF-8; an absolute path must pass through byte for byte, without
    // conversion.
    EXPECT_EQ(platform::path_arg("/abs/\xff\xfe.mp4"), "/abs/\xff\xfe.mp4");
}

TEST(SignalProcess, OnlyASingleProcessIdIsEverSignalled) {
    // Signal 0 delivers nothing: without the guard these would reach our group or every process.
    EXPECT_FALSE(platform::signal_process(0, 0));
    // As a signed process id this is -1, which kill() takes for every process it may signal.
    // 0x80000000 becomes the most negative id, and negative ids below -1 name process groups.
    EXPECT_FALSE(platform::signal_process(0xFFFFFFFFu, 0));
    EXPECT_FALSE(platform::signal_process(0x80000000u, 0));

    auto child = ChildProcess::spawn("sleep", {"30"});
    ASSERT_TRUE(child);
    EXPECT_TRUE(platform::signal_process(child->id(), SIGKILL));
    ASSERT_TRUE(ends(*child));
    EXPECT_EQ(child->wait()->signal, SIGKILL);
}

TEST(ChildProcess, DestroyingAnUnwaitedChildKillsAndReapsIt) {
    pid_t pid;
    {
        auto child = ChildProcess::spawn("sleep", {"30"});
        ASSERT_TRUE(child);
        pid = child->pid();
    }
    // Reaped: the id is no longer our child.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
    // ECHILD means that the id is not a child to wait for. A running child would have given 0 and
    // a zombie its own id.
    EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, ChildReapedByTheSystemIsNeverSignalled) {
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    // While SIGCHLD is ignored, the kernel discards ended children without leaving a zombie, so
    // their status is lost. The setting covers the whole process and is put back before the
    // results are checked.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &old), 0);
    auto child = ChildProcess::spawn("true", {});
    ASSERT_TRUE(child);
    // The system reaps it once it has ended: from then on the query fails.
    kavri_test::eventually([&] { return !child->try_peek().has_value(); });
    auto status = child->try_peek();
    ::sigaction(SIGCHLD, &old, nullptr);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().value(), ECHILD);
    // Its id may already belong to another process: kill refuses instead of signalling it.
    auto killed = child->kill(SIGKILL);
    ASSERT_FALSE(killed);
    // The answer is the same as after a normal wait: no such process.
    EXPECT_EQ(killed.error().value(), ESRCH);
}

TEST(ChildProcessExitWait, WaitExitDoesNotReap) {
    auto child = ChildProcess::spawn("/bin/sh", {"-c", "exit 3"});
    ASSERT_TRUE(child);
    auto exited = child->wait_exit();
    ASSERT_TRUE(exited);
    EXPECT_EQ(exited->code, 3);
    EXPECT_EQ(kavri_test::process_state(child->id()), 'Z');  // still reserved: a zombie until reaped
    auto reaped = child->wait();
    ASSERT_TRUE(reaped);
    EXPECT_EQ(reaped->code, 3);
    // The state reads 0 once the process has left the process table.
    EXPECT_EQ(kavri_test::process_state(child->id()), 0);
}

TEST(ChildProcessExitWait, WaitExitForWakesAtTheExitAndTimesOutWhileRunning) {
    // Still asleep when the test ends; destroying its handle kills and reaps it, so the test does
    // not last the full five seconds.
    auto sleeper = ChildProcess::spawn("/bin/sleep", {"5"});
    ASSERT_TRUE(sleeper);
    auto running = sleeper->wait_exit_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(running);
    // A timeout is a successful call with an empty status, which keeps it apart from a failed
    // wait.
    EXPECT_FALSE(*running);

    auto quick = ChildProcess::spawn("/bin/sh", {"-c", "sleep 0.1; exit 4"});
    ASSERT_TRUE(quick);
    // One wait far longer than the child lives: it wakes at the exit, well before its timeout.
    const auto start = std::chrono::steady_clock::now();
    auto waited = quick->wait_exit_for(kavri_test::kHungRunCeiling);
    ASSERT_TRUE(waited);
    ASSERT_TRUE(*waited);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kavri_test::kHungRunCeiling / 2);
    EXPECT_EQ((*waited)->code, 4);
    EXPECT_EQ(kavri_test::process_state(quick->id()), 'Z');
}
