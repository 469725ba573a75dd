/*
 * Runs the encoder against a real FFmpeg and checks files, errors, log lines and the list of
 * running processes. start empties the hardware capabilities and launches FFmpeg; a test then
 * writes frames and ends with finish, abort or plain destruction, after which the process must be
 * unregistered and small leftovers gone. The capability state and the process list are shared by
 * the whole program, so each test has to leave them as it found them. The last tests cover output
 * validation, the removal of incomplete files and the shortening of FFmpeg's messages.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/media/encoder.hpp"
#include "engine/media/hw_encoder.hpp"
#include "engine/media/process_registry.hpp"
#include "log.hpp"
#include "platform/child_process.hpp"
#include "encoder_fixtures.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using encoder_test::count_frames;

// A frame is 64 x 48 x 4 = 12288 bytes, the number quoted in the size mismatch test. Both sides
// are even, as yuv420p halves them for colour.
constexpr std::uint32_t kW = 64;
constexpr std::uint32_t kH = 48;

// Fixes the size for the small tests; calls that need another size use the qualified
// encoder_test::frame_at.
Bytes frame_at(std::uint32_t index) { return encoder_test::frame_at(index, kW, kH); }

fs::path make_wav(const kavri_test::TempDir& dir, int rate) {
    fs::path ffmpeg = kavri_test::require_program("ffmpeg");
    // The rate is part of the name, so files of different rates can share one folder.
    fs::path wav = dir / ("tone_" + std::to_string(rate) + ".wav");
    auto run = platform::run_capture(ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                              "sine=frequency=440:sample_rate=" + std::to_string(rate) + ":duration=1",
                                              "-y", wav.native()});
    // EXPECT, because ASSERT returns without a value and does not compile in a function that
    // returns a path.
    EXPECT_TRUE(run && run->status.success());
    return wav;
}

EncoderConfig config(const fs::path& out, OutputFormat format, VideoCodec codec = VideoCodec::H264, bool alpha = false) {
    return encoder_test::make_config(out, format, codec, kW, kH, alpha);
}


class EncoderProcess : public ::testing::Test {
protected:
    void SetUp() override {
        hw_encoder_testing::reset_hw_encoder_state();
        ffmpeg = kavri_test::require_program("ffmpeg");
    }
    void TearDown() override { hw_encoder_testing::reset_hw_encoder_state(); }
    // Software only: an FFmpeg that cannot run fills the capability cell with nothing, so
    // that no test encode of the listed hardware encoders is made.
    Result<std::unique_ptr<Encoder>> start(EncoderConfig c) {
        // Has to come before create_with, so that the encoder choice already finds the empty
        // capability set.
        hw_encoder_caps_init(dir / "no-ffmpeg");
        return Encoder::create_with(std::move(c), ffmpeg);
    }
    // A member, so it outlives encoders local to a test body: when one of them aborts on
    // destruction, its folder is still there.
    kavri_test::TempDir dir;
    fs::path ffmpeg;
};

struct RoundTrip {
    // Serves as file name and as GoogleTest suffix, so it must be unique and hold only letters,
    // digits and underscores.
    const char* name;
    OutputFormat format;
    VideoCodec codec;
    bool alpha;
    int audio_rate;  // 0: silent
};

class EncoderRoundTrip : public EncoderProcess, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(EncoderRoundTrip, EncodesAndValidates) {
    const RoundTrip& row = GetParam();
    // The real extension matters here: for formats without an explicit -f output option, FFmpeg
    // picks the container from it.
    auto c = config(dir / (std::string("out_") + row.name + "." + std::string(extension(row.format))), row.format,
                    row.codec, row.alpha);
    if (row.audio_rate != 0) c.audio_path = make_wav(dir, row.audio_rate);
    // Passes a copy, since c.output_path is read again below.
    auto encoder = start(c);
    ASSERT_TRUE(encoder) << encoder.error().to_string();
    for (std::uint32_t i = 0; i < 6; ++i) {
        auto ok = (*encoder)->write_frame(frame_at(i));
        ASSERT_TRUE(ok) << ok.error().to_string();
    }
    EXPECT_EQ((*encoder)->frames_written(), 6u);
    auto finished = (*encoder)->finish();
    ASSERT_TRUE(finished) << finished.error().to_string();
    EXPECT_GT(fs::file_size(c.output_path), 0u);
    // count_frames returns -1 when ffprobe fails, so this also catches a file that exists but
    // cannot be decoded.
    EXPECT_EQ(count_frames(c.output_path), 6);
    encoder->reset();
    EXPECT_TRUE(fs::exists(c.output_path));  // a finished encoder leaves its output when dropped
}

// The 8000 Hz rows make FLV, MPEG and WebM resample to the rates set in their arguments. GIF gets
// a sound file that it does not use, which must not upset the encode. ProRes in MP4 is missing
// because it is expected to fail and has its own test.
INSTANTIATE_TEST_SUITE_P(
    Formats, EncoderRoundTrip,
    ::testing::Values(RoundTrip{"mp4_h264", OutputFormat::Mp4, VideoCodec::H264, false, 44100},
                      RoundTrip{"mp4_hevc", OutputFormat::Mp4, VideoCodec::Hevc, false, 0},
                      RoundTrip{"mp4_vp9", OutputFormat::Mp4, VideoCodec::Vp9, false, 0},
                      RoundTrip{"mp4_xvid", OutputFormat::Mp4, VideoCodec::Xvid, false, 0},
                      RoundTrip{"avi", OutputFormat::Avi, VideoCodec::H264, false, 8000},
                      RoundTrip{"avi_alpha", OutputFormat::AviAlpha, VideoCodec::H264, true, 8000},
                      RoundTrip{"mov", OutputFormat::Mov, VideoCodec::H264, false, 44100},
                      RoundTrip{"flv_8k_sound", OutputFormat::Flv, VideoCodec::H264, false, 8000},
                      RoundTrip{"wmv", OutputFormat::Wmv, VideoCodec::H264, false, 22050},
                      RoundTrip{"mkv", OutputFormat::Mkv, VideoCodec::H264, false, 8000},
                      RoundTrip{"mkv_alpha", OutputFormat::Mkv, VideoCodec::H264, true, 0},
                      RoundTrip{"gif", OutputFormat::Gif, VideoCodec::H264, false, 8000},
                      RoundTrip{"webm", OutputFormat::WebM, VideoCodec::H264, false, 8000},
                      RoundTrip{"webm_alpha", OutputFormat::WebM, VideoCodec::H264, true, 0},
                      RoundTrip{"mpeg_8k_sound", OutputFormat::Mpeg, VideoCodec::H264, false, 8000},
                      RoundTrip{"3gp", OutputFormat::ThreeGp, VideoCodec::H264, false, 8000}),
    [](const auto& info) { return std::string(info.param.name); });

// FFmpeg refuses this combination only after it has started. Depending on timing, the error shows
// up as a failed write or at finish, and the test accepts either.
TEST_F(EncoderProcess, Mp4ProresIsReportedAsTheFailureItIs) {
    auto c = config(dir / "prores.mp4", OutputFormat::Mp4, VideoCodec::ProRes);
    auto encoder = start(c);
    ASSERT_TRUE(encoder);
    Status result;
    // A default Status means success, so the loop starts, and it stops at the first failed write
    // to keep that error.
    for (std::uint32_t i = 0; i < 6 && result; ++i) result = (*encoder)->write_frame(frame_at(i));
    if (result) result = (*encoder)->finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::Encoder);
    // Passes if the file is gone or has at least 1024 bytes, the size from which
    // remove_incomplete_output leaves files alone.
    EXPECT_FALSE(fs::exists(c.output_path) && fs::file_size(c.output_path) < 1024);
}

// Raw video has no frame markers, so one missing byte would shift every later frame. The size is
// therefore checked before anything is sent, and the counter stays at 0.
TEST_F(EncoderProcess, FrameSizeMismatchWritesNothing) {
    auto encoder = start(config(dir / "m.mkv", OutputFormat::Mkv));
    ASSERT_TRUE(encoder);
    Bytes frame = frame_at(0);
    frame.pop_back();
    auto r = (*encoder)->write_frame(frame);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Encoder error: Frame size mismatch: expected 12288 bytes, got 12287 (64x48x4)");
    EXPECT_EQ((*encoder)->frames_written(), 0u);
}

TEST_F(EncoderProcess, FinishWithoutFramesAndRepeatedCalls) {
    auto c = config(dir / "empty.mkv", OutputFormat::Mkv);
    auto encoder = start(c);
    ASSERT_TRUE(encoder);
    auto r = (*encoder)->finish();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Encoder error: FFmpeg completed without receiving any video frames");
    // A run without frames counts as failed, so its output goes too.
    EXPECT_FALSE(fs::exists(c.output_path));
    EXPECT_TRUE((*encoder)->finish());  // nothing left to finish
    // After finish, even a failed one, the encoder cannot be used again; writing reports an error.
    auto w = (*encoder)->write_frame(frame_at(0));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().to_string(), "Encoder error: FFmpeg process not running");
    (*encoder)->abort();
}

TEST_F(EncoderProcess, StartAndFinishRegisterTheProcess) {
    auto c = config(dir / "r.webm", OutputFormat::WebM);
    auto encoder = start(c);
    ASSERT_TRUE(encoder);
    // Expects exactly one entry, which relies on earlier tests having left the list empty.
    EXPECT_EQ(registered_pids().size(), 1u);
    ASSERT_TRUE((*encoder)->write_frame(frame_at(0)));
    ASSERT_TRUE((*encoder)->finish());
    EXPECT_TRUE(registered_pids().empty());
}

TEST_F(EncoderProcess, AbortKillsAndRemovesASmallOutput) {
    auto c = config(dir / "aborted.mp4", OutputFormat::Mp4);
    auto encoder = start(c);
    ASSERT_TRUE(encoder);
    ASSERT_TRUE((*encoder)->write_frame(frame_at(0)));
    (*encoder)->abort();
    EXPECT_TRUE(registered_pids().empty());
    EXPECT_FALSE(fs::exists(c.output_path));
    // After abort, as after finish, there is no process left and finish has nothing to report.
    EXPECT_TRUE((*encoder)->finish());
}

TEST_F(EncoderProcess, DroppingAnUnfinishedEncoderAborts) {
    auto c = config(dir / "dropped.mp4", OutputFormat::Mp4);
    {
        // Leaving this scope destroys the encoder without finish or abort, so its destructor has
        // to stop FFmpeg and remove the file.
        auto encoder = start(c);
        ASSERT_TRUE(encoder);
        ASSERT_TRUE((*encoder)->write_frame(frame_at(0)));
    }
    EXPECT_TRUE(registered_pids().empty());
    EXPECT_FALSE(fs::exists(c.output_path));
}

TEST_F(EncoderProcess, MissingFfmpegKeepsAnExistingFile) {
    auto c = config(dir / "keep.mp4", OutputFormat::Mp4);
    // Eight bytes, small enough to be deleted as an incomplete output if the failed start ran the
    // cleanup.
    std::ofstream(c.output_path) << "precious";
    auto missing = Encoder::create_with(c, dir / "no-such-ffmpeg");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), AppError::Kind::FfmpegNotFound);
    // The path exists, so the error is a failed start and not FfmpegNotFound. rfind with position
    // 0 tests for a prefix; the system's reason after it is left open.
    auto folder = Encoder::create_with(c, dir.path());  // a folder is not a program
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().to_string().rfind("Encoder error: Failed to start FFmpeg: ", 0), 0u)
        << folder.error().to_string();
    EXPECT_TRUE(fs::exists(c.output_path));  // this run never wrote it
}

TEST_F(EncoderProcess, StartLogsTheCommandLine) {
    auto cap = std::make_shared<log::CaptureSink>();
    // Installed before start, or the command line would be logged before anything captures it.
    log::ScopedSink guard(cap);
    auto c = config(dir / "log.avi", OutputFormat::Avi);
    auto encoder = start(c);
    ASSERT_TRUE(encoder);
    EXPECT_TRUE(cap->contains("Starting FFmpeg: " + ffmpeg.string() + " -y -loglevel warning -f rawvideo"));
    EXPECT_EQ((*encoder)->video_encoder(), "mpeg4");
    // The progress message is expected once the count reaches 50, so fewer frames would not
    // produce it.
    for (std::uint32_t i = 0; i < 50; ++i) ASSERT_TRUE((*encoder)->write_frame(frame_at(i)));
    EXPECT_TRUE(cap->contains("[Encoder] Written 50 frames to FFmpeg"));
    ASSERT_TRUE((*encoder)->finish());
    EXPECT_TRUE(cap->contains("FFmpeg encoding complete. 50 frames written to " + c.output_path.string()));
}

TEST_F(EncoderProcess, ValidationRefusesBrokenOutputs) {
    fs::path empty = dir / "empty.mp4";
    // Opening the stream creates the file and the temporary closes it at once, leaving 0 bytes.
    std::ofstream(empty).flush();
    auto r = validate_output_video(ffmpeg, empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Encoder error: FFmpeg produced an empty output: " + empty.string());
    EXPECT_FALSE(fs::exists(empty));

    auto missing = validate_output_video(ffmpeg, dir / "missing.mp4");
    ASSERT_FALSE(missing);

    fs::path junk = dir / "junk.mp4";
    // Not empty, so it passes the size check and is refused by FFmpeg's own reading of it.
    std::ofstream(junk) << std::string(100, 'j');
    auto bad = validate_output_video(ffmpeg, junk);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().to_string().rfind("Encoder error: Output video validation failed: ", 0), 0u);
    EXPECT_FALSE(fs::exists(junk));

    auto no_tool = validate_output_video(dir / "no-ffmpeg", dir / "x.bin");
    ASSERT_FALSE(no_tool);
    // With the file in place and not empty, the check gets as far as starting the missing program,
    // and error 2 refers to that program. The call before it failed with no file at all.
    std::ofstream(dir / "x.bin") << std::string(2000, 'x');
    no_tool = validate_output_video(dir / "no-ffmpeg", dir / "x.bin");
    ASSERT_FALSE(no_tool);
    EXPECT_EQ(no_tool.error().to_string(),
              "Encoder error: Failed to validate output video: No such file or directory (os error 2)");
}

// A frame that cannot be written because FFmpeg could not open its output (a folder, a missing
// parent) names FFmpeg's own reason after the broken pipe.
TEST_F(EncoderProcess, UnwritableOutputNamesFfmpegsReason) {
    fs::create_directory(dir / "folder.mp4");
    const std::pair<const char*, const char*> cases[] = {{"folder.mp4", "Is a directory"},
                                                         {"missing/out.mp4", "No such file or directory"}};
    for (const auto& [name, cause] : cases) {
        SCOPED_TRACE(name);
        // A 1280 x 720 frame is 3686400 bytes, far more than a Linux pipe normally buffers. The
        // write therefore blocks until FFmpeg exits and then breaks; a 12288-byte frame could fit
        // in the pipe and seem to succeed.
        auto encoder = start(encoder_test::make_config(dir / name, OutputFormat::Mp4, VideoCodec::H264, 1280, 720));
        ASSERT_TRUE(encoder) << encoder.error().to_string();
        Status result;
        for (std::uint32_t i = 0; i < 10 && result; ++i) result = (*encoder)->write_frame(encoder_test::frame_at(i, 1280, 720));
        ASSERT_FALSE(result);
        const std::string shown = result.error().to_string();
        // The frame number is left out, as it depends on how soon FFmpeg gives up.
        EXPECT_TRUE(shown.starts_with("Encoder error: Failed to write frame ")) << shown;
        EXPECT_TRUE(shown.contains(" to FFmpeg: Broken pipe (os error 32); FFmpeg: ")) << shown;
        EXPECT_TRUE(shown.ends_with(cause)) << shown;
        (*encoder)->abort();
    }
    EXPECT_TRUE(registered_pids().empty());
}

// Files below 1024 bytes are removed; exactly 1024 stays.
TEST(RemoveIncompleteOutput, SmallFilesGoLargeFilesStay) {
    kavri_test::TempDir dir;
    auto cap = std::make_shared<log::CaptureSink>();
    log::ScopedSink guard(cap);
    std::ofstream(dir / "small.mp4") << std::string(800, 's');
    std::ofstream(dir / "edge.mp4") << std::string(1024, 'e');
    std::ofstream(dir / "big.mp4") << std::string(5 << 20, 'b');
    remove_incomplete_output(dir / "small.mp4");
    remove_incomplete_output(dir / "edge.mp4");
    remove_incomplete_output(dir / "big.mp4");
    // A path that does not exist must be accepted quietly.
    remove_incomplete_output(dir / "missing.mp4");
    // A FIFO reports size 0 and would pass for a small file, so the size alone must not decide.
    ASSERT_EQ(::mkfifo((dir / "fifo.mp4").c_str(), 0600), 0);
    remove_incomplete_output(dir / "fifo.mp4");  // not a file the encoder left: it stays
    EXPECT_TRUE(fs::is_fifo(dir / "fifo.mp4"));
    // Device 1, 3 is the null device on Linux. Creating it needs the right to make device nodes,
    // normally root; without it the assertion ends the test here.
    ASSERT_EQ(::mknod((dir / "null.mp4").c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
    remove_incomplete_output(dir / "null.mp4");
    EXPECT_TRUE(fs::is_character_file(dir / "null.mp4"));
    EXPECT_FALSE(fs::exists(dir / "small.mp4"));
    EXPECT_TRUE(fs::exists(dir / "edge.mp4"));
    EXPECT_TRUE(fs::exists(dir / "big.mp4"));
    EXPECT_TRUE(cap->contains("[Encoder] Removed incomplete output " + (dir / "small.mp4").string() + " (800 bytes)"));
}

TEST(StderrSummary, LastTwelveNonBlankLines) {
    std::string text;
    std::vector<std::string> kept;
    for (int i = 0; i < 30; ++i) {
        if (i % 6 == 5) {
            text += (i % 12 == 5) ? "   \r\n" : "\n";
            continue;
        }
        std::string line = "line " + std::to_string(i);
        // Odd lines end in CR LF. The expected text has no CR, so it must be stripped along with
        // the line feed.
        text += line + (i % 2 ? "\r\n" : "\n");
        kept.push_back(line);
    }
    std::string expected;
    for (std::size_t i = kept.size() - 12; i < kept.size(); ++i) expected += kept[i] + (i + 1 < kept.size() ? "\n" : "");
    EXPECT_EQ(stderr_summary(text), expected);
    EXPECT_EQ(stderr_summary("only\n\n"), "only");
    EXPECT_EQ(stderr_summary(""), "");
}

TEST(StderrSummary, CutAtTwoThousandCharacters) {
    EXPECT_EQ(stderr_summary(std::string(5000, 'x')), std::string(2000, 'x'));
    std::string wide;
    // The limit counts characters: 2000 of them at two bytes each make 4000. A cut at 2000 bytes
    // would keep only half, and with an odd limit could split a character.
    for (int i = 0; i < 2500; ++i) wide += "\xC3\xA9";  // é: two bytes, one character
    EXPECT_EQ(stderr_summary(wide).size(), 4000u);
}

}  // namespace

namespace {

// Does not use the EncoderProcess fixture, so it resets the hardware state itself, before and
// after.
TEST(EncoderCreate, UsesTheConfiguredFfmpeg) {
    kavriconverter_lib::engine::hw_encoder_testing::reset_hw_encoder_state();
    kavri_test::TempDir dir;
    // Keeps this test in software too, as EncoderProcess::start does.
    kavriconverter_lib::engine::hw_encoder_caps_init(dir / "no-ffmpeg");
    kavriconverter_lib::AppSettings settings;
    settings.ffmpeg_path = kavri_test::require_program("ffmpeg");
    auto encoder = kavriconverter_lib::engine::Encoder::create(
        config(dir / "c.avi", kavriconverter_lib::OutputFormat::Avi), settings);
    ASSERT_TRUE(encoder);
    // Shows that create takes the program from the settings, where create_with is handed the path
    // directly.
    EXPECT_EQ((*encoder)->ffmpeg_path(), *settings.ffmpeg_path);
    kavriconverter_lib::engine::hw_encoder_testing::reset_hw_encoder_state();
}

}  // namespace
