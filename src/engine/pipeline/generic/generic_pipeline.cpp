#include "engine/pipeline/generic_decoder.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <climits>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/media/encoder.hpp"
#include "engine/media/encoder_command.hpp"
#include "engine/media/hw_accel.hpp"
#include "engine/media/hw_encoder.hpp"
#include "engine/media/image_sequence.hpp"
#include "engine/media/process_registry.hpp"
#include "engine/pipeline/audio.hpp"
#include "log.hpp"
#include "numeric.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::generic_decoder";
constexpr std::string_view kCancelledText = "Cancelled by user";
constexpr auto kPollInterval = std::chrono::milliseconds(50);
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kAudioErrorChars = 500;
constexpr std::size_t kTranscodeErrorLines = 8;
// A progress "line" longer than this is no progress line: it is dropped.
constexpr std::size_t kMaxProgressLine = 64 * 1024;

std::string seconds_text(double seconds) { return fmt::format("{:.6f}", seconds); }

std::string_view trim_space(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const std::size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// The first `count` UTF-8 scalar values of valid UTF-8 text.
std::string_view leading_chars(std::string_view utf8, std::size_t count) {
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
    if (kill_first) (void)child.kill();
    auto exited = child.wait_exit();
    before_unregister();
    unregister_pid(child.id());
    (void)child.wait();
    return exited;
}

platform::SysResult<platform::ExitStatus> end_registered(platform::ChildProcess& child, bool kill_first) {
    return end_registered(child, kill_first, [] {});
}

// One signal to one positive process id; true when it was delivered.
bool send_signal(std::uint32_t pid, int signal_number) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), signal_number) == 0;
}

}  // namespace

// ---- stream-copy remux ----

std::vector<std::string> stream_copy_args(const std::filesystem::path& input, const std::filesystem::path& output) {
    return {"-y",  "-loglevel", "warning", "-i",   platform::path_arg(input),
            "-map", "0",        "-c",      "copy", platform::path_arg(output)};
}

namespace {

Status stream_copy_outcome(const platform::ExitStatus& status, const std::filesystem::path& output) {
    if (!status.success()) return fail(AppError::encoder("FFmpeg stream-copy failed (incompatible codecs for remux)"));
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(output, ec);
    if (ec || size == 0) return fail(AppError::encoder("Stream-copy produced empty output"));
    return {};
}

}  // namespace

namespace {

// FFmpeg's own messages of a stream copy go to the log, never to the terminal.
void log_stream_copy_output(std::string_view stderr_bytes, bool failed) {
    if (stderr_bytes.empty()) return;
    const std::string output = text::utf8_lossy(stderr_bytes);
    if (failed) log::warn(kLogTarget, "[Generic Pipeline] Stream-copy FFmpeg output: {}", trim_space(output));
    else log::debug(kLogTarget, "[Generic Pipeline] Stream-copy FFmpeg output: {}", trim_space(output));
}

}  // namespace

Status stream_copy_remux(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                         const std::filesystem::path& output, const std::atomic<bool>& cancel) {
    // Standard input from /dev/null: FFmpeg would read commands from an inherited terminal or pipe.
    auto spawned = platform::ChildProcess::spawn(ffmpeg, stream_copy_args(input, output),
                                                 {.stdin_mode = platform::Stdio::Null,
                                                  .stdout_mode = platform::Stdio::Null,
                                                  .stderr_mode = platform::Stdio::Pipe});
    if (!spawned) {
        if (platform::is_not_found(spawned.error())) return fail(AppError::ffmpeg_not_found());
        return fail(AppError::encoder(
            fmt::format("Failed to start stream-copy FFmpeg: {}", spawn_error_text(spawned.error()))));
    }
    platform::ChildProcess child = std::move(*spawned);
    register_pid(child.id());
    platform::PipeDrain messages;
    try {
        messages = platform::PipeDrain::collect(child.take_stderr());
    } catch (const std::exception& e) {
        // Without a drain FFmpeg could block on a full standard error: do not run it at all.
        (void)end_registered(child, true);
        return fail(AppError::encoder(fmt::format("Failed to start stream-copy FFmpeg: {}", e.what())));
    }
    for (;;) {
        if (cancel.load()) {
            (void)end_registered(child, true);
            log_stream_copy_output(messages.finish(), false);
            return fail(AppError::job(std::string(kCancelledText)));
        }
        // Waits up to one poll interval, waking as soon as FFmpeg ends.
        auto peeked = child.wait_exit_for(kPollInterval);
        if (!peeked) {
            unregister_pid(child.id());
            (void)child.kill();  // so that the drain sees the end of standard error
            return fail(AppError::encoder(
                fmt::format("Stream-copy wait error: {}", platform::os_error_text(peeked.error()))));
        }
        if (*peeked) {
            (void)end_registered(child, false);
            log_stream_copy_output(messages.finish(), !(*peeked)->success());
            return stream_copy_outcome(**peeked, output);
        }
    }
}

// ---- frame decoder ----

std::vector<std::string> decoder_args(const std::filesystem::path& input, const DecoderRequest& request) {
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
    if (request.source_fps > 0 && request.target_fps > 0 && std::fabs(request.target_fps - request.source_fps) > 0.05) {
        filters.push_back(fmt::format("fps={:.6f}", request.target_fps));
    }
    if (!filters.empty()) {
        args.push_back("-vf");
        args.push_back(fmt::format("{}", fmt::join(filters, ",")));
    }
    for (std::string arg : {"-f", "rawvideo", "-pix_fmt", "rgba", "-s"}) args.push_back(std::move(arg));
    args.push_back(fmt::format("{}x{}", request.width, request.height));
    args.push_back("pipe:1");
    return args;
}

DecoderProcess::DecoderProcess(platform::ChildProcess child, platform::UniqueFd frames,
                               platform::PipeDrain stderr_drain)
    : child_(std::move(child)), frames_(std::move(frames)), stderr_drain_(std::move(stderr_drain)) {}

DecoderProcess::~DecoderProcess() {
    try {
        (void)end(true);
    } catch (...) {
    }
}

platform::SysResult<platform::ExitStatus> DecoderProcess::close() { return end(false); }

platform::SysResult<platform::ExitStatus> DecoderProcess::end(bool kill_first) {
    if (ended_) return *ended_;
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

BufferedReader::BufferedReader(int fd, std::size_t capacity) : fd_(fd), buffer_(std::max<std::size_t>(capacity, 1)) {}

platform::SysResult<std::size_t> BufferedReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    if (begin_ == end_) {
        const bool bypass = out.size() >= buffer_.size();
        std::span<std::uint8_t> target = bypass ? out : std::span<std::uint8_t>(buffer_);
        ssize_t n;
        do {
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
        const std::string_view head = trim_space(leading_chars(trim_space(stderr_text), kAudioErrorChars));
        return fail(AppError::audio(fmt::format("FFmpeg audio extraction failed: {}", head)));
    }
    return {};
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.reset();
    }
    return *this;
}

void TempFile::remove() const {
    if (!path_) return;
    std::error_code ignored;
    std::filesystem::remove(*path_, ignored);
}

// ---- single-process transcode ----

std::string fast_transcode_filters(const MediaInfo& media, std::uint32_t width, std::uint32_t height, double fps) {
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
    std::vector<std::string> args{"-y",           "-hide_banner", "-loglevel", "warning", "-stats_period",
                                  "0.25",         "-progress",    "pipe:1",    "-nostats"};
    args.insert(args.end(), hw_decode.begin(), hw_decode.end());
    for (std::string arg : {std::string("-i"), platform::path_arg(request.input), std::string("-map"),
                            std::string("0:v:0"), std::string("-vf"),
                            fast_transcode_filters(request.media, request.width, request.height, request.fps),
                            std::string("-map"), std::string("0:a:0?"), std::string("-map_metadata"),
                            std::string("0")}) {
        args.push_back(std::move(arg));
    }
    args.insert(args.end(), video_args.begin(), video_args.end());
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
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty() || !std::isdigit(static_cast<unsigned char>(number.front()))) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

std::string first_stderr_lines(std::string_view stderr_text) {
    std::string_view rest = trim_space(stderr_text);
    std::vector<std::string_view> lines;
    while (lines.size() < kTranscodeErrorLines) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        rest.remove_prefix(lf + 1);
    }
    return fmt::format("{}", fmt::join(lines, " | "));
}

void ffmpeg_watcher_thread(const std::atomic<bool>& done, const std::atomic<bool>& cancel,
                           const std::atomic<bool>& pause, std::uint32_t pid) {
    bool suspended = false;
    for (;;) {
        if (done.load()) {
            if (suspended) (void)send_signal(pid, SIGCONT);
            return;
        }
        if (cancel.load()) {
            if (suspended) (void)send_signal(pid, SIGCONT);
            kill_pid(pid);
            return;
        }
        const bool wanted = pause.load();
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
    std::string pending;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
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
    on_line(pending);
}

// The outcome once FFmpeg has ended and is reaped.
Status fast_transcode_outcome(ConversionControl& control, const std::filesystem::path& output,
                              const platform::ExitStatus& status, std::string_view stderr_text) {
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

namespace {

struct HardwareChoice {
    HwDecodeOptions decode;
    HwEncoderCaps encoders;
};

// The hardware-decoder choice and the hardware-encoder detection (each done once per process)
// side by side: a first transcode waits for the slower of the two, not for both.
HardwareChoice choose_hardware(const std::filesystem::path& ffmpeg, const FastTranscodeRequest& request) {
    HardwareChoice choice;
    std::jthread detection;  // joined on every way out
    try {
        detection = std::jthread([&choice, &ffmpeg] {
            try {
                choice.encoders = hw_encoder_caps(ffmpeg);
            } catch (...) {
                choice.encoders = HwEncoderCaps{};  // software encoders only
            }
        });
    } catch (const std::system_error&) {
        choice.encoders = hw_encoder_caps(ffmpeg);
    }
    const MediaInfo& media = request.media;
    choice.decode = select_hw_decode(media.codec_name, ffmpeg, request.input, media.width, media.height);
    if (detection.joinable()) detection.join();
    return choice;
}

}  // namespace

Status fast_transcode(const std::shared_ptr<ConversionControl>& control, const std::filesystem::path& ffmpeg,
                      const FastTranscodeRequest& request, const ProgressReporter& reporter) {
    const MediaInfo& media = request.media;
    const HardwareChoice hardware = choose_hardware(ffmpeg, request);
    const HwDecodeOptions& hw_decode = hardware.decode;
    std::vector<std::string> video_args;
    const std::string encoder = video_codec_args(video_args, hardware.encoders, request.video_codec,
                                                 request.width, request.height, request.fps, request.quality);
    const std::vector<std::string> args = fast_transcode_args(request, hw_decode, video_args);
    log::info(kLogTarget, "[Fast Transcode] decoder={}, encoder={}, output={}x{}@{}", media.codec_name, encoder,
              request.width, request.height, request.fps);
    if (log::enabled(log::Level::Debug)) {
        log::debug(kLogTarget, "[Fast Transcode] FFmpeg command: {} {}", text::path_display(ffmpeg),
                   text::utf8_lossy(fmt::format("{}", fmt::join(args, " "))));
    }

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

    read_progress(progress_fd.get(), *control, request.total_frames, reporter);
    progress_fd.reset();
    auto exited = end_registered(child, false, [&] {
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

// ---- frame edits, image-sequence export, frame pipeline ----

namespace {

constexpr std::size_t kFrameReadBuffer = 4 * 1024 * 1024;
constexpr auto kPauseSleep = std::chrono::milliseconds(100);

AppError cancelled_error() { return AppError::job(std::string(kCancelledText)); }

// Marks the run as stopped by its cancel flag.
std::unexpected<AppError> stop_cancelled(ConversionControl& control) {
    control.status->store(control_status::kCancelled);
    return fail(cancelled_error());
}

void complete_run(ConversionControl& control) {
    control.status->store(control_status::kCompleted);
    control.progress->store(100);
}

std::size_t rgba_bytes(std::uint32_t width, std::uint32_t height) {
    return static_cast<std::size_t>(width) * height * 4;
}

// Sleeps while the run is paused and not cancelled; true when it is cancelled.
bool hold_while_paused(const ConversionControl& control) {
    while (control.pause_requested() && !control.cancel_requested()) std::this_thread::sleep_for(kPauseSleep);
    return control.cancel_requested();
}

enum class LoopEnd { Cancelled, CancelledWhilePaused, DecoderEnded, Stopped };

struct LoopOutcome {
    LoopEnd end;
    std::string detail;  // the read error of DecoderEnded
};

// Takes one frame after another from `next_frame` and hands it to `on_frame` until the run is
// cancelled, the decoder's output ends or fails, or `on_frame` returns false.
template <class NextFrame, class OnFrame>
LoopOutcome decode_frames(const ConversionControl& control, NextFrame&& next_frame, OnFrame&& on_frame) {
    for (;;) {
        if (control.cancel_requested()) return {LoopEnd::Cancelled, {}};
        if (hold_while_paused(control)) return {LoopEnd::CancelledWhilePaused, {}};
        Result<std::span<std::uint8_t>> frame = next_frame();
        if (!frame) return {LoopEnd::DecoderEnded, frame.error().to_string()};
        if (!on_frame(*frame)) return {LoopEnd::Stopped, {}};
    }
}

// Frames read ahead at the most: 3, fewer for large frames, never below 2.
constexpr std::size_t kReadAheadBytes = 64 * 1024 * 1024;
std::size_t read_ahead_slots(std::size_t frame_bytes) {
    return std::clamp<std::size_t>(kReadAheadBytes / std::max<std::size_t>(frame_bytes, 1), 2, 3);
}

// Reads the decoder's frames on a thread of its own into a few buffers, in order, so that FFmpeg
// goes on decoding while the pipeline thread edits and encodes the frame before.
class FrameReadAhead {
public:
    FrameReadAhead(int fd, std::size_t frame_bytes)
        : reader_(fd, kFrameReadBuffer),
          slots_(read_ahead_slots(frame_bytes), std::vector<std::uint8_t>(frame_bytes)) {}
    FrameReadAhead(const FrameReadAhead&) = delete;
    FrameReadAhead& operator=(const FrameReadAhead&) = delete;
    ~FrameReadAhead() { stop(); }

    Status start() {
        try {
            thread_ = std::thread([this] { run(); });
            return {};
        } catch (const std::exception& e) {
            return fail(AppError::encoder(fmt::format("Failed to start the frame reader: {}", e.what())));
        }
    }

    // The next frame, which stays the caller's until the next call; once the frames are used up,
    // the read error that ended them.
    Result<std::span<std::uint8_t>> next() {
        std::unique_lock lock(mutex_);
        if (holding_) {
            holding_ = false;
            head_ = (head_ + 1) % slots_.size();
            --filled_;
            changed_.notify_all();
        }
        changed_.wait(lock, [&] { return filled_ > 0 || end_.has_value(); });
        if (filled_ == 0) return fail(*end_);
        holding_ = true;
        return std::span<std::uint8_t>(slots_[head_]);
    }

    // Ends the thread; a read it is in finishes first (FFmpeg writes on or closes its output).
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

private:
    void run() {
        try {
            read_frames();
        } catch (const std::exception& e) {
            end_with(AppError::encoder(fmt::format("Decoder read error: {}", e.what())));
        } catch (...) {
            end_with(AppError::encoder("Decoder read error"));
        }
    }

    void read_frames() {
        for (std::size_t tail = 0;; tail = (tail + 1) % slots_.size()) {
            {
                std::unique_lock lock(mutex_);
                changed_.wait(lock, [&] { return stopping_ || filled_ < slots_.size(); });
                if (stopping_) return;
            }
            if (auto read = read_decoded_frame(reader_, slots_[tail]); !read) return end_with(read.error());
            {
                std::lock_guard lock(mutex_);
                ++filled_;
            }
            changed_.notify_all();
        }
    }

    void end_with(AppError error) {
        {
            std::lock_guard lock(mutex_);
            end_ = std::move(error);
        }
        changed_.notify_all();
    }

    BufferedReader reader_;
    std::vector<std::vector<std::uint8_t>> slots_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t head_ = 0;    // the oldest filled slot
    std::size_t filled_ = 0;  // filled slots, the one the caller holds included
    bool holding_ = false;
    bool stopping_ = false;
    std::optional<AppError> end_;
    std::thread thread_;
};

Status check_frame_sizes(const DecoderRequest& decoder, const EncoderConfig& encoder) {
    if (auto ok = check_frame_size(decoder.width, decoder.height); !ok) return ok;
    return check_frame_size(encoder.width, encoder.height);
}

void write_sidecar(const std::filesystem::path& wav, const std::filesystem::path& output, const AppSettings& settings) {
    auto mp3 = write_sidecar_mp3(wav, output, settings);
    if (mp3) {
        log::info(kLogTarget, "[Generic Pipeline] Sidecar MP3 written: {}", text::path_display(*mp3));
    } else {
        log::warn(kLogTarget, "[Generic Pipeline] Sidecar MP3 failed: {}", mp3.error().to_string());
    }
}

}  // namespace

std::span<std::uint8_t> edit_frame(std::span<std::uint8_t> frame, std::uint32_t decode_width,
                                   std::uint32_t decode_height, const FrameEdits& edits, std::uint32_t width,
                                   std::uint32_t height, std::vector<std::uint8_t>& scratch) {
    if (edits.background) flatten_over_background(frame, decode_width, decode_height, *edits.background);
    std::span<std::uint8_t> out = frame;
    if (edits.crop || decode_width != width || decode_height != height) {
        scratch.resize(rgba_bytes(width, height));  // sized once, then reused for every frame
        out = scratch;
        if (edits.crop) {
            crop_scale_into(frame, decode_width, decode_height, *edits.crop, out, width, height);
        } else {
            scale_nearest_into(frame, decode_width, decode_height, out, width, height);
        }
    }
    if (edits.image_watermark) edits.image_watermark->apply(out, width, height);
    if (edits.text_watermark) edits.text_watermark->apply(out, width, height);
    return out;
}

AppError decoder_stdout_error() { return AppError::encoder("Failed to get decoder stdout"); }

PipelineResult export_image_sequence(const std::shared_ptr<ConversionControl>& control,
                                     const ImageSequenceRequest& request, const ProgressReporter& reporter) {
    const EncoderConfig& images = request.encoder;
    DecoderRequest decoding = request.decoder;
    decoding.scale = true;
    decoding.target_fps = images.fps;
    if (auto ok = check_frame_sizes(decoding, images); !ok) return fail(ok.error());
    auto started = start_decoder(request.ffmpeg, request.input, decoding);
    if (!started) return fail(started.error());
    DecoderProcess& decoder = **started;
    if (decoder.frames() < 0) return fail(decoder_stdout_error());

    BufferedReader reader(decoder.frames(), kFrameReadBuffer);
    std::vector<std::uint8_t> frame(rgba_bytes(decoding.width, decoding.height));
    auto next_frame = [&]() -> Result<std::span<std::uint8_t>> {
        if (auto read = read_decoded_frame(reader, frame); !read) return fail(read.error());
        return std::span<std::uint8_t>(frame);
    };
    std::vector<std::uint8_t> scratch;
    const std::uint32_t expected = std::max<std::uint32_t>(request.total_frames, 1);
    std::uint32_t written = 0;
    std::optional<AppError> write_error;
    decode_frames(*control, next_frame, [&](std::span<std::uint8_t> decoded) {
        std::span<const std::uint8_t> image =
            edit_frame(decoded, decoding.width, decoding.height, request.edits, images.width, images.height, scratch);
        auto ok = write_image_frame(image, images.width, images.height, request.folder, written, images.output_format,
                                    images.quality);
        if (!ok) {
            write_error = std::move(ok.error());
            return false;
        }
        ++written;
        report_frame(*control, written, expected, reporter);
        return true;
    });
    (void)decoder.close();

    if (write_error) return fail(std::move(*write_error));
    if (control->cancel_requested()) return stop_cancelled(*control);
    if (written == 0) return fail(AppError::encoder("Decoder produced no frames for the image sequence"));
    complete_run(*control);
    return request.folder;
}

PipelineResult run_frame_pipeline(const std::shared_ptr<ConversionControl>& control, const FramePipelineRequest& request,
                                  TempFile audio, const AppSettings& app_settings, const ProgressReporter& reporter) {
    const DecoderRequest& decoding = request.decoder;
    const EncoderConfig& encoding = request.encoder;
    if (auto ok = check_frame_sizes(decoding, encoding); !ok) return fail(ok.error());
    auto started = start_decoder(request.ffmpeg, request.input, decoding);
    if (!started) return fail(started.error());
    DecoderProcess& decoder = **started;
    auto created = Encoder::create(encoding, app_settings);
    if (!created) {
        (void)decoder.close();
        return fail(created.error());
    }
    Encoder& encoder = **created;
    log::info(kLogTarget, "[Generic Pipeline] Encoder initialized, waiting for decoded frames...");
    if (decoder.frames() < 0) return fail(decoder_stdout_error());

    FrameReadAhead frames(decoder.frames(), rgba_bytes(decoding.width, decoding.height));
    if (auto started_reading = frames.start(); !started_reading) {
        encoder.abort();
        (void)decoder.close();
        return fail(started_reading.error());
    }
    std::vector<std::uint8_t> scratch;
    std::uint32_t frames_read = 0;
    std::optional<AppError> encode_error;
    const LoopOutcome outcome = decode_frames(*control, [&] { return frames.next(); }, [&](std::span<std::uint8_t> decoded) {
        ++frames_read;
        std::span<const std::uint8_t> out =
            edit_frame(decoded, decoding.width, decoding.height, request.edits, encoding.width, encoding.height, scratch);
        if (auto ok = encoder.write_frame(out); !ok) {
            log::error(kLogTarget, "[Generic Pipeline] Encode error at frame {}: {}", frames_read, ok.error().to_string());
            encode_error = std::move(ok.error());
            return false;
        }
        report_frame(*control, frames_read, request.progress_total, reporter);
        return true;
    });
    if (outcome.end == LoopEnd::Cancelled) {
        log::info(kLogTarget, "[Generic Pipeline] Cancelled after {} frames", frames_read);
    } else if (outcome.end == LoopEnd::DecoderEnded) {
        log::info(kLogTarget, "[Generic Pipeline] Decoder finished: {} frames read ({})", frames_read, outcome.detail);
    }
    frames.stop();  // before the decoder's output is closed under it
    (void)decoder.close();

    if (control->cancel_requested()) {
        encoder.abort();
        audio.remove();
        return stop_cancelled(*control);
    }
    if (encode_error) {
        encoder.abort();
        remove_incomplete_output(encoding.output_path);
        audio.remove();
        return fail(std::move(*encode_error));
    }
    log::info(kLogTarget, "[Generic Pipeline] Finalizing FFmpeg (muxing)...");
    control->progress->store(99);
    if (auto ok = encoder.finish(); !ok) return fail(ok.error());

    std::error_code ec;
    const std::uintmax_t length = std::filesystem::file_size(encoding.output_path, ec);
    if (ec || length == 0) {
        return fail(AppError::encoder(
            fmt::format("FFmpeg produced empty output: {}", text::path_display(encoding.output_path))));
    }
    log::info(kLogTarget, "[Generic Pipeline] Output ready: {} ({} bytes)", text::path_display(encoding.output_path),
              length);
    if (audio.path() && request.sidecar) write_sidecar(*audio.path(), encoding.output_path, app_settings);
    audio.remove();
    complete_run(*control);
    return encoding.output_path;
}

// ---- generic pipeline ----

namespace {

constexpr std::uint32_t kMinSide = 16;
constexpr std::uint32_t kMaxWidth = 7680;
constexpr std::uint32_t kMaxHeight = 4320;

struct SizeLimit {
    std::uint32_t width;
    std::uint32_t height;
};

std::optional<SizeLimit> format_size_limit(OutputFormat format) {
    switch (format) {
        case OutputFormat::Avi:
        case OutputFormat::Flv:
        case OutputFormat::Wmv:
        case OutputFormat::Gif:
        case OutputFormat::Mpeg:
            return SizeLimit{1920, 1080};
        case OutputFormat::AviAlpha:
            return SizeLimit{3840, 2160};
        case OutputFormat::ThreeGp:
            return SizeLimit{1280, 720};
        case OutputFormat::Mp3:
        case OutputFormat::Wav:
            return std::nullopt;
        default:
            return SizeLimit{kMaxWidth, kMaxHeight};
    }
}

// A side made even, 2 at the least.
std::uint32_t even_side(std::uint32_t side) { return side < 3 ? 2 : side & ~1u; }

bool usable_rate(double fps) { return std::isfinite(fps) && fps > 0; }

std::uint32_t frames_at(double seconds, double fps) {
    return saturating_cast<std::uint32_t>(round_half_away(seconds * fps));
}

bool has_text_watermark(const ConvertSettings& settings) {
    return settings.text_watermark && !text::trim_unicode_whitespace(settings.text_watermark->text).empty();
}

// Anything that the program itself does to the frames.
bool needs_frame_edits(const ConvertSettings& settings) {
    return settings.watermark || settings.crop || settings.alpha_channel || settings.background_color ||
           has_text_watermark(settings);
}

// The whole source, from its first frame to its last. An end frame reaches the end only of a
// source whose frame count is known.
bool keeps_whole_range(const MediaInfo& media, const ConvertSettings& settings) {
    const bool to_the_end =
        !settings.end_frame || (media.total_frames > 0 && *settings.end_frame >= media.total_frames);
    return settings.start_frame.value_or(0) == 0 && to_the_end;
}

bool containers_match(InputFormat input, OutputFormat output) {
    switch (input) {
        case InputFormat::Flv: return output == OutputFormat::Flv;
        case InputFormat::Avi: return output == OutputFormat::Avi;
        case InputFormat::Mp4:
        case InputFormat::Mov: return output == OutputFormat::Mp4 || output == OutputFormat::Mov;
        case InputFormat::WebM: return output == OutputFormat::WebM;
        case InputFormat::Mkv: return output == OutputFormat::Mkv;
        case InputFormat::Wmv: return output == OutputFormat::Wmv;
        case InputFormat::Swf: return false;
    }
    return false;
}

}  // namespace

Result<OutputSize> output_size_for_format(std::uint32_t source_width, std::uint32_t source_height,
                                          const ConvertSettings& settings) {
    const std::uint32_t width = settings.width.value_or(source_width);
    const std::uint32_t height = settings.height.value_or(source_height);
    if (width < kMinSide || width > kMaxWidth || height < kMinSide || height > kMaxHeight) {
        return fail(AppError::encoder(fmt::format(
            "Output resolution {}x{} is outside the supported range 16x16 to 7680x4320", width, height)));
    }
    const std::optional<SizeLimit> limit = format_size_limit(settings.output_format);
    if (!limit || (width <= limit->width && height <= limit->height)) return OutputSize{width, height, false};
    if (settings.width || settings.height) {
        return fail(AppError::encoder(fmt::format("{} supports output up to {}x{}; requested {}x{}",
                                                  display_name(settings.output_format), limit->width, limit->height,
                                                  width, height)));
    }
    const double s = std::fmin(static_cast<double>(limit->width) / width, static_cast<double>(limit->height) / height);
    auto fit = [s](std::uint32_t side) {
        const std::uint32_t shrunk = saturating_cast<std::uint32_t>(std::floor(side * s)) & ~1u;
        return shrunk < 17 ? kMinSide : shrunk;
    };
    return OutputSize{fit(width), fit(height), true};
}

VideoCodec video_codec_for(const ConvertSettings& settings) {
    if (settings.video_codec) return *settings.video_codec;
    switch (settings.output_format) {
        case OutputFormat::Avi:
        case OutputFormat::AviAlpha: return VideoCodec::Xvid;
        case OutputFormat::Mov: return VideoCodec::ProRes;
        case OutputFormat::Mkv:
        case OutputFormat::WebM: return VideoCodec::Vp9;
        default: return VideoCodec::H264;
    }
}

FramePlan plan_frames(const MediaInfo& media, const ConvertSettings& settings, std::uint32_t width,
                      std::uint32_t height) {
    FramePlan plan;
    const double wanted = settings.fps.value_or(media.fps);
    plan.target_fps = usable_rate(wanted) ? wanted : 30.0;
    plan.source_fps = usable_rate(media.fps) ? media.fps : std::fmax(plan.target_fps, 1.0);

    const std::uint32_t total = media.total_frames;
    if (total > 0) {
        plan.first_frame = std::min(settings.start_frame.value_or(0), total);
        plan.end_frame = settings.end_frame ? std::min(*settings.end_frame, total) : total;
    } else {
        plan.first_frame = settings.start_frame.value_or(0);
        plan.end_frame = settings.end_frame.value_or(plan.first_frame);
    }
    const bool has_range = plan.end_frame > plan.first_frame;
    plan.frames_in_range = has_range ? plan.end_frame - plan.first_frame : 0;
    plan.start_secs = plan.first_frame / plan.source_fps;
    plan.range_secs = plan.frames_in_range / plan.source_fps;
    plan.end_set = settings.end_frame.has_value();

    std::optional<std::uint32_t> by_time;
    if (total > 0 && has_range && plan.range_secs > 0) {
        by_time = frames_at(plan.range_secs, plan.target_fps);
    } else if (media.duration_secs > plan.start_secs) {
        by_time = frames_at(media.duration_secs - plan.start_secs, plan.target_fps);
    }
    if (by_time) {
        plan.progress_total = *by_time > 0 ? *by_time : std::max<std::uint32_t>(plan.frames_in_range, 1);
    } else if (has_range) {
        plan.progress_total = plan.frames_in_range;
    } else {
        const std::uint64_t frame_bytes = static_cast<std::uint64_t>(width) * height * 4;
        const std::uint64_t estimate = media.file_size > 0 && frame_bytes > 0 ? media.file_size * 10 / frame_bytes : 0;
        plan.progress_total = std::max<std::uint32_t>(clamp_cast<std::uint32_t>(estimate), 1);
    }
    return plan;
}

bool can_stream_copy(const MediaInfo& media, const ConvertSettings& settings) {
    const OutputFormat format = settings.output_format;
    if (needs_frame_edits(settings) || format == OutputFormat::Gif || is_image_sequence(format) ||
        is_audio_only(format)) {
        return false;
    }
    if (!keeps_whole_range(media, settings)) return false;
    if (settings.width.value_or(media.width) != media.width || settings.height.value_or(media.height) != media.height) {
        return false;
    }
    if (settings.fps && usable_rate(media.fps) && !(std::fabs(*settings.fps - media.fps) <= 0.05)) return false;
    return containers_match(media.input_format, format);
}

bool can_fast_transcode(const MediaInfo& media, const ConvertSettings& settings) {
    return settings.output_format == OutputFormat::Mp4 && !needs_frame_edits(settings) &&
           !settings.export_audio_sidecar && keeps_whole_range(media, settings);
}

GenericRoute first_route(const MediaInfo& media, const ConvertSettings& settings) {
    if (is_audio_only(settings.output_format)) return GenericRoute::AudioOnly;
    if (can_stream_copy(media, settings)) return GenericRoute::StreamCopy;
    if (can_fast_transcode(media, settings)) return GenericRoute::FastTranscode;
    if (is_image_sequence(settings.output_format)) return GenericRoute::ImageSequence;
    return GenericRoute::FramePipeline;
}

namespace {

// What every route gets: the planned output and frames.
struct RunPlan {
    std::filesystem::path ffmpeg;
    OutputSize size;
    FramePlan frames;
    std::filesystem::path folder;
    std::string stem;
    std::filesystem::path output;
    VideoCodec codec = VideoCodec::H264;
};

struct GenericRun {
    const std::shared_ptr<ConversionControl>& control;
    const std::filesystem::path& input;
    const MediaInfo& media;
    const ConvertSettings& settings;
    const AppSettings& app_settings;
    const std::optional<std::filesystem::path>& explicit_output;
    const ProgressReporter& reporter;
    RunPlan plan;
};

// The control starts afresh; a cancel or pause that came before the thread ran is kept.
void start_run(ConversionControl& control, const ProgressReporter& reporter) {
    control.status->store(control.pause_requested() ? control_status::kPaused : control_status::kRunning);
    control.progress->store(1);
    control.current_frame->store(0);
    reporter.report(0, 0);
}

void report_step(ConversionControl& control, std::uint32_t progress, std::uint32_t current, std::uint32_t total,
                 const ProgressReporter& reporter) {
    control.progress->store(progress);
    reporter.report(current, total);
}

Result<RunPlan> plan_run(const std::filesystem::path& input, const MediaInfo& media, const ConvertSettings& settings,
                         const AppSettings& app_settings, const std::optional<std::filesystem::path>& explicit_output) {
    RunPlan plan;
    plan.ffmpeg = find_ffmpeg(app_settings);
    auto size = output_size_for_format(media.width, media.height, settings);
    if (!size) return fail(size.error());
    if (size->scaled) {
        log::warn(kLogTarget, "[Generic Pipeline] {} output is limited to {}x{}; source {}x{} was scaled to fit",
                  display_name(settings.output_format), size->width, size->height, media.width, media.height);
    }
    if (auto ok = check_frame_size(size->width, size->height); !ok) return fail(ok.error());
    plan.size = *size;
    plan.frames = plan_frames(media, settings, size->width, size->height);

    plan.folder = settings.output_dir.value_or(app_settings.output_dir);
    plan.stem = text::utf8_lossy(text::file_stem(input).value_or("output"));
    plan.output = explicit_output.value_or(
        plan.folder / fmt::format("{}.{}", plan.stem, extension(settings.output_format)));
    if (auto refused = refuse_output_over_input(input, plan.output); !refused) return fail(refused.error());
    std::error_code ec;
    std::filesystem::create_directories(plan.folder, ec);
    if (ec) return fail(AppError::io(ec));
    plan.codec = video_codec_for(settings);
    if (!is_image_sequence(settings.output_format)) remove_previous_output(plan.output);  // errors ignored
    return plan;
}

// The source's sound, trimmed alike, in a new private temporary WAV file.
Result<TempFile> extract_temp_wav(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                  double start_secs, std::optional<double> duration_secs) {
    auto path = create_temp_file("wav");
    if (!path) return fail(path.error());
    TempFile wav(*path);
    if (auto ok = extract_audio_track(ffmpeg, input, *path, start_secs, duration_secs); !ok) return fail(ok.error());
    return wav;
}

PipelineResult run_audio_only(const GenericRun& run) {
    ConversionControl& control = *run.control;
    const RunPlan& plan = run.plan;
    log::info(kLogTarget, "[Generic Pipeline] Audio-only export -> {}", text::path_display(plan.output));
    report_step(control, 10, 1, 2, run.reporter);
    if (control.cancel_requested()) return stop_cancelled(control);
    auto wav = extract_temp_wav(plan.ffmpeg, run.input, plan.frames.start_secs, plan.frames.duration_arg());
    if (!wav) {
        return fail(AppError::audio(
            fmt::format("No audio track found or extraction failed: {}", wav.error().to_string())));
    }
    report_step(control, 60, 1, 2, run.reporter);
    if (control.cancel_requested()) return stop_cancelled(control);
    const bool as_mp3 = run.settings.output_format == OutputFormat::Mp3;
    if (auto ok = export_audio(*wav->path(), plan.output, as_mp3, run.app_settings); !ok) return fail(ok.error());
    wav->remove();
    report_step(control, 100, 2, 2, run.reporter);
    control.status->store(control_status::kCompleted);
    return plan.output;
}

PipelineResult run_stream_copy(const GenericRun& run) {
    ConversionControl& control = *run.control;
    const RunPlan& plan = run.plan;
    log::info(kLogTarget, "[Generic Pipeline] Stream-copy remux: {} -> {}", text::path_display(run.input),
              text::path_display(plan.output));
    report_step(control, 50, 1, 2, run.reporter);
    if (auto ok = stream_copy_remux(plan.ffmpeg, run.input, plan.output, *control.cancel); !ok) return fail(ok.error());
    if (control.cancel_requested()) {
        std::error_code ignored;
        std::filesystem::remove(plan.output, ignored);
        return stop_cancelled(control);
    }
    if (auto ok = validate_output_video(plan.ffmpeg, plan.output); !ok) return fail(ok.error());
    if (run.settings.export_audio_sidecar && run.media.has_audio) {
        auto wav = extract_temp_wav(plan.ffmpeg, run.input, 0, std::nullopt);
        if (wav) {
            write_sidecar(*wav->path(), plan.output, run.app_settings);
        } else {
            log::warn(kLogTarget, "[Generic Pipeline] Sidecar audio extract failed: {}", wav.error().to_string());
        }
    }
    complete_run(control);
    run.reporter.report(1, 1);
    return plan.output;
}

// The run's result, or none when the frame pipeline is to try next.
std::optional<PipelineResult> try_fast_transcode(const GenericRun& run) {
    ConversionControl& control = *run.control;
    const RunPlan& plan = run.plan;
    FastTranscodeRequest request;
    request.input = run.input;
    request.media = run.media;
    request.output = plan.output;
    request.video_codec = plan.codec;
    request.width = even_side(plan.size.width);
    request.height = even_side(plan.size.height);
    request.fps = plan.frames.target_fps;
    request.quality = run.settings.quality;
    request.total_frames = run.media.duration_secs > 0 ? frames_at(run.media.duration_secs, plan.frames.target_fps)
                                                       : plan.frames.progress_total;
    log::info(kLogTarget, "[Fast Transcode] Using single-process MP4 pipeline");
    auto done = fast_transcode(run.control, plan.ffmpeg, request, run.reporter);
    if (done) {
        if (auto ok = validate_output_video(plan.ffmpeg, plan.output); !ok) return fail(ok.error());
        complete_run(control);
        const std::uint32_t frames = std::max<std::uint32_t>(request.total_frames, 1);
        run.reporter.report(frames, frames);
        return plan.output;
    }
    if (control.cancel_requested()) return fail(done.error());
    log::warn(kLogTarget, "[Fast Transcode] Failed, retrying with frame pipeline: {}", done.error().to_string());
    remove_incomplete_output(plan.output);
    return std::nullopt;
}

// The sound for a video output, or none (logged) when the source has none or it cannot be read.
TempFile extract_run_audio(const GenericRun& run) {
    const OutputFormat format = run.settings.output_format;
    if (is_image_sequence(format) || format == OutputFormat::Gif || !run.media.has_audio) return {};
    log::info(kLogTarget, "[Generic Pipeline] Extracting audio...");
    auto wav = extract_temp_wav(run.plan.ffmpeg, run.input, run.plan.frames.start_secs, run.plan.frames.duration_arg());
    if (!wav) {
        log::warn(kLogTarget, "[Generic Pipeline] Audio extraction failed: {}", wav.error().to_string());
        return {};
    }
    log::info(kLogTarget, "[Generic Pipeline] Audio extracted -> {}", text::path_display(*wav->path()));
    return std::move(*wav);
}

Status prepare_watermarks(const ConvertSettings& settings, std::uint32_t width, std::uint32_t height,
                          FrameEdits& edits) {
    if (settings.watermark) {
        auto image = prepare_image_watermark(*settings.watermark, width, height);
        if (!image) return fail(image.error());
        edits.image_watermark = std::move(*image);
    }
    if (has_text_watermark(settings)) {
        auto text = prepare_text_watermark(*settings.text_watermark, width, height);
        if (!text) return fail(text.error());
        edits.text_watermark = std::move(*text);
    }
    return {};
}

// Routes 4 and 5: the image sequence or the frame pipeline, after their shared preparation.
PipelineResult run_frame_routes(const GenericRun& run) {
    ConversionControl& control = *run.control;
    const RunPlan& plan = run.plan;
    const ConvertSettings& settings = run.settings;
    const MediaInfo& media = run.media;
    const std::uint32_t width = plan.size.width;
    const std::uint32_t height = plan.size.height;

    TempFile audio = extract_run_audio(run);
    if (control.cancel_requested()) return stop_cancelled(control);
    log::info(kLogTarget, "[Generic Pipeline] Starting: {}x{}, {} frames (progress_total={}), codec={}", width, height,
              plan.frames.frames_in_range, plan.frames.progress_total, plan.codec);

    const bool alpha = settings.alpha_channel || settings.output_format == OutputFormat::AviAlpha;
    FrameEdits edits;
    if (!alpha && settings.background_color) edits.background = parse_hex_color(*settings.background_color);
    edits.crop = map_crop_rect(settings.crop, media.width, media.height, width, height);
    const std::uint32_t encode_width = even_side(width);
    const std::uint32_t encode_height = even_side(height);
    if (edits.crop) {
        log::info(kLogTarget, "[Generic Pipeline] Encode size {}x{} (decode {}x{}, crop={} \u2192 scaled to fill)",
                  encode_width, encode_height, width, height, debug_text(edits.crop));
    }
    if (auto ok = prepare_watermarks(settings, encode_width, encode_height, edits); !ok) return fail(ok.error());

    EncoderConfig encoder{plan.output,    audio.path(), plan.frames.target_fps,  encode_width,     encode_height,
                          alpha,          plan.codec,   settings.output_format, settings.quality};
    DecoderRequest decoder{select_hw_decode(media.codec_name, plan.ffmpeg, run.input, media.width, media.height),
                           width,
                           height,
                           media.width != width || media.height != height,
                           plan.frames.start_secs,
                           plan.frames.duration_arg(),
                           plan.frames.source_fps,
                           plan.frames.target_fps};

    if (is_image_sequence(settings.output_format)) {
        auto folder = image_sequence_folder(plan.folder, run.explicit_output, plan.stem, settings.output_format);
        if (!folder) return fail(folder.error());
        return export_image_sequence(run.control,
                                     ImageSequenceRequest{plan.ffmpeg, run.input, encoder, *folder, std::move(decoder),
                                                          std::move(edits), plan.frames.progress_total},
                                     run.reporter);
    }
    return run_frame_pipeline(run.control,
                              FramePipelineRequest{plan.ffmpeg, run.input, std::move(decoder), encoder, std::move(edits),
                                                   plan.frames.progress_total, settings.export_audio_sidecar},
                              std::move(audio), run.app_settings, run.reporter);
}

}  // namespace

PipelineResult run_generic_pipeline(const std::shared_ptr<ConversionControl>& control,
                                    const std::filesystem::path& input, const MediaInfo& media,
                                    ConvertSettings settings, const AppSettings& app_settings,
                                    const std::optional<std::filesystem::path>& output,
                                    const ProgressReporter& reporter) {
    start_run(*control, reporter);
    auto plan = plan_run(input, media, settings, app_settings, output);
    if (!plan) return fail(plan.error());
    const GenericRun run{control, input, media, settings, app_settings, output, reporter, std::move(*plan)};
    switch (first_route(media, settings)) {
        case GenericRoute::AudioOnly: return run_audio_only(run);
        case GenericRoute::StreamCopy: return run_stream_copy(run);
        case GenericRoute::FastTranscode:
            if (auto done = try_fast_transcode(run)) return std::move(*done);
            break;
        case GenericRoute::ImageSequence:
        case GenericRoute::FramePipeline: break;
    }
    return run_frame_routes(run);
}

}  // namespace kavriconverter_lib::engine
