/*
 * Runs FFmpeg as a child process to remux by stream copy, decode to raw RGBA frames on a pipe,
 * extract sound to WAV, or transcode in a single process. For each job one function builds the
 * argument list and another runs it and turns the exit into a status or an error. Children spawned
 * directly here are registered by process id right after the spawn, and end_registered is their
 * usual end. Decoded frames travel from start_decoder's pipe through BufferedReader into
 * read_decoded_frame. In the transcode the calling thread reads progress while a watcher thread
 * turns the shared pause and cancel flags into signals and a drain collects standard error.
 */
#include "engine/pipeline/generic_decoder.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/media/encoder.hpp"
#include "engine/media/encoder_command.hpp"
#include "engine/media/hw_accel.hpp"
#include "engine/media/hw_encoder.hpp"
#include "engine/media/process_registry.hpp"
#include "log.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::generic_decoder";
constexpr std::string_view kCancelledText = "Cancelled by user";
// Bounds how late a cancel or pause is noticed, both in the stream-copy wait and in the
// transcode's watcher thread.
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kAudioErrorChars = 500;
constexpr std::size_t kTranscodeErrorLines = 8;
// A progress "line" longer than this is no progress line: it is dropped.
constexpr std::size_t kMaxProgressLine = 64 * 1024;

// Fixed notation keeps exponents out of the argument: 1.5 becomes "1.500000".
std::string seconds_text(double seconds) { return fmt::format("{:.6f}", seconds); }

// The result is a view into the argument, so the caller's text must outlive it.
std::string_view trim_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(kSpace);
    // All-blank text has no first character to keep; going on with npos would make substr throw.
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The first `count` UTF-8 scalar values of valid UTF-8 text.
std::string_view leading_chars(std::string_view utf8, std::size_t count) {
    // Counts the bytes that start a character, skipping continuation bytes (10xxxxxx), and cuts
    // just before character number count + 1, so no character is split. With "aéb" and a count of
    // 2, the bytes of "a" and "é" pass, "b" finds seen == 2 at index 3, and the first three bytes
    // are returned.
    std::size_t seen = 0;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const bool starts_char = (static_cast<unsigned char>(utf8[i]) & 0xC0) != 0x80;
        if (starts_char && seen++ == count) return utf8.substr(0, i);
    }
    return utf8;
}

std::string spawn_error_text(std::error_code code) { return platform::os_error_text(code); }

// Ends a registered child in the one safe order: optionally kill it, learn of its exit without
// reaping, run `before_unregister` (stop whatever may still signal the id), unregister, reap.
// The result is that of the exit wait.
template <class BeforeUnregister>
platform::SysResult<platform::ExitStatus> end_registered(platform::ChildProcess& child, bool kill_first,
                                                         BeforeUnregister&& before_unregister) {
    // The result is dropped because the child may have ended by itself already; the wait below
    // settles the matter either way.
    if (kill_first) (void)child.kill();
    // A child that has exited but is not yet reaped still occupies its process id, so the system
    // cannot give that id to another process while the next two steps run.
    auto exited = child.wait_exit();
    before_unregister();
    // Must come before the reaping wait: afterwards the id may belong to an unrelated process, and
    // a registry entry would still point at it.
    unregister_pid(child.id());
    (void)child.wait();
    return exited;
}

platform::SysResult<platform::ExitStatus> end_registered(platform::ChildProcess& child, bool kill_first) {
    return end_registered(child, kill_first, [] {});
}

// One signal to one positive process id; true when it was delivered.
bool send_signal(std::uint32_t pid, int signal_number) {
    // kill() gives zero and negative ids a wider meaning: 0 addresses the caller's whole process
    // group, and 4294967295 would turn into -1, which addresses every process the caller may
    // signal. Both are refused here.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), signal_number) == 0;
}

}  // namespace

// ---- stream-copy remux ----

std::vector<std::string> stream_copy_args(const std::filesystem::path& input, const std::filesystem::path& output) {
    // "-map 0" takes all streams of the input, where FFmpeg by default would pick at most one of
    // each main kind. "-y" overwrites an existing output without a question, which could not be
    // answered with standard input on /dev/null.
    return {"-y",  "-loglevel", "warning", "-i",   platform::path_arg(input),
            "-map", "0",        "-c",      "copy", platform::path_arg(output)};
}

namespace {

// Exit code 0 alone is not enough: a missing or zero-byte output also counts as a failure. The
// error_code overload keeps a missing file from throwing.
Status stream_copy_outcome(const platform::ExitStatus& status, const std::filesystem::path& output) {
    if (!status.success()) return fail(AppError::encoder("FFmpeg stream-copy failed (incompatible codecs for remux)"));
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(output, ec);
    if (ec || size == 0) return fail(AppError::encoder("Stream-copy produced empty output"));
    return {};
}

}  // namespace

// Blocks the calling thread until FFmpeg ends, the flag is set or the wait fails. Each turn looks
// at the flag and then waits up to one poll interval, so a flag that is already set kills FFmpeg
// on the first turn.
Status stream_copy_remux(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                         const std::filesystem::path& output, const std::atomic<bool>& cancel) {
    // Standard input from /dev/null: FFmpeg would read commands from an inherited terminal or pipe.
    auto spawned = platform::ChildProcess::spawn(ffmpeg, stream_copy_args(input, output),
                                                 {.stdin_mode = platform::Stdio::Null,
                                                  .stdout_mode = platform::Stdio::Inherit,
                                                  .stderr_mode = platform::Stdio::Inherit});
    if (!spawned) {
        if (platform::is_not_found(spawned.error())) return fail(AppError::ffmpeg_not_found());
        return fail(AppError::encoder(
            fmt::format("Failed to start stream-copy FFmpeg: {}", spawn_error_text(spawned.error()))));
    }
    platform::ChildProcess child = std::move(*spawned);
    register_pid(child.id());
    for (;;) {
        if (cancel.load()) {
            (void)end_registered(child, true);
            return fail(AppError::job(std::string(kCancelledText)));
        }
        // Waits up to one poll interval, waking as soon as FFmpeg ends.
        auto peeked = child.wait_exit_for(kPollInterval);
        if (!peeked) {
            unregister_pid(child.id());
            return fail(AppError::encoder(
                fmt::format("Stream-copy wait error: {}", platform::os_error_text(peeked.error()))));
        }
        // An empty optional means that FFmpeg is still running, and the loop goes round again. A
        // filled one holds the exit status, which decides the outcome; end_registered is then left
        // to unregister and reap the child.
        if (*peeked) {
            (void)end_registered(child, false);
            return stream_copy_outcome(**peeked, output);
        }
    }
}

// ---- frame decoder ----

std::vector<std::string> decoder_args(const std::filesystem::path& input, const DecoderRequest& request) {
    // The order matters, because FFmpeg applies options to the next file named. The hardware
    // options and "-ss" stand before "-i" and act on the input, so the start is reached by
    // seeking; "-t" stands after it and limits the length of the output.
    std::vector<std::string> args{"-y", "-loglevel", "warning"};
    args.insert(args.end(), request.hw_options.begin(), request.hw_options.end());
    if (request.start_secs > 0) {
        args.push_back("-ss");
        args.push_back(seconds_text(request.start_secs));
    }
    args.push_back("-i");
    args.push_back(platform::path_arg(input));
    if (request.duration_secs && *request.duration_secs > 0) {
        args.push_back("-t");
        args.push_back(seconds_text(*request.duration_secs));
    }
    std::vector<std::string> filters;
    if (request.scale) filters.push_back(fmt::format("scale={}:{}", request.width, request.height));
    // Resamples only when both rates are known and differ by more than 0.05. From 29.97 to 30 the
    // difference is 0.03 and no filter is added; from 25 to 30 the filter is "fps=30.000000".
    if (request.source_fps > 0 && request.target_fps > 0 && std::fabs(request.target_fps - request.source_fps) > 0.05) {
        filters.push_back(fmt::format("fps={:.6f}", request.target_fps));
    }
    if (!filters.empty()) {
        args.push_back("-vf");
        args.push_back(fmt::format("{}", fmt::join(filters, ",")));
    }
    // Raw video has no headers, so the reader relies on a fixed frame size of width * height * 4
    // bytes, for example 8294400 bytes at 1920x1080. "-s" sets that size even when no scale filter
    // was added.
    for (std::string arg : {"-f", "rawvideo", "-pix_fmt", "rgba", "-s"}) args.push_back(std::move(arg));
    args.push_back(fmt::format("{}x{}", request.width, request.height));
    args.push_back("pipe:1");
    return args;
}

// Expects a child that is already registered, as start_decoder leaves it, since end() unregisters
// it.
DecoderProcess::DecoderProcess(platform::ChildProcess child, platform::UniqueFd frames,
                               platform::PipeDrain stderr_drain)
    : child_(std::move(child)), frames_(std::move(frames)), stderr_drain_(std::move(stderr_drain)) {}

// After close() this does nothing more, because end() returns its stored result. Exceptions stop
// here, since one leaving a destructor would terminate the program.
DecoderProcess::~DecoderProcess() {
    try {
        (void)end(true);
    } catch (...) {
    }
}

platform::SysResult<platform::ExitStatus> DecoderProcess::close() { return end(false); }

platform::SysResult<platform::ExitStatus> DecoderProcess::end(bool kill_first) {
    // Makes a second call harmless: by then the child is reaped, and its id must be neither
    // signalled nor waited for again.
    if (ended_) return *ended_;
    // Has to precede the wait. close() does not kill, so an FFmpeg blocked on a full frame pipe
    // would never exit; with the read end closed, that write fails instead.
    frames_.reset();  // FFmpeg stops at its next write
    auto exited = end_registered(*child_, kill_first);
    const std::string stderr_bytes = stderr_drain_.finish();
    if (!stderr_bytes.empty()) log::debug(kLogTarget, "[Decoder stderr] {}", text::utf8_lossy(stderr_bytes));
    ended_ = exited;
    return exited;
}

Result<std::unique_ptr<DecoderProcess>> start_decoder(const std::filesystem::path& ffmpeg,
                                                      const std::filesystem::path& input,
                                                      const DecoderRequest& request) {
    const std::vector<std::string> args = decoder_args(input, request);
    log::info(kLogTarget, "Starting FFmpeg decoder: {} {}", text::path_display(ffmpeg),
              text::utf8_lossy(fmt::format("{}", fmt::join(args, " "))));
    auto spawned = platform::ChildProcess::spawn(
        ffmpeg, args,
        {.stdin_mode = platform::Stdio::Null, .stdout_mode = platform::Stdio::Pipe, .stderr_mode = platform::Stdio::Pipe});
    if (!spawned) {
        if (platform::is_not_found(spawned.error())) return fail(AppError::ffmpeg_not_found());
        return fail(
            AppError::encoder(fmt::format("Failed to start FFmpeg decoder: {}", spawn_error_text(spawned.error()))));
    }
    platform::ChildProcess child = std::move(*spawned);
    // From here on each way out must unregister the child: on success DecoderProcess takes over
    // that duty, and on an exception the catch block does it.
    register_pid(child.id());
    platform::UniqueFd frames = child.take_stdout();
    try {
        platform::PipeDrain drain = platform::PipeDrain::collect(child.take_stderr());
        return std::make_unique<DecoderProcess>(std::move(child), std::move(frames), std::move(drain));
    } catch (const std::exception& e) {
        // Without a drain FFmpeg could block on a full standard error: do not run it at all.
        frames.reset();
        (void)end_registered(child, true);
        return fail(AppError::encoder(fmt::format("Failed to start FFmpeg decoder: {}", e.what())));
    }
}

// The descriptor is borrowed: nothing here closes it, so it must stay open as long as the reader
// is used. A capacity of 0 becomes 1, and then every non-empty read goes straight into the
// caller's memory.
BufferedReader::BufferedReader(int fd, std::size_t capacity) : fd_(fd), buffer_(std::max<std::size_t>(capacity, 1)) {}

platform::SysResult<std::size_t> BufferedReader::read(std::span<std::uint8_t> out) {
    // An empty request gives 0 without touching the descriptor; only for a non-empty one does 0
    // mean the end of input.
    if (out.empty()) return 0;
    // The descriptor is read only once the buffer is used up, which keeps the bytes in order even
    // when large reads bypass it. With 3 bytes buffered, a capacity of 8 and a request for 12,
    // this call returns 3, and the caller's next request for 9 goes directly to the descriptor.
    if (begin_ == end_) {
        const bool bypass = out.size() >= buffer_.size();
        std::span<std::uint8_t> target = bypass ? out : std::span<std::uint8_t>(buffer_);
        ssize_t n;
        do {
            // A signal handled before any byte arrived makes read() fail with EINTR; that is no
            // error of the stream, so the call is repeated.
            n = ::read(fd_, target.data(), target.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        if (bypass || n == 0) return static_cast<std::size_t>(n);
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
    }
    const std::size_t count = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, count);
    begin_ += count;
    return count;
}

// Loops because a pipe hands over a frame in pieces: a 16-byte frame arriving as 10 and 6 bytes
// moves `filled` from 0 to 10 to 16. The end of the stream gives the same error between frames as
// inside one, so the caller has to decide whether it was expected. An empty frame succeeds without
// reading.
Status read_decoded_frame(BufferedReader& reader, std::span<std::uint8_t> frame) {
    std::size_t filled = 0;
    while (filled < frame.size()) {
        auto n = reader.read(frame.subspan(filled));
        if (!n) return fail(AppError::encoder(fmt::format("Decoder read error: {}", platform::os_error_text(n.error()))));
        if (*n == 0) return fail(AppError::encoder("Decoder stream ended (EOF)"));
        filled += *n;
    }
    return {};
}

// ---- audio-track extraction ----

std::vector<std::string> extract_audio_args(const std::filesystem::path& input, const std::filesystem::path& wav,
                                            double start_secs, std::optional<double> duration_secs) {
    // Start and duration are placed just as in decoder_args, so that sound and frames cover the
    // same part of the source.
    std::vector<std::string> args{"-y", "-loglevel", "warning"};
    if (start_secs > 0) {
        args.push_back("-ss");
        args.push_back(seconds_text(start_secs));
    }
    args.push_back("-i");
    args.push_back(platform::path_arg(input));
    if (duration_secs && *duration_secs > 0) {
        args.push_back("-t");
        args.push_back(seconds_text(*duration_secs));
    }
    for (std::string arg : {"-vn", "-acodec", "pcm_s16le", "-ar", "44100", "-ac", "2", "-f", "wav"}) {
        args.push_back(std::move(arg));
    }
    args.push_back(platform::path_arg(wav));
    return args;
}

Status extract_audio_track(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                           const std::filesystem::path& wav, double start_secs, std::optional<double> duration_secs) {
    auto run = platform::run_capture(ffmpeg, extract_audio_args(input, wav, start_secs, duration_secs));
    if (!run) {
        if (platform::is_not_found(run.error())) return fail(AppError::ffmpeg_not_found());
        return fail(AppError::audio(fmt::format("Failed to extract audio: {}", spawn_error_text(run.error()))));
    }
    if (!run->status.success()) {
        const std::string stderr_text = text::utf8_lossy(run->stderr_bytes);
        // The first trim keeps leading blanks from using up the character limit, the second
        // removes blanks left at the cut. The text went through utf8_lossy before, because
        // leading_chars counts on valid UTF-8.
        const std::string_view head = trim_space(leading_chars(trim_space(stderr_text), kAudioErrorChars));
        return fail(AppError::audio(fmt::format("FFmpeg audio extraction failed: {}", head)));
    }
    return {};
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    // Without this check, assigning an object to itself would delete the file it holds.
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        // A moved-from std::optional still counts as holding a value, so it is emptied explicitly;
        // only one holder may delete the file.
        other.path_.reset();
    }
    return *this;
}

void TempFile::remove() const {
    // The path stays held, so the destructor tries again after an explicit call; a file that is
    // already gone does no harm.
    if (!path_) return;
    std::error_code ignored;
    std::filesystem::remove(*path_, ignored);
}

// ---- single-process transcode ----

std::string fast_transcode_filters(const MediaInfo& media, std::uint32_t width, std::uint32_t height, double fps) {
    // Going from 1920x1080 at 60 to 1280x720 at 30 gives
    // "scale=1280:720:flags=bicubic,fps=30.000,format=yuv420p". With size and rate unchanged only
    // the format remains, so "-vf" always gets a non-empty value.
    std::vector<std::string> filters;
    if (width != media.width || height != media.height) {
        filters.push_back(fmt::format("scale={}:{}:flags=bicubic", width, height));
    }
    if (media.fps > 0 && std::fabs(media.fps - fps) > 0.05) filters.push_back(fmt::format("fps={:.3f}", fps));
    filters.push_back("format=yuv420p");
    return fmt::format("{}", fmt::join(filters, ","));
}

std::vector<std::string> fast_transcode_args(const FastTranscodeRequest& request,
                                             const std::vector<std::string>& hw_decode,
                                             const std::vector<std::string>& video_args) {
    // "-progress pipe:1" sends key=value lines to standard output every 0.25 seconds, the lines
    // read_progress parses. "-nostats" keeps the usual statistics line out of standard error,
    // whose first lines become the error text.
    std::vector<std::string> args{"-y",           "-hide_banner", "-loglevel", "warning", "-stats_period",
                                  "0.25",         "-progress",    "pipe:1",    "-nostats"};
    args.insert(args.end(), hw_decode.begin(), hw_decode.end());
    // The question mark in "0:a:0?" makes the audio stream optional, so a source without sound
    // still converts. The decoding options were added before this "-i" because they apply to the
    // input.
    for (std::string arg : {std::string("-i"), platform::path_arg(request.input), std::string("-map"),
                            std::string("0:v:0"), std::string("-vf"),
                            fast_transcode_filters(request.media, request.width, request.height, request.fps),
                            std::string("-map"), std::string("0:a:0?"), std::string("-map_metadata"),
                            std::string("0")}) {
        args.push_back(std::move(arg));
    }
    args.insert(args.end(), video_args.begin(), video_args.end());
    // The output path must come last: the codec and bitrate options apply to the file named after
    // them.
    for (std::string arg : {std::string("-c:a"), std::string("aac"), std::string("-b:a"), std::string("192k"),
                            platform::path_arg(request.output)}) {
        args.push_back(std::move(arg));
    }
    return args;
}

std::optional<std::uint32_t> parse_progress_frame(std::string_view line) {
    constexpr std::string_view kKey = "frame=";
    line = trim_space(line);
    if (!line.starts_with(kKey)) return std::nullopt;
    std::string_view number = trim_space(line.substr(kKey.size()));
    // std::from_chars accepts no leading plus sign, so it is taken off first.
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty() || !std::isdigit(static_cast<unsigned char>(number.front()))) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The whole rest of the line must be the number: "frame= 120" gives 120, while "frame=12x" and
    // the out-of-range "frame=4294967296" give none.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::string first_stderr_lines(std::string_view stderr_text) {
    std::string_view rest = trim_space(stderr_text);
    std::vector<std::string_view> lines;
    while (lines.size() < kTranscodeErrorLines) {
        const std::size_t lf = rest.find('\n');
        // Without a line feed, lf is npos and substr takes the whole rest, which becomes the last
        // line. "a\r\nb" therefore gives "a | b", and blank text gives an empty string.
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return fmt::format("{}", fmt::join(lines, " | "));
}

// The process id must stay unreaped until this thread has ended. fast_transcode ensures that by
// joining it after the exit is known and before the child is reaped.
void ffmpeg_watcher_thread(const std::atomic<bool>& done, const std::atomic<bool>& cancel,
                           const std::atomic<bool>& pause, std::uint32_t pid) {
    bool suspended = false;
    for (;;) {
        // Tested before cancel, so that a cancel arriving after FFmpeg's end does not kill by an
        // id whose process is finished.
        if (done.load()) {
            if (suspended) (void)send_signal(pid, SIGCONT);
            return;
        }
        if (cancel.load()) {
            // A stopped process acts on signals other than SIGKILL only once it is continued, so
            // SIGCONT goes out before kill_pid.
            if (suspended) (void)send_signal(pid, SIGCONT);
            kill_pid(pid);
            return;
        }
        const bool wanted = pause.load();
        // Sends a signal only when the wanted state changes, and records the change only when
        // delivery succeeded; a failed signal is tried again at the next poll.
        if (wanted != suspended && send_signal(pid, wanted ? SIGSTOP : SIGCONT)) suspended = wanted;
        std::this_thread::sleep_for(kPollInterval);
    }
}

namespace {

void report_frame(ConversionControl& control, std::uint32_t frame, std::uint32_t total_frames,
                  const ProgressReporter& reporter) {
    control.current_frame->store(frame);
    control.progress->store(progress_percent(frame, total_frames));
    reporter.report(frame, total_frames);
}

// Reads FFmpeg's "-progress" output to its end on this thread, line by line.
void read_progress(int fd, ConversionControl& control, std::uint32_t total_frames, const ProgressReporter& reporter) {
    auto on_line = [&](std::string_view line) {
        if (auto frame = parse_progress_frame(line)) report_frame(control, *frame, total_frames, reporter);
    };
    std::array<char, kReadChunk> buffer;
    // Holds the unfinished line between reads, since a read may end anywhere. If "frame=1" arrives
    // first and "2\nfps=" next, nothing is reported after the first read; the second completes
    // "frame=12" and leaves "fps=" waiting.
    std::string pending;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // A read error ends only the progress reports; whether the transcode succeeded is still
        // decided by FFmpeg's exit status.
        if (n < 0) {
            log::warn(kLogTarget, "[Fast Transcode] Progress stream ended: {}",
                      platform::os_error_text(std::error_code(errno, std::generic_category())));
            return;
        }
        if (n == 0) break;
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
            on_line(std::string_view(pending).substr(start, lf - start));
        }
        pending.erase(0, start);
        if (pending.size() > kMaxProgressLine) pending.clear();
    }
    // The last line may lack its line feed; an empty rest is simply no frame line.
    on_line(pending);
}

// The outcome once FFmpeg has ended and is reaped.
Status fast_transcode_outcome(ConversionControl& control, const std::filesystem::path& output,
                              const platform::ExitStatus& status, std::string_view stderr_text) {
    // Checked before the exit status, because a killed FFmpeg would otherwise be reported as a
    // failed transcode. A cancel also wins over an exit code of 0.
    if (control.cancel_requested()) {
        remove_incomplete_output(output);
        control.status->store(control_status::kCancelled);
        return fail(AppError::job(std::string(kCancelledText)));
    }
    if (status.success()) return {};
    remove_incomplete_output(output);
    return fail(AppError::encoder(fmt::format("Fast transcode failed: {}", first_stderr_lines(stderr_text))));
}

}  // namespace

Status fast_transcode(const std::shared_ptr<ConversionControl>& control, const std::filesystem::path& ffmpeg,
                      const FastTranscodeRequest& request, const ProgressReporter& reporter) {
    const MediaInfo& media = request.media;
    const HwDecodeOptions hw_decode = select_hw_decode(media.codec_name, ffmpeg, request.input, media.width, media.height);
    std::vector<std::string> video_args;
    // Fills video_args as well as returning the encoder's name, so it must run before the argument
    // list is built.
    const std::string encoder = video_codec_args(video_args, hw_encoder_caps(ffmpeg), request.video_codec,
                                                 request.width, request.height, request.fps, request.quality);
    const std::vector<std::string> args = fast_transcode_args(request, hw_decode, video_args);
    log::info(kLogTarget, "[Fast Transcode] decoder={}, encoder={}, output={}x{}@{}", media.codec_name, encoder,
              request.width, request.height, request.fps);

    auto spawned = platform::ChildProcess::spawn(
        ffmpeg, args,
        {.stdin_mode = platform::Stdio::Null, .stdout_mode = platform::Stdio::Pipe, .stderr_mode = platform::Stdio::Pipe});
    if (!spawned) {
        return fail(AppError::encoder(
            fmt::format("Failed to start fast transcode FFmpeg: {}", spawn_error_text(spawned.error()))));
    }
    platform::ChildProcess child = std::move(*spawned);
    const std::uint32_t pid = child.id();
    register_pid(pid);

    platform::UniqueFd stderr_fd = child.take_stderr();
    platform::UniqueFd progress_fd = child.take_stdout();
    if (!stderr_fd || !progress_fd) {
        (void)end_registered(child, true);
        return fail(AppError::encoder(stderr_fd ? "Fast transcode progress unavailable" : "Fast transcode stderr unavailable"));
    }
    platform::PipeDrain stderr_collector;
    std::thread watcher;
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
        stderr_collector = platform::PipeDrain::collect(std::move(stderr_fd));
        // The thread captures its flag pointers and the id by value and so depends on no local
        // variable of this function. An exception leaving a thread would terminate the program,
        // hence the inner catch.
        watcher = std::thread([done, cancel = control->cancel, pause = control->pause, pid] {
            try {
                ffmpeg_watcher_thread(*done, *cancel, *pause, pid);
            } catch (...) {
            }
        });
    } catch (const std::exception& e) {
        // Without its threads the process could neither be drained nor paused: do not run it.
        progress_fd.reset();
        (void)end_registered(child, true);
        return fail(AppError::encoder(fmt::format("Failed to start fast transcode FFmpeg: {}", e.what())));
    }

    // Blocks until FFmpeg's standard output ends, and stays blocked during a pause. A cancel takes
    // effect through the watcher: it kills FFmpeg, which closes the pipe and lets this call
    // return.
    read_progress(progress_fd.get(), *control, request.total_frames, reporter);
    progress_fd.reset();
    auto exited = end_registered(child, false, [&] {
        // Runs between the exit wait and the reaping, so the watcher is gone before the id can be
        // reused. The join may take about one poll interval while the watcher sleeps.
        done->store(true);
        watcher.join();
    });
    const std::string stderr_text = text::utf8_lossy(stderr_collector.finish());
    if (!exited) {
        return fail(
            AppError::encoder(fmt::format("Fast transcode wait failed: {}", platform::os_error_text(exited.error()))));
    }
    return fast_transcode_outcome(*control, request.output, *exited, stderr_text);
}

}  // namespace kavriconverter_lib::engine
