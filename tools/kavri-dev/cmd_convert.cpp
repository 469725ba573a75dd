// kavri-dev convert INPUT --format F [options]: one conversion end to end through the job manager
// and the conversion router, as the window would start it. Prints the job's progress while it
// runs and its final record as JSON; the exit status is 0 only for a Completed job.
// --pause-after (seconds from the start) or --pause-at-frame (once the job reports that frame),
// --resume-after (seconds the paused job's frame count has held still) and --cancel-after
// (seconds from the start) steer the run's control the way the job manager does. --verbose
// logs at Debug (the FFmpeg command lines among them).
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>

#include "commands.hpp"
#include "engine/document/swf_runtime.hpp"
#include "engine/media/media_probe.hpp"
#include "engine/pipeline/conversion_router.hpp"
#include "log.hpp"
#include "service/job_manager.hpp"
#include "text.hpp"
#include "uuid.hpp"

namespace {

namespace kc = kavriconverter_lib;
namespace engine = kavriconverter_lib::engine;
namespace service = kavriconverter_lib::service;
namespace klog = kavriconverter_lib::log;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "convert INPUT --format F [--out PATH] [--width W --height H] [--fps R] [--start S --end E] "
    "[--crop X,Y,W,H] [--text-watermark T] [--image-watermark PNG] [--pause-after SECS | --pause-at-frame N] "
    "[--resume-after SECS] [--cancel-after SECS] [--verbose]";

// The parsed command line. An empty optional means that step was not asked for, which differs from
// 0: a pause after 0 seconds is due at the first poll.
struct Options {
    std::filesystem::path input;
    kc::ConvertSettings settings;
    std::optional<std::filesystem::path> out;
    std::optional<double> pause_after;
    std::optional<std::uint32_t> pause_at_frame;
    std::optional<double> resume_after;
    std::optional<double> cancel_after;
    bool verbose = false;
};

// std::stoul alone is too lenient: it stops quietly at the x of "12x" and wraps "-1" to a huge
// number. The checks turn both into an exception, as they do for values beyond 32 bits; empty text
// throws inside stoul.
std::uint32_t parse_u32(const std::string& text) {
    std::size_t used = 0;
    const unsigned long value = std::stoul(text, &used);
    if (used != text.size() || value > UINT32_MAX || text.starts_with('-')) throw std::invalid_argument(text);
    return static_cast<std::uint32_t>(value);
}

// std::stod accepts "inf" and "nan", so finiteness is checked as well as sign and trailing text.
// Zero and fractions pass.
double parse_seconds(const std::string& text) {
    std::size_t used = 0;
    const double value = std::stod(text, &used);
    if (used != text.size() || !std::isfinite(value) || value < 0) throw std::invalid_argument(text);
    return value;
}

// The position in the id table is cast to the enum value, so the table and OutputFormat must keep
// the same order.
std::optional<kc::OutputFormat> parse_format(std::string_view id) {
    for (std::size_t i = 0; i < kc::kOutputFormatIds.size(); ++i) {
        if (kc::kOutputFormatIds[i] == id) return static_cast<kc::OutputFormat>(i);
    }
    return std::nullopt;
}

kc::CropConfig parse_crop(const std::string& text) {
    unsigned x = 0, y = 0, w = 0, h = 0;
    char tail = 0;
    // The extra %c detects trailing text: "1,2,3,4" converts four items, "1,2,3,4x" five and
    // "1,2,3" three, and only four is accepted.
    if (std::sscanf(text.c_str(), "%u,%u,%u,%u%c", &x, &y, &w, &h, &tail) != 4) throw std::invalid_argument(text);
    return kc::CropConfig{x, y, w, h};
}

// The command line chooses just the text; position, opacity and size are fixed here.
kc::TextWatermarkConfig text_watermark(std::string text) {
    kc::TextWatermarkConfig config;
    config.text = std::move(text);
    config.position = kc::WatermarkPosition::BottomRight;
    config.opacity = 0.8f;
    config.font_size = 32;
    return config;
}

kc::WatermarkConfig image_watermark(std::filesystem::path image) {
    return kc::WatermarkConfig{std::move(image), kc::WatermarkPosition::TopRight, 0.8f, 1.0f};
}

// One option with its value; false for an unknown one.
bool apply_option(Options& options, const std::string& name, const std::string& value) {
    kc::ConvertSettings& s = options.settings;
    if (name == "--format") {
        auto format = parse_format(value);
        // Known options with bad values throw, while unknown names return false; parse turns both
        // into the same empty result.
        if (!format) throw std::invalid_argument(value);
        s.output_format = *format;
    } else if (name == "--out") {
        // Made absolute at once, so the path no longer depends on the working directory.
        options.out = std::filesystem::absolute(value);
    } else if (name == "--width") {
        s.width = parse_u32(value);
    } else if (name == "--height") {
        s.height = parse_u32(value);
    } else if (name == "--fps") {
        // Reuses the seconds parser because a rate is also a finite, non-negative number that may
        // have a fraction, such as 29.97.
        s.fps = parse_seconds(value);
    } else if (name == "--start") {
        s.start_frame = parse_u32(value);
    } else if (name == "--end") {
        s.end_frame = parse_u32(value);
    } else if (name == "--crop") {
        s.crop = parse_crop(value);
    } else if (name == "--text-watermark") {
        s.text_watermark = text_watermark(value);
    } else if (name == "--image-watermark") {
        s.watermark = image_watermark(std::filesystem::absolute(value));
    } else if (name == "--pause-after") {
        options.pause_after = parse_seconds(value);
    } else if (name == "--pause-at-frame") {
        options.pause_at_frame = parse_u32(value);
    } else if (name == "--resume-after") {
        options.resume_after = parse_seconds(value);
    } else if (name == "--cancel-after") {
        options.cancel_after = parse_seconds(value);
    } else {
        return false;
    }
    return true;
}

// Gives nullopt for every kind of bad command line: an unknown option, a missing or malformed
// value, a second input, no input or no format. The quality comes from the caller, as no option
// sets it.
std::optional<Options> parse(const std::vector<std::string>& args, std::uint8_t quality) {
    Options options;
    options.settings.quality = quality;
    bool has_format = false;
    try {
        for (std::size_t i = 0; i < args.size(); ++i) {
            if (args[i] == "--verbose") {
                options.verbose = true;
                continue;
            }
            if (!args[i].starts_with("--")) {
                if (!options.input.empty()) return std::nullopt;
                options.input = std::filesystem::absolute(args[i]);
                continue;
            }
            // The next argument is taken as the value whatever it looks like, and the increment
            // below steps over it. A trailing option without a value is refused before args[i + 1]
            // is read.
            if (i + 1 >= args.size() || !apply_option(options, args[i], args[i + 1])) return std::nullopt;
            has_format = has_format || args[i] == "--format";
            ++i;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (options.input.empty() || !has_format) return std::nullopt;
    return options;
}

// The job's description as an import makes it; a bare one when the file cannot be described,
// so that the router reports why.
kc::SwfInfo describe(const std::filesystem::path& input, const kc::AppSettings& settings) {
    const auto kind = kc::input_format_from_path(input);
    if (kind == kc::InputFormat::Swf) {
        // A failed read drops through to the bare description at the end, as does a failed media
        // probe.
        if (auto info = engine::read_swf_info(input)) return *info;
    } else if (kind) {
        if (auto media = engine::probe_media(input, settings)) return kavriconverter_lib::engine::swf_info_from_media_info(*media);
    }
    kc::SwfInfo info;
    // The bare description still gets an id of its own, plus the path and a printable name.
    info.id = kc::new_uuid_v4();
    info.file_path = input;
    info.file_name = kc::text::utf8_lossy(kc::text::file_name(input).value_or("unknown"));
    return info;
}

// The pause, resume and cancel requests, each sent once when its moment has come. The resume
// waits for the paused job's frame count to hold still for --resume-after seconds; it then says
// the frame it held at. A pause that does not hold never gets its resume.
class Steering {
public:
    // Keeps a reference, so the options must outlive this object.
    explicit Steering(const Options& options) : options_(options) {}

    // Called on every poll with the seconds since the start and the job's current frame. The three
    // flags make each request go out once. The order matters within one call: with a resume delay
    // of 0, pause and resume are both sent in the same call.
    void at(double seconds, std::uint32_t frame, engine::ConversionControl& control) {
        if (!paused_ && pause_due(seconds, frame)) {
            paused_ = true;
            fmt::print("pause\n");
            // Flag and status are changed as a pair, and the resume below reverses both.
            control.pause->store(true);
            control.status->store(engine::control_status::kPaused);
            // Starts the hold at the moment of the pause, so time the frame count stood still
            // earlier does not count.
            held_frame_ = frame;
            held_since_ = seconds;
        }
        if (paused_ && !resumed_ && held_long_enough(seconds, frame)) {
            resumed_ = true;
            fmt::print("held at frame {}\nresume\n", frame);
            control.pause->store(false);
            control.status->store(engine::control_status::kRunning);
        }
        if (!cancelled_ && options_.cancel_after && seconds >= *options_.cancel_after) {
            cancelled_ = true;
            fmt::print("cancel\n");
            control.cancel->store(true);
            // Lifts the pause too, so that a run paused at this moment is left with the cancel
            // request alone.
            control.pause->store(false);
        }
    }

private:
    // Whichever limit is reached first triggers the pause. Frames are compared with >= because
    // polling can skip some: asked for 100, polls that see 97 and then 104 pause at 104.
    bool pause_due(double seconds, std::uint32_t frame) const {
        return (options_.pause_after && seconds >= *options_.pause_after) ||
               (options_.pause_at_frame && frame >= *options_.pause_at_frame);
    }

    // Restarts the wait whenever the frame count moves, since work under way may still finish
    // after the pause. With a delay of 2, a pause at 5.0 s and a last change seen at 5.3 s, the
    // resume is due from 7.3 s.
    bool held_long_enough(double seconds, std::uint32_t frame) {
        if (!options_.resume_after) return false;
        if (frame != held_frame_) {
            held_frame_ = frame;
            held_since_ = seconds;
        }
        return seconds - held_since_ >= *options_.resume_after;
    }

    const Options& options_;
    bool paused_ = false;
    bool resumed_ = false;
    bool cancelled_ = false;
    std::uint32_t held_frame_ = 0;
    double held_since_ = 0;
};

// Clones the job while the locked list is held, so the caller can read the copy without holding it
// during printing or sleeping. An unknown id gives a default-constructed job.
kc::Job job_snapshot(const service::JobManager& manager, const std::string& job_id) {
    auto locked = manager.lock_jobs();
    for (const kc::Job& job : locked.jobs()) {
        if (job.id == job_id) return job.clone();
    }
    return {};
}

// Used between add_job and start_job, so the path is in the job before the conversion starts. An
// unknown id changes nothing.
void set_output_path(const service::JobManager& manager, const std::string& job_id, const std::filesystem::path& out) {
    auto locked = manager.lock_jobs();
    for (kc::Job& job : locked.jobs()) {
        if (job.id == job_id) job.output_path = out;
    }
}

// The states that end the watch loop; a paused job is not among them.
bool is_finished(kc::JobStatus status) {
    return status == kc::JobStatus::Completed || status == kc::JobStatus::Failed || status == kc::JobStatus::Cancelled;
}

// Prints a progress line whenever the job's progress changes, until the job is finished.
kc::Job watch(const service::JobManager& manager, const std::string& job_id,
              const std::shared_ptr<engine::ConversionControl>& control, const Options& options) {
    Steering steering(options);
    const auto start = Clock::now();
    std::string last_line;
    for (;;) {
        // Works on a fresh copy each round, so the printed line, the finish check and the steering
        // all see the same state.
        kc::Job job = job_snapshot(manager, job_id);
        std::string line = fmt::format("progress {}% frame {}/{} {}", job.progress, job.current_frame,
                                       job.total_frames, kc::job_status_name(job.status));
        if (line != last_line) fmt::print("{}\n", line);
        last_line = std::move(line);
        // Checked after printing, so the final state always gets its progress line.
        if (is_finished(job.status)) return job;
        // This refers to the caller's variable, which stays null until the starter has run; a
        // later round then sees the assigned control and steering begins.
        if (control) {
            steering.at(std::chrono::duration<double>(Clock::now() - start).count(), job.current_frame, *control);
        }
        // Output to a pipe or file is buffered, so without the flush a reader would see progress
        // late.
        std::fflush(stdout);
        std::this_thread::sleep_for(10ms);
    }
}

int run_convert(const std::vector<std::string>& args) {
    // Loaded before parsing because parse needs the default quality.
    kc::AppSettings app_settings = kc::AppSettings::load();
    auto options = parse(args, app_settings.default_quality);
    if (!options) return kavri_dev::usage_error(kUsage);
    const klog::Level level = options->verbose ? klog::Level::Debug : klog::Level::Info;
    // Lives until the function returns, so it covers the manager's whole life.
    klog::ScopedSink sink(std::make_shared<klog::StderrSink>(level));

    auto settings_cell = std::make_shared<service::SettingsCell>();
    // The manager's cell gets a copy of its own; app_settings is still needed below to describe
    // the input.
    settings_cell->value = app_settings.clone();
    std::shared_ptr<engine::ConversionControl> control;
    // Passes everything on to the router and, on the way, keeps hold of the run's control, which
    // is how watch gets something to steer.
    auto starter = [&control](const std::filesystem::path& input, kc::ConvertSettings settings,
                              const kc::AppSettings& app, std::optional<std::filesystem::path> output,
                              kc::ProgressReporter reporter, std::shared_ptr<engine::ConversionControl> run) {
        // Copied before the call below moves run away.
        control = run;
        return engine::start_conversion(input, std::move(settings), app, std::move(output), std::move(reporter),
                                        std::move(run));
    };
    kc::Job job;
    {
        // The inner scope destroys the manager before the result is printed. The job declared
        // outside is a clone and survives it, and control, which the starter captures by
        // reference, also outlives the manager.
        auto pool = std::make_shared<kc::platform::WorkerPool>();
        service::JobManager manager(settings_cell, starter, pool);
        const std::string job_id = manager.add_job(options->input, describe(options->input, app_settings), options->settings);
        if (options->out) set_output_path(manager, job_id, *options->out);
        if (auto started = manager.start_job(job_id); !started) {
            fmt::print(stderr, "start failed: {}\n", started.error().to_string());
        }
        job = watch(manager, job_id, control, *options);
    }
    auto json = kc::job_to_json(job);
    // If the record cannot be turned into JSON, the error text is printed instead; the exit status
    // still depends on the job alone.
    fmt::print("{}\n", json ? *json : json.error());
    return job.status == kc::JobStatus::Completed ? 0 : 1;
}

// Built during static initialisation; run_convert's return value is the handler's result.
kavri_dev::Registration reg("convert", "one conversion end to end through the job manager and the router", run_convert);

}  // namespace
