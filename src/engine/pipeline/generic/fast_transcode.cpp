// The single-process MP4 transcode: one FFmpeg decodes, filters and encodes, reporting its
// "-progress" frames, paused and cancelled by a watcher thread.
#include "engine/pipeline/generic_decoder.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/media/encoder.hpp"
#include "engine/media/encoder_command.hpp"
#include "engine/media/hw_accel.hpp"
#include "engine/media/hw_encoder.hpp"
#include "engine/pipeline/generic/run_support.hpp"
#include "log.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

using namespace generic;

namespace {

// Turns a source into an MP4 with a single FFmpeg child, whose standard output carries progress
// text and whose standard error supplies the failure message. fast_transcode chooses hardware,
// builds the arguments, spawns and registers the child, then reads progress on the calling thread
// until the pipe closes. Meanwhile a watcher thread polls the shared pause and cancel flags and
// turns them into signals to the child. After the read the watcher is told to stop through its
// done flag and joined, and the exit status is judged last, with a cancel request outranking it.
constexpr std::size_t kReadChunk = 8192;
constexpr std::size_t kTranscodeErrorLines = 8;
// A progress "line" longer than this is no progress line: it is dropped.
constexpr std::size_t kMaxProgressLine = 64 * 1024;

}  // namespace

// A 1920x1080 source at 30 fps sent to 1280x720 at 29.97 gives
// "scale=1280:720:flags=bicubic,format=yuv420p": the rates differ by 0.03, which counts as equal.
std::string fast_transcode_filters(const MediaInfo& media, std::uint32_t width, std::uint32_t height, double fps) {
    std::vector<std::string> filters;
    if (width != media.width || height != media.height) {
        filters.push_back(fmt::format("scale={}:{}:flags=bicubic", width, height));
    }
    // A source of unknown rate (0) gets no fps filter, whatever rate was requested.
    if (media.fps > 0 && std::fabs(media.fps - fps) > 0.05) filters.push_back(fmt::format("fps={:.3f}", fps));
    // Added unconditionally, so the value of -vf is never empty.
    filters.push_back("format=yuv420p");
    return fmt::format("{}", fmt::join(filters, ","));
}

// The order is meaningful to FFmpeg: options before -i apply to the input, so the hardware
// decoding options go there, while the codec options after it apply to the output, whose path
// comes last.
std::vector<std::string> fast_transcode_args(const FastTranscodeRequest& request,
                                             const std::vector<std::string>& hw_decode,
                                             const std::vector<std::string>& video_args) {
    std::vector<std::string> args{"-y",           "-hide_banner", "-loglevel", "warning", "-stats_period",
                                  "0.25",         "-progress",    "pipe:1",    "-nostats"};
    args.insert(args.end(), hw_decode.begin(), hw_decode.end());
    // The '?' in "0:a:0?" makes the sound optional, so a silent source still converts; the video
    // stream has no such mark and must exist.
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

// Accepts "frame=  120" as 120. Other keys, "frame=-1", "frame=12x" and numbers beyond 32 bits
// yield nothing.
std::optional<std::uint32_t> parse_progress_frame(std::string_view line) {
    constexpr std::string_view kKey = "frame=";
    line = text::trim(line);
    if (!line.starts_with(kKey)) return std::nullopt;
    std::string_view number = text::trim(line.substr(kKey.size()));
    // from_chars takes no plus sign, so a single one is stripped first.
    if (number.starts_with('+')) number.remove_prefix(1);
    if (number.empty() || !std::isdigit(static_cast<unsigned char>(number.front()))) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // from_chars stops at the first character that is not a digit and still succeeds, so the end
    // is compared as well.
    if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// "a\r\nb\n" becomes "a | b", and empty input an empty string. The collected lines are views into
// stderr_text, which is why they are joined before returning.
std::string first_stderr_lines(std::string_view stderr_text) {
    std::string_view rest = text::trim(stderr_text);
    std::vector<std::string_view> lines;
    while (lines.size() < kTranscodeErrorLines) {
        const std::size_t lf = rest.find('\n');
        std::string_view line = rest.substr(0, lf);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        // Tested after the push, so that a last line without a newline is kept.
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
            // The child must not be left stopped once nobody polls the pause flag any more.
            if (suspended) (void)platform::signal_process(pid, SIGCONT);
            return;
        }
        if (cancel.load()) {
            // A stopped process acts on most signals only once it continues, so it is resumed
            // before it is killed.
            if (suspended) (void)platform::signal_process(pid, SIGCONT);
            kill_pid(pid);
            return;
        }
        const bool wanted = pause.load();
        // Signals go out only when the wanted state changes, and the state is recorded only when
        // the signal succeeded; a failed one is tried again at the next poll.
        if (wanted != suspended && platform::signal_process(pid, wanted ? SIGSTOP : SIGCONT)) suspended = wanted;
        std::this_thread::sleep_for(kPollInterval);
    }
}

namespace {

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
            // The unfinished line is given up here, and the outcome is still decided by the exit
            // status.
            return;
        }
        if (n == 0) break;
        pending.append(buffer.data(), static_cast<std::size_t>(n));
        // A read can end in the middle of a line: after "frame=1\nfra" the first line is handled
        // and "fra" waits in pending for the next read.
        std::size_t start = 0;
        for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1) {
            on_line(std::string_view(pending).substr(start, lf - start));
        }
        pending.erase(0, start);
        // Only an unfinished line is left at this point, so the limit bounds the memory that
        // output without newlines can take.
        if (pending.size() > kMaxProgressLine) pending.clear();
    }
    // Handles a last line that came without a newline; an empty rest parses to nothing.
    on_line(pending);
}

// The outcome once FFmpeg has ended and is reaped.
Status fast_transcode_outcome(ConversionControl& control, const std::filesystem::path& output,
                              const platform::ExitStatus& status, std::string_view stderr_text) {
    // Checked before the exit status, because a child killed on cancel also ends unsuccessfully
    // and would otherwise be reported as an encoder error.
    if (control.cancel_requested()) {
        remove_incomplete_output(output);
        return stop_cancelled(control);
    }
    if (status.success()) return {};
    remove_incomplete_output(output);
    return fail(AppError::encoder(fmt::format("Fast transcode failed: {}", first_stderr_lines(stderr_text))));
}

struct HardwareChoice {
    HwDecodeOptions decode;
    HwEncoderCaps encoders;
};

// The hardware-decoder choice and the hardware-encoder detection (each done once per process)
// side by side: a first transcode waits for the slower of the two, not for both.
HardwareChoice choose_hardware(const std::filesystem::path& ffmpeg, const FastTranscodeRequest& request) {
    // Declared before the thread and so destroyed after it: if select_hw_decode throws, the
    // jthread joins while the object it writes to still exists.
    HardwareChoice choice;
    std::jthread detection;  // joined on every way out
    try {
        detection = std::jthread([&choice, &ffmpeg] {
            // An exception that left the thread function would end the whole program.
            try {
                choice.encoders = hw_encoder_caps(ffmpeg);
            } catch (...) {
                choice.encoders = HwEncoderCaps{};  // software encoders only
            }
        });
    } catch (const std::system_error&) {
        // Without a thread the detection runs here, before the decoder choice instead of beside
        // it.
        choice.encoders = hw_encoder_caps(ffmpeg);
    }
    const MediaInfo& media = request.media;
    // This thread writes only choice.decode and the other only choice.encoders, so no lock is
    // needed.
    choice.decode = select_hw_decode(media.codec_name, ffmpeg, request.input, media.width, media.height);
    // The result may be returned only after the other thread has finished writing to it.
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
            fmt::format("Failed to start fast transcode FFmpeg: {}", platform::os_error_text(spawned.error()))));
    }
    platform::ChildProcess child = std::move(*spawned);
    const std::uint32_t pid = child.id();
    // Every return below comes after a call of end_registered for this child.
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
        // Collection starts before the progress is read: with nobody emptying standard error,
        // FFmpeg could block on a full pipe while this thread waits for progress that never comes.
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

    // Blocks until the progress pipe closes or fails. A cancel gets through because the watcher
    // kills the child, which closes its end of the pipe.
    read_progress(progress_fd.get(), *control, request.total_frames, reporter);
    // If reading stopped early on an error, a child that still writes now gets a broken pipe
    // instead of blocking on a full one.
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

}  // namespace kavriconverter_lib::engine
