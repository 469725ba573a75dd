#include "engine/media/encoder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/media/hw_encoder.hpp"
#include "engine/media/process_registry.hpp"
#include "ffmpeg_locator.hpp"
#include "log.hpp"
#include "platform/regular_file.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::encoder";
constexpr std::uint64_t kSmallOutputBytes = 1024;
constexpr std::size_t kSummaryLines = 12;
constexpr std::size_t kSummaryChars = 2000;
constexpr int kPipeBytes = 1 << 20;
// A killed child's pipe breaks a moment before it can be waited for.
constexpr auto kExitSettle = std::chrono::milliseconds(2);
constexpr int kExitSettleTries = 100;
// A broken pipe means FFmpeg closed its input: it is ending, and its last words follow soon.
constexpr auto kEndAfterBrokenPipe = std::chrono::milliseconds(2000);

// For the log only: arguments are joined without quoting, so one that contains spaces cannot be
// told from several.
std::string joined_args(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& arg : args) {
        if (!out.empty()) out += ' ';
        out += text::utf8_lossy(arg);
    }
    return out;
}

// A hardware failure that FFmpeg reports in its own words.
bool stderr_names_hw_failure(std::string_view text) {
    for (std::string_view mark : {"nvenc", "NVENC", "qsv", "amf", "AMF", "Driver does not support", "OpenEncodeSession"}) {
        if (text.contains(mark)) return true;
    }
    return false;
}

bool is_blank(std::string_view line) { return text::trim(line).empty(); }

}  // namespace

std::string stderr_summary(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!is_blank(line)) lines.push_back(line);
        // The last line may lack a newline; without this exit, `start` would wrap around from
        // npos.
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    std::size_t first = lines.size() > kSummaryLines ? lines.size() - kSummaryLines : 0;
    std::string joined;
    for (std::size_t i = first; i < lines.size(); ++i) {
        if (i > first) joined += '\n';
        joined += lines[i];
    }
    // The length limit cuts from the end of the joined text, on a boundary chosen by utf8_prefix.
    joined.resize(text::utf8_prefix(joined, kSummaryChars).size());
    return joined;
}

std::string last_stderr_line(std::string_view text) {
    std::string_view last;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text::trim(text.substr(start, end - start));
        if (!line.empty()) last = line;
        start = end + 1;
    }
    return std::string(text::utf8_prefix(last, kSummaryChars));
}

std::string with_ffmpeg_last_line(std::string message, std::string_view stderr_text) {
    const std::string line = last_stderr_line(stderr_text);
    if (!line.empty()) message += fmt::format("; FFmpeg: {}", line);
    return message;
}

void remove_incomplete_output(const std::filesystem::path& path) {
    struct stat st {};
    // Only a regular file can be an incomplete output (measured through a link, which goes
    // itself): a device or FIFO named as the output reads as empty and must stay.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size >= kSmallOutputBytes) return;
    if (const std::error_code ec = platform::remove_file_or_link(path)) {
        log::warn(kLogTarget, "[Encoder] Failed to remove incomplete output {}: {}", text::path_display(path),
                  platform::os_error_text(ec));
    } else {
        log::info(kLogTarget, "[Encoder] Removed incomplete output {} ({} bytes)", text::path_display(path), size);
    }
}

Status validate_output_video(const std::filesystem::path& ffmpeg, const std::filesystem::path& output) {
    struct stat st {};
    if (::stat(output.c_str(), &st) != 0 || st.st_size == 0) {
        remove_incomplete_output(output);
        return fail(AppError::encoder(fmt::format("FFmpeg produced an empty output: {}", text::path_display(output))));
    }
    auto run = run_capture_registered(ffmpeg, {"-hide_banner", "-loglevel", "error", "-i", platform::path_arg(output),
                                              "-map", "0:v:0", "-frames:v", "1", "-f", "null", "-"});
    if (!run) {
        return fail(AppError::encoder(
            fmt::format("Failed to validate output video: {}", platform::os_error_text(run.error()))));
    }
    if (!run->status.success()) {
        const std::string stderr_text = text::utf8_lossy(run->stderr_bytes);
        remove_incomplete_output(output);
        return fail(AppError::encoder(fmt::format("Output video validation failed: {}", stderr_summary(stderr_text))));
    }
    return {};
}

Encoder::Encoder(EncoderConfig config, std::filesystem::path ffmpeg)
    : config_(std::move(config)), ffmpeg_path_(std::move(ffmpeg)) {}

Encoder::~Encoder() {
    // Also covers a failed finish and a failed start. After an explicit abort the second call
    // finds no child and no readers.
    if (!finished_ok_) abort();
}

Result<std::unique_ptr<Encoder>> Encoder::create(EncoderConfig config, const AppSettings& settings) {
    return create_with(std::move(config), find_ffmpeg(settings.ffmpeg_path));
}

Result<std::unique_ptr<Encoder>> Encoder::create_with(EncoderConfig config, std::filesystem::path ffmpeg) {
    std::unique_ptr<Encoder> encoder(new Encoder(std::move(config), std::move(ffmpeg)));
    // If the spawn itself failed, process_started_ is still false, so the abort leaves a file that
    // already exists at the output path untouched.
    if (auto started = encoder->start(); !started) return fail(started.error());  // dropping aborts
    return encoder;
}

std::vector<std::string> Encoder::build_args() const {
    // Once software is forced, the capabilities are not queried and an empty set is passed
    // instead.
    const HwEncoderCaps caps = force_software_ ? HwEncoderCaps{} : hw_encoder_caps(ffmpeg_path_);
    return encoder_args(config_, caps);
}

// Launches the child with all three standard streams piped, registers its pid and attaches the
// readers before any frame is sent. It is used for the first start and for the software restart.
// The replay state is reset here, but frames_written_ is not; restart_with_software does that.
Status Encoder::start() {
    const std::vector<std::string> args = build_args();
    video_encoder_ = video_encoder_of(args);
    log::info(kLogTarget, "Starting FFmpeg: {} {}", text::path_display(ffmpeg_path_), joined_args(args));

    auto spawned = platform::ChildProcess::spawn(
        ffmpeg_path_, args,
        {.stdin_mode = platform::Stdio::Pipe, .stdout_mode = platform::Stdio::Pipe, .stderr_mode = platform::Stdio::Pipe});
    if (!spawned) {
        if (platform::is_not_found(spawned.error())) return fail(AppError::ffmpeg_not_found());
        return fail(AppError::encoder(fmt::format("Failed to start FFmpeg: {}", platform::os_error_text(spawned.error()))));
    }
    process_started_ = true;
    // From here on kill_all_ffmpeg can find the child; a pid missing from the registry is later
    // read as a cancel.
    register_pid(spawned->id());
    // A frame is megabytes: a larger pipe lets it go over in fewer writes (best effort).
    (void)::fcntl(spawned->stdin_fd().get(), F_SETPIPE_SZ, kPipeBytes);

    try {
        stderr_reader_.emplace(platform::PipeDrain::collect(spawned->take_stderr()));
        stdout_reader_.emplace(platform::PipeDrain::collect(spawned->take_stdout()));
    } catch (const std::exception& e) {
        // Without readers FFmpeg could block on a full pipe: do not run it at all.
        unregister_pid(spawned->id());
        (void)spawned->kill();
        (void)spawned->wait();
        stderr_reader_.reset();
        stdout_reader_.reset();
        return fail(AppError::encoder(fmt::format("Failed to start FFmpeg: {}", e.what())));
    }
    // Set only when the readers are in place, so a present child_ always has its output drained.
    child_.emplace(std::move(*spawned));
    replay_.clear();
    replay_bytes_ = 0;
    replay_complete_ = true;
    return {};
}

void Encoder::collect_stderr() {
    if (!stderr_reader_) return;
    try {
        stderr_text_ = stderr_reader_->finish();
    } catch (...) {
    }
    stderr_reader_.reset();
}

std::pair<std::string, std::string> Encoder::join_readers() {
    std::string out;
    try {
        if (stdout_reader_) out = stdout_reader_->finish();
    } catch (...) {
    }
    stdout_reader_.reset();
    collect_stderr();
    return {std::move(out), std::exchange(stderr_text_, {})};
}

std::string Encoder::stderr_after_end() {
    auto ended = child_->wait_exit_for(kEndAfterBrokenPipe);
    if (!ended || !*ended) return {};
    collect_stderr();
    return stderr_text_;
}

Status Encoder::write_raw(std::span<const std::uint8_t> frame) {
    if (!child_ || !child_->stdin_fd().valid()) return fail(AppError::encoder("FFmpeg process not running"));
    auto written = child_->write_stdin(frame);
    if (!written) {
        const std::string error_text = platform::os_error_text(written.error());
        const std::string ffmpeg_said = text::utf8_lossy(stderr_after_end());
        std::string status;
        if (auto peeked = child_->try_peek(); !peeked) {
            status = fmt::format("Err({})", platform::os_error_text(peeked.error()));
        } else if (*peeked) {
            status = fmt::format("Exited({})", (*peeked)->to_string());
        } else {
            status = "Running";
        }
        log::error(kLogTarget, "[Encoder] Failed to write frame {} to FFmpeg stdin: {}. Process status: {}",
                   frames_written_, error_text, status);
        return fail(AppError::encoder(with_ffmpeg_last_line(
            fmt::format("Failed to write frame {} to FFmpeg: {}", frames_written_, error_text), ffmpeg_said)));
    }
    ++frames_written_;
    if (frames_written_ % 50 == 0) log::info(kLogTarget, "[Encoder] Written {} frames to FFmpeg", frames_written_);
    return {};
}

// The size comparison proves that the buffer holds every frame the child has accepted. When the
// sixth frame fails, both sides are 5, since the failed one is neither counted nor stored. After a
// restart force_software_ makes this false, so there is at most one fallback.
bool Encoder::can_fall_back() const {
    return !force_software_ && is_hw_encoder_name(video_encoder_) && replay_complete_ &&
           replay_.size() == frames_written_;
}

// A child taken out of the registry (kill_all_ffmpeg) or killed by a signal was ended on
// purpose: that is a cancel, never a hardware failure.
bool Encoder::child_was_cancelled() const {
    if (!child_) return false;
    if (!is_registered_pid(child_->id())) return true;
    // A broken pipe can be seen before the exit status is available, hence the polling. A child
    // that ended by itself, cannot be queried or is still running after the last try does not
    // count as cancelled.
    for (int attempt = 0; attempt < kExitSettleTries; ++attempt) {
        auto peeked = child_->try_peek();
        if (!peeked) return false;
        if (*peeked) return !(*peeked)->exited;
        std::this_thread::sleep_for(kExitSettle);
    }
    return false;
}

void Encoder::remember_frame(std::span<const std::uint8_t> frame) {
    if (!replay_complete_ || force_software_ || !is_hw_encoder_name(video_encoder_)) return;
    // Either limit ends the copying. At 1920x1080 a frame has 8294400 bytes and 32 of them fit
    // into the 256 MiB; at 3840x2160 a frame has 33177600 bytes, so the ninth already exceeds it.
    if (replay_.size() >= kReplayFrames || replay_bytes_ + frame.size() > kReplayBytes) {
        // FFmpeg has taken this many frames: the hardware encoder works. Stop keeping copies.
        replay_complete_ = false;
        // clear alone would keep the capacity; shrink_to_fit asks for that to be released as well.
        replay_.clear();
        replay_.shrink_to_fit();
        replay_bytes_ = 0;
        return;
    }
    replay_.emplace_back(frame.begin(), frame.end());
    replay_bytes_ += frame.size();
}

// Replaces the child and sends the remembered frames to the new one. On failure the error goes to
// the caller, and a child that is still present is stopped by a later abort or the destructor.
Status Encoder::restart_with_software() {
    // Taken out first, because start() clears replay_.
    std::vector<std::vector<std::uint8_t>> frames = std::move(replay_);
    replay_.clear();
    stop_child();
    join_readers();
    // Must be set before start(), which builds the arguments from it.
    force_software_ = true;
    // Counting starts again, as write_raw increments it for each replayed frame.
    frames_written_ = 0;
    if (auto started = start(); !started) return started;
    for (const auto& frame : frames) {
        if (auto ok = write_raw(frame); !ok) return ok;
    }
    return {};
}

Status Encoder::write_frame(std::span<const std::uint8_t> frame) {
    const std::uint64_t expected = static_cast<std::uint64_t>(config_.width) * config_.height * 4;
    // Raw video has no frame markers, so a frame of the wrong length would shift all that follow.
    // For 640x480 exactly 1228800 bytes are accepted.
    if (frame.size() != expected) {
        return fail(AppError::encoder(fmt::format("Frame size mismatch: expected {} bytes, got {} ({}x{}x4)", expected,
                                                  frame.size(), config_.width, config_.height)));
    }
    auto written = write_raw(frame);
    if (written) {
        remember_frame(frame);
        return {};
    }
    // Only a running encode falls back: after finish or abort the encoder stays ended.
    if (!child_ || !can_fall_back() || child_was_cancelled()) return written;

    const std::string failed = video_encoder_;
    log::warn(kLogTarget, "[Encoder] Early pipe failure with {}: {}. Falling back to libx264.", failed,
              written.error().to_string());
    disable_hw_family(failed);
    log::warn(kLogTarget, "[Encoder] Restarting encode with a software encoder after {} failure", failed);
    if (auto restarted = restart_with_software(); !restarted) return restarted;
    // The frame that failed was not in the replay buffer, so it is sent now, after the earlier
    // ones and in full.
    return write_raw(frame);
}

// Ends the input, waits for FFmpeg, and either restarts in software, reports the failure or
// validates the file. Without a child there is nothing to end and it returns success at once.
Status Encoder::finish() {
    if (!child_) return {};
    platform::ChildProcess child = std::move(*child_);
    child_.reset();
    // Read before the pid is unregistered below; afterwards each child would look cancelled.
    const bool withdrawn = !is_registered_pid(child.id());
    unregister_pid(child.id());
    // End of input is the signal for FFmpeg to encode what it still holds and complete the file.
    child.close_stdin();
    auto waited = child.wait();
    if (!waited) {
        child.detach();
        return fail(AppError::encoder(fmt::format("FFmpeg wait error: {}", platform::os_error_text(waited.error()))));
    }
    const platform::ExitStatus status = *waited;
    auto [stdout_bytes, stderr_bytes] = join_readers();
    const std::string stderr_text = text::utf8_lossy(stderr_bytes);

    if (!status.success()) {
        const bool cancelled = withdrawn || !status.exited;
        // This applies even when the replay buffer is gone and this encode can no longer be
        // rescued.
        if (!cancelled && is_hw_encoder_name(video_encoder_) && stderr_names_hw_failure(stderr_text)) {
            disable_hw_family(video_encoder_);
        }
        log::error(kLogTarget, "FFmpeg failed with status {}. Stderr:\n{}", status.to_string(), stderr_text);
        // With no frames written, can_fall_back() would compare 0 with 0 and hold, yet there would
        // be nothing to encode again.
        if (!cancelled && can_fall_back() && frames_written_ > 0) {
            // The hardware encoder failed on frames that are all still at hand: encode them again.
            const std::string failed = video_encoder_;
            disable_hw_family(failed);
            log::warn(kLogTarget, "[Encoder] Restarting encode with a software encoder after {} failure", failed);
            if (auto restarted = restart_with_software(); !restarted) return restarted;
            // Finishes the software child. The recursion goes no deeper, because can_fall_back()
            // is false from now on.
            return finish();
        }
        remove_incomplete_output(config_.output_path);
        return fail(AppError::encoder(
            fmt::format("FFmpeg exited with error ({}): {}", status.to_string(), stderr_summary(stderr_text))));
    }
    replay_.clear();
    // FFmpeg may exit with success on empty input, so the missing frames are turned into an error
    // here.
    if (frames_written_ == 0) {
        remove_incomplete_output(config_.output_path);
        return fail(AppError::encoder("FFmpeg completed without receiving any video frames"));
    }
    log::info(kLogTarget, "FFmpeg encoding complete. {} frames written to {}", frames_written_,
              text::path_display(config_.output_path));
    if (!is_blank(stderr_text)) log::debug(kLogTarget, "FFmpeg stderr: {}", stderr_text);
    auto valid = validate_output_video(ffmpeg_path_, config_.output_path);
    // Set only after validation; otherwise the destructor still runs abort() and its cleanup.
    if (valid) finished_ok_ = true;
    return valid;
}

// The child is moved out first, so the encoder counts as stopped whatever the following calls
// return. The pid is unregistered before the wait, since the system may reuse it once the child
// has been reaped.
void Encoder::stop_child() {
    if (!child_) return;
    platform::ChildProcess child = std::move(*child_);
    child_.reset();
    unregister_pid(child.id());
    child.close_stdin();
    (void)child.kill();
    (void)child.wait();
}

// The child is stopped before the readers are joined and the file is examined, so it can no longer
// write to the output.
void Encoder::abort() {
    stop_child();
    join_readers();
    replay_.clear();
    replay_bytes_ = 0;
    // Only a file that a process of this encoder may have written is looked at.
    if (process_started_) remove_incomplete_output(config_.output_path);
}

}  // namespace kavriconverter_lib::engine
