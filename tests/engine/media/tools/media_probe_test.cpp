/*
 * Checks engine::probe_media from end to end: the facts it reads from generated clips, the inputs
 * it refuses, and its retreat from ffprobe to "ffmpeg -i". Each test makes a temporary folder,
 * puts media or small shell scripts in it, and hands the probe settings that name only an ffmpeg
 * path, so the folder around that path decides which ffprobe runs. Results are judged by the
 * returned info or error text, by the captured log, and by the calls the scripts or the fake
 * recorded. The last two tests go through the dev tool's command line instead and read its output
 * and exit codes.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "engine/media/media_probe.hpp"
#include "engine/media/process_registry.hpp"
#include "log.hpp"
#include "media_fixtures.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/waiting.hpp"

namespace engine = kavriconverter_lib::engine;
namespace klog = kavriconverter_lib::log;
using kavriconverter_lib::AppError;
using kavriconverter_lib::AppSettings;
using kavriconverter_lib::InputFormat;

namespace {

// Only the ffmpeg path is set. The tests rely on ffprobe being looked for in the same folder, so
// placing or removing a file called "ffprobe" beside it steers the probe.
AppSettings with_ffmpeg(const std::filesystem::path& ffmpeg) {
    AppSettings settings;
    settings.ffmpeg_path = ffmpeg;
    return settings;
}

AppSettings real_ffmpeg() { return with_ffmpeg(kavri_test::require_program("ffmpeg")); }

}  // namespace

// Every clip is expected to be 320x240 at 25 fps and about one second long, so the cases differ
// only in container, codecs and sound.
TEST(MediaProbe, ContainersMadeByLavfi) {
    kavri_test::TempDir dir;
    struct Case {
        std::string name;
        std::vector<std::string> args;
        // Does double duty: it tells make_media whether to add sound, and it is the value expected
        // in has_audio.
        bool audio;
        std::string codec;
        InputFormat kind;
    };
    // The extension and the expected format go together, and "silent.MP4" shows that the extension
    // is matched without regard to case. The FLV case sets 44100 Hz because that container takes
    // MP3 only at a few sample rates.
    const std::vector<Case> cases = {
        {"h264.mp4", {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"}, true, "h264", InputFormat::Mp4},
        {"vp9.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-c:a", "libopus"}, true, "vp9", InputFormat::WebM},
        {"clip.mkv", {"-c:v", "libx264", "-c:a", "aac"}, true, "h264", InputFormat::Mkv},
        {"clip.avi", {"-c:v", "mpeg4", "-c:a", "mp3"}, true, "mpeg4", InputFormat::Avi},
        {"clip.mov", {"-c:v", "libx264", "-c:a", "aac"}, true, "h264", InputFormat::Mov},
        {"clip.flv", {"-c:v", "flv1", "-c:a", "mp3", "-ar", "44100"}, true, "flv1", InputFormat::Flv},
        {"clip.wmv", {"-c:v", "wmv2", "-c:a", "wmav2"}, true, "wmv2", InputFormat::Wmv},
        {"silent.MP4", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, false, "h264", InputFormat::Mp4},
    };
    // Installed before the loop, so the log checks after it see the lines of all the cases.
    auto cap = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(cap);
    std::string previous_id;
    for (const Case& c : cases) {
        auto path = kavri_test::make_media(dir.path(), c.name, c.args, c.audio);
        auto info = engine::probe_media(path, real_ffmpeg());
        ASSERT_TRUE(info) << c.name << ": " << info.error().to_string();
        EXPECT_EQ(info->file_path, path);
        EXPECT_EQ(info->file_name, c.name);
        EXPECT_EQ(info->codec_name, c.codec) << c.name;
        EXPECT_EQ(info->file_size, std::filesystem::file_size(path));
        EXPECT_EQ(info->width, 320u) << c.name;
        EXPECT_EQ(info->height, 240u) << c.name;
        // The frame rate has to be exact up to rounding, while duration and frame count get slack:
        // containers round timestamps and a sound track can outlast the picture. The count may be
        // anything from 23 to 27.
        EXPECT_NEAR(info->fps, 25.0, 1e-9) << c.name;
        EXPECT_NEAR(info->duration_secs, 1.0, 0.1) << c.name;
        EXPECT_NEAR(info->total_frames, 25u, 2u) << c.name;
        EXPECT_EQ(info->has_audio, c.audio) << c.name;
        EXPECT_EQ(info->input_format, c.kind) << c.name;
        // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens. Each id is
        // compared with the one before it; the first comparison is against an empty string.
        EXPECT_EQ(info->id.size(), 36u);
        EXPECT_NE(info->id, previous_id);
        previous_id = info->id;
    }
    // The log format is fixed here too: a whole frame rate prints without decimals, the duration
    // with one.
    EXPECT_TRUE(cap->contains("[Probe] " + (dir.path() / "h264.mp4").native() + " -> 320x240, fps=25, duration=1.0s, "
                              "frames=25, audio=true"));
    // No case took the fallback, so the codec names checked above came from ffprobe.
    EXPECT_FALSE(cap->contains("Falling back"));
}

// The size, rate, duration and sound all come from a single ffprobe run.
TEST(MediaProbe, OneFfprobeRunPerFile) {
    kavri_test::TempDir dir;
    auto path = kavri_test::make_h264_mp4(dir.path(), "clip.mp4");
    std::filesystem::create_directory(dir / "tools");
    // The script appends its arguments as one line and then becomes the real ffprobe, so the probe
    // gets genuine output. Appending matters: with ">" a second run would overwrite the first and
    // go unnoticed.
    std::ofstream(dir / "tools" / "ffprobe") << "#!/bin/sh\necho \"$@\" >> '" << (dir / "ffprobe.calls").native()
                                             << "'\nexec '" << kavri_test::require_program("ffprobe").native()
                                             << "' \"$@\"\n";
    // A file written through ofstream has no execute bit. The stream above was a temporary and is
    // closed by now, which Linux needs as well: it refuses to start a file that is still open for
    // writing.
    std::filesystem::permissions(dir / "tools" / "ffprobe", std::filesystem::perms::owner_all);
    // ffmpeg is a link to the real program. The script is found only if ffprobe is sought beside
    // the link and not beside the link's target.
    std::filesystem::create_symlink(kavri_test::require_program("ffmpeg"), dir / "tools" / "ffmpeg");

    auto info = engine::probe_media(path, with_ffmpeg(dir / "tools" / "ffmpeg"));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->width, 320u);
    EXPECT_TRUE(info->has_audio);
    std::ifstream calls(dir / "ffprobe.calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(calls, line);) lines.push_back(line);
    const std::string expected = "-v quiet -print_format json -show_format -show_streams " + path.native();
    // Comparing the whole list checks two things at once, the exact arguments and that there was
    // just one run.
    EXPECT_EQ(lines, std::vector<std::string>{expected});
}

// The fake programs record their calls, so the empty list at the end shows that these refusals are
// made before anything is started.
TEST(MediaProbe, RefusalsBeforeAnyProgramRuns) {
    kavri_test::TempDir dir;
    kavri_test::FakeFfmpeg fake;
    std::ofstream(dir / "notes.txt") << "hello";
    auto txt = engine::probe_media(dir / "notes.txt", with_ffmpeg(fake.ffmpeg()));
    ASSERT_FALSE(txt);
    EXPECT_EQ(txt.error().to_string(), "Job error: Unsupported input format: txt");
    // A name without an extension is reported as "unknown" rather than as an empty string.
    std::ofstream(dir / "noext") << "hello";
    EXPECT_EQ(engine::probe_media(dir / "noext", with_ffmpeg(fake.ffmpeg())).error().to_string(),
              "Job error: Unsupported input format: unknown");
    // This file is missing and also has an unsupported extension. The Io error shows that
    // existence is checked before the format.
    auto missing = engine::probe_media(dir / "missing.txt", with_ffmpeg(fake.ffmpeg()));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::Io);
    EXPECT_EQ(missing.error().io_code(), std::errc::no_such_file_or_directory);
    EXPECT_TRUE(fake.calls().empty());
}

// Nothing but a regular file reaches ffprobe: a FIFO would hold it until a writer came.
TEST(MediaProbe, SpecialFilesAreRefusedBeforeAnyProgramRuns) {
    kavri_test::TempDir dir;
    kavri_test::FakeFfmpeg fake;
    kavri_test::make_fifo(dir / "pipe.mp4");
    // The links carry supported extensions, so only the type of the file they lead to can cause
    // the refusal. This holds the probe to looking through the link.
    std::filesystem::create_symlink(dir / "pipe.mp4", dir / "link.mkv");
    std::filesystem::create_symlink("/dev/zero", dir / "zero.avi");
    std::filesystem::create_directory(dir / "folder.mp4");
    // A folder gets the system's own text for error 21, the other kinds a common one.
    const std::pair<std::string, std::string> cases[] = {
        {"pipe.mp4", "System error: not a regular file"},
        {"link.mkv", "System error: not a regular file"},
        {"zero.avi", "System error: not a regular file"},
        {"folder.mp4", "System error: Is a directory (os error 21)"},
    };
    // Opening a FIFO for reading blocks until a writer opens it, so a probe that did open the pipe
    // would hang here. The helper is therefore given the pipe's path along with the body.
    kavri_test::run_releasing_fifos(
        [&] {
            for (const auto& [name, text] : cases) {
                auto info = engine::probe_media(dir / name, with_ffmpeg(fake.ffmpeg()));
                // Inside a lambda a failed ASSERT leaves only the lambda, so the check of the
                // recorded calls below still runs.
                ASSERT_FALSE(info) << name;
                EXPECT_EQ(info.error().to_string(), text) << name;
            }
        },
        {dir / "pipe.mp4"});
    EXPECT_TRUE(fake.calls().empty());
}

// The close handling ends a probe that hangs: its processes stand in the registry while they run.
TEST(MediaProbe, ProbeProcessesStandInTheRegistryWhileTheyRun) {
    kavri_test::TempDir dir;
    // The content is irrelevant, as neither script below reads the file; it only has to be a
    // regular file with a supported extension.
    std::ofstream(dir / "clip.mp4") << "data";
    std::filesystem::create_directory(dir / "tools");
    // "exec" keeps the process id, so the id written to the file is that of the sleeping process
    // itself. Without it the sleep would be a child of the shell, and killing the written id would
    // leave it running.
    std::ofstream(dir / "tools" / "ffprobe") << "#!/bin/sh\necho $$ > '" << (dir / "ffprobe.pid").native()
                                             << "'\nexec sleep 300\n";
    // Lets the fallback fail at once and without output after ffprobe has been killed.
    std::ofstream(dir / "tools" / "ffmpeg") << "#!/bin/sh\nexit 1\n";
    for (const char* tool : {"ffprobe", "ffmpeg"})
        std::filesystem::permissions(dir / "tools" / tool, std::filesystem::perms::owner_all);

    // The probe blocks while the script sleeps, so it runs on another thread and this one can
    // watch the registry.
    auto probe = std::async(std::launch::async,
                            [&] { return engine::probe_media(dir / "clip.mp4", with_ffmpeg(dir / "tools" / "ffmpeg")); });
    std::uint32_t pid = 0;
    // The shell creates the file before echo fills it, so an empty read has to count as "not yet".
    // A failed extraction sets pid to 0 and the poll goes on.
    ASSERT_TRUE(kavri_test::eventually([&] { return (std::ifstream(dir / "ffprobe.pid") >> pid) && pid > 0; }));
    // Polled as well, because the script can write its id before the parent has got round to
    // registering it.
    const bool registered = kavri_test::eventually([&] { return engine::is_registered_pid(pid); });
    if (!registered) engine::kill_pid(pid);  // the probe this test started, so that it ends
    EXPECT_TRUE(registered) << "ffprobe " << pid << " was never registered";
    // Ends the registered ffprobe. The probe then goes on to the ffmpeg script, which fails, and
    // that is why the error below is about the resolution and not about ffprobe.
    engine::kill_all_ffmpeg();

    // Waits for the probe's thread. It returns soon only because the sleep was killed; otherwise
    // this would take up to 300 seconds.
    auto info = probe.get();
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().to_string(),
              "System error: Could not determine video resolution for: " + (dir / "clip.mp4").native());
    EXPECT_TRUE(engine::registered_pids().empty());
}

// Both steps run with the real programs here: ffprobe rejects the text file, then "ffmpeg -i"
// finds no picture size in it.
TEST(MediaProbe, NotMediaFallsBackAndFails) {
    kavri_test::TempDir dir;
    std::ofstream(dir / "fake.mp4") << "this is not a video file";
    auto cap = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(cap);
    auto info = engine::probe_media(dir / "fake.mp4", real_ffmpeg());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().to_string(),
              "System error: Could not determine video resolution for: " + (dir / "fake.mp4").native());
    // Nothing stands after "ffprobe error:" because ffprobe runs with "-v quiet" and leaves no
    // text on its error output.
    EXPECT_TRUE(cap->contains("[Probe] ffprobe failed for " + (dir / "fake.mp4").native() +
                              ": System error: ffprobe error: . Falling back to ffmpeg -i"));
    // Only the switch to the fallback is warned about. The fallback's own failure is reported
    // through the returned error.
    EXPECT_EQ(cap->messages(klog::Level::Warn).size(), 1u);
}

TEST(MediaProbe, SoundOnlyFileEndsInTheResolutionError) {
    kavri_test::TempDir dir;
    // "-map 1:a" takes just the sound of the second input, so the picture of the first one is left
    // out of the file.
    auto path = kavri_test::make_media(dir.path(), "sound.mkv", {"-map", "1:a", "-c:a", "libopus"});
    auto info = engine::probe_media(path, real_ffmpeg());
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().to_string(), "System error: Could not determine video resolution for: " + path.native());
}

TEST(MediaProbe, FallbackWhenFfprobeIsMissing) {
    kavri_test::TempDir dir;
    auto path = kavri_test::make_h264_mp4(dir.path(), "clip.mp4");
    kavri_test::FakeFfmpeg fake;
    // With ffprobe gone but ffmpeg in place, failing to find ffprobe must not end the probe; it
    // only changes the way the facts are read.
    std::filesystem::remove(fake.ffprobe());
    auto cap = std::make_shared<klog::CaptureSink>();
    klog::ScopedSink guard(cap);
    auto info = engine::probe_media(path, with_ffmpeg(fake.ffmpeg()));
    ASSERT_TRUE(info) << info.error().to_string();
    // The two full stops are expected: the error text ends in one and the log line adds its own.
    EXPECT_TRUE(cap->contains(
        "ffprobe failed for " + path.native() +
        ": FFmpeg not found. Please place ffmpeg in 3rd/ffmpeg/ directory.. Falling back to ffmpeg -i"));
    // The fallback leaves the codec name empty, so callers have to cope with an empty name in a
    // successful result.
    EXPECT_EQ(info->codec_name, "");
    EXPECT_EQ(info->width, 320u);
    EXPECT_EQ(info->height, 240u);
    EXPECT_EQ(info->fps, 25.0);
    EXPECT_NEAR(info->duration_secs, 1.0, 0.1);
    EXPECT_TRUE(info->has_audio);
    // Asserted before the list is indexed, and it shows that the fallback needs a single ffmpeg
    // run.
    ASSERT_EQ(fake.calls().size(), 1u);
    EXPECT_EQ(fake.calls()[0], "-i " + path.native() + " -hide_banner");
}

TEST(MediaProbe, ProgramsThatCannotRun) {
    kavri_test::TempDir dir;
    auto path = kavri_test::make_h264_mp4(dir.path(), "clip.mp4");
    // A program whose interpreter is missing: the system reports "not found" when starting it.
    std::filesystem::create_directory(dir / "tools");
    std::ofstream(dir / "tools" / "ffmpeg") << "#!/nonexistent/interpreter\n";
    std::filesystem::permissions(dir / "tools" / "ffmpeg", std::filesystem::perms::owner_all);
    // There is no ffprobe in this folder either, so the probe reaches the ffmpeg step and returns
    // the error from there.
    auto missing = engine::probe_media(path, with_ffmpeg(dir / "tools" / "ffmpeg"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::FfmpegNotFound);
    // A folder where FFmpeg is expected: it exists, but cannot be started.
    auto folder = engine::probe_media(path, with_ffmpeg(dir / "tools"));
    ASSERT_FALSE(folder);
    // Linux answers an attempt to execute a folder with error 13. That must not be reported as
    // FfmpegNotFound, since something does exist at the path.
    EXPECT_EQ(folder.error().to_string(), "System error: Failed to run FFmpeg probe: Permission denied (os error 13)");
}

TEST(MediaProbe, PathsThatLookLikeOptionsOrProtocolsAreReadAsFiles) {
    kavri_test::TempDir dir;
    kavri_test::make_h264_mp4(dir.path(), "-out.mp4");
    kavri_test::make_h264_mp4(dir.path(), "x:y.mp4");
    kavri_test::make_h264_mp4(dir.path(), "bad\xff.mp4");
    // The names must be passed as relative paths, because a leading folder would hide the dash and
    // the colon. The working folder belongs to the whole process, so it is put back before the
    // first ASSERT, which could leave the test early.
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    // On a command line "-out.mp4" looks like an option, and FFmpeg reads "x:" as a protocol name.
    // The third name holds the byte 0xFF, which is not valid UTF-8.
    auto dash = engine::probe_media("-out.mp4", real_ffmpeg());
    auto colon = engine::probe_media("x:y.mp4", real_ffmpeg());
    auto lossy = engine::probe_media("bad\xff.mp4", real_ffmpeg());
    std::filesystem::current_path(cwd);
    ASSERT_TRUE(dash) << dash.error().to_string();
    ASSERT_TRUE(colon) << colon.error().to_string();
    ASSERT_TRUE(lossy) << lossy.error().to_string();
    EXPECT_EQ(dash->codec_name, "h264");
    EXPECT_EQ(colon->codec_name, "h264");
    EXPECT_EQ(lossy->codec_name, "h264");
    // The display name has the bad byte replaced by U+FFFD, in UTF-8 the bytes EF BF BD. The path
    // keeps the original byte, without which the file could not be opened again.
    EXPECT_EQ(lossy->file_name, "bad\xEF\xBF\xBD.mp4");
    EXPECT_EQ(lossy->file_path, std::filesystem::path("bad\xff.mp4"));
}

TEST(MediaProbe, DevToolPrintsTheInfoAndTheDecodeChoice) {
    kavri_test::TempDir dir;
    auto path = kavri_test::make_h264_mp4(dir.path(), "clip.mp4");
    kavri_test::FakeFfmpeg fake({.hwaccels = "qsv"});
    auto run = kavriconverter_lib::platform::run_capture(
        KAVRI_DEV_TOOL, {"probe", "--ffmpeg", fake.ffmpeg().native(), path.native()});
    // The ASSERT covers only starting the tool and collecting its output; whether the tool
    // succeeded is a separate question, answered by its status.
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.success()) << run->stderr_bytes;
    EXPECT_NE(run->stdout_bytes.find("width         320\n"), std::string::npos) << run->stdout_bytes;
    EXPECT_NE(run->stdout_bytes.find("has_audio     true\n"), std::string::npos);
    // The decode choice combines the clip's codec with the acceleration the fake offers: h264 and
    // qsv give h264_qsv.
    EXPECT_NE(run->stdout_bytes.find("decode        -hwaccel qsv -c:v h264_qsv\n"), std::string::npos);
    auto bad = kavriconverter_lib::platform::run_capture(KAVRI_DEV_TOOL, {"probe", (dir / "none.mp4").native()});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status.code, 1);
}

TEST(MediaProbe, DevToolPrintsTheUsableHardwareEncoders) {
    kavri_test::FakeFfmpeg fake({.encoders = "h264_qsv vp9_qsv"});
    auto run = kavriconverter_lib::platform::run_capture(KAVRI_DEV_TOOL,
                                                         {"probe", "--ffmpeg", fake.ffmpeg().native(), "--encoders"});
    ASSERT_TRUE(run);
    EXPECT_TRUE(run->status.success()) << run->stderr_bytes;
    // Encoders the fake does not offer are listed too, as false, so the output tells "not usable"
    // from "not known".
    EXPECT_NE(run->stdout_bytes.find("h264_qsv      true\n"), std::string::npos) << run->stdout_bytes;
    EXPECT_NE(run->stdout_bytes.find("vp9_qsv       true\n"), std::string::npos) << run->stdout_bytes;
    EXPECT_NE(run->stdout_bytes.find("hevc_amf      false\n"), std::string::npos) << run->stdout_bytes;
    // A file and "--encoders" exclude each other. Exit code 2 keeps this misuse apart from the 1
    // that a failed probe gives.
    auto both = kavriconverter_lib::platform::run_capture(KAVRI_DEV_TOOL, {"probe", "--encoders", "clip.mp4"});
    ASSERT_TRUE(both);
    EXPECT_EQ(both->status.code, 2);
}
