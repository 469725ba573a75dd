// SWF files converted end to end with the real render engine and the real FFmpeg: corpus files
// and writer-made movies into every kind of output, sound that follows the frame range, the
// pre-roll of a video SWF, and cancel and a failing render thread with a running FFmpeg.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/media/image_sequence.hpp"
#include "engine/media/process_registry.hpp"
#include "engine/pipeline/audio/audio_fixtures.hpp"
#include "engine/pipeline/swf_pipeline/swf_pipeline_fixtures.hpp"
#include "log.hpp"
#include "platform/child_process.hpp"

using namespace pipeline_test;
namespace klog = kavriconverter_lib::log;

namespace {

// One ffprobe value of the first stream of a kind ("v" or "a"); empty when ffprobe fails.
std::string probe(const fs::path& file, const std::string& stream, const std::string& entry,
                  bool count_frames = false) {
    // Each caller thus depends on ffprobe as well as on FFmpeg; the program is looked up anew for
    // every value read.
    const fs::path exe = kavri_test::require_program("ffprobe");
    // The stream index :0 picks the first stream of the kind, and csv=p=0 prints the bare value
    // without a section name, so the text can be compared directly.
    std::vector<std::string> args = {"-v", "error", "-select_streams", stream + ":0", "-show_entries",
                                     "stream=" + entry, "-of", "csv=p=0", file.string()};
    // nb_read_frames is filled in only when ffprobe reads the whole stream, which -count_frames
    // asks for. The option goes to the front so that the file name stays the last argument.
    if (count_frames) args.insert(args.begin(), "-count_frames");
    auto run = lib::platform::run_capture(exe, args);
    if (!run || !run->status.success()) return {};
    // ffprobe ends the value with a line break, sometimes with a comma before it. Both are
    // stripped below, so "12,\n" becomes "12" and can be compared with std::to_string.
    std::string out = run->stdout_bytes;
    while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
    return out;
}

// Duration of the first stream of a kind in seconds. An empty probe gives -1, which lies outside
// every tolerance used below, so a missing stream fails the EXPECT_NEAR instead of passing as zero
// length.
double probe_seconds(const fs::path& file, const std::string& stream) {
    const std::string text = probe(file, stream, "duration");
    return text.empty() ? -1 : std::stod(text);
}

// The engine the pipeline would use, with a hook before each compose.
class HookedEngine final : public eng::FrameRenderEngine {
public:
    // Takes over the real engine. Every call is passed on unchanged, so the run behaves as in
    // production apart from what the hook does.
    HookedEngine(std::unique_ptr<eng::FrameRenderEngine> inner, std::function<void(std::uint32_t)> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    lib::Result<std::uint32_t> load_swf(std::vector<std::uint8_t> bytes) override {
        return inner_->load_swf(std::move(bytes));
    }
    void reset() override { inner_->reset(); }
    lib::Status prepare_frame(std::uint32_t frame) override { return inner_->prepare_frame(frame); }
    lib::Result<eng::RgbaFrame> compose_frame(std::uint32_t frame) override {
        // Runs on the thread that composes, before the real work. A hook that blocks therefore
        // holds back rendering, and one that throws leaves this method without the inner engine
        // being called.
        hook_(frame);
        return inner_->compose_frame(frame);
    }
    std::uint32_t total_frames() const override { return inner_->total_frames(); }
    std::uint32_t frame_cursor() const override { return inner_->frame_cursor(); }
    void set_frame_cursor(std::uint32_t frame) override { inner_->set_frame_cursor(frame); }

private:
    std::unique_ptr<eng::FrameRenderEngine> inner_;
    std::function<void(std::uint32_t)> hook_;
};

// Wraps the default engine factory. The hook is held by value and copied into every engine made,
// but whatever it captures by reference must outlive the run.
eng::RenderEngineFactory hooked_engines(std::function<void(std::uint32_t)> hook) {
    return [hook](std::uint32_t w, std::uint32_t h) -> lib::Result<std::unique_ptr<eng::FrameRenderEngine>> {
        auto inner = eng::swf_render_engine_factory()(w, h);
        // A failed creation is passed on with its own error, so the pipeline sees the same failure
        // as without the wrapper.
        if (!inner) return lib::fail(inner.error());
        return std::make_unique<HookedEngine>(std::move(*inner), hook);
    };
}

// The real FFmpeg encoder with a hook before each write (1-based number).
class HookedEncoder final : public eng::FrameEncoder {
public:
    HookedEncoder(std::unique_ptr<eng::FrameEncoder> inner, std::function<void(std::uint32_t)> hook)
        : inner_(std::move(inner)), hook_(std::move(hook)) {}
    lib::Status write_frame(std::span<const std::uint8_t> rgba) override {
        // Counted before the call, so the first write gives the hook 1. The hook runs before the
        // frame reaches FFmpeg, so blocking here keeps the frame from being written.
        hook_(++writes_);
        return inner_->write_frame(rgba);
    }
    lib::Status finish() override { return inner_->finish(); }
    void abort() override { inner_->abort(); }

private:
    std::unique_ptr<eng::FrameEncoder> inner_;
    std::function<void(std::uint32_t)> hook_;
    std::uint32_t writes_ = 0;
};

// Counterpart of hooked_engines for the encoder side: the real encoder is built from the
// pipeline's own config and settings, then wrapped. Each encoder counts its writes from 1.
eng::EncoderFactory hooked_encoders(std::function<void(std::uint32_t)> hook) {
    return [hook](const eng::EncoderConfig& config,
                  const lib::AppSettings& settings) -> lib::Result<std::unique_ptr<eng::FrameEncoder>> {
        auto inner = eng::ffmpeg_encoder_factory()(config, settings);
        if (!inner) return lib::fail(inner.error());
        return std::make_unique<HookedEncoder>(std::move(*inner), hook);
    };
}

// One movie to convert and the part of it to take. The range is half open: start 2 and end 9 give
// the 7 frames 2 to 8. Without a width and height the job names no output size.
struct Source {
    std::string name;
    Bytes swf;
    std::optional<std::uint32_t> width, height;
    std::uint32_t start, end;
};

// The corpus file of that name, wherever its test suite keeps it.
fs::path corpus_file(const std::string& name) {
    // Compares file names only, so the folder does not matter and the first match wins. No match
    // gives an empty path.
    for (const fs::path& file : kavri_test::swf_corpus_files())
        if (file.filename() == name) return file;
    return {};
}

// The movies the first test converts. The writer-made one is always there, so the test still
// covers every format when no corpus is available.
std::vector<Source> sources() {
    std::vector<Source> out = {{"writer square", moving_square_movie(12), std::nullopt, std::nullopt, 2, 9}};
    const fs::path corpus = kavri_test::swf_corpus_dir();
    if (corpus.empty()) return out;
    out.push_back({"countdown", kavri_test::read_file_bytes(corpus / "test/trace/countdown.swf"), std::nullopt,
                   std::nullopt, 1, 6});
    // The only source with a size of its own; the PNG size check in the test below repeats these
    // 200 x 150 pixels and must change along with them.
    out.push_back({"soft_reference", kavri_test::read_file_bytes(corpus_file("soft_reference_test1.swf")),
                   200, 150, 3, 11});
    return out;
}

}  // namespace

// Runs each source through each format and checks what holds for all of them: the exact frame
// count, a completed status and no leftover temporary files.
TEST(SwfPipelineEndToEnd, CorpusAndWriterMoviesIntoEveryOutputKind) {
    kavri_test::require_program("ffmpeg");
    const lib::OutputFormat formats[] = {lib::OutputFormat::Mp4, lib::OutputFormat::WebM, lib::OutputFormat::Gif,
                                         lib::OutputFormat::AviAlpha, lib::OutputFormat::PngSeq};
    for (const Source& source : sources()) {
        // Stops here if a corpus file could not be read, so that a missing input is not mistaken
        // for a conversion failure.
        ASSERT_FALSE(source.swf.empty()) << source.name;
        for (lib::OutputFormat format : formats) {
            SCOPED_TRACE(source.name + " -> " + std::string(lib::identifier(format)));
            // A fresh context for each conversion keeps the status, the output folder and the
            // leftover check from being influenced by the run before.
            RunContext ctx;
            auto job = settings_for(format, source.start, source.end);
            job.width = source.width;
            job.height = source.height;
            auto result = ctx.run_real(source.swf, job, source.name);
            ASSERT_TRUE(result) << result.error().to_string();
            const std::uint32_t frames = source.end - source.start;
            if (format == lib::OutputFormat::PngSeq) {
                // For a PNG sequence the result is a folder with one file per frame, so the files
                // are counted instead of probing a stream.
                const auto names = file_names(*result);
                ASSERT_EQ(names.size(), frames);
                // Files carry the frame number of the movie, not a count from zero: a range
                // starting at 3 must begin with the name for frame 3.
                EXPECT_EQ(names.front(), eng::frame_file_name(source.start, "png"));
                if (source.width) {
                    EXPECT_EQ(png_size(*result / names.front()), (std::pair<std::uint32_t, std::uint32_t>{200, 150}));
                }
            } else {
                // The frames are counted by reading the stream, not taken from container data, so
                // a dropped or doubled frame shows up.
                EXPECT_EQ(probe(*result, "v", "nb_read_frames", true), std::to_string(frames));
            }
            if (format == lib::OutputFormat::AviAlpha) {
                // A format name such as yuv420p has no letter a and would fail, which shows that
                // the alpha channel was lost.
                EXPECT_NE(probe(*result, "v", "pix_fmt").find('a'), std::string::npos);  // rgba, bgra, ...
            }
            EXPECT_EQ(ctx.control->status->load(), eng::control_status::kCompleted);
            // RunContext points TMPDIR at this folder, so temporary files the run made there and
            // did not remove are found here.
            EXPECT_TRUE(audio_test::temp_files_in(ctx.tmp.path()).empty());
        }
    }
}

// PCM stream sound goes in with the video, cut to the range; the sidecar MP3 follows it too.
TEST(SwfPipelineEndToEnd, StreamSoundMatchesTheVideoAlsoWithARange) {
    kavri_test::require_program("ffmpeg");
    // 30 frames at 10 fps make 3 seconds of sound. The second case takes frames 5 to 14, which is
    // 10 frames or 1 second.
    const Bytes swf = audio_test::raw_movie(audio_test::RawFormat{}, 10, 30);
    struct Case {
        std::optional<std::uint32_t> start, end;
        double seconds;
    };
    for (Case c : {Case{std::nullopt, std::nullopt, 3.0}, Case{5, 15, 1.0}}) {
        SCOPED_TRACE(c.seconds);
        RunContext ctx;
        auto job = settings_for(lib::OutputFormat::Mp4, c.start, c.end);
        job.width = 64;
        job.height = 48;
        // Asks for an MP3 beside the video, so one run checks both the embedded sound and the
        // separate file against the same range.
        job.export_audio_sidecar = true;
        auto result = ctx.run_real(swf, job);
        ASSERT_TRUE(result) << result.error().to_string();
        const double video = probe_seconds(*result, "v");
        const double audio = probe_seconds(*result, "a");
        // The video is held to a tenth of a frame, so one frame too many or too few (0.1 s) fails.
        EXPECT_NEAR(video, c.seconds, 0.01);
        EXPECT_NEAR(audio, video, 0.1);  // within one frame at 10 fps
        // The sidecar takes its name from the stem, which is "movie" when run_real is given none.
        const fs::path sidecar = ctx.settings.output_dir / "movie.mp3";
        ASSERT_TRUE(fs::exists(sidecar));
        EXPECT_NEAR(probe_seconds(sidecar, "a"), c.seconds, 0.1);
        EXPECT_TRUE(audio_test::temp_files_in(ctx.tmp.path()).empty());
    }
}

// Covers both outcomes of a sound-only format: a movie with sound gives a file, and a movie
// without any gives an error instead of an empty file.
TEST(SwfPipelineEndToEnd, AudioOnlyOutputs) {
    kavri_test::require_program("ffmpeg");
    {
        RunContext ctx;
        auto result = ctx.run_real(audio_test::raw_movie(audio_test::RawFormat{}, 10, 10),
                                   settings_for(lib::OutputFormat::Mp3));
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_NEAR(probe_seconds(*result, "a"), 1.0, 0.1);
        // The two progress values end differently: the entry in the job list stays at 99 while the
        // shared control reaches 100. Code that waits for 100 in the job list would not see it
        // from this run alone.
        EXPECT_EQ(ctx.job().progress, 99u);
        // The movie has 10 frames, so this 2 is not a position in it; a sound-only run reports its
        // own values in this field.
        EXPECT_EQ(ctx.job().current_frame, 2u);
        EXPECT_EQ(ctx.control->progress->load(), 100u);
        EXPECT_EQ(ctx.control->status->load(), eng::control_status::kCompleted);
        EXPECT_TRUE(audio_test::temp_files_in(ctx.tmp.path()).empty());
    }
    {
        RunContext ctx;
        // The movie has frames but no sound tags. Only the fixed beginning of the message is
        // compared, because the text after the colon gives the detail.
        auto result = ctx.run_real(blank_movie(3), settings_for(lib::OutputFormat::Wav));
        ASSERT_FALSE(result);
        EXPECT_TRUE(result.error().to_string().starts_with("Audio error: No audio track found or extraction failed: "))
            << result.error().to_string();
        EXPECT_TRUE(audio_test::temp_files_in(ctx.tmp.path()).empty());
    }
}

// An FWS movie with its header's frame rate (8.8 fixed point) replaced.
Bytes with_header_rate(Bytes fws, std::uint16_t rate) {
    // The rate follows 8 fixed bytes and the stage rectangle, which is a 5-bit field width plus
    // four fields, rounded up to whole bytes. With 15-bit fields that is (5 + 60 + 7) / 8 = 9
    // bytes, so the rate starts at byte 17. This needs an uncompressed movie.
    const std::size_t at = 8 + (5 + 4 * (fws[8] >> 3) + 7) / 8;
    // Low byte first, and the low byte is the fraction: 25 << 8 is stored as 0 and then 25.
    fws[at] = std::uint8_t(rate & 0xFF);
    fws[at + 1] = std::uint8_t(rate >> 8);
    return fws;
}

// Audio-only outputs hold the sound of the frame range; without a header rate the frames are
// placed at the run's rate (30 fps here).
TEST(SwfPipelineEndToEnd, AudioOnlyOutputsFollowTheRange) {
    kavri_test::require_program("ffmpeg");
    const Bytes swf = audio_test::raw_movie(audio_test::RawFormat{}, 25, 90);  // 3.6 s
    struct Case {
        lib::OutputFormat format;
        std::optional<std::uint32_t> start, end;
        std::uint16_t header_rate;
        double seconds;
    };
    // Seconds are frames divided by the rate: 30 to 60 at 25 fps is 30 / 25 = 1.2, and an open end
    // from 80 leaves 10 frames or 0.4. With a header rate of 0 the same 30 frames count at 30 fps
    // and give 1.0.
    const Case cases[] = {
        {lib::OutputFormat::Mp3, 30, 60, 25 << 8, 1.2},
        {lib::OutputFormat::Wav, 30, 60, 25 << 8, 1.2},
        {lib::OutputFormat::Mp3, std::nullopt, 50, 25 << 8, 2.0},
        {lib::OutputFormat::Wav, 80, std::nullopt, 25 << 8, 0.4},
        {lib::OutputFormat::Wav, 30, 60, 0, 1.0},
        {lib::OutputFormat::Mp3, 30, 60, 0, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << lib::identifier(c.format) << " " << c.start.value_or(0) << "-"
                                        << c.end.value_or(90) << " at rate " << c.header_rate);
        RunContext ctx;
        auto sink = std::make_shared<klog::CaptureSink>();
        // Must be in place before the run, since the check for the cutting message below relies on
        // this sink having received the log.
        klog::ScopedSink guard(sink);
        auto result = ctx.run_real(with_header_rate(swf, c.header_rate), settings_for(c.format, c.start, c.end));
        ASSERT_TRUE(result) << result.error().to_string();
        // Within one frame (40 ms), and the few samples an MP3's last frame rounds up to.
        EXPECT_NEAR(probe_seconds(*result, "a"), c.seconds, 0.045);
        EXPECT_FALSE(sink->contains("[Audio Pipeline] Could not cut audio to frames"));
        EXPECT_TRUE(audio_test::temp_files_in(ctx.tmp.path()).empty());
    }
}

// A header rate of 0: the video of a range runs at 30 fps and its sound is cut alike.
TEST(SwfPipelineEndToEnd, RangeWithoutAHeaderRateKeepsItsSound) {
    kavri_test::require_program("ffmpeg");
    RunContext ctx;
    auto job = settings_for(lib::OutputFormat::Mp4, 30, 60);
    job.width = 64;
    job.height = 48;
    // The 90 frames hold 3.6 seconds of sound. Cut at 25 fps the range would last 1.2 seconds, at
    // 30 fps it lasts 1.0, so the tolerances below tell the two rates apart.
    auto result = ctx.run_real(with_header_rate(audio_test::raw_movie(audio_test::RawFormat{}, 25, 90), 0), job);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_NEAR(probe_seconds(*result, "v"), 1.0, 0.01);
    EXPECT_NEAR(probe_seconds(*result, "a"), 1.0, 0.045);
}

// A frame rate of 0 in the settings converts at the header's rate.
TEST(SwfPipelineEndToEnd, ZeroFrameRateUsesTheHeaders) {
    kavri_test::require_program("ffmpeg");
    RunContext ctx;
    auto job = settings_for(lib::OutputFormat::Mp4);
    // The writer's movie has 10 fps in its header, so 10/1 can be told from a fallback to 30. All
    // 12 frames must still be there, which rules out resampling.
    job.fps = 0.0;
    auto result = ctx.run_real(moving_square_movie(12), job);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(probe(*result, "v", "r_frame_rate"), "10/1");
    EXPECT_EQ(probe(*result, "v", "nb_read_frames", true), "12");
}

// A video SWF from a start frame gives the same pictures as the same frames of a run from 0.
TEST(SwfPipelineEndToEnd, VideoSwfPreRollMatchesPlayingFromTheStart) {
    kavri_test::TempDir dir;
    const fs::path made = dir / "video.swf";
    // Two seconds at 10 fps give 20 frames of a moving test picture. Most flv1 frames hold only
    // changes to earlier ones, so a late start shows the right picture only if the frames before
    // it were decoded too.
    video_test::ffmpeg("-f lavfi -i testsrc=size=160x120:rate=10 -t 2 -c:v flv1 -f swf " + video_test::quote(made));
    // A fatal assertion inside a helper returns from the helper alone, so the test has to stop
    // itself here.
    if (HasFatalFailure()) return;
    const Bytes swf = video_test::read_bytes(made);

    RunContext full;
    auto all = full.run_real(swf, settings_for(lib::OutputFormat::PngSeq, 0, 14), "full");
    ASSERT_TRUE(all) << all.error().to_string();
    RunContext late;
    // Same end as the full run but starting at 7, so frames 7 to 13 exist in both folders under
    // the same names.
    auto part = late.run_real(swf, settings_for(lib::OutputFormat::PngSeq, 7, 14), "late");
    ASSERT_TRUE(part) << part.error().to_string();
    ASSERT_EQ(file_names(*part).size(), 7u);
    for (const std::string& name : file_names(*part)) {
        // The files are compared byte for byte, which works because both runs encode the same
        // pixels in the same way.
        EXPECT_EQ(video_test::read_bytes(*part / name), video_test::read_bytes(*all / name)) << name;
    }
    // Shows that the picture really changes within the range. If every frame looked alike, the
    // comparison above would pass even without a pre-roll.
    EXPECT_NE(video_test::read_bytes(*all / "frame_000007.png"), video_test::read_bytes(*all / "frame_000013.png"));
}

// A cancel while the render thread waits on a full channel, with a running FFmpeg: the run ends
// cancelled, FFmpeg is gone and the render thread is joined (the run returned).
TEST(SwfPipelineEndToEnd, CancelWhileBlockedLeavesNoFfmpeg) {
    kavri_test::require_program("ffmpeg");
    RunContext ctx;
    std::mutex mutex;
    std::condition_variable cv;
    std::atomic<std::uint32_t> composed{0};
    eng::PipelineSeams seams{hooked_engines([&](std::uint32_t) {
                                 std::lock_guard lock(mutex);
                                 // Changed under the mutex so that the waiting hook cannot check
                                 // the count, miss this notification and then sleep on.
                                 composed.store(composed.load() + 1);
                                 cv.notify_all();
                             }),
                             hooked_encoders([&](std::uint32_t n) {
                                 // Only the first write is held back; later ones, if any, pass
                                 // straight through.
                                 if (n != 1) return;
                                 std::unique_lock lock(mutex);
                                 // Holds the pipeline thread until 34 composes have begun, while
                                 // nothing is being taken from the render thread's queue. The
                                 // movie's 60 frames are enough for that, but if fewer than 34
                                 // could begin during the first write, this wait would not end.
                                 cv.wait(lock, [&] { return composed.load() >= 34; });
                                 // Set from inside the write, so the cancel arrives while FFmpeg
                                 // is running and the render thread has work queued.
                                 ctx.control->cancel->store(true);
                             })};
    auto result = ctx.run(seams, audio_test::raw_movie(audio_test::RawFormat{}, 10, 60),
                          [] {
                              auto job = settings_for(lib::OutputFormat::Mp4);
                              job.width = 64;
                              job.height = 48;
                              return job;
                          }());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Job error: Cancelled by user");
    EXPECT_EQ(ctx.control->status->load(), eng::control_status::kCancelled);
    // An FFmpeg process still listed after the run would appear here, so this checks that the
    // encoder was ended and unregistered.
    EXPECT_TRUE(eng::registered_pids().empty());
    EXPECT_FALSE(fs::exists(ctx.settings.output_dir / "movie.mp4"));
    EXPECT_TRUE(audio_test::temp_files_in(ctx.tmp.path()).empty());  // the WAV went too
}

// An exception on the render thread must become an ordinary error of the run rather than end the
// program, and it must still stop FFmpeg and remove the partial file.
TEST(SwfPipelineEndToEnd, ThrowingRenderThreadAbortsFfmpeg) {
    kavri_test::require_program("ffmpeg");
    RunContext ctx;
    eng::PipelineSeams seams{hooked_engines([](std::uint32_t frame) {
                                 // The movie has 20 frames, so frame 5 comes after some pictures
                                 // were already composed and well before the end. The exception
                                 // leaves through compose_frame.
                                 if (frame == 5) throw std::runtime_error("boom");
                             }),
                             eng::ffmpeg_encoder_factory()};
    auto result = ctx.run(seams, moving_square_movie(20), settings_for(lib::OutputFormat::Mp4));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Render error: Render thread panicked");
    EXPECT_TRUE(eng::registered_pids().empty());
    EXPECT_FALSE(fs::exists(ctx.settings.output_dir / "movie.mp4"));
}
