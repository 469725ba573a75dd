// The raw RGBA frame decoder and the audio-track extraction to WAV.
#include "engine/pipeline/generic_decoder.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/pipeline/generic/run_support.hpp"
#include "log.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

using namespace generic;

namespace {

// Runs FFmpeg either to stream raw RGBA frames through a pipe or to write a source's sound to a
// WAV file. start_decoder spawns and registers the child and hands it over in a DecoderProcess,
// together with the frame pipe and the drain of standard error. read_decoded_frame fills one frame
// per call from a BufferedReader; the stream has no frame headers, so the caller's buffer must
// have exactly the requested frame size. close and the destructor share one ending, which takes
// effect once.
constexpr std::size_t kAudioErrorChars = 500;

}  // namespace

// -ss stands before -i and seeks in the input, while -t stands after it and limits the output. A
// start or duration of 0 adds no option, so a zero duration means up to the end and not an empty
// result.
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
    // Both rates must be known and differ by more than 0.05: 25 to 30 gives "fps=30.000000", 30 to
    // 29.97 nothing.
    if (request.source_fps > 0 && request.target_fps > 0 && std::fabs(request.target_fps - request.source_fps) > 0.05) {
        filters.push_back(fmt::format("fps={:.6f}", request.target_fps));
    }
    if (!filters.empty()) {
        args.push_back("-vf");
        args.push_back(fmt::format("{}", fmt::join(filters, ",")));
    }
    for (std::string arg : {"-f", "rawvideo", "-pix_fmt", "rgba", "-s"}) args.push_back(std::move(arg));
    // Fixes the bytes per frame on the pipe: 1280x720 in RGBA is 3,686,400 bytes.
    args.push_back(fmt::format("{}x{}", request.width, request.height));
    args.push_back("pipe:1");
    return args;
}

DecoderProcess::DecoderProcess(platform::ChildProcess child, platform::UniqueFd frames,
                               platform::PipeDrain stderr_drain)
    : child_(std::move(child)), frames_(std::move(frames)), stderr_drain_(std::move(stderr_drain)) {}

// Kills a child that was not closed before. Exceptions stop here, since one leaving a destructor
// would end the program.
DecoderProcess::~DecoderProcess() {
    try {
        (void)end(true);
    } catch (...) {
    }
}

platform::SysResult<platform::ExitStatus> DecoderProcess::close() { return end(false); }

platform::SysResult<platform::ExitStatus> DecoderProcess::end(bool kill_first) {
    // The first result, an error included, is kept, so a destructor that runs after close neither
    // signals nor waits for the process again.
    if (ended_) return *ended_;
    // Must come before the wait: FFmpeg blocked on a full frame pipe that nobody reads would never
    // exit.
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
        // A missing executable gets its own error, apart from other failures to start.
        if (platform::is_not_found(spawned.error())) return fail(AppError::ffmpeg_not_found());
        return fail(
            AppError::encoder(fmt::format("Failed to start FFmpeg decoder: {}", platform::os_error_text(spawned.error()))));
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

// Behaves like read(2): it may deliver fewer bytes than asked, and 0 means the end of the stream
// or an empty `out`. With a capacity of 4 MiB, a 1920x1080 frame (8,294,400 bytes) is read
// straight into `out`, while a 640x360 frame (921,600 bytes) goes through the buffer.
platform::SysResult<std::size_t> BufferedReader::read(std::span<std::uint8_t> out) {
    if (out.empty()) return 0;
    if (begin_ == end_) {
        // Decided only when the buffer is empty, so bytes already buffered are delivered first and
        // the order of the stream holds.
        const bool bypass = out.size() >= buffer_.size();
        std::span<std::uint8_t> target = bypass ? out : std::span<std::uint8_t>(buffer_);
        ssize_t n;
        do {
            n = ::read(fd_, target.data(), target.size());
        } while (n < 0 && errno == EINTR);
        if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
        if (bypass || n == 0) return static_cast<std::size_t>(n);
        // The positions move only after a successful read into the buffer; after an error or the
        // end they stay equal, and the next call reads again.
        begin_ = 0;
        end_ = static_cast<std::size_t>(n);
    }
    const std::size_t count = std::min(out.size(), end_ - begin_);
    std::memcpy(out.data(), buffer_.data() + begin_, count);
    begin_ += count;
    return count;
}

// Repeats because a pipe often returns less than a whole frame. An end in the middle of a frame
// gives the same error as one between frames, so success means that the frame is complete.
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

std::vector<std::string> extract_audio_args(const std::filesystem::path& input, const std::filesystem::path& wav,
                                            double start_secs, std::optional<double> duration_secs) {
    // -y matters here, as the WAV may already exist as an empty temporary file, and FFmpeg would
    // otherwise not overwrite it.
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
    // The picture is dropped and the sound brought to 16-bit stereo at 44.1 kHz, whatever the
    // source has.
    for (std::string arg : {"-vn", "-acodec", "pcm_s16le", "-ar", "44100", "-ac", "2", "-f", "wav"}) {
        args.push_back(std::move(arg));
    }
    args.push_back(platform::path_arg(wav));
    return args;
}

Status extract_audio_track(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                           const std::filesystem::path& wav, double start_secs, std::optional<double> duration_secs) {
    auto run = run_capture_registered(ffmpeg, extract_audio_args(input, wav, start_secs, duration_secs));
    if (!run) {
        if (platform::is_not_found(run.error())) return fail(AppError::ffmpeg_not_found());
        return fail(AppError::audio(fmt::format("Failed to extract audio: {}", platform::os_error_text(run.error()))));
    }
    if (!run->status.success()) {
        const std::string stderr_text = text::utf8_lossy(run->stderr_bytes);
        // Trimmed again after the cut, which may fall behind white space. The view points into
        // stderr_text, so that string must live until the message is formatted.
        const std::string_view head = text::trim(text::utf8_prefix(text::trim(stderr_text), kAudioErrorChars));
        return fail(AppError::audio(fmt::format("FFmpeg audio extraction failed: {}", head)));
    }
    return {};
}

}  // namespace kavriconverter_lib::engine
