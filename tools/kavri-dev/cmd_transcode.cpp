// kavri-dev transcode [--ffmpeg PATH] [--size WxH] [--fps R] [--quality Q] [--pause-after N]
// INPUT OUTPUT.mp4: the single-process MP4 transcode with its progress; --pause-after holds the
// FFmpeg process for two seconds once frame N is reported, then resumes it.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "commands.hpp"
#include "engine/media/encoder.hpp"
#include "engine/media/media_probe.hpp"
#include "engine/pipeline/generic_decoder.hpp"
#include "ffmpeg_locator.hpp"
#include "log.hpp"
#include "numeric.hpp"

namespace {

namespace engine = kavriconverter_lib::engine;
namespace klog = kavriconverter_lib::log;
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "transcode [--ffmpeg PATH] [--size WxH] [--fps R] [--quality Q] [--pause-after N] INPUT OUTPUT.mp4";

// Size and fps stay empty unless given, which lets run_transcode fall back to the values probed
// from the input.
struct Options {
    kavriconverter_lib::AppSettings settings;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
    std::optional<double> fps;
    std::uint8_t quality = 80;
    std::optional<std::uint32_t> pause_after;
    std::vector<std::filesystem::path> files;
};

std::optional<Options> parse(const std::vector<std::string>& args) {
    Options options;
    // The standard number conversions below throw on text that is no number or is out of range.
    // The catch turns this into nullopt, so the user sees the usage line.
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            const bool has_value = i + 1 < args.size();
            if (args[i] == "--ffmpeg" && has_value) {
                options.settings.ffmpeg_path = std::filesystem::path(args[++i]);
            } else if (args[i] == "--size" && has_value) {
                unsigned w = 0, h = 0;
                // Both numbers must be converted: "1280x" yields only one and is refused, as is a
                // zero side.
                if (std::sscanf(args[++i].c_str(), "%ux%u", &w, &h) != 2 || w == 0 || h == 0) return std::nullopt;
                options.size = std::pair{w, h};
            } else if (args[i] == "--fps" && has_value) {
                options.fps = std::stod(args[++i]);
            } else if (args[i] == "--quality" && has_value) {
                // The clamp has to come before the cast to eight bits: 300 becomes 100, whereas a
                // bare cast would wrap it to 44. Zero becomes 1.
                options.quality = static_cast<std::uint8_t>(std::clamp(std::stoi(args[++i]), 1, 100));
            } else if (args[i] == "--pause-after" && has_value) {
                options.pause_after = static_cast<std::uint32_t>(std::stoul(args[++i]));
            } else if (!args[i].starts_with("--")) {
                options.files.emplace_back(args[i]);
            } else {
                return std::nullopt;
            }
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (options.files.size() != 2) return std::nullopt;
    return options;
}

// Prints the progress while the transcode runs; pauses once as asked.
void watch(const engine::ConversionControl& control, std::optional<std::uint32_t> pause_after,
           const std::atomic<bool>& finished) {
    bool paused_once = false;
    while (!finished.load()) {
        const std::uint32_t frame = control.current_frame->load();
        fmt::print("frame {} ({}%)\n", frame, control.progress->load());
        // The frame counter is polled, so the pause starts at the first reading at or above N,
        // which may be well past N. The flag paused_once keeps later readings, which also satisfy
        // the test, from pausing again.
        if (pause_after && !paused_once && frame >= *pause_after) {
            paused_once = true;
            fmt::print("pausing for 2 s\n");
            control.pause->store(true);
            // Only this watching thread sleeps; the transcode is held through the pause flag. The
            // frame printed afterwards shows whether the counter stood still.
            std::this_thread::sleep_for(2s);
            fmt::print("frame {} after the pause; resuming\n", control.current_frame->load());
            control.pause->store(false);
        }
        std::this_thread::sleep_for(250ms);
    }
}

int run_transcode(const std::vector<std::string>& args) {
    auto options = parse(args);
    if (!options) return kavri_dev::usage_error(kUsage);
    klog::ScopedSink sink(std::make_shared<klog::StderrSink>(klog::Level::Info));

    auto media = engine::probe_media(options->files[0], options->settings);
    if (!media) {
        fmt::print(stderr, "probe failed: {}\n", media.error().to_string());
        return 1;
    }
    engine::FastTranscodeRequest request;
    request.input = options->files[0];
    request.media = *media;
    request.output = options->files[1];
    request.width = options->size ? options->size->first : media->width;
    request.height = options->size ? options->size->second : media->height;
    // The order is --fps, then the probed rate if it is above zero, then 30.
    request.fps = options->fps.value_or(media->fps > 0 ? media->fps : 30.0);
    request.quality = options->quality;
    // Counted at the output rate, so request.fps must be set first: 10.01 s at 30 fps is 300.3 and
    // rounds to 300. The saturating cast bounds a product too large for 32 bits.
    request.total_frames =
        kavriconverter_lib::saturating_cast<std::uint32_t>(std::round(media->duration_secs * request.fps));

    const std::filesystem::path ffmpeg = kavriconverter_lib::find_ffmpeg(options->settings.ffmpeg_path);
    auto control = engine::ConversionControl::create();
    auto jobs = std::make_shared<kavriconverter_lib::JobList>();
    std::atomic<bool> finished{false};
    // Starts as a failure, so that an exception in the worker, which leaves result unassigned, is
    // still reported as an error.
    kavriconverter_lib::Status result = kavriconverter_lib::fail(kavriconverter_lib::AppError::other("transcode thread failed"));
    // The lambda refers to locals of this function, so the thread must be joined before they go
    // out of scope. The catch is needed because an exception leaving a thread function terminates
    // the program.
    std::thread worker([&] {
        try {
            result = engine::fast_transcode(control, ffmpeg, request, kavriconverter_lib::ProgressReporter("cli", jobs));
        } catch (...) {
        }
        // Set last and on both paths: watch loops until it sees this flag, so an exit that skipped
        // it would hang the command.
        finished.store(true);
    });
    watch(*control, options->pause_after, finished);
    // The result is a plain variable written by the worker; it may be read only after this join.
    worker.join();
    // The output is checked only after a successful transcode, so an earlier error is not
    // overwritten.
    if (result) result = engine::validate_output_video(ffmpeg, request.output);
    if (!result) {
        fmt::print(stderr, "transcode failed: {}\n", result.error().to_string());
        return 1;
    }
    fmt::print("transcoded {} frames into {}\n", control->current_frame->load(), request.output.native());
    return 0;
}

kavri_dev::Registration reg("transcode", "single-process MP4 transcode of a video with its progress", run_transcode);

}  // namespace
