// kavri-dev convert end to end: every output format from a 720p H.264/AAC MP4, other inputs, and
// pause, resume and cancel on every route. Outputs are checked with ffprobe.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "engine/media/process_registry.hpp"
#include "engine/media/tools/env_override.hpp"
#include "engine/pipeline/generic/runner_fixtures.hpp"
#include "platform/child_process.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/process_table.hpp"
#include "support/swf_writer.hpp"
#include "support/waiting.hpp"

namespace kavriconverter_lib::engine {
namespace {

namespace fs = std::filesystem;
using kavri_test::TempDir;

// What one run of the tool left behind. When the last line was not valid JSON, `job` is not an
// object and the run has already been marked as failed.
struct ToolRun {
    std::vector<std::string> lines;  // standard output, without the final JSON
    nlohmann::json job;              // the final job record
    // The tool's standard error, where its log goes. Tests print it when a job ends in an
    // unexpected state.
    std::string log;
};

// Runs kavri-dev convert with private temporary and configuration folders.
class ConvertTool {
public:
    TempDir dir;

    // Runs the tool to its end and splits its output into plain lines and the closing job record.
    // A test that must act while the tool is still running cannot use this and spawns the child
    // itself.
    ToolRun run(const std::vector<std::string>& args) const {
        // The overrides last for this call and reach the tool through the inherited environment.
        // TMPDIR is the test folder itself, so temporary files appear beside the inputs and
        // outputs, where the tests look for leftovers.
        kavri_test::EnvOverride tmp("TMPDIR", dir.path().native());
        kavri_test::EnvOverride config("XDG_CONFIG_HOME", (dir / "config").native());
        std::vector<std::string> argv{"convert"};
        argv.insert(argv.end(), args.begin(), args.end());
        auto run = platform::run_capture(KAVRI_DEV_TOOL, argv);
        EXPECT_TRUE(run) << "kavri-dev did not run";
        ToolRun result;
        if (!run) return result;
        result.log = run->stderr_bytes;
        std::istringstream out(run->stdout_bytes);
        for (std::string line; std::getline(out, line);) result.lines.push_back(line);
        if (!result.lines.empty()) {
            // Parsing without exceptions gives a value that is not an object on bad input. The
            // check below then fails with both output streams shown, which a thrown parse error
            // would not do.
            result.job = nlohmann::json::parse(result.lines.back(), nullptr, false);
            result.lines.pop_back();
        }
        EXPECT_TRUE(result.job.is_object()) << run->stdout_bytes << run->stderr_bytes;
        return result;
    }

    // The tool's settings name this FFmpeg (and send outputs to the test's folder).
    void use_ffmpeg(const fs::path& ffmpeg) const {
        // The path is the one the tool finds under XDG_CONFIG_HOME as run() sets it, so both must
        // change together. Call this before run(), since the settings have to be on disk when the
        // tool starts.
        fs::create_directories(dir / "config/kavriconverter");
        std::ofstream(dir / "config/kavriconverter/kavriconverter.json")
            << nlohmann::json({{"output_dir", dir.path().native()},
                               {"default_format", "mp4"},
                               {"default_quality", 80},
                               {"max_concurrent_jobs", 1},
                               {"ffmpeg_path", ffmpeg.native()},
                               {"recent_files", nlohmann::json::array()}})
                   .dump();
    }

    // An FFmpeg process that names a file of this test's folder is still running.
    bool ffmpeg_left() const {
        for (std::uint32_t pid : kavri_test::listed_pids()) {
            const std::string cmdline = kavri_test::process_cmdline(pid);
            // Both parts must match: the folder name keeps FFmpeg processes of other tests or
            // users from being counted, and "ffmpeg" leaves out other programs that work on the
            // same folder.
            if (cmdline.find("ffmpeg") != std::string::npos && cmdline.find(dir.path().native()) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

// ffprobe's streams of a file, each with its codec_type, width and height.
nlohmann::json probe_streams_json(const fs::path& file) {
    // Returns an empty array when ffprobe fails or prints something unreadable, so callers can
    // loop over the result without a check. Audio entries carry no width or height.
    auto run = platform::run_capture(kavri_test::require_program("ffprobe"),
                                     {"-v", "error", "-show_entries", "stream=codec_type,width,height", "-of", "json",
                                      file.native()});
    EXPECT_TRUE(run && run->status.success()) << file;
    if (!run) return nlohmann::json::array();
    auto parsed = nlohmann::json::parse(run->stdout_bytes, nullptr, false);
    return parsed.is_object() ? parsed.value("streams", nlohmann::json::array()) : nlohmann::json::array();
}

// The stream kinds in order, one per line.
std::string stream_kinds(const fs::path& file) {
    std::string kinds;
    for (const auto& stream : probe_streams_json(file)) kinds += stream.value("codec_type", "?") + "\n";
    return kinds;
}

// The first video stream's size, "WxH".
std::string video_size(const fs::path& file) {
    // Without a video stream the answer is "none", which reads clearly in a failed comparison with
    // a size such as "1280x720".
    for (const auto& stream : probe_streams_json(file)) {
        if (stream.value("codec_type", "") == "video") {
            return fmt::format("{}x{}", stream.value("width", 0), stream.value("height", 0));
        }
    }
    return "none";
}

// Selects the checks in expect_output. SilentVideo covers both a format that carries no sound,
// such as GIF, and a source that has none.
enum class Kind { Video, SilentVideo, Sequence, Audio };

// `format` is the name given to --format and `extension` the ending of the files it produces. They
// differ for some formats: avi_alpha gives avi, mpeg gives mpg, and png_seq gives png images.
struct FormatCase {
    const char* format;
    const char* extension;
    Kind kind;
};

// The format name also becomes the test's name, so a new entry needs a unique one made of letters,
// digits and underscores.
const FormatCase kFormats[] = {
    {"mp4", "mp4", Kind::Video},        {"avi", "avi", Kind::Video},          {"avi_alpha", "avi", Kind::Video},
    {"mov", "mov", Kind::Video},        {"flv", "flv", Kind::Video},          {"wmv", "wmv", Kind::Video},
    {"mkv", "mkv", Kind::Video},        {"gif", "gif", Kind::SilentVideo},    {"webm", "webm", Kind::Video},
    {"png_seq", "png", Kind::Sequence}, {"bmp_seq", "bmp", Kind::Sequence},   {"jpg_seq", "jpg", Kind::Sequence},
    {"tiff_seq", "tiff", Kind::Sequence}, {"mp3", "mp3", Kind::Audio},        {"wav", "wav", Kind::Audio},
    {"mpeg", "mpg", Kind::Video},       {"3gp", "3gp", Kind::Video},
};

// A lavfi test pattern of the given size, rate and length, with a tone when `audio`.
fs::path make_clip(const fs::path& dir, const std::string& name, const std::string& size, int rate, int seconds,
                   const std::vector<std::string>& output_args, bool audio = true) {
    // FFmpeg reads its arguments by position: inputs first, then the output options, then the
    // output path. The clip has rate x seconds frames, for example 10 x 1 = 10 or 25 x 30 = 750.
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  fmt::format("testsrc2=size={}:rate={}:duration={}", size, rate, seconds)};
    if (audio) {
        for (std::string arg : {"-f", "lavfi", "-i"}) args.push_back(arg);
        args.push_back(fmt::format("sine=frequency=440:duration={}", seconds));
    }
    args.insert(args.end(), output_args.begin(), output_args.end());
    const fs::path out = dir / name;
    args.push_back(out.native());
    auto run = platform::run_capture(kavri_test::require_program("ffmpeg"), args);
    EXPECT_TRUE(run && run->status.success()) << name;
    return out;
}

// Encoding speed counts here and not size, hence the ultrafast preset. Its codecs fit both MP4 and
// MOV, which lets the stream-copy case of kRoutes remux such a clip.
const std::vector<std::string> kH264Aac{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"};

// A 1 s 1280x720 H.264/AAC MP4 at 10 frames per second.
fs::path make_720p(const fs::path& dir) { return make_clip(dir, "clip.mp4", "1280x720", 10, 1, kH264Aac); }

// Checks an output against clips of 1280x720 at 10 frames per second, so `frames` / 10 is the
// expected length: 10 frames give 1 s. An ASSERT in here leaves this function alone and the
// calling test goes on.
void expect_output(const FormatCase& c, const fs::path& output, std::uint32_t frames) {
    switch (c.kind) {
        case Kind::Video:
        case Kind::SilentVideo:
            EXPECT_EQ(stream_kinds(output), c.kind == Kind::Video ? "video\naudio\n" : "video\n");
            EXPECT_EQ(video_size(output), "1280x720");
            // One frame either way is allowed, and a quarter of a second in the length, since
            // containers and codecs round timestamps differently. An image sequence gets no such
            // allowance.
            EXPECT_NEAR(kavri_test::decoded_frames(output), frames, 1);
            EXPECT_NEAR(kavri_test::probed_duration(output), frames / 10.0, 0.25);
            break;
        case Kind::Sequence: {
            std::vector<std::string> names;
            for (const auto& entry : fs::directory_iterator(output)) names.push_back(entry.path().filename());
            // A directory is listed in no fixed order. The zero-padded numbers make text order the
            // same as frame order, so front and back are the first and last frame.
            std::sort(names.begin(), names.end());
            // An ASSERT, because front() and back() below must not be called on an empty list.
            ASSERT_EQ(names.size(), frames);
            EXPECT_EQ(names.front(), std::string("frame_000000.") + c.extension);
            // Numbering starts at 0: with 10 frames the last name is frame_000009, and together
            // with the count this leaves no room for a shifted start.
            EXPECT_EQ(names.back(), fmt::format("frame_{:06}.{}", frames - 1, c.extension));
            EXPECT_EQ(video_size(output / names.back()), "1280x720");
            break;
        }
        case Kind::Audio:
            EXPECT_EQ(stream_kinds(output), "audio\n");
            // `frames` plays no part for sound; the length is fixed at the 1 s of the test clips.
            EXPECT_NEAR(kavri_test::probed_duration(output), 1.0, 0.1);
            break;
    }
}

// GoogleTest finds this overload by the argument's type. Without it a failing case would be shown
// as the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* out) { *out << c.format; }

class EveryFormat : public ::testing::TestWithParam<FormatCase> {};

// Converts the same clip to each entry of kFormats. The job record is checked first, then the file
// it names, and last the progress lines on standard output.
TEST_P(EveryFormat, From720pMp4) {
    const FormatCase& c = GetParam();
    ConvertTool tool;
    const fs::path input = make_720p(tool.dir.path());
    const fs::path out = tool.dir / fmt::format("out.{}", c.extension);
    ToolRun run = tool.run({input.native(), "--format", c.format, "--out", out.native()});
    ASSERT_EQ(run.job["status"], "Completed") << run.job.dump() << run.log;
    EXPECT_EQ(run.job["progress"], 100);
    // Taken from the job record, not assumed, because the tool does not use --out literally for an
    // image sequence.
    const fs::path output = run.job["output_path"].get<std::string>();
    if (c.kind == Kind::Sequence) {
        // The images go into a folder derived from the given path, for example out.png to out_png,
        // so the test checks just that it lies beside it.
        EXPECT_EQ(output.parent_path(), tool.dir.path());
    } else {
        EXPECT_EQ(output, out);
    }
    expect_output(c, output, 10);
    EXPECT_FALSE(run.lines.empty());
    EXPECT_TRUE(run.lines.front().starts_with("progress ")) << run.lines.front();
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.format); });

// Pairs a kind of source with a target format. `input` is a key for make_input, and `error` is
// compared with the start of the job's error, so text that varies may follow.
struct InputCase {
    const char* name;
    const char* input;  // webm, silent_mkv, audio_only
    FormatCase output;
    const char* error;  // the job's error, or empty for success
};

// The silent source appears with three targets: a copy and a transcode succeed without sound,
// while an audio export fails. A source with sound but no picture fails too, even when the target
// is an audio format.
const InputCase kInputs[] = {
    {"webm_copy", "webm", {"webm", "webm", Kind::Video}, ""},
    {"webm_to_mp4", "webm", {"mp4", "mp4", Kind::Video}, ""},
    {"webm_to_gif", "webm", {"gif", "gif", Kind::SilentVideo}, ""},
    {"webm_to_jpg_seq", "webm", {"jpg_seq", "jpg", Kind::Sequence}, ""},
    {"silent_mkv_copy", "silent_mkv", {"mkv", "mkv", Kind::SilentVideo}, ""},
    {"silent_mkv_to_avi", "silent_mkv", {"avi", "avi", Kind::SilentVideo}, ""},
    {"silent_mkv_to_mp3", "silent_mkv", {"mp3", "mp3", Kind::Audio},
     "Audio error: No audio track found or extraction failed: Audio error: FFmpeg audio extraction failed: "},
    {"audio_only_to_mp3", "audio_only", {"mp3", "mp3", Kind::Audio}, "System error: "},
};

// The two video kinds are 1 s at 10 frames per second, because the test expects 10 frames of them.
// Any other key falls through to the clip with sound alone.
fs::path make_input(const std::string& kind, const fs::path& dir) {
    if (kind == "webm") {
        return make_clip(dir, "clip.webm", "1280x720", 10, 1,
                         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"});
    }
    if (kind == "silent_mkv") {
        return make_clip(dir, "silent.mkv", "1280x720", 10, 1,
                         {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}, false);
    }
    return kavri_test::make_media(dir, "tone.mp4", {"-vn", "-c:a", "aac"});
}

void PrintTo(const InputCase& c, std::ostream* out) { *out << c.name; }

class OtherInputs : public ::testing::TestWithParam<InputCase> {};

TEST_P(OtherInputs, Convert) {
    const InputCase& c = GetParam();
    ConvertTool tool;
    const fs::path input = make_input(c.input, tool.dir.path());
    const fs::path out = tool.dir / fmt::format("out.{}", c.output.extension);
    ToolRun run = tool.run({input.native(), "--format", c.output.format, "--out", out.native()});
    // Tests the first character: a case with an expected error checks the failure and returns, and
    // the others go on to inspect the output.
    if (*c.error) {
        EXPECT_EQ(run.job["status"], "Failed");
        EXPECT_TRUE(run.job["error"].get<std::string>().starts_with(c.error)) << run.job["error"];
        // A failed job must not leave a file that could be taken for a result.
        EXPECT_FALSE(fs::exists(out));
        return;
    }
    ASSERT_EQ(run.job["status"], "Completed") << run.job.dump() << run.log;
    expect_output(c.output, run.job["output_path"].get<std::string>(), 10);
}

INSTANTIATE_TEST_SUITE_P(Inputs, OtherInputs, ::testing::ValuesIn(kInputs),
                         [](const auto& info) { return std::string(info.param.name); });

// One conversion route and how to reach it. `args` holds options that push the job onto the route:
// a new size, for instance, makes MP4 to MP4 a transcode where it would otherwise be a copy.
struct SteeringCase {
    const char* name;
    const char* format;
    const char* extension;
    std::vector<std::string> args;
    // False for audio extraction and stream copy, which run on to their end while paused. The
    // pause test then asks for completion and not for a hold.
    bool honours_pause;
};

// One output per route from an MP4 source: audio only, stream copy, single-process transcode,
// image sequence, frame pipeline.
const SteeringCase kRoutes[] = {
    {"audio_only", "mp3", "mp3", {}, false},
    {"stream_copy", "mov", "mov", {}, false},
    {"fast_transcode", "mp4", "mp4", {"--width", "160", "--height", "120"}, true},
    {"image_sequence", "png_seq", "png", {}, true},
    {"frame_pipeline", "avi", "avi", {}, true},
};

// `seconds` at 320x240, 25 frames per second.
fs::path make_long_clip(const fs::path& dir, int seconds = 5) {
    // The default of 5 s gives 5 x 25 = 125 frames, the bound used in the cancel test. Change them
    // together.
    return make_clip(dir, "long.mp4", "320x240", 25, seconds, kH264Aac);
}

// Places the case's own options after the input, format and output, and the steering options of
// the test last.
std::vector<std::string> steering_args(const SteeringCase& c, const fs::path& input, const fs::path& out,
                                       std::vector<std::string> extra) {
    std::vector<std::string> args{input.native(), "--format", c.format, "--out", out.native()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

void PrintTo(const SteeringCase& c, std::ostream* out) { *out << c.name; }

class Steering : public ::testing::TestWithParam<SteeringCase> {};

// Cancels with a delay of 0 and checks the job record, the processes and the files on disk. A
// cancel is reported as its own status, not as "Failed", though the error text is set as well.
TEST_P(Steering, CancelEndsTheJobAndLeavesNoProcess) {
    const SteeringCase& c = GetParam();
    ConvertTool tool;
    const fs::path input = make_long_clip(tool.dir.path());
    const fs::path out = tool.dir / fmt::format("out.{}", c.extension);
    ToolRun run = tool.run(steering_args(c, input, out, {"--cancel-after", "0"}));
    EXPECT_EQ(run.job["status"], "Cancelled") << run.job.dump() << run.log;
    EXPECT_EQ(run.job["error"], "Job error: Cancelled by user");
    EXPECT_FALSE(tool.ffmpeg_left());
    // Only a stream copy's partial file and the images written so far may stay.
    if (std::string(c.name) == "image_sequence") {
        // The folder may be absent, since the cancel can arrive before it is made. If it exists,
        // it holds fewer than the clip's 125 images, or the run was not cut short.
        if (fs::exists(tool.dir / "out_png")) {
            EXPECT_LT(std::distance(fs::directory_iterator(tool.dir / "out_png"), fs::directory_iterator()), 125);
        }
    } else if (std::string(c.name) != "stream_copy") {
        // The size is read just when the check fails, that is when the file exists, so file_size
        // has a file to look at.
        EXPECT_FALSE(fs::exists(out)) << fs::file_size(out);
    }
    // Works because run() points TMPDIR at this same folder: temporary files of the tool would
    // show up here.
    for (const auto& entry : fs::directory_iterator(tool.dir.path())) {
        EXPECT_FALSE(entry.path().filename().native().starts_with("kavriconverter_")) << entry.path();
    }
}

// The frame a paused run held at, from the tool's "held at frame N" line; nullopt without one.
std::optional<std::uint32_t> held_frame(const std::vector<std::string>& lines) {
    const std::string prefix = "held at frame ";
    for (const std::string& line : lines) {
        // The number is read from the text after the prefix, so "held at frame 12" gives 12.
        if (line.starts_with(prefix)) return static_cast<std::uint32_t>(std::stoul(line.substr(prefix.size())));
    }
    return std::nullopt;
}

// Runs for each route with a pause and a later resume, and the job must complete in both groups.
// Routes that hold must also print the frame they held at.
TEST_P(Steering, PauseHoldsAndResumeFinishes) {
    const SteeringCase& c = GetParam();
    ConvertTool tool;
    // 750 frames: a single-process transcode is still going when its first progress is read.
    const fs::path input = make_long_clip(tool.dir.path(), 30);
    const fs::path out = tool.dir / fmt::format("out.{}", c.extension);
    // A route that honours pause is paused once its first frame is out, so its FFmpeg runs; the
    // tool resumes it after the frame count has held still for a second.
    std::vector<std::string> steering = c.honours_pause ? std::vector<std::string>{"--pause-at-frame", "1"}
                                                        : std::vector<std::string>{"--pause-after", "0"};
    // Added for all routes. One that does not hold may be finished before the resume is due, so
    // its "resume" line is not asked for below.
    steering.insert(steering.end(), {"--resume-after", "1"});
    ToolRun run = tool.run(steering_args(c, input, out, steering));
    ASSERT_EQ(run.job["status"], "Completed") << run.job.dump() << run.log;
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "pause"), run.lines.end());
    if (c.honours_pause) {
        const auto held = held_frame(run.lines);
        ASSERT_TRUE(held) << "the frame count kept moving while paused";
        EXPECT_GE(*held, 1u);
        // A hold at the last frame would mean that the work was already done, so the held frame
        // must lie strictly before the total.
        EXPECT_LT(*held, run.job["total_frames"].get<std::uint32_t>()) << "held only once the run was done";
        EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "resume"), run.lines.end());
    }
    EXPECT_FALSE(tool.ffmpeg_left());
}

// The suite has two tests, so the five routes give ten: a cancel and a pause for each.
INSTANTIATE_TEST_SUITE_P(Routes, Steering, ::testing::ValuesIn(kRoutes),
                         [](const auto& info) { return std::string(info.param.name); });

// Two instances share the temporary folder: a sweep (another instance starting or closing) while
// this run holds its WAV leaves the file, and the run completes with its sound.
TEST(ConvertToolTempFiles, SweepOfAnotherInstanceLeavesTheRunsWav) {
    ConvertTool tool;
    const fs::path input = make_long_clip(tool.dir.path(), 30);
    const fs::path out = tool.dir / "out.avi";
    // Set in the test process itself, for two users: the spawned tool inherits them, and
    // cleanup_temp_files, called below in this process, sweeps the same folder.
    kavri_test::EnvOverride tmp("TMPDIR", tool.dir.path().native());
    kavri_test::EnvOverride config("XDG_CONFIG_HOME", (tool.dir / "config").native());
    // Spawned and not run through ConvertTool::run, because the sweep has to happen while the tool
    // is at work. The pause at frame 1 for 2 s keeps the run and its WAV alive long enough.
    auto child = platform::ChildProcess::spawn(
        KAVRI_DEV_TOOL, {"convert", input.native(), "--format", "avi", "--out", out.native(), "--pause-at-frame", "1",
                         "--resume-after", "2"},
        {.stdout_mode = platform::Stdio::Pipe, .stderr_mode = platform::Stdio::Pipe});
    ASSERT_TRUE(child);
    // Both pipes are read from the start. A child that fills an unread pipe blocks on its next
    // write, and the run would never end.
    platform::PipeDrain stdout_drain = platform::PipeDrain::collect(child->take_stdout());
    platform::PipeDrain stderr_drain = platform::PipeDrain::collect(child->take_stderr());
    // Finds the run's temporary WAV by the program's prefix and the extension. The result is
    // nullopt until the tool has created the file, so the wait below polls it.
    auto held_wav = [&]() -> std::optional<fs::path> {
        for (const auto& entry : fs::directory_iterator(tool.dir.path())) {
            const std::string name = entry.path().filename().native();
            if (name.starts_with("kavriconverter_") && name.ends_with(".wav")) return entry.path();
        }
        return std::nullopt;
    };
    ASSERT_TRUE(kavri_test::eventually([&] { return held_wav().has_value(); }));
    const fs::path wav = *held_wav();
    // A counterpart that no running instance holds, made after the real WAV was found so that
    // held_wav cannot pick it. Its removal proves that the sweep did work and did not merely leave
    // everything alone.
    std::ofstream(tool.dir / "kavriconverter_left-by-a-killed-run.wav") << "x";

    // The test process plays the other instance here.
    cleanup_temp_files();

    EXPECT_TRUE(fs::exists(wav));
    EXPECT_FALSE(fs::exists(tool.dir / "kavriconverter_left-by-a-killed-run.wav"));
    // Collects the output up to the end of both streams first and waits for the child afterwards.
    const std::string printed = stdout_drain.finish();
    const std::string log = stderr_drain.finish();
    ASSERT_TRUE(child->wait());
    EXPECT_NE(printed.find("\"status\":\"Completed\""), std::string::npos) << printed << log;
    auto streams = platform::run_capture(kavri_test::require_program("ffprobe"),
                                         {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0",
                                          out.native()});
    ASSERT_TRUE(streams);
    EXPECT_NE(streams->stdout_bytes.find("audio"), std::string::npos) << streams->stdout_bytes;
    // The sweep spared the file, so removing it is left to the run that made it, which must do so
    // by its end.
    EXPECT_FALSE(fs::exists(wav));
}

// A single-process transcode that fails without a cancel leaves the job to the frame pipeline,
// which completes it with every frame and the sound.
TEST(ConvertToolFallBack, FailedSingleProcessTranscodeGoesThroughTheFramePipeline) {
    // The fake lets the other calls through to a working FFmpeg, which is why the second attempt
    // can produce a real file. The settings file makes the tool use the fake.
    ConvertTool tool;
    // Only the single-process transcode asks for "-progress": the fake refuses just that call.
    kavri_test::FakeFfmpeg refusing({.exit_code = 1, .exit_if_arg = "-progress", .exit_stderr = "Conversion failed!"});
    tool.use_ffmpeg(refusing.ffmpeg());
    const fs::path input = make_720p(tool.dir.path());
    const fs::path out = tool.dir / "out.mp4";
    // The new size rules out a stream copy, which would bypass the transcode that is meant to
    // fail.
    ToolRun run = tool.run({input.native(), "--format", "mp4", "--out", out.native(), "--width", "320", "--height", "180"});
    ASSERT_EQ(run.job["status"], "Completed") << run.job.dump() << run.log;
    EXPECT_NE(run.log.find("[Fast Transcode] Failed, retrying with frame pipeline: "), std::string::npos) << run.log;
    EXPECT_NE(run.log.find("[Generic Pipeline] Decoder finished: 10 frames read"), std::string::npos) << run.log;
    const auto calls = refusing.calls();
    // Exactly one call: the failed transcode is not tried a second time. The spaces around the
    // option make it match as a whole argument and not as part of a path.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string& call) { return call.find(" -progress ") != std::string::npos; }),
              1);
    // Progress still ends at 100 although the job changed its route on the way.
    EXPECT_EQ(run.job["progress"], 100);
    EXPECT_EQ(stream_kinds(out), "video\naudio\n");
    EXPECT_EQ(video_size(out), "320x180");
    EXPECT_EQ(kavri_test::decoded_frames(out), 10);
    EXPECT_FALSE(tool.ffmpeg_left());
}

// The tool's standard error split into log records: a record is a "[date time LEVEL target]"
// line and the lines after it that do not start a record.
std::vector<std::string> log_records(const std::string& stderr_text) {
    std::vector<std::string> records;
    std::istringstream in(stderr_text);
    for (std::string line; std::getline(in, line);) {
        // Recognises a record by fixed positions: in "[YYYY-MM-DD hh:mm:ss LEVEL" the bracket is
        // at 0, the first dash at 5 and the space before the time at 11. The length is tested
        // first, so these indexes exist.
        const bool starts_record = line.size() > 21 && line[0] == '[' && line[5] == '-' && line[11] == ' ';
        // The first line opens a record whatever it looks like, because there is none before it to
        // join. Other lines without a header are appended to the last record, as with a multi-line
        // message.
        if (starts_record || records.empty()) records.push_back(line);
        else records.back() += "\n" + line;
    }
    return records;
}

// A route given by output name and options. `encodes` is checked in both directions: routes that
// encode video must look for hardware encoders, and the others must not start that search.
struct TerminalCase {
    const char* name;
    const char* out;  // the output's name
    std::vector<std::string> options;
    bool encodes;  // the route encodes video, so it detects the hardware encoders
};

void PrintTo(const TerminalCase& c, std::ostream* out) { *out << c.name; }

class TerminalOutput : public ::testing::TestWithParam<TerminalCase> {};

// Every FFmpeg call writes a note to its standard error; the note reaches the tool's terminal
// only inside the log records that quote a failed hardware test encode.
TEST_P(TerminalOutput, OnlyLogRecordsReachStandardError) {
    const TerminalCase& c = GetParam();
    const std::string note = "ffmpeg-stderr-note";
    ConvertTool tool;
    // The fake adds the note to its own standard error and still does the work, since the job
    // below has to complete.
    kavri_test::FakeFfmpeg noisy({.stderr_note = note});
    tool.use_ffmpeg(noisy.ffmpeg());
    const fs::path input = make_720p(tool.dir.path());
    std::vector<std::string> args{input.native(), "--out", (tool.dir / c.out).native()};
    args.insert(args.end(), c.options.begin(), c.options.end());
    ToolRun run = tool.run(args);
    ASSERT_EQ(run.job["status"], "Completed") << run.job.dump() << run.log;

    const std::vector<std::string> records = log_records(run.log);
    ASSERT_FALSE(records.empty());
    for (const std::string& record : records) {
        // Stray output before the first log line becomes a record without a header and is caught
        // by the test for the bracket.
        EXPECT_TRUE(log_records(record + "\n").size() == 1 && record.starts_with("[")) << record;
        // Stray output later on is joined to the record before it, so the note is looked for
        // inside the records too. There it may stand only beside the message of a failed hardware
        // probe.
        if (record.find(note) != std::string::npos) {
            EXPECT_NE(record.find("probe failed — will not use this session"), std::string::npos) << record;
        }
    }
    const auto calls = noisy.calls();
    const bool detected =
        std::any_of(calls.begin(), calls.end(), [](const std::string& call) { return call == "-encoders"; });
    EXPECT_EQ(detected, c.encodes) << "hardware-encoder detection";
}

// The two MP4 cases differ in the size options alone: without them the H.264/AAC source is copied,
// with them it is encoded.
INSTANTIATE_TEST_SUITE_P(Routes, TerminalOutput,
                         ::testing::Values(
                             TerminalCase{"stream_copy", "out.mp4", {"--format", "mp4"}, false},
                             TerminalCase{"audio_only", "out.mp3", {"--format", "mp3"}, false},
                             TerminalCase{"image_sequence", "frames", {"--format", "png_seq"}, false},
                             TerminalCase{"transcode", "out.mp4",
                                          {"--format", "mp4", "--width", "320", "--height", "180"}, true},
                             TerminalCase{"frame_pipeline", "out.avi", {"--format", "avi"}, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ConvertToolUsage, RefusesBadArguments) {
    // In turn: no format at all, an unknown format, a frame rate that is not finite, a crop with
    // three numbers in place of four, and a negative width. `args` is a copy because the
    // subcommand is put in front of it.
    for (std::vector<std::string> args : {std::vector<std::string>{"in.mp4"},
                                          {"in.mp4", "--format", "nope"},
                                          {"in.mp4", "--format", "mp4", "--fps", "inf"},
                                          {"in.mp4", "--format", "mp4", "--crop", "1,2,3"},
                                          {"in.mp4", "--format", "mp4", "--width", "-1"}}) {
        args.insert(args.begin(), "convert");
        auto run = platform::run_capture(KAVRI_DEV_TOOL, args);
        ASSERT_TRUE(run);
        // Code 2 marks wrong usage and comes with the usage text. The reading tools tested below
        // end with 1 when the arguments are fine but the file is not.
        EXPECT_EQ(run->status.code, 2) << args.back();
        EXPECT_TRUE(run->stderr_bytes.starts_with("usage: kavri-dev convert INPUT --format F"));
    }
}

// The arguments are valid here, so the tool does not answer with its usage text: the refusal
// appears in the job record, and the message names the extension.
TEST(ConvertToolUsage, UnsupportedInputFailsTheJob) {
    ConvertTool tool;
    { std::ofstream(tool.dir / "notes.txt") << "text"; }
    ToolRun run = tool.run({(tool.dir / "notes.txt").native(), "--format", "mp4"});
    EXPECT_EQ(run.job["status"], "Failed");
    EXPECT_EQ(run.job["error"], "Job error: Unsupported input format: txt");
}

// FFmpeg truncates an output when it opens it, so writing onto the source would destroy it. The
// refusal must come before that, and the comparison of the bytes proves it did.
TEST(ConvertToolUsage, OutputThatIsTheInputFailsAndKeepsTheInput) {
    ConvertTool tool;
    const fs::path input = make_clip(tool.dir.path(), "clip.mp4", "320x240", 10, 1, kH264Aac);
    const std::vector<std::uint8_t> before = kavri_test::read_file_bytes(input);
    ToolRun run = tool.run({input.native(), "--format", "mp4", "--out", input.native()});
    EXPECT_EQ(run.job["status"], "Failed");
    EXPECT_EQ(run.job["error"], "Job error: The output path is the input file: " + input.native());
    EXPECT_EQ(kavri_test::read_file_bytes(input), before);
}

// A FIFO without a writer and a device behind an .swf link are refused at once by the tools that
// read SWF files; none of them waits or reads without end.
TEST(SwfInputTools, SpecialFilesAreRefusedAtOnce) {
    ConvertTool tool;
    const fs::path fifo = tool.dir / "fifo.swf";
    // Opening a FIFO for reading blocks until someone opens it for writing, which never happens
    // here. A tool that opened it in the ordinary way would hang the test.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path zero = tool.dir / "zero.swf";
    // The link has the right extension but leads to a device that delivers bytes without end, so
    // the check has to look at what the link points to and not at its name.
    fs::create_symlink("/dev/zero", zero);
    for (const fs::path& input : {fifo, zero}) {
        SCOPED_TRACE(input.filename().native());
        ToolRun run = tool.run({input.native(), "--format", "mp4"});
        EXPECT_EQ(run.job["status"], "Failed");
        EXPECT_EQ(run.job["error"], "IO error: not a regular file");
        // Two more commands that read SWF input directly. They report on standard error with their
        // own name in front and exit with 1, where convert puts the refusal into its job record.
        const std::vector<std::vector<std::string>> readers = {
            {"swf-dump", input.native()}, {"render", input.native(), "--out", (tool.dir / "frames").native()}};
        for (const auto& args : readers) {
            auto read = platform::run_capture(KAVRI_DEV_TOOL, args);
            ASSERT_TRUE(read);
            EXPECT_EQ(read->status.code, 1) << args[0];
            EXPECT_EQ(read->stderr_bytes, args[0] + ": cannot read " + input.native() + ": not a regular file\n");
        }
    }
}

// remux and swf-audio make the checks convert makes: a FIFO input is refused at once, and an
// output that is the input (a hard link of it) or a FIFO is refused with the input untouched.
TEST(MediaTools, RemuxAndSwfAudioRefuseWhatConvertRefuses) {
    TempDir dir;
    const fs::path clip = make_clip(dir.path(), "clip.mp4", "320x240", 10, 1, kH264Aac);
    const fs::path swf = dir / "movie.swf";
    {
        // A minimal movie: a single frame, then the end tag, and no sound. It is enough here
        // because the swf-audio cases are expected to stop at the output path.
        const auto bytes = kavri_test::swf::MovieWriter().show_frame().end().fws();
        std::ofstream(swf, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }
    // A hard link is the same file under another name, with an extension that suits the target.
    // Comparing the paths as text would miss it; the identity of the files has to be compared.
    fs::create_hard_link(clip, dir / "hard.mkv");
    fs::create_hard_link(swf, dir / "hard.wav");
    for (const char* fifo : {"fifo.mp4", "fifo.mkv", "fifo.wav"}) kavri_test::make_fifo(dir / fifo);
    // The messages name the output by its absolute path, as it is passed on the command line, so
    // these helpers build the full path from the short name.
    const auto fifo_refusal = [&](const char* name) {
        return fmt::format("Job error: The output path is a FIFO, not a regular file: {}", (dir / name).native());
    };
    const auto same_file = [&](const char* name) {
        return fmt::format("Job error: The output path is the input file: {}", (dir / name).native());
    };
    struct Case {
        std::vector<std::string> args;
        std::string error;
    };
    // One unreadable input, then for remux and for swf-audio an output that is the input and an
    // output that is a FIFO. Each error starts with the command's name.
    const Case cases[] = {
        {{"remux", (dir / "fifo.mp4").native(), (dir / "out.mkv").native()},
         fmt::format("remux: cannot read {}: not a regular file", (dir / "fifo.mp4").native())},
        {{"remux", clip.native(), (dir / "hard.mkv").native()}, "remux: " + same_file("hard.mkv")},
        {{"remux", clip.native(), (dir / "fifo.mkv").native()}, "remux: " + fifo_refusal("fifo.mkv")},
        {{"swf-audio", swf.native(), (dir / "hard.wav").native()}, "swf-audio: " + same_file("hard.wav")},
        {{"swf-audio", swf.native(), (dir / "fifo.wav").native()}, "swf-audio: " + fifo_refusal("fifo.wav")},
    };
    const std::vector<std::uint8_t> clip_before = kavri_test::read_file_bytes(clip);
    const std::vector<std::uint8_t> swf_before = kavri_test::read_file_bytes(swf);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[2]);
        // Filled inside the callback, so it is empty until that has run. The check below therefore
        // asks first whether there is a result and then whether the launch succeeded.
        std::optional<platform::SysResult<platform::CapturedRun>> run;
        // The FIFOs are handed over because a tool that opened one would block without a partner
        // at the other end. The test should then end with a failed check and not hang.
        kavri_test::run_releasing_fifos([&] { run = platform::run_capture(KAVRI_DEV_TOOL, c.args); },
                                        {dir / "fifo.mp4", dir / "fifo.mkv", dir / "fifo.wav"});
        ASSERT_TRUE(run && *run);
        EXPECT_EQ((*run)->status.code, 1);
        EXPECT_EQ((*run)->stderr_bytes, c.error + "\n");
    }
    // The hard links share their data with the originals, so anything written through a link would
    // show up in these bytes.
    EXPECT_EQ(kavri_test::read_file_bytes(clip), clip_before);
    EXPECT_EQ(kavri_test::read_file_bytes(swf), swf_before);
    // The FIFOs must still be FIFOs: a tool that deleted one and wrote a regular file in its place
    // would fail here.
    for (const char* fifo : {"fifo.mp4", "fifo.mkv", "fifo.wav"}) EXPECT_TRUE(fs::is_fifo(dir / fifo)) << fifo;
}

}  // namespace
}  // namespace kavriconverter_lib::engine
