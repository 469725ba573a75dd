/*
 * Turns the bytes of one SWF movie into a sound file, a folder of images or a video. The movie is
 * loaded, its settings are resolved into one plan, and the output format then picks one of three
 * routes. Sound-only and image outputs run entirely on the calling thread. Video output starts a
 * render thread that pushes composed frames into a bounded channel, while the calling thread
 * shapes them and feeds the encoder. Both threads share the status, pause, cancel and progress
 * cells of the conversion control. The receiver must be closed before the render thread is joined,
 * and the encoder is finished or aborted after that.
 */
#include "engine/pipeline/pipeline.hpp"

#include <cmath>
#include <system_error>
#include <utility>

#include "engine/document/swf_runtime.hpp"
#include "engine/media/encoder.hpp"
#include "engine/media/image_sequence.hpp"
#include "engine/media/process_registry.hpp"
#include "engine/pipeline/audio.hpp"
#include "engine/pipeline/frame_ops.hpp"
#include "engine/render/swf_render_engine.hpp"
#include "log.hpp"
#include "platform/regular_file.hpp"
#include "platform/thread_handle.hpp"
#include "text.hpp"

namespace kavriconverter_lib::engine {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::pipeline";
// A partial output is kept only above these (write error after enough frames).
constexpr std::uint64_t kMinSalvageBytes = 1025;
// Both limits must be met: 1025 bytes and 11 frames is the smallest output kept, while 10 frames
// are dropped however large the file is.
constexpr std::uint64_t kMinSalvageFrames = 11;

std::string show(const fs::path& path) { return text::path_display(path); }

// A missing or unreadable file counts as 0 bytes, so callers treat it exactly like an empty one.
std::uint64_t file_size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// ---- the real engine and encoder ------------------------------------------------------------

class SwfFrameEngine final : public FrameRenderEngine {
public:
    SwfFrameEngine(std::uint32_t width, std::uint32_t height) : engine_(RenderEngine::create(width, height)) {}
    // Loads the movie and returns its frame count in one step. The bytes are handed over to the
    // engine, so the caller's vector must not be used afterwards.
    Result<std::uint32_t> load_swf(std::vector<std::uint8_t> bytes) override {
        if (auto loaded = engine_.load_swf(std::move(bytes)); !loaded) return fail(loaded.error());
        return engine_.total_frames();
    }
    void reset() override { engine_.reset(); }
    Status prepare_frame(std::uint32_t frame) override { return engine_.prepare_frame(frame); }
    Result<RgbaFrame> compose_frame(std::uint32_t frame) override { return engine_.compose_frame(frame); }
    std::uint32_t total_frames() const override { return engine_.total_frames(); }
    // The cursor is the next frame whose display commands are due. It is separate from the frame
    // number passed to compose_frame, and pre_roll and render_next are what move it.
    std::uint32_t frame_cursor() const override { return engine_.current_frame(); }
    void set_frame_cursor(std::uint32_t frame) override { engine_.set_current_frame(frame); }

private:
    RenderEngine engine_;
};

// Owns the encoder process wrapper and hides it behind the interface that the encode loop uses, so
// the loop can also run against another encoder supplied through the seams.
class FfmpegFrameEncoder final : public FrameEncoder {
public:
    explicit FfmpegFrameEncoder(std::unique_ptr<Encoder> encoder) : encoder_(std::move(encoder)) {}
    Status write_frame(std::span<const std::uint8_t> rgba) override { return encoder_->write_frame(rgba); }
    Status finish() override { return encoder_->finish(); }
    void abort() override { encoder_->abort(); }

private:
    std::unique_ptr<Encoder> encoder_;
};

// ---- rendering shared by the render thread and the image sequence ---------------------------

// Moves the display state to just before `start`: the frame min(start, total - 1) is prepared
// and becomes the cursor, so the first pass of the loop prepares it again.
Status pre_roll(FrameRenderEngine& engine, std::uint32_t start) {
    // A run from frame 0 needs no positioning: the engine is used just as load_swf left it.
    if (start == 0) return {};
    engine.reset();
    const std::uint32_t total = engine.total_frames();
    // The zero test comes first because total - 1 would wrap around on an unsigned 0. For a movie
    // of 20 frames, a start of 5 gives 5 and a start of 50 gives 19.
    const std::uint32_t target = total == 0 ? 0 : std::min(start, total - 1);
    if (auto prepared = engine.prepare_frame(target); !prepared) return prepared;
    engine.set_frame_cursor(target);
    return {};
}

// Applies the cursor's display commands (while the movie has frames left) and composes `frame`.
Result<RgbaFrame> render_next(FrameRenderEngine& engine, std::uint32_t frame) {
    const std::uint32_t cursor = engine.frame_cursor();
    // Once the cursor has reached the frame total no more commands are applied, and compose_frame
    // draws from the display state as it stands.
    if (cursor < engine.total_frames()) {
        if (auto prepared = engine.prepare_frame(cursor); !prepared) return fail(prepared.error());
        // The cursor moves on only after the frame was prepared, so a failure leaves it at the
        // frame that failed.
        engine.set_frame_cursor(cursor + 1);
    }
    return engine.compose_frame(frame);
}

// The ways the loop can stop without an error. A failed frame is reported through the Result
// instead, so cancelling or a closed channel does not look like a render failure.
enum class RenderLoopEnd { Done, Cancelled, ChannelClosed };

// Renders the half-open range one frame at a time and hands each frame to the channel. `sent` is
// an out-parameter so that the count survives every way out, errors included.
Result<RenderLoopEnd> send_frames(FrameRenderEngine& engine, FrameSender& sender, const RenderCells& cells,
                                  FrameRange range, std::uint32_t& sent) {
    for (std::uint32_t i = range.start; i < range.end; ++i) {
        // The pause and cancel flags are looked at between frames, before any work on the next
        // one. A true result here means the run was cancelled, also when that happened during a
        // pause.
        if (hold_while_paused(*cells.pause, *cells.cancel)) {
            cells.status->store(control_status::kCancelled);
            return RenderLoopEnd::Cancelled;
        }
        auto frame = render_next(engine, i);
        if (!frame) return fail(frame.error());
        // A true result means the channel is closed, not that the frame was accepted. This is how
        // the render side learns that the encoder loop has stopped early.
        if (sender.send(std::move(*frame))) {
            log::warn(kLogTarget, "Frame channel closed, stopping render at frame {}", i);
            return RenderLoopEnd::ChannelClosed;
        }
        ++sent;
        // This is the movie's own frame number, while progress counts from the start of the range.
        // For frames 100 to 200, after frame 149 the cell holds 149 and progress is worked out
        // from 50 of 100.
        cells.current_frame->store(i);
        cells.progress->store(progress_percent(sent, range.count()));
    }
    return RenderLoopEnd::Done;
}

// Creates the engine, loads the movie, positions it and runs the send loop. The engine is a local
// here, so it is created, used and destroyed on the render thread.
Status render_into_channel(FrameSender& sender, std::vector<std::uint8_t> swf_bytes, const RenderCells& cells,
                           std::uint32_t width, std::uint32_t height, FrameRange range,
                           const RenderEngineFactory& make_engine, std::uint32_t& sent) {
    auto engine = make_engine(width, height);
    if (!engine) {
        log::error(kLogTarget, "Failed to create render engine: {}", engine.error().to_string());
        return fail(engine.error());
    }
    log::info(kLogTarget, "Render engine initialized successfully");
    auto total = (*engine)->load_swf(std::move(swf_bytes));
    if (!total) {
        log::error(kLogTarget, "Failed to load SWF in render thread: {}", total.error().to_string());
        return fail(total.error());
    }
    log::info(kLogTarget, "SWF loaded in render thread, total_frames={}", *total);
    if (auto rolled = pre_roll(**engine, range.start); !rolled) return rolled;
    auto ended = send_frames(**engine, sender, cells, range, sent);
    // Done, Cancelled and ChannelClosed all become success. The run finds out about the last two
    // from the cancel flag and from its own write error.
    if (!ended) return fail(ended.error());
    return {};
}

// ---- the run's plan ---------------------------------------------------------------------------

struct SwfPlan {
    // The stage size is the movie's own and the render size is what the engine draws at. Both are
    // kept because a crop rectangle has to be mapped from the first to the second.
    std::uint32_t stage_width = 0;
    std::uint32_t stage_height = 0;
    std::uint32_t render_width = 0;
    std::uint32_t render_height = 0;
    // Kept beside `fps` because the two can differ when the job asks for its own rate: this one
    // places frames on the sound's time line, the other goes to the encoder.
    double header_fps = 0;
    double fps = 0;
    FrameRange range;
    fs::path output_folder;
    fs::path output_path;
    VideoCodec codec = VideoCodec::H264;
    bool alpha = false;
};

// Rejects NaN, infinities, zero and negative rates, any of which would make a frame's time
// meaningless.
bool usable_frame_rate(double fps) { return std::isfinite(fps) && fps > 0; }

// The settings' rate, else the header's, else kFallbackFrameRate; a rate of 0 counts as none.
double run_frame_rate(const std::optional<double>& requested, double header_fps) {
    // An unusable request falls through rather than failing the run: a requested 0 with a header
    // rate of 24 gives 24.
    if (requested && usable_frame_rate(*requested)) return *requested;
    if (usable_frame_rate(header_fps)) return header_fps;
    return kFallbackFrameRate;
}

// Resolves the job, the application settings and the movie's header into one set of values, so the
// later stages need not repeat the fallback rules.
SwfPlan make_plan(const LoadedSwf& swf, const ConvertSettings& job, const AppSettings& settings,
                  const std::optional<fs::path>& output, const std::string& stem) {
    SwfPlan plan;
    plan.stage_width = swf.width;
    plan.stage_height = swf.height;
    // Width and height fall back separately, and the aspect ratio is not kept here: a job that
    // sets only width 1280 on a 640x480 movie renders at 1280x480.
    plan.render_width = job.width.value_or(swf.width);
    plan.render_height = job.height.value_or(swf.height);
    plan.header_fps = swf.frame_rate;
    plan.fps = run_frame_rate(job.fps, swf.frame_rate);
    plan.range = frame_range(job.start_frame, job.end_frame, swf.frame_count);
    plan.output_folder = job.output_dir.value_or(settings.output_dir);
    // An explicit output replaces the whole path. Otherwise the name is built from the stem and
    // the format's extension inside the output folder.
    plan.output_path =
        output.value_or(plan.output_folder / fmt::format("{}.{}", stem, extension(job.output_format)));
    plan.codec = video_codec_for(job);
    // This format carries alpha by definition, so it turns alpha on even when the job's own switch
    // is off.
    plan.alpha = job.alpha_channel || job.output_format == OutputFormat::AviAlpha;
    return plan;
}

// Clears the output path before anything is written. The later checks judge an output by its size
// on disk, and a file left from an earlier run would count as one. A failed removal is logged and
// does not stop the run.
void remove_previous_swf_output(const fs::path& path) {
    if (const std::error_code ec = platform::remove_file_or_link(path)) {
        log::warn(kLogTarget, "[Video Pipeline] Could not remove previous output {}: {}", show(path), os_error_text(ec));
    }
}

// ---- sound --------------------------------------------------------------------------------

// Why the SWF's sound did not become a WAV file.
struct WavFailure {
    bool no_sound = false;  // neither FFmpeg nor the native decoder found any; else the file failed
    AppError error;
};

struct ExtractedWav {
    TempFile file;  // always holds a path
    bool native = false;
};

// The SWF's sound in a fresh temporary WAV file, which goes with its holder: through FFmpeg, else
// natively.
std::expected<ExtractedWav, WavFailure> extract_wav(std::span<const std::uint8_t> swf_bytes) {
    auto wav = create_temp_file("wav");
    if (!wav) return std::unexpected(WavFailure{false, wav.error()});
    const fs::path path = *wav->path();
    auto from_ffmpeg = extract_audio_ffmpeg(swf_bytes, path);
    if (from_ffmpeg) return ExtractedWav{std::move(*wav), false};
    log::info(kLogTarget, "[Audio Pipeline] ffmpeg extraction failed ({}), trying native decoder",
              from_ffmpeg.error().to_string());
    // Any FFmpeg failure leads here, not just a movie without sound. The decoded samples are
    // written to the same temporary path, so callers need not care which route succeeded.
    auto pcm = extract_pcm_native(swf_bytes);
    if (!pcm) return std::unexpected(WavFailure{true, pcm.error()});
    if (auto written = write_wav(*pcm, path); !written) return std::unexpected(WavFailure{false, written.error()});
    return ExtractedWav{std::move(*wav), true};
}

// The rate that places the movie's frames on the sound's time line: the header's, and the run's
// when the header has none (the frames are then placed at the run's rate).
double sound_frame_rate(const SwfPlan& plan) { return usable_frame_rate(plan.header_fps) ? plan.header_fps : plan.fps; }

// Cuts the WAV to the job's frame range when it gives one; false (logged) when the cut failed.
bool cut_to_range(const fs::path& wav, const ConvertSettings& job, const SwfPlan& plan) {
    // One bound is enough to ask for a cut. The plan has already filled in the other: 0 for the
    // start, the movie's frame count for the end.
    if (!job.start_frame && !job.end_frame) return true;
    auto cut = trim_wav_to_frames(wav, plan.range.start, plan.range.end, sound_frame_rate(plan));
    if (!cut) {
        log::warn(kLogTarget, "[Audio Pipeline] Could not cut audio to frames {}-{}: {}", plan.range.start,
                  plan.range.end, cut.error().to_string());
    }
    return cut.has_value();
}

// The sound stage of a video output: the WAV that goes to the encoder, if any, cut to the frame
// range when the job gives one (no sound when the cut fails).
TempFile sound_for_video(std::span<const std::uint8_t> swf_bytes, const ConvertSettings& job, const SwfPlan& plan) {
    // These formats get no sound, so the extraction work is skipped. The empty TempFile has no
    // path, which later stages read as "no sound".
    if (is_image_sequence(job.output_format) || job.output_format == OutputFormat::Gif) {
        log::info(kLogTarget, "[Audio Pipeline] Skipped (image sequence or GIF output)");
        return {};
    }
    log::info(kLogTarget, "[Audio Pipeline] Extracting audio from SWF...");
    auto wav = extract_wav(swf_bytes);
    if (!wav) {
        // A movie without sound still converts, so this is logged as information, while a file
        // that could not be written is a warning.
        if (wav.error().no_sound) {
            log::info(kLogTarget, "[Audio Pipeline] No audio in SWF or extraction failed: {}",
                      wav.error().error.to_string());
        } else {
            log::warn(kLogTarget, "[Audio Pipeline] WAV write failed: {}", wav.error().error.to_string());
        }
        return {};
    }
    const fs::path& path = *wav->file.path();
    if (wav->native) {
        log::info(kLogTarget, "[Audio Pipeline] Audio extracted (native) -> {}", show(path));
    } else {
        log::info(kLogTarget, "[Audio Pipeline] Audio extracted via ffmpeg -> {}", show(path));
    }
    // Uncut sound would start at the movie's beginning while the video starts at the range, so the
    // sound is dropped. The temporary file goes with its holder.
    if (!cut_to_range(path, job, plan)) return {};
    // Moving the holder out passes on the duty to delete the file. The caller must keep it alive
    // for as long as the encoder may read the path.
    return std::move(wav->file);
}

// ---- audio-only outputs ----------------------------------------------------------------------

// The sound alone, cut to the frame range when one is set (the whole sound when the cut fails).
PipelineResult run_audio_only(const ConversionControl& control, std::span<const std::uint8_t> swf_bytes,
                              const ConvertSettings& job, const AppSettings& settings, const SwfPlan& plan,
                              const ProgressReporter& reporter) {
    const fs::path& output = plan.output_path;
    log::info(kLogTarget, "[Audio Pipeline] Audio-only export -> {}", show(output));
    // There are no frames to count on this route, so progress moves through fixed marks: 10 at the
    // start, 60 once the WAV is ready and 100 after the export.
    control.progress->store(10);
    reporter.report(1, 2);
    // Cancelling is tested between the stages, here and again before the export. A request that
    // comes during a stage takes effect at the next test.
    if (control.cancel_requested()) return stop_cancelled(control);
    auto extracted = extract_wav(swf_bytes);
    if (!extracted) {
        const std::string reason = extracted.error().error.to_string();
        return fail(AppError::audio(extracted.error().no_sound ? "No audio track found or extraction failed: " + reason
                                                               : "WAV write failed: " + reason));
    }
    const fs::path& wav = *extracted->file.path();
    // The result is ignored on purpose: for sound-only output the whole sound is still usable,
    // unlike in sound_for_video, where it would be out of step with the picture.
    cut_to_range(wav, job, plan);
    control.progress->store(60);
    reporter.report(1, 2);
    if (control.cancel_requested()) return stop_cancelled(control);
    auto exported = export_audio(wav, output, job.output_format == OutputFormat::Mp3, settings);
    if (!exported) return fail(exported.error());
    // Removed here, before completion is reported. On the early returns above, the holder's
    // destruction takes care of the file.
    extracted->file.remove();
    control.progress->store(100);
    reporter.report(2, 2);
    control.status->store(control_status::kCompleted);
    return output;
}

// ---- video outputs ---------------------------------------------------------------------------

struct FrameLoopOutcome {
    // A count below the expected one without a write error means the loop stopped because of a
    // cancel or because the channel ended early.
    std::uint32_t written = 0;
    std::optional<AppError> write_error;
};

FrameLoopOutcome encode_frames(FrameReceiver& receiver, FrameEncoder& encoder, const FrameShaping& shaping,
                               const ConversionControl& control, std::uint32_t frame_count,
                               const ProgressReporter& reporter) {
    FrameLoopOutcome outcome;
    // The loop ends when the channel yields nothing more, which happens after the render thread
    // has closed its sender and the queued frames are used up.
    while (auto frame = receiver.receive()) {
        // Tested after the receive, so the frame that has just arrived is dropped rather than
        // written.
        if (control.cancel_requested()) break;
        // Read out first because the frame's data is moved away and the frame itself released
        // before the write whose failure would be logged with this number.
        const std::uint32_t number = frame->frame_number;
        const std::vector<std::uint8_t> rgba = shaping.apply(std::move(frame->data));
        frame.reset();
        if (auto written = encoder.write_frame(rgba); !written) {
            log::error(kLogTarget, "[Video Pipeline] Failed to write frame {}: {}", number, written.error().to_string());
            outcome.write_error = written.error();
            break;
        }
        ++outcome.written;
        control.progress->store(progress_percent(outcome.written, frame_count));
        reporter.report(outcome.written, frame_count);
    }
    return outcome;
}

// Finishes the encoder after a clean run; the output path, or why there is none.
Status finish_clean(FrameEncoder& encoder, const ConversionControl& control, const fs::path& output) {
    log::info(kLogTarget, "[Video Pipeline] Finalizing FFmpeg (muxing output)...");
    // Stays below 100 because muxing is still to come; the run is marked complete after it.
    control.progress->store(99);
    // The encoder must finish before the size is read, since the file is not final until then.
    if (auto finished = encoder.finish(); !finished) return finished;
    const std::uint64_t size = file_size_or_zero(output);
    // A successful finish is not taken as proof of an output: a missing or empty file still ends
    // the run with an error.
    if (size == 0) return fail(AppError::encoder("FFmpeg produced empty output file: " + show(output)));
    log::info(kLogTarget, "[Video Pipeline] Output file ready: {} ({} bytes)", show(output), size);
    return {};
}

// The partial-output rule after a write error: a large enough output of enough frames is
// finished and kept, anything else ends with the write error.
Status salvage_partial(FrameEncoder& encoder, const AppError& write_error, std::uint32_t written,
                       const fs::path& output) {
    // Measured before the encoder is finished, so it counts what has reached the disk so far and
    // not what finishing may add.
    const std::uint64_t size = file_size_or_zero(output);
    if (size < kMinSalvageBytes || written < kMinSalvageFrames) {
        // The encoder is stopped before the file is removed, so that it does not go on writing to
        // an output that is being deleted.
        encoder.abort();
        remove_incomplete_output(output);
        return fail(write_error);
    }
    log::warn(kLogTarget,
              "[Video Pipeline] Encode error after {} frames, but output exists ({} bytes). Attempting to finalize.",
              written, size);
    if (auto finished = encoder.finish(); !finished) {
        log::error(kLogTarget, "[Video Pipeline] Failed to finalize after encode error: {}",
                   finished.error().to_string());
        remove_incomplete_output(output);
        // The caller gets the original write error, which is the cause; the failure to finalize is
        // only logged.
        return fail(write_error);
    }
    log::warn(kLogTarget, "[Video Pipeline] Partial output saved ({} frames)", written);
    // Success here lets run_video continue as after a clean run, including the sidecar and the
    // completed status.
    return {};
}

// The render thread's end as the run sees it; an error ends the run after the encoder is aborted.
Status render_outcome(platform::ThreadHandle<Status>& thread, FrameEncoder& encoder) {
    // The result has two layers: the outer one fails when the thread broke off without returning,
    // the inner one is the Status it returned. Both kinds of failure abort the encoder, as its
    // frames cannot be relied on to be complete.
    auto joined = thread.join();
    if (!joined) {
        log::error(kLogTarget, "Render thread panicked: {}", joined.error().payload);
        encoder.abort();
        return fail(AppError::render("Render thread panicked"));
    }
    if (!*joined) {
        log::error(kLogTarget, "Render thread failed: {}", joined->error().to_string());
        encoder.abort();
        return fail(joined->error());
    }
    log::info(kLogTarget, "Render thread completed successfully");
    return {};
}

// Bundles what run_video needs. The members are references to the caller's objects, so a VideoRun
// is valid only during that call and must not be captured by the render thread.
struct VideoRun {
    const PipelineSeams& seams;
    const ConversionControl& control;
    const ConvertSettings& job;
    const AppSettings& settings;
    const SwfPlan& plan;
    const FrameShaping& shaping;
    const ProgressReporter& reporter;
};

// `wav` is the encoder's sound input; it is deleted after a successful or cancelled run here, and
// by its holder on every other way out.
PipelineResult run_video(const VideoRun& run, std::vector<std::uint8_t> swf_bytes, const EncoderConfig& config,
                         TempFile& wav) {
    // Created before the render thread starts, so a failure can return at once with no thread to
    // join.
    auto encoder = run.seams.make_encoder(config, run.settings);
    if (!encoder) return fail(encoder.error());
    log::info(kLogTarget, "[Video Pipeline] Encoder initialized, waiting for frames...");

    auto [sender, receiver] = make_frame_channel();
    const FrameRange range = run.plan.range;
    // The lambda owns everything it uses: the sender and bytes are moved in, the engine factory
    // and range are copied, and nothing refers to this function's locals. It is mutable because it
    // moves those captures on into render_thread.
    auto thread = platform::ThreadHandle<Status>::spawn(
        "swf-render", [sender = std::move(sender), bytes = std::move(swf_bytes), cells = RenderCells::of(run.control),
                       width = run.plan.render_width, height = run.plan.render_height, range,
                       make_engine = run.seams.make_engine]() mutable {
            return render_thread(std::move(sender), std::move(bytes), std::move(cells), width, height, range,
                                 make_engine);
        });

    FrameLoopOutcome loop = encode_frames(receiver, **encoder, run.shaping, run.control, range.count(), run.reporter);
    log::info(kLogTarget, "Encoding: {} frames written to FFmpeg (expected {})", loop.written, range.count());
    // Must come before the join. After an early stop the render thread may be waiting for room in
    // a full channel; closing the receiver makes its send return, whereas joining first could wait
    // forever.
    receiver.close();
    // A render failure takes precedence over a cancel and over a write error. After a write error
    // the render side normally ends through the closed channel, which counts as success, so the
    // write error is still handled below.
    if (auto rendered = render_outcome(thread, **encoder); !rendered) return fail(rendered.error());
    // Logged only, because a cancel or a write error also leads here and is dealt with next.
    if (loop.written != range.count()) {
        log::warn(kLogTarget, "[Video Pipeline] Frame count mismatch: encoded {} of {}", loop.written, range.count());
    }

    // Comes before the choice between finishing and salvaging, so a cancelled run keeps no output
    // even if every frame was written or a partial file would have been large enough.
    if (run.control.cancel_requested()) {
        log::info(kLogTarget, "[Video Pipeline] Cancelled by user after {} frames", loop.written);
        (*encoder)->abort();
        wav.remove();
        return stop_cancelled(run.control);
    }
    const fs::path& output = run.plan.output_path;
    Status ended = loop.write_error ? salvage_partial(**encoder, *loop.write_error, loop.written, output)
                                    : finish_clean(**encoder, run.control, output);
    if (!ended) return fail(ended.error());

    log::info(kLogTarget, "[Video Pipeline] Encoding complete, FFmpeg finalized");
    // The WAV is kept until now because the sidecar is made from it. A failed sidecar is logged
    // and leaves the finished video as the result.
    if (wav.path()) {
        if (run.job.export_audio_sidecar) {
            if (auto mp3 = write_sidecar_mp3(*wav.path(), output, run.settings)) {
                log::info(kLogTarget, "[Audio Pipeline] Sidecar MP3 written: {}", show(*mp3));
            } else {
                log::warn(kLogTarget, "[Audio Pipeline] Sidecar MP3 failed: {}", mp3.error().to_string());
            }
        }
        wav.remove();
    }
    complete_run(run.control);
    return output;
}

// Gathers the per-frame edits once, before the first frame, so that apply can run unchanged on
// each of them.
Result<FrameShaping> make_shaping(const ConvertSettings& job, const SwfPlan& plan) {
    FrameShaping shaping;
    shaping.render_width = plan.render_width;
    shaping.render_height = plan.render_height;
    shaping.encode_width = encode_dimension(plan.render_width);
    shaping.encode_height = encode_dimension(plan.render_height);
    // With alpha output the background colour is left out, since filling it in would cover the
    // transparency that the output is meant to keep.
    if (!plan.alpha && job.background_color) shaping.background = parse_hex_color(*job.background_color);
    // The job gives the crop in stage coordinates, so it is scaled to the render size. An empty
    // result means the frame is not cropped.
    shaping.crop = map_crop_rect(job.crop, plan.stage_width, plan.stage_height, plan.render_width, plan.render_height);
    if (shaping.crop) {
        log::info(kLogTarget, "[Video Pipeline] Encode size {}x{} (render {}x{}, crop={} → scaled to fill)",
                  shaping.encode_width, shaping.encode_height, plan.render_width, plan.render_height,
                  debug_text(shaping.crop));
    }
    // Needs the encode size set above, as the watermarks are prepared for the final picture and
    // not for the rendered one.
    if (auto ok = prepare_watermarks(job, shaping.encode_width, shaping.encode_height, shaping); !ok) {
        return fail(ok.error());
    }
    return shaping;
}

// Both sizes are checked because rounding can change them in either direction: a side of 101 is
// encoded as 100 and a side of 1 as 2.
Status check_sizes(const SwfPlan& plan) {
    if (auto ok = check_frame_size(plan.render_width, plan.render_height); !ok) return ok;
    return check_frame_size(encode_dimension(plan.render_width), encode_dimension(plan.render_height));
}

}  // namespace

// ---- public pieces -----------------------------------------------------------------------------

RenderEngineFactory swf_render_engine_factory() {
    // The lambda captures nothing, so the factory can be copied into the render thread and called
    // there.
    return [](std::uint32_t width, std::uint32_t height) -> Result<std::unique_ptr<FrameRenderEngine>> {
        return std::make_unique<SwfFrameEngine>(width, height);
    };
}

EncoderFactory ffmpeg_encoder_factory() {
    return [](const EncoderConfig& config, const AppSettings& settings) -> Result<std::unique_ptr<FrameEncoder>> {
        auto encoder = Encoder::create(config, settings);
        if (!encoder) return fail(encoder.error());
        return std::make_unique<FfmpegFrameEncoder>(std::move(*encoder));
    };
}

PipelineSeams default_pipeline_seams() { return PipelineSeams{swf_render_engine_factory(), ffmpeg_encoder_factory()}; }

// The channel is limited by frame count and by total bytes, with each frame charged at the size of
// its pixel data. When either limit is reached the renderer has to wait, so a slow encoder does
// not let frames pile up in memory.
std::pair<FrameSender, FrameReceiver> make_frame_channel() {
    return platform::make_bounded_channel<RgbaFrame>({kFrameChannelFrames, kFrameChannelBytes},
                                                     [](const RgbaFrame& frame) { return frame.data.size(); });
}

std::uint32_t encode_dimension(std::uint32_t render_dimension) {
    // Clearing the lowest bit rounds down to an even number: 101 becomes 100. Results below 4 are
    // then raised or kept at 2, so 0, 1, 2 and 3 all give 2.
    const std::uint32_t even = render_dimension & ~1u;
    return even < 4 ? 2 : even;
}

// Returns a half-open range inside the movie whose end is not below its start. With 100 frames, 20
// to 150 becomes 20 to 100, while 80 to 30 becomes the empty range 80 to 80.
FrameRange frame_range(std::optional<std::uint32_t> start_frame, std::optional<std::uint32_t> end_frame,
                       std::uint32_t frame_count) {
    FrameRange range;
    range.start = start_frame ? std::min(*start_frame, frame_count) : 0;
    range.end = end_frame ? std::max(range.start, std::min(*end_frame, frame_count)) : frame_count;
    return range;
}

// edit_frame either works in place or fills `resized`, and the span it returns shows which.
// Comparing the data pointers picks the vector that holds the result, which is then moved out
// without copying pixels.
std::vector<std::uint8_t> FrameShaping::apply(std::vector<std::uint8_t> rgba) const {
    std::vector<std::uint8_t> resized;
    const std::span<std::uint8_t> out =
        edit_frame(rgba, render_width, render_height, *this, encode_width, encode_height, resized);
    return out.data() == rgba.data() ? std::move(rgba) : std::move(resized);
}

// Takes over the handles from the control, so the render thread works on the same values without
// holding a reference to the control object.
RenderCells RenderCells::of(const ConversionControl& control) {
    return RenderCells{control.cancel, control.status, control.pause, control.current_frame, control.progress};
}

// Entry point of the render thread. It owns the sender and wraps the actual work, so that success
// and every returned error pass through the same closing step.
Status render_thread(FrameSender sender, std::vector<std::uint8_t> swf_bytes, RenderCells cells, std::uint32_t width,
                     std::uint32_t height, FrameRange range, const RenderEngineFactory& make_engine) {
    log::info(kLogTarget, "Render thread started: {}x{}, frames {}-{}", width, height, range.start, range.end);
    std::uint32_t sent = 0;
    Status result =
        render_into_channel(sender, std::move(swf_bytes), cells, width, height, range, make_engine, sent);
    // Without this the encoder loop would keep waiting for frames. It runs before the result is
    // returned, so the receiving side can drain the queue and then join.
    sender.close();
    log::info(kLogTarget, "Render thread finished: {} frames sent, channel closed", sent);
    return result;
}

// Renders, shapes and writes one image at a time on the calling thread, with no channel in
// between. An empty range writes nothing and still completes with the folder as its result.
PipelineResult render_image_sequence(const RenderEngineFactory& make_engine, const ConversionControl& control,
                                     std::vector<std::uint8_t> swf_bytes, const EncoderConfig& config,
                                     FrameRange range, const FrameShaping& shaping, const fs::path& folder,
                                     const ProgressReporter& reporter) {
    auto engine = make_engine(shaping.render_width, shaping.render_height);
    if (!engine) return fail(engine.error());
    if (auto loaded = (*engine)->load_swf(std::move(swf_bytes)); !loaded) return fail(loaded.error());
    if (auto rolled = pre_roll(**engine, range.start); !rolled) return fail(rolled.error());
    std::uint32_t done = 0;
    for (std::uint32_t frame = range.start; frame < range.end; ++frame) {
        // A cancel ends the run between two images; those already written stay in the folder.
        if (hold_while_paused(*control.pause, *control.cancel)) return stop_cancelled(control);
        auto rendered = render_next(**engine, frame);
        if (!rendered) return fail(rendered.error());
        const std::vector<std::uint8_t> rgba = shaping.apply(std::move(rendered->data));
        // The image gets the movie's frame number and not its position in the range, so a run from
        // frame 10 starts with 10.
        if (auto written = write_image_frame(rgba, shaping.encode_width, shaping.encode_height, folder, frame,
                                             config.output_format, config.quality);
            !written) {
            return fail(written.error());
        }
        ++done;
        control.progress->store(progress_percent(done, range.count()));
        reporter.report(done, range.count());
    }
    complete_run(control);
    return folder;
}

PipelineResult run_swf_pipeline(std::shared_ptr<ConversionControl> control, std::vector<std::uint8_t> swf_bytes,
                                std::string stem, ConvertSettings job_settings, AppSettings settings,
                                std::optional<fs::path> output, ProgressReporter reporter) {
    return run_swf_pipeline_with(default_pipeline_seams(), std::move(control), std::move(swf_bytes), std::move(stem),
                                 std::move(job_settings), std::move(settings), std::move(output), std::move(reporter));
}

PipelineResult run_swf_pipeline_with(const PipelineSeams& seams, std::shared_ptr<ConversionControl> control,
                                     std::vector<std::uint8_t> swf_bytes, std::string stem,
                                     ConvertSettings job_settings, AppSettings settings,
                                     std::optional<fs::path> output, ProgressReporter reporter) {
    // The flags are left as they are: a cancel or pause that came before the start holds.
    control->status->store(control_status::kRunning);
    control->progress->store(1);
    control->current_frame->store(0);
    // The total is not known until the movie has been loaded, hence zero of zero.
    reporter.report(0, 0);

    auto loaded = load_swf_bytes(std::move(swf_bytes));
    if (!loaded) return fail(loaded.error());
    // Must come before the plan is made, or the output name would consist of the extension alone.
    if (stem.empty()) stem = "output";
    const ConvertSettings& job = job_settings;
    const SwfPlan plan = make_plan(*loaded, job, settings, output, stem);

    std::error_code ec;
    // A folder that already exists is not an error here.
    fs::create_directories(plan.output_folder, ec);
    if (ec) return fail(AppError::io(ec));
    if (!is_image_sequence(job.output_format)) {
        // The refusal comes before the removal, so a path that is not acceptable as an output is
        // not deleted either. Image sequences skip both steps because they write into a folder
        // chosen further down.
        if (auto refused = refuse_special_output(plan.output_path); !refused) return fail(refused.error());
        remove_previous_swf_output(plan.output_path);
    }
    // Leaves before the size checks, since the picture's dimensions do not matter to a sound-only
    // output.
    if (is_audio_only(job.output_format)) return run_audio_only(*control, loaded->bytes, job, settings, plan, reporter);

    // Checked before the sound is extracted, so a refused size costs no decoding work.
    if (auto sizes = check_sizes(plan); !sizes) return fail(sizes.error());
    // Lives until this function returns, which covers the whole encode. The encoder configuration
    // holds only the path, and the file behind it goes with this holder.
    TempFile wav = sound_for_video(loaded->bytes, job, plan);
    log::info(kLogTarget, "[Video Pipeline] Starting: {}x{}, frames {}-{}, codec={}", plan.render_width,
              plan.render_height, plan.range.start, plan.range.end, plan.codec);
    auto shaping = make_shaping(job, plan);
    if (!shaping) return fail(shaping.error());

    EncoderConfig config;
    config.output_path = plan.output_path;
    config.audio_path = wav.path();
    config.fps = plan.fps;
    config.width = shaping->encode_width;
    config.height = shaping->encode_height;
    config.alpha = plan.alpha;
    config.video_codec = plan.codec;
    config.output_format = job.output_format;
    config.quality = job.quality;

    if (is_image_sequence(job.output_format)) {
        auto folder = image_sequence_folder(plan.output_folder, output, stem, job.output_format);
        if (!folder) return fail(folder.error());
        // The last use of the loaded bytes on this route, so they are moved; the sound stage above
        // had only a view of them.
        return render_image_sequence(seams.make_engine, *control, std::move(loaded->bytes), config, plan.range,
                                     *shaping, *folder, reporter);
    }
    // Everything referred to here belongs to this function or its caller and outlives the call,
    // because run_video joins its thread before returning.
    const VideoRun run{seams, *control, job, settings, plan, *shaping, reporter};
    return run_video(run, std::move(loaded->bytes), config, wav);
}

}  // namespace kavriconverter_lib::engine
