// The generic pipeline, which converts every input that is not an SWF file with FFmpeg processes:
// the output size and frame plan, the choice of the first route that fits, the audio-only export,
// and the runs of the other routes (one file each beside this one).
#include "engine/pipeline/generic_decoder.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "engine/media/encoder.hpp"
#include "engine/media/hw_accel.hpp"
#include "engine/media/image_sequence.hpp"
#include "engine/pipeline/audio.hpp"
#include "engine/pipeline/generic/run_support.hpp"
#include "log.hpp"
#include "numeric.hpp"
#include "platform/regular_file.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

using namespace generic;

namespace {

// Plans a conversion and runs it by the first route that fits, from a plain remux to decoding and
// encoding every frame. run_generic_pipeline resets the control, lets plan_run settle size, frames
// and output path, and then follows first_route. The plan travels unchanged in a GenericRun, while
// cancel, pause, status and progress go through the shared ConversionControl. A route normally
// ends the run with its own result; only a failed fast transcode that was not cancelled goes on to
// the frame routes.
constexpr std::uint32_t kMinSide = 16;
constexpr std::uint32_t kMaxWidth = 7680;
constexpr std::uint32_t kMaxHeight = 4320;

struct SizeLimit {
    std::uint32_t width;
    std::uint32_t height;
};

// No value means that the format sets no limit: audio files hold no picture. The default repeats
// the general maximum, which output_size_for_format has already checked.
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

// Refuses NaN and infinity as well as 0, so that a rate which passes can be divided by.
bool usable_rate(double fps) { return std::isfinite(fps) && fps > 0; }

// 2.5 seconds at 29.97 fps are 74.925 frames, counted as 75.
std::uint32_t frames_at(double seconds, double fps) {
    return saturating_cast<std::uint32_t>(round_half_away(seconds * fps));
}

// Anything that the program itself does to the frames.
bool needs_frame_edits(const ConvertSettings& settings) {
    return settings.watermark || settings.crop || settings.alpha_channel || settings.background_color ||
           has_text_watermark(settings);
}

// The whole source, from its first frame to its last. An end frame reaches the end only of a
// source whose frame count is known.
bool keeps_whole_range(const MediaInfo& media, const ConvertSettings& settings) {
    // The end frame is exclusive: of 300 frames, an end of 300 keeps the whole source and 299 does
    // not.
    const bool to_the_end =
        !settings.end_frame || (media.total_frames > 0 && *settings.end_frame >= media.total_frames);
    return settings.start_frame.value_or(0) == 0 && to_the_end;
}

// MP4 and MOV count as one family and may be copied into each other; the other containers match
// only themselves, and SWF none.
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

// A missing side is taken from the source on its own, so setting only the width keeps the source
// height and not the aspect ratio. A size the user asked for is refused when the format cannot
// hold it; only an unchanged source size is shrunk to fit.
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
    // The smaller ratio makes both sides fit and keeps the shape: 3840x1600 to GIF has the ratios
    // 0.5 and 0.675, and 0.5 gives 1920x800.
    const double s = std::fmin(static_cast<double>(limit->width) / width, static_cast<double>(limit->height) / height);
    auto fit = [s](std::uint32_t side) {
        const std::uint32_t shrunk = saturating_cast<std::uint32_t>(std::floor(side * s)) & ~1u;
        // The side is already even, so this lifts everything below 16 to the minimum: 7680x20 to
        // GIF has the ratio 0.25, which turns 20 into 5, then 4, then 16.
        return shrunk < 17 ? kMinSide : shrunk;
    };
    return OutputSize{fit(width), fit(height), true};
}

// Turns the settings into a frame range, its times in seconds and a total for the progress
// display. For frames 60 to 150 at 30 fps, the start is 2 s and the range 90 frames or 3 s; at a
// target of 60 fps the total is 180. The total is at least 1 in every branch, so progress can be
// divided by it.
FramePlan plan_frames(const MediaInfo& media, const ConvertSettings& settings, std::uint32_t width,
                      std::uint32_t height) {
    FramePlan plan;
    const double wanted = settings.fps.value_or(media.fps);
    plan.target_fps = usable_rate(wanted) ? wanted : 30.0;
    // A source of unknown rate is taken to run at the target rate, but at 1 fps or more. This
    // keeps the divisions below away from zero.
    plan.source_fps = usable_rate(media.fps) ? media.fps : std::fmax(plan.target_fps, 1.0);

    const std::uint32_t total = media.total_frames;
    if (total > 0) {
        // Clamped to the source: a start of 500 in 300 frames gives 300, and so an empty range.
        plan.first_frame = std::min(settings.start_frame.value_or(0), total);
        plan.end_frame = settings.end_frame ? std::min(*settings.end_frame, total) : total;
    } else {
        plan.first_frame = settings.start_frame.value_or(0);
        // With neither a frame count nor an end frame the end is unknown. It is set to the start,
        // so the range counts as empty although frames may follow.
        plan.end_frame = settings.end_frame.value_or(plan.first_frame);
    }
    const bool has_range = plan.end_frame > plan.first_frame;
    // The test also keeps the unsigned subtraction from wrapping round when the end lies before
    // the start.
    plan.frames_in_range = has_range ? plan.end_frame - plan.first_frame : 0;
    plan.start_secs = plan.first_frame / plan.source_fps;
    plan.range_secs = plan.frames_in_range / plan.source_fps;
    // Kept apart because end_frame alone no longer tells whether an end was requested or filled
    // in.
    plan.end_set = settings.end_frame.has_value();

    std::optional<std::uint32_t> by_time;
    // The total comes from the first source that can give it: the known range, the rest of the
    // duration, the range without times, or at last the file size.
    if (total > 0 && has_range && plan.range_secs > 0) {
        by_time = frames_at(plan.range_secs, plan.target_fps);
    } else if (media.duration_secs > plan.start_secs) {
        by_time = frames_at(media.duration_secs - plan.start_secs, plan.target_fps);
    }
    if (by_time) {
        // A range too short for one target frame rounds to 0 and falls back to its source frames.
        plan.progress_total = *by_time > 0 ? *by_time : std::max<std::uint32_t>(plan.frames_in_range, 1);
    } else if (has_range) {
        plan.progress_total = plan.frames_in_range;
    } else {
        const std::uint64_t frame_bytes = static_cast<std::uint64_t>(width) * height * 4;
        // A rough guess that treats the file as a tenth of its raw RGBA size: 10,000,000 bytes at
        // 640x360 give 100,000,000 / 921,600, or 108 frames. A zero size or frame area gives 0
        // instead of a division by zero.
        const std::uint64_t estimate = media.file_size > 0 && frame_bytes > 0 ? media.file_size * 10 / frame_bytes : 0;
        plan.progress_total = std::max<std::uint32_t>(clamp_cast<std::uint32_t>(estimate), 1);
    }
    return plan;
}

// A copy cannot change pictures, so any edit, trim, new size, new rate or different container
// rules it out, and so do outputs that are no ordinary video file.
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
    // Written as a negated "<=" so that a requested rate of NaN, for which every comparison is
    // false, also prevents the copy.
    if (settings.fps && usable_rate(media.fps) && !(std::fabs(*settings.fps - media.fps) <= 0.05)) return false;
    return containers_match(media.input_format, format);
}

// A new size or rate is no obstacle, as FFmpeg's own filters handle both. A sidecar is one,
// because this route writes none.
bool can_fast_transcode(const MediaInfo& media, const ConvertSettings& settings) {
    return settings.output_format == OutputFormat::Mp4 && !needs_frame_edits(settings) &&
           !settings.export_audio_sidecar && keeps_whole_range(media, settings);
}

// The order decides where several routes fit: an unedited MP4 to MP4 at the same size and rate
// passes both the copy and the transcode test, and must take the copy to avoid a new encoding. GIF
// fits none of the special routes and reaches the frame pipeline.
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

// Apart from the plan, the members are references to the arguments of run_generic_pipeline, so a
// run must not outlive that call.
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

// The checks come first and the changes on disk last, so a refused size or path leaves an earlier
// output file where it is.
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
    // An input name without a usable stem gives "output".
    plan.stem = text::utf8_lossy(text::file_stem(input).value_or("output"));
    plan.output = explicit_output.value_or(
        plan.folder / fmt::format("{}.{}", plan.stem, extension(settings.output_format)));
    // Has to stand before the removal below, which would delete the source if both paths named the
    // same file.
    if (auto refused = refuse_output_over_input(input, plan.output); !refused) return fail(refused.error());
    std::error_code ec;
    std::filesystem::create_directories(plan.folder, ec);
    if (ec) return fail(AppError::io(ec));
    plan.codec = video_codec_for(settings);
    // An image sequence goes into a folder chosen later, so there is no single output file to
    // check or remove.
    if (!is_image_sequence(settings.output_format)) {
        if (auto refused = refuse_special_output(plan.output); !refused) return fail(refused.error());
        // With the old file gone, a run that fails later leaves nothing behind that could pass for
        // its result.
        platform::remove_file_or_link(plan.output);  // errors ignored
    }
    return plan;
}

// The source's sound, trimmed alike, in a new private temporary WAV file.
Result<TempFile> extract_temp_wav(const std::filesystem::path& ffmpeg, const std::filesystem::path& input,
                                  double start_secs, std::optional<double> duration_secs) {
    auto wav = create_temp_file("wav");
    if (!wav) return fail(wav.error());
    if (auto ok = extract_audio_track(ffmpeg, input, *wav->path(), start_secs, duration_secs); !ok) {
        return fail(ok.error());
    }
    return wav;
}

// Works in two steps, the source to a temporary WAV and that WAV to the requested format, and
// looks for a cancel before each. A source without sound is an error here, whereas the video
// routes carry on without it.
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
    // A cancel that comes when the copy has just succeeded still counts, so the finished file is
    // removed as well.
    if (control.cancel_requested()) {
        platform::remove_file_or_link(plan.output);  // errors ignored
        return stop_cancelled(control);
    }
    if (auto ok = validate_output_video(plan.ffmpeg, plan.output); !ok) return fail(ok.error());
    if (run.settings.export_audio_sidecar && run.media.has_audio) {
        // Takes the sound from 0 without a duration, because this route is chosen only when the
        // whole source is kept.
        auto wav = extract_temp_wav(plan.ffmpeg, run.input, 0, std::nullopt);
        // A failed sidecar is only logged; the video is already written and validated, and the run
        // still completes.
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
    // The transcode encodes as yuv420p, whose colour planes have half the width and height, so
    // both sides must be even: 1281x721 is encoded as 1280x720.
    request.width = even_side(plan.size.width);
    request.height = even_side(plan.size.height);
    request.fps = plan.frames.target_fps;
    request.quality = run.settings.quality;
    // The whole source is kept on this route, so its full duration gives the total: 10 s at 25 fps
    // are 250 frames. Without a duration the planned total serves.
    request.total_frames = run.media.duration_secs > 0 ? frames_at(run.media.duration_secs, plan.frames.target_fps)
                                                       : plan.frames.progress_total;
    log::info(kLogTarget, "[Fast Transcode] Using single-process MP4 pipeline");
    auto done = fast_transcode(run.control, plan.ffmpeg, request, run.reporter);
    if (done) {
        // An output that fails validation ends the run with an error; only a failed transcode
        // itself leads to the frame pipeline.
        if (auto ok = validate_output_video(plan.ffmpeg, plan.output); !ok) return fail(ok.error());
        complete_run(control);
        const std::uint32_t frames = std::max<std::uint32_t>(request.total_frames, 1);
        run.reporter.report(frames, frames);
        return plan.output;
    }
    // A cancelled run must not begin again in the next route, so its error is returned as the
    // result.
    if (control.cancel_requested()) return fail(done.error());
    log::warn(kLogTarget, "[Fast Transcode] Failed, retrying with frame pipeline: {}", done.error().to_string());
    // fast_transcode removes its output only after a completed wait for FFmpeg. This also covers
    // its earlier failures, so the next route starts without a leftover.
    remove_incomplete_output(plan.output);
    return std::nullopt;
}

// The sound for a video output, or none (logged) when the source has none or it cannot be read.
TempFile extract_run_audio(const GenericRun& run) {
    const OutputFormat format = run.settings.output_format;
    // GIF and image sequences cannot hold sound, so no time is spent on extracting it.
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

    // AVI with alpha implies transparency even when the setting is off.
    const bool alpha = settings.alpha_channel || settings.output_format == OutputFormat::AviAlpha;
    FrameEdits edits;
    // Flattening onto a colour makes every pixel opaque, so a background is ignored when alpha is
    // kept.
    if (!alpha && settings.background_color) edits.background = parse_hex_color(*settings.background_color);
    // The decoder already delivers frames at the output size, so the crop has to be carried there
    // from source pixels: in a 1920x1080 source sent to 1280x720, an x of 300 becomes 200.
    edits.crop = map_crop_rect(settings.crop, media.width, media.height, width, height);
    // Decoding may use an odd size, but encoding uses an even one: a 641x480 output is decoded at
    // 641 and encoded at 640, and map_crop_rect supplies the rectangle that drops the last column.
    const std::uint32_t encode_width = even_side(width);
    const std::uint32_t encode_height = even_side(height);
    if (edits.crop) {
        log::info(kLogTarget, "[Generic Pipeline] Encode size {}x{} (decode {}x{}, crop={} \u2192 scaled to fill)",
                  encode_width, encode_height, width, height, debug_text(edits.crop));
    }
    if (auto ok = prepare_watermarks(settings, encode_width, encode_height, edits); !ok) return fail(ok.error());

    // Reads the path of the audio file, so it must be built before `audio` is moved into the frame
    // pipeline below.
    EncoderConfig encoder{plan.output,    audio.path(), plan.frames.target_fps,  encode_width,     encode_height,
                          alpha,          plan.codec,   settings.output_format, settings.quality};
    // Filled by position: width and height, or the two rates at the end, would still compile if
    // swapped. The hardware choice gets the source size, because that is what is decoded before
    // any scaling.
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
    // The pipeline takes over the temporary audio file, which must exist until the encoder has
    // read it.
    return run_frame_pipeline(run.control,
                              FramePipelineRequest{plan.ffmpeg, run.input, std::move(decoder), encoder, std::move(edits),
                                                   plan.frames.progress_total, settings.export_audio_sidecar},
                              std::move(audio), run.app_settings, run.reporter);
}

}  // namespace

// The control is reset before planning, so even a run refused by plan_run has reported its start.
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
            // A value here is final, be it an output path or an error; without one the switch is
            // left and the frame routes try the same plan.
            if (auto done = try_fast_transcode(run)) return std::move(*done);
            break;
        case GenericRoute::ImageSequence:
        case GenericRoute::FramePipeline: break;
    }
    return run_frame_routes(run);
}

}  // namespace kavriconverter_lib::engine
