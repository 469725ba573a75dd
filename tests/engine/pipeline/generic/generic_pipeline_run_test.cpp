// run_generic_pipeline on small clips made with the real ffmpeg: each route, its errors, pause and
// cancel, and what stays on disk afterwards.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "engine/media/process_registry.hpp"
#include "engine/media/tools/env_override.hpp"
#include "engine/pipeline/generic_decoder.hpp"
#include "engine/pipeline/generic/runner_fixtures.hpp"
#include "log.hpp"
#include "support/waiting.hpp"

namespace kavriconverter_lib::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kavri_test::eventually;
using kavri_test::TempDir;

// Files whose names say they are the program's temporary files.
std::vector<fs::path> temp_files(const fs::path& dir) {
    std::vector<fs::path> found;
    // Looks at the folder's own entries and does not descend, so a temporary file counts here when
    // it lies directly in `dir`. A missing folder makes the iterator throw, which fails the test.
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().native().starts_with(kTempFilePrefix)) found.push_back(entry.path());
    }
    return found;
}

// Counts files and folders alike, without descending. The iterator throws on a missing folder, so
// a count of 0 also proves that the folder exists.
std::size_t count_files(const fs::path& dir) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Gives each test its own folders, job list, control and log capture. The members build on earlier
// ones, so their order matters: `tmpdir` needs `tmp`, `out_dir` needs `dir`, and `sink` needs
// `capture`. Destruction runs backwards, so the log sink and the TMPDIR override are undone before
// the folders they relate to go away.
class GenericRun : public ::testing::Test {
protected:
    TempDir dir;
    // Kept apart from `dir`, so that the scan in TearDown sees what was put in the temporary
    // folder and not the inputs and outputs of the test.
    TempDir tmp;
    kavri_test::EnvOverride tmpdir{"TMPDIR", tmp.path().native()};
    // A path and nothing more: the folder is not made here. SizeErrorsComeBeforeAnythingIsTouched
    // depends on that when it checks that the folder is still absent.
    fs::path out_dir = dir / "out";
    // The id "job" must match the one given to ProgressReporter below, or the progress the tests
    // read through job() would belong to no record of this list.
    SharedJobList jobs = kavri_test::running_job_list("job");
    std::shared_ptr<ConversionControl> control = ConversionControl::create();
    std::shared_ptr<log::CaptureSink> capture = std::make_shared<log::CaptureSink>(log::Level::Info);
    log::ScopedSink sink{capture};

    // Runs after the test body has returned, so a BackgroundRun local to the test has already been
    // joined. Whatever the outcome of the run, success, error or cancel, no child process may
    // still be registered and no temporary file may remain.
    void TearDown() override {
        EXPECT_TRUE(registered_pids().empty());
        EXPECT_TRUE(temp_files(tmp.path()).empty());
    }

    static ConvertSettings settings_for(OutputFormat format) {
        ConvertSettings settings;
        settings.output_format = format;
        settings.quality = 80;
        return settings;
    }
    // Names the default output folder. A test overrides it with an explicit output path or with
    // output_dir in its ConvertSettings.
    AppSettings app() const {
        AppSettings settings;
        settings.output_dir = out_dir;
        return settings;
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed probe
    // therefore marks the test as failed and goes on with an empty MediaInfo.
    MediaInfo probe(const fs::path& input) const {
        auto media = probe_media(input, app());
        EXPECT_TRUE(media) << media.error().to_string();
        return media ? *media : MediaInfo{};
    }
    // Probes and converts on the calling thread, so the result is final on return. Without
    // `output` the pipeline names the file itself from the input's stem, for example clip.mp4 to
    // out/clip.wav.
    PipelineResult run(const fs::path& input, const ConvertSettings& settings,
                       const std::optional<fs::path>& output = std::nullopt) {
        return run_generic_pipeline(control, input, probe(input), settings, app(), output,
                                    ProgressReporter("job", jobs));
    }
    Job job() const { return jobs->jobs.front(); }

    // A run on a thread of its own; one still going at the end of a test is cancelled and joined.
    struct BackgroundRun {
        std::shared_ptr<ConversionControl> control;
        // Written by the runner thread. Read it after the join, or once `ended` is true; until
        // then it holds the "not run" failure, so a run that never started cannot pass for a
        // success.
        PipelineResult result = fail(AppError::other("not run"));
        std::atomic<bool> ended{false};
        std::thread runner;
        // Needed when a failed ASSERT leaves the test early, since destroying a joinable
        // std::thread ends the whole program. The cancel is set before the pause is lifted, so a
        // held loop that wakes up finds the cancel already there and does not go on converting.
        ~BackgroundRun() {
            if (!runner.joinable()) return;
            control->cancel->store(true);
            control->pause->store(false);
            runner.join();
        }
    };
    // The thread keeps references to `run` and to the fixture, so both must outlive it; the
    // destructor of BackgroundRun sees to that by joining. The input is probed before the thread
    // starts, which leaves the pipeline alone to run in the background.
    void start(BackgroundRun& run, const fs::path& input, const ConvertSettings& settings) {
        const MediaInfo media = probe(input);
        run.control = control;
        run.runner = std::thread([this, &run, input, media, settings] {
            run.result = run_generic_pipeline(control, input, media, settings, app(), std::nullopt,
                                              ProgressReporter("job", jobs));
            // Set last, after the result is stored, so that whoever sees `ended` as true also sees
            // the finished result.
            run.ended = true;
        });
    }

    // Once the run's frames move, pauses it as the job manager does. What was under way may still
    // land: the count must come to hold still, then keep its value over a further second, short of
    // the clip's end. Gives the count it held.
    std::uint32_t pause_moving_run(const BackgroundRun& run) {
        // Waiting for `ended` too stops the wait early when the run fails before its first frame,
        // instead of using up the whole timeout.
        EXPECT_TRUE(eventually([&] { return control->current_frame->load() > 0 || run.ended; }));
        control->pause->store(true);
        control->status->store(control_status::kPaused);
        const auto settled = kavri_test::held_still([&] { return control->current_frame->load(); }, 1s);
        EXPECT_TRUE(settled) << "the frame count kept moving while paused";
        std::this_thread::sleep_for(1s);
        const std::uint32_t still = control->current_frame->load();
        // When the count never settled there is no value to compare with; 0 stands in, and the
        // test has already been marked as failed above.
        EXPECT_EQ(still, settled.value_or(0));
        EXPECT_EQ(job().current_frame, still);  // what the job list shows
        EXPECT_FALSE(run.ended) << "the paused run went on to its end";
        // A count equal to the clip's length would hold still simply because nothing was left to
        // do, which would prove nothing about the pause.
        EXPECT_LT(still, kLongClipFrames);
        return still;
    }

    // 20 s at 25 fps of a small picture: a paused run is far from its end while the test looks.
    static constexpr std::uint32_t kLongClipFrames = 500;
    fs::path make_long_clip() const {
        const fs::path clip = dir / "long.mp4";
        // The rate and duration must agree with kLongClipFrames: 25 x 20 = 500. The clip has no
        // sound track, and its stem gives the outputs their names, such as long.avi.
        auto made = platform::run_capture(kavri_test::real_ffmpeg(),
                                          {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                           "testsrc=size=80x60:rate=25:duration=20", "-c:v", "libx264",
                                           "-pix_fmt", "yuv420p", clip.native()});
        EXPECT_TRUE(made && made->status.success());
        return clip;
    }
};

// The end frame is exclusive: 5 to 15 is 10 frames, which at the clip's 25 frames per second is
// 0.4 s of sound.
TEST_F(GenericRun, AudioOnlyExportOfARange) {
    const fs::path input = kavri_test::make_h264_mp4(dir.path());
    ConvertSettings settings = settings_for(OutputFormat::Wav);
    settings.start_frame = 5;
    settings.end_frame = 15;
    auto result = run(input, settings);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, out_dir / "clip.wav");
    EXPECT_NEAR(kavri_test::probed_duration(*result, "a:0"), 0.4, 0.03);
    EXPECT_EQ(control->status->load(), control_status::kCompleted);
    EXPECT_EQ(control->progress->load(), 100u);
    // Ten frames were in range but the counter ends at 2, so on this route it does not count video
    // frames. The job record stops at 99 while the control reaches 100: the last step is not
    // written to the record by the pipeline.
    EXPECT_EQ(job().current_frame, 2u);
    EXPECT_EQ(job().progress, 99u);
}

// The source has no audio stream, so the extraction itself fails. The test plants an older output
// first to see what becomes of it.
TEST_F(GenericRun, AudioOnlyFromASilentVideoFails) {
    const fs::path input = kavri_test::make_silent_mkv(dir.path());
    fs::create_directories(out_dir);
    const fs::path stale = out_dir / "silent.mp3";
    { std::ofstream(stale) << "stale"; }
    auto result = run(input, settings_for(OutputFormat::Mp3));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Audio);
    EXPECT_TRUE(result.error().message().starts_with("No audio track found or extraction failed: Audio error: "))
        << result.error().message();
    EXPECT_FALSE(fs::exists(stale));  // an earlier output of the same name goes at the start
    // An ordinary failure leaves the status as it was, unlike success, which sets kCompleted, and
    // a cancel, which sets kCancelled. Code that calls the pipeline has to record the failure from
    // the returned error.
    EXPECT_EQ(control->status->load(), control_status::kRunning);
}

// Only the width is set, so the height is taken from the 320x240 source and the message reads
// 15x240. The width is one below the minimum of 16.
TEST_F(GenericRun, SizeErrorsComeBeforeAnythingIsTouched) {
    const fs::path input = kavri_test::make_h264_mp4(dir.path());
    ConvertSettings settings = settings_for(OutputFormat::Mp4);
    settings.width = 15;
    auto result = run(input, settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "Encoder error: Output resolution 15x240 is outside the supported range 16x16 to 7680x4320");
    // The output folder is still missing, which shows that the size is checked before the folder
    // is made.
    EXPECT_FALSE(fs::exists(out_dir));
}

// A regular file stands where a parent folder is needed, so "file/sub" cannot be created. The
// error also shows that output_dir in the ConvertSettings wins over the one in AppSettings, which
// could have been made.
TEST_F(GenericRun, OutputFolderThatCannotBeMade) {
    const fs::path input = kavri_test::make_h264_mp4(dir.path());
    { std::ofstream(dir / "file") << "x"; }
    ConvertSettings settings = settings_for(OutputFormat::Avi);
    settings.output_dir = dir / "file" / "sub";
    auto result = run(input, settings);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Io);
}

// Source and target are both Matroska and nothing asks for a change of picture, so the streams are
// copied. The sidecar takes the stem of the output and lands beside it as clip.mp3.
TEST_F(GenericRun, StreamCopyWithSidecar) {
    const fs::path input = kavri_test::make_media(dir.path(), "clip.mkv", {"-c:v", "libx264", "-c:a", "aac"});
    ConvertSettings settings = settings_for(OutputFormat::Mkv);
    settings.export_audio_sidecar = true;
    settings.quality = 10;  // not consulted by a remux
    auto result = run(input, settings);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(capture->contains("[Generic Pipeline] Stream-copy remux: "));
    EXPECT_EQ(kavri_test::probe_streams(*result), "h264,video\naac,audio\n");
    EXPECT_TRUE(capture->contains("[Generic Pipeline] Sidecar MP3 written: "));
    EXPECT_GT(kavri_test::probed_duration(out_dir / "clip.mp3", "a:0"), 0.9);
    // A remux reports a single step, not the number of frames copied.
    EXPECT_EQ(job().current_frame, 1u);
    EXPECT_EQ(control->status->load(), control_status::kCompleted);
}

// Odd sizes are rounded down to even ones, 161x121 to 160x120. The log line is checked because the
// output alone would not tell this route from the frame pipeline.
TEST_F(GenericRun, SingleProcessTranscodeScales) {
    const fs::path input = kavri_test::make_vp9_webm(dir.path());
    ConvertSettings settings = settings_for(OutputFormat::Mp4);
    settings.width = 161;
    settings.height = 121;
    auto result = run(input, settings);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_TRUE(capture->contains("[Fast Transcode] Using single-process MP4 pipeline"));
    EXPECT_EQ(kavri_test::probe_streams(*result, "codec_type,width,height"), "video,160,120\naudio\n");
    EXPECT_EQ(job().current_frame, 25u);
    EXPECT_EQ(job().progress, 99u);
}

// Combines a range, a crop and a watermark in one run with an explicit output path, which is used
// as given in place of a name under out_dir.
TEST_F(GenericRun, FramePipelineWithRangeCropAndWatermark) {
    const fs::path input = kavri_test::make_h264_mp4(dir.path());
    ConvertSettings settings = settings_for(OutputFormat::Avi);
    settings.start_frame = 5;
    settings.end_frame = 15;
    settings.crop = CropConfig{0, 0, 160, 240};
    settings.text_watermark = TextWatermarkConfig{.text = "Kavri", .position = WatermarkPosition::Center,
                                                  .opacity = 1, .font_size = 20};
    auto result = run(input, settings, dir / "explicit.avi");
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, dir / "explicit.avi");
    // The crop keeps the left half, 160x240, yet the output stays 320x240: the cropped part is
    // stretched to fill the frame. The audio line has no size because ffprobe leaves out fields a
    // stream lacks.
    EXPECT_EQ(kavri_test::probe_streams(*result, "codec_name,width,height"), "mpeg4,320,240\nmp3\n");
    EXPECT_EQ(kavri_test::decoded_frames(*result), 10);
    // The tolerance is wider than for the WAV export because MP3 stores sound in whole blocks of
    // samples, so its length cannot match the range exactly.
    EXPECT_NEAR(kavri_test::probed_duration(*result, "a:0"), 0.4, 0.1);
    EXPECT_TRUE(capture->contains(
        "[Generic Pipeline] Encode size 320x240 (decode 320x240, crop=Some(CropConfig { x: 0, y: 0, width: 160, "
        "height: 240 }) \u2192 scaled to fill)"));
    EXPECT_TRUE(capture->contains("[Generic Pipeline] Decoder finished: 10 frames read ("));
    EXPECT_EQ(control->progress->load(), 100u);
    EXPECT_EQ(job().current_frame, 10u);
}

TEST_F(GenericRun, FramePipelineKeepsTheFrameOrder) {
    // Frame n is a flat grey of level 40 + 6n: frames read ahead must come out in decoding order.
    const fs::path input = kavri_test::make_media(dir.path(), "ramp.mp4",
                                                  {"-vf", "format=yuv420p,geq=lum='40+6*N':cb=128:cr=128", "-c:v", "libx264", "-qp", "0",
                                                   "-pix_fmt", "yuv420p", "-c:a", "aac"});
    ConvertSettings settings = settings_for(OutputFormat::Avi);
    settings.crop = CropConfig{0, 0, 160, 240};
    auto result = run(input, settings, dir / "ramp.avi");
    ASSERT_TRUE(result) << result.error().to_string();
    // Scaling to 1x1 in gray turns each frame into one byte, its mean level, so 25 frames give 25
    // bytes. Passthrough keeps FFmpeg from repeating or dropping frames to hold a constant rate,
    // which would disturb the count.
    auto levels = platform::run_capture(kavri_test::real_ffmpeg(), {"-v", "error", "-i", result->native(), "-vf",
                                                                   "scale=1:1", "-fps_mode", "passthrough", "-f",
                                                                   "rawvideo", "-pix_fmt", "gray", "pipe:1"});
    ASSERT_TRUE(levels && levels->status.success());
    ASSERT_EQ(levels->stdout_bytes.size(), 25u);
    // Neighbours are compared instead of exact levels, since a lossy encode may shift them a
    // little; the source step of 6 leaves room for that. The cast matters for the brighter frames:
    // above 127 a plain char can be negative and would compare as darker.
    for (std::size_t i = 1; i < levels->stdout_bytes.size(); ++i) {
        EXPECT_GT(static_cast<std::uint8_t>(levels->stdout_bytes[i]), static_cast<std::uint8_t>(levels->stdout_bytes[i - 1]))
            << "frame " << i;
    }
}

// The output is a folder named after the stem and the format, clip_jpg. Numbering starts at 0, so
// the last of 25 images is frame_000024.jpg.
TEST_F(GenericRun, ImageSequenceNamesSizeAndProgress) {
    const fs::path input = kavri_test::make_h264_mp4(dir.path());
    ConvertSettings settings = settings_for(OutputFormat::JpgSeq);
    settings.width = 161;
    settings.height = 121;
    auto result = run(input, settings);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(*result, out_dir / "clip_jpg");
    EXPECT_EQ(count_files(*result), 25u);
    EXPECT_EQ(kavri_test::probe_streams(*result / "frame_000024.jpg", "width,height"), "160,120\n");
    EXPECT_EQ(job().current_frame, 25u);
    EXPECT_EQ(job().progress, 99u);
    EXPECT_EQ(control->status->load(), control_status::kCompleted);
}

// Frames are numbered from 0, so on a clip of 25 frames a start at 25 is one past the last. Both
// routes must report an error and not hand back an empty result.
TEST_F(GenericRun, NothingInRange) {
    const fs::path input = kavri_test::make_silent_mkv(dir.path());
    ConvertSettings settings = settings_for(OutputFormat::PngSeq);
    settings.start_frame = 25;
    auto sequence = run(input, settings);
    ASSERT_FALSE(sequence);
    EXPECT_EQ(sequence.error().to_string(), "Encoder error: Decoder produced no frames for the image sequence");
    // The folder has been made by then, or the count would throw, but no image was written to it.
    EXPECT_EQ(count_files(out_dir / "silent_png"), 0u);

    // The same empty range through the frame pipeline. Here the decoder ends normally with 0
    // frames read and the missing input is reported on the encoder's side, hence the different
    // text.
    settings.output_format = OutputFormat::Avi;
    auto video = run(input, settings);
    ASSERT_FALSE(video);
    EXPECT_EQ(video.error().to_string(), "Encoder error: FFmpeg completed without receiving any video frames");
    EXPECT_TRUE(capture->contains("[Generic Pipeline] Decoder finished: 0 frames read ("));
}

// A Matroska file written to a pipe has no duration, so no frame count: its end frame is still a
// range, on the stream-copy, single-process and frame-pipeline routes alike.
TEST_F(GenericRun, EndFrameOfASourceWithoutFrameCount) {
    auto made = platform::run_capture(kavri_test::real_ffmpeg(),
                                      {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                       "testsrc=size=160x120:rate=10", "-frames:v", "100", "-c:v", "libx264",
                                       "-pix_fmt", "yuv420p", "-f", "matroska", "-"});
    ASSERT_TRUE(made && made->status.success());
    const fs::path input = dir / "piped.mkv";
    // The stream is a temporary that closes at the end of this statement, so the file is complete
    // before it is probed.
    std::ofstream(input, std::ios::binary) << made->stdout_bytes;
    // Guards the premise: if a frame count were found, the loop below would no longer test the
    // case without one.
    ASSERT_EQ(probe(input).total_frames, 0u);
    for (OutputFormat format : {OutputFormat::Mkv, OutputFormat::Mp4, OutputFormat::Avi}) {
        SCOPED_TRACE(identifier(format));
        ConvertSettings settings = settings_for(format);
        // Far short of the 100 frames in the source, so an end frame that was ignored would show
        // up in the count of decoded frames.
        settings.end_frame = 10;
        auto result = run(input, settings);
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(kavri_test::decoded_frames(*result), 10);
    }
}

// A sidecar is an extra: when the source has no sound the conversion still succeeds, no MP3
// appears, and the log says nothing about it.
TEST_F(GenericRun, SidecarWithoutSoundIsSkippedQuietly) {
    const fs::path input = kavri_test::make_silent_mkv(dir.path());
    ConvertSettings settings = settings_for(OutputFormat::Flv);
    settings.export_audio_sidecar = true;
    auto result = run(input, settings);
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_FALSE(fs::exists(out_dir / "silent.mp3"));
    EXPECT_FALSE(capture->contains("Sidecar"));
}

// A cancel that arrives before the pipeline thread runs is not lost: every route stops.
TEST_F(GenericRun, CancelBeforeTheStartStopsEveryRoute) {
    const fs::path input = kavri_test::make_media(dir.path(), "clip.mkv", {"-c:v", "libx264", "-c:a", "aac"});
    for (OutputFormat format : {OutputFormat::Mp3, OutputFormat::Mkv, OutputFormat::Mp4, OutputFormat::PngSeq,
                                OutputFormat::Avi}) {
        // A new control for each route, so that no status or progress left by the route before can
        // influence the next one. The cancel is set before the pipeline is entered.
        control = ConversionControl::create();
        control->cancel->store(true);
        auto result = run(input, settings_for(format));
        ASSERT_FALSE(result) << identifier(format);
        EXPECT_EQ(result.error().to_string(), "Job error: Cancelled by user") << identifier(format);
    }
    // Checks three of the five routes. The MKV copy and the image folder are left out because
    // those two may leave partial output behind.
    EXPECT_FALSE(fs::exists(out_dir / "clip.mp3"));
    EXPECT_FALSE(fs::exists(out_dir / "clip.mp4"));
    EXPECT_FALSE(fs::exists(out_dir / "clip.avi"));
}

// The frame loop holds while paused and notices a cancel within its 100 ms sleep.
TEST_F(GenericRun, PauseHoldsTheFramePipelineUntilCancelled) {
    BackgroundRun run;
    start(run, make_long_clip(), settings_for(OutputFormat::Avi));
    pause_moving_run(run);
    control->cancel->store(true);
    // Noticed while still paused: the run ends without a resume.
    EXPECT_TRUE(eventually([&] { return run.ended.load(); }));
    control->pause->store(false);
    // Joined before `result` is read; the destructor then finds nothing left to do.
    run.runner.join();
    ASSERT_FALSE(run.result);
    EXPECT_EQ(run.result.error().to_string(), "Job error: Cancelled by user");
    // The helper had set the status to kPaused, so the pipeline itself must have replaced it when
    // it stopped.
    EXPECT_EQ(control->status->load(), control_status::kCancelled);
    EXPECT_FALSE(capture->contains("[Generic Pipeline] Cancelled after"));
    EXPECT_FALSE(fs::exists(out_dir / "long.avi"));
}

// The image-sequence loop holds likewise, and goes on when resumed.
TEST_F(GenericRun, PauseAndResumeOfAnImageSequence) {
    BackgroundRun run;
    start(run, make_long_clip(), settings_for(OutputFormat::BmpSeq));
    const std::uint32_t held = pause_moving_run(run);
    control->pause->store(false);
    control->status->store(control_status::kRunning);
    // The count has to pass the held value, which proves that frames move again. `ended` covers a
    // run that finishes before the next look.
    EXPECT_TRUE(eventually([&] { return control->current_frame->load() > held || run.ended; }));
    run.runner.join();
    ASSERT_TRUE(run.result) << run.result.error().to_string();
    // One image for each of the 500 source frames: the pause neither lost nor repeated any.
    EXPECT_EQ(count_files(*run.result), kLongClipFrames);
    EXPECT_EQ(control->status->load(), control_status::kCompleted);
}

}  // namespace
}  // namespace kavriconverter_lib::engine
