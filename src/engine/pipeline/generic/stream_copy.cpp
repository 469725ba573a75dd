// The stream-copy remux: every stream of the input into the output without decoding.
#include "engine/pipeline/generic_decoder.hpp"

#include <fmt/format.h>

#include "engine/media/encoder.hpp"
#include "engine/pipeline/generic/run_support.hpp"
#include "log.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

using namespace generic;

std::vector<std::string> stream_copy_args(const std::filesystem::path& input, const std::filesystem::path& output) {
    return {"-y",  "-loglevel", "warning", "-i",   platform::path_arg(input),
            "-map", "0",        "-c",      "copy", platform::path_arg(output)};
}

namespace {

Status stream_copy_outcome(const platform::ExitStatus& status, const std::filesystem::path& output,
                           std::string_view ffmpeg_said) {
    if (!status.success()) {
        return fail(AppError::encoder(with_ffmpeg_last_line(
            "FFmpeg stream-copy failed (incompatible codecs for remux)", text::utf8_lossy(ffmpeg_said))));
    }
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(output, ec);
    if (ec || size == 0) return fail(AppError::encoder("Stream-copy produced empty output"));
    return {};
}

// FFmpeg's own messages of a stream copy go to the log, never to the terminal.
void log_stream_copy_output(std::string_view stderr_bytes, bool failed) {
    if (stderr_bytes.empty()) return;
    const std::string output = text::utf8_lossy(stderr_bytes);
    if (failed) log::warn(kLogTarget, "[Generic Pipeline] Stream-copy FFmpeg output: {}", text::trim(output));
    else log::debug(kLogTarget, "[Generic Pipeline] Stream-copy FFmpeg output: {}", text::trim(output));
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
            fmt::format("Failed to start stream-copy FFmpeg: {}", platform::os_error_text(spawned.error()))));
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
            return fail(cancelled_error());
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
            const std::string ffmpeg_said = messages.finish();
            log_stream_copy_output(ffmpeg_said, !(*peeked)->success());
            return stream_copy_outcome(**peeked, output, ffmpeg_said);
        }
    }
}

}  // namespace kavriconverter_lib::engine
