/*
 * Covers the route that lets a single FFmpeg process decode, filter and encode a whole clip. The
 * pure helpers for filters, arguments, progress lines and error text are checked first; then
 * fast_transcode runs against a real, a fake and a missing FFmpeg. Progress flows from the
 * process's output into both the ConversionControl counters and the job list, while pause and
 * cancel flow the other way through the control's flags. The process registry links the two sides:
 * a test finds the running pid there, and it must be empty once the call returns.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/media/process_registry.hpp"
#include "engine/pipeline/generic_decoder.hpp"
#include "engine/pipeline/generic/runner_fixtures.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/process_table.hpp"
#include "support/waiting.hpp"

namespace kavriconverter_lib::engine {
namespace {

namespace fs = std::filesystem;
using kavri_test::eventually;
using kavri_test::held_still;
using kavri_test::process_state;
using kavri_test::TempDir;
using namespace std::chrono_literals;

MediaInfo media_of(std::uint32_t width, std::uint32_t height, double fps, std::string codec = "h264") {
    MediaInfo media;
    media.codec_name = std::move(codec);
    media.width = width;
    media.height = height;
    media.fps = fps;
    return media;
}

// A filter appears only when it changes something. Scaling is added if either dimension differs,
// as 1080 to 1000 does with the width unchanged. The rate filter is left out when the source rate
// is unknown (0) or nearly equal: 29.97 to 30 passes, 29.97 to 25 does not. The pixel format is
// always set, and comes last.
TEST(FastTranscode, FilterChain) {
    EXPECT_EQ(fast_transcode_filters(media_of(1920, 1080, 29.97), 1280, 720, 25),
              "scale=1280:720:flags=bicubic,fps=25.000,format=yuv420p");
    EXPECT_EQ(fast_transcode_filters(media_of(1920, 1080, 29.97), 1920, 1080, 30), "format=yuv420p");
    EXPECT_EQ(fast_transcode_filters(media_of(1920, 1080, 0), 1920, 1080, 24), "format=yuv420p");
    EXPECT_EQ(fast_transcode_filters(media_of(1920, 1080, 25), 1920, 1000, 23.976),
              "scale=1920:1000:flags=bicubic,fps=23.976,format=yuv420p");
}

TEST(FastTranscode, ArgumentList) {
    // The output name starts with a dash on purpose: made absolute, it can't be taken for an
    // option. Source and target are both 25 fps, so the expected chain has a scale but no rate
    // filter.
    FastTranscodeRequest request{.input = "in.mkv", .media = media_of(640, 480, 25), .output = "-out.mp4",
                                 .width = 320, .height = 240, .fps = 25};
    const fs::path cwd = fs::current_path();
    // Position matters to FFmpeg: the hardware options apply to the input and must precede -i,
    // while the encoder options belong to the output and follow it. The question mark in 0:a:0?
    // lets a source without sound through.
    EXPECT_EQ(fast_transcode_args(request, {"-hwaccel", "vaapi"}, {"-c:v", "libx264"}),
              (std::vector<std::string>{"-y", "-hide_banner", "-loglevel", "warning", "-stats_period", "0.25",
                                        "-progress", "pipe:1", "-nostats", "-hwaccel", "vaapi", "-i",
                                        (cwd / "in.mkv").native(), "-map", "0:v:0", "-vf",
                                        "scale=320:240:flags=bicubic,format=yuv420p", "-map", "0:a:0?",
                                        "-map_metadata", "0", "-c:v", "libx264", "-c:a", "aac", "-b:a", "192k",
                                        (cwd / "-out.mp4").native()}));
}

TEST(FastTranscode, ProgressLines) {
    struct Case {
        const char* line;
        std::optional<std::uint32_t> frame;
    };
    // Surrounding blanks and a carriage return are dropped and a plus sign is accepted, but
    // whatever else follows the digits rejects the line. 4294967295 is the largest 32-bit value;
    // one more must give no frame instead of wrapping to 0.
    const Case cases[] = {
        {"frame=  120", 120}, {"  frame=120 \r", 120}, {"frame=+7", 7},      {"frame=-1", std::nullopt},
        {"frame=", std::nullopt}, {"frame=+", std::nullopt}, {"fps=25.0", std::nullopt},
        {"frame=4294967295", 4294967295u}, {"frame=4294967296", std::nullopt}, {"frame=12x", std::nullopt},
        {"frame=1 2", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_progress_frame(c.line), c.frame) << c.line;
}

TEST(FastTranscode, FailureDetailIsTheFirstEightLines) {
    // The blank third line uses up one of the eight places, so the text ends at l8 and not at l9.
    // Carriage returns are trimmed along with the line ends.
    EXPECT_EQ(first_stderr_lines("l1\nl2\r\n\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nl11\nl12\n"), "l1 | l2 |  | l4 | l5 | l6 | l7 | l8");
    EXPECT_EQ(first_stderr_lines("  only one\n"), "only one");
}

// The job list with one Running job, and a reporter for it.
struct JobFixture {
    // Shared ownership lets the reporters handed out below refer to the same list that the test
    // reads.
    SharedJobList jobs = std::make_shared<JobList>();
    JobFixture() {
        Job job;
        job.id = "job-1";
        job.status = JobStatus::Running;
        jobs->jobs.push_back(job);
    }
    ProgressReporter reporter() const { return ProgressReporter("job-1", jobs); }
    // Returns a copy taken under the lock, because the transcode's thread may be updating the job
    // while a test looks at it.
    Job job() const {
        std::lock_guard lock(jobs->mutex);
        return jobs->jobs.front();
    }
};

TEST(FastTranscode, ConvertsAndReportsProgressFromFfmpeg) {
    TempDir dir;
    struct Case {
        fs::path input;
        std::string streams;
    };
    // The silent source converts too: its audio map is optional.
    for (const Case& c : {Case{kavri_test::make_h264_mp4(dir.path()), "h264,video\naac,audio\n"},
                          Case{kavri_test::make_silent_mkv(dir.path()), "h264,video\n"}}) {
        SCOPED_TRACE(c.input);
        JobFixture fixture;
        auto control = ConversionControl::create();
        const fs::path out = dir / ("out_" + c.input.stem().native() + ".mp4");
        FastTranscodeRequest request{.input = c.input, .media = media_of(320, 240, 25), .output = out,
                                     .width = 160, .height = 120, .fps = 25, .total_frames = 25};
        auto result = fast_transcode(control, kavri_test::real_ffmpeg(), request, fixture.reporter());
        ASSERT_TRUE(result) << result.error().to_string();
        EXPECT_EQ(kavri_test::probe_streams(out), c.streams);
        // The first eight characters are exactly one line, "160,120\n". Comparing just those keeps
        // whatever the probe prints for an audio stream out of the check.
        EXPECT_EQ(kavri_test::probe_streams(out, "width,height").substr(0, 8), "160,120\n");
        EXPECT_EQ(control->current_frame->load(), 25u);
        // All 25 of 25 frames are done, yet progress stops at 99. A successful transcode is not a
        // completed run: 100 is what complete_run stores.
        EXPECT_EQ(control->progress->load(), 99u);
        EXPECT_EQ(fixture.job().current_frame, 25u);
        EXPECT_EQ(fixture.job().progress, 99u);
        EXPECT_TRUE(registered_pids().empty());
    }
}

TEST(FastTranscode, ANonzeroExitReportsTheFirstEightStderrLines) {
    TempDir dir;
    std::string twelve;
    for (int i = 1; i <= 12; ++i) twelve += "line " + std::to_string(i) + "\n";
    // The fake fails when it sees -progress, an option in the transcode's argument list, and
    // prints twelve lines so that the cut after eight is visible.
    kavri_test::FakeFfmpeg fake({.exit_code = 1, .exit_if_arg = "-progress", .exit_stderr = twelve});
    JobFixture fixture;
    auto control = ConversionControl::create();
    const fs::path out = dir / "out.mp4";
    std::ofstream(out) << "partial";  // small: removed as incomplete
    FastTranscodeRequest request{.input = dir / "in.mp4", .media = media_of(320, 240, 25), .output = out,
                                 .width = 320, .height = 240, .fps = 25};
    auto result = fast_transcode(control, fake.ffmpeg(), request, fixture.reporter());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              "Encoder error: Fast transcode failed: line 1 | line 2 | line 3 | line 4 | line 5 | line 6 | line 7 | line 8");
    EXPECT_FALSE(fs::exists(out));
    // A failed encode leaves the status alone, unlike a cancelled one, which the last test finds
    // marked as kCancelled.
    EXPECT_EQ(control->status->load(), control_status::kCreated);
    EXPECT_TRUE(registered_pids().empty());
}

TEST(FastTranscode, MissingFfmpegFailsToStart) {
    TempDir dir;
    JobFixture fixture;
    FastTranscodeRequest request{.input = dir / "in.mp4", .media = media_of(320, 240, 25, ""), .output = dir / "o.mp4",
                                 .width = 320, .height = 240};
    // A program that can't be started is an encoder error on this route, not the FfmpegNotFound
    // kind that audio extraction gives. Only the prefix is compared, since the rest depends on the
    // system.
    auto result = fast_transcode(ConversionControl::create(), kavri_test::missing_ffmpeg(dir), request, fixture.reporter());
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().to_string().starts_with("Encoder error: Failed to start fast transcode FFmpeg: "))
        << result.error().to_string();
}

// A 720p 10 s source, long enough to pause its transcode.
fs::path make_long_clip(const fs::path& dir) {
    // Ten seconds at 25 fps make 250 frames, the total that RunningTranscode passes on and the
    // resume test expects at the end.
    const fs::path out = dir / "long.mp4";
    auto run = platform::run_capture(kavri_test::real_ffmpeg(),
                                     {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                      "testsrc2=size=1280x720:rate=25:duration=10", "-f", "lavfi", "-i",
                                      "sine=frequency=440:duration=10", "-c:v", "libx264", "-preset", "ultrafast",
                                      "-pix_fmt", "yuv420p", "-c:a", "aac", out.native()});
    EXPECT_TRUE(run && run->status.success());
    return out;
}

// A running 720p transcode on its own thread.
struct RunningTranscode {
    JobFixture fixture;
    std::shared_ptr<ConversionControl> control = ConversionControl::create();
    // Written by the worker thread without a lock, so it may be read only after the join in
    // finish.
    std::optional<Status> result;
    std::thread thread;
    std::uint32_t pid = 0;

    // Returns once a first frame has been reported, so that a later pause hits a process already
    // at work. The pid is taken only if exactly one process is registered; otherwise it stays 0
    // and the expectation fails.
    RunningTranscode(const fs::path& input, const fs::path& output) {
        FastTranscodeRequest request{.input = input, .media = media_of(1280, 720, 25), .output = output,
                                     .width = 1280, .height = 720, .fps = 25, .total_frames = 250};
        // The request is captured by value because it is a local that ends with the constructor,
        // while the thread runs on. Capturing this means the object has to outlive the thread,
        // which the destructor ensures.
        thread = std::thread([this, request] {
            result = fast_transcode(control, kavri_test::real_ffmpeg(), request, fixture.reporter());
        });
        EXPECT_TRUE(eventually([&] { return control->current_frame->load() > 0; })) << "no progress";
        auto pids = registered_pids();
        if (pids.size() == 1) pid = pids.front();
        EXPECT_NE(pid, 0u);
    }
    // Runs the cleanup when a failed assertion left the test before finish. Pause is lifted and
    // cancel set so the worker can return; destroying a thread that is still joinable would end
    // the whole test program.
    ~RunningTranscode() {
        if (thread.joinable()) {
            control->pause->store(false);
            control->cancel->store(true);
            thread.join();
        }
    }
    // May be called once: a second join would throw. After it the thread is no longer joinable, so
    // the destructor does nothing.
    Status finish() {
        thread.join();
        return *result;
    }
    // Pauses and waits until the process is stopped (or has ended) and its progress has settled.
    void pause() {
        control->pause->store(true);
        EXPECT_TRUE(eventually([&] { return process_state(pid) == 'T' || kavri_test::process_ended(pid); }));
        // Progress lines written before the stop can still be read after it, so the counter has to
        // hold its value for a while before a test may compare against it.
        EXPECT_TRUE(held_still([&] { return control->current_frame->load(); }, 1s));
    }
};

TEST(FastTranscode, PauseStopsFfmpegAndResumeFinishesIt) {
    TempDir dir;
    RunningTranscode run(make_long_clip(dir.path()), dir / "out.mp4");
    run.pause();
    const std::uint32_t frame = run.control->current_frame->load();
    const std::uint32_t progress = run.fixture.job().progress;
    // Longer than the 0.25 s stats period in the argument list, so a process that was still
    // running would have had time to report again.
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(process_state(run.pid), 'T');
    EXPECT_EQ(run.control->current_frame->load(), frame);
    EXPECT_EQ(run.fixture.job().progress, progress);
    // Proves that the pause fell in the middle of the clip; a transcode that had already ended
    // would also show a steady counter.
    EXPECT_LT(frame, 250u);

    run.control->pause->store(false);
    auto result = run.finish();
    ASSERT_TRUE(result) << result.error().to_string();
    EXPECT_EQ(run.control->current_frame->load(), 250u);
    EXPECT_EQ(kavri_test::probe_streams(dir / "out.mp4"), "h264,video\naac,audio\n");
    EXPECT_TRUE(registered_pids().empty());
}

TEST(FastTranscode, CancelWhilePausedLeavesNoProcess) {
    TempDir dir;
    RunningTranscode run(make_long_clip(dir.path()), dir / "out.mp4");
    run.pause();
    // Pause is left set, so the cancel has to get through to a process that is currently stopped.
    run.control->cancel->store(true);
    auto result = run.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Job error: Cancelled by user");
    EXPECT_EQ(run.control->status->load(), control_status::kCancelled);
    EXPECT_TRUE(registered_pids().empty());
    // Reaped: no longer our child, and no zombie left in /proc.
    EXPECT_EQ(::waitpid(static_cast<pid_t>(run.pid), nullptr, WNOHANG), -1);
    EXPECT_EQ(process_state(run.pid), 0);
}

}  // namespace
}  // namespace kavriconverter_lib::engine
