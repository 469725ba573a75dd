/*
 * Drives real Encoder objects against scripted FFmpeg processes to pin down when a failed hardware
 * encode is restarted with libx264 and when the error goes back to the caller. A restart needs a
 * hardware encoder that fails by itself while the frames written so far are still buffered; those
 * frames are then replayed and the NVENC family is disabled for later encoders. An abort, a kill,
 * a failure after the buffer was released and a failure of the software encoder must all surface
 * as errors. The fixture resets the shared encoder state around each test, since one fallback
 * would otherwise leave NVENC off for the next.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "engine/media/encoder.hpp"
#include "engine/media/hw_encoder.hpp"
#include "engine/media/process_registry.hpp"
#include "log.hpp"
#include "platform/child_process.hpp"
#include "support/fake_ffmpeg.hpp"
#include "encoder_fixtures.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using encoder_test::count_frames;
using encoder_test::frame_at;

// Frames of 640x480 are larger than the encoder's pipe: a write to a process that has
// ended fails at once.
// The fake ffmpeg claims a working NVENC; an encode with h264_nvenc reading raw frames reads
// `bytes_before_failure` bytes of input and then fails the way a driver without a session does.
class HwFallback : public ::testing::Test {
protected:
    void SetUp() override { hw_encoder_testing::reset_hw_encoder_state(); }
    void TearDown() override { hw_encoder_testing::reset_hw_encoder_state(); }

    // Writes a wrapper script that fails only when h264_nvenc and pipe:0 both appear among the
    // arguments. The capability probe names the encoder but reads a generated picture, and the
    // libx264 restart reads the pipe but names another encoder, so both are passed on to the fake.
    fs::path failing_nvenc(std::size_t bytes_before_failure) {
        fs::path script = dir / "ffmpeg";
        // For a failing encode, head consumes exactly the given number of bytes, then the script
        // reports the error and exits with 1. With 0 it reads nothing and ends at once. In the
        // other case exec replaces the shell, so the process the encoder started is the one that
        // does the encoding.
        std::ofstream(script) << "#!/bin/bash\n"
                                 "hw=0; pipe=0\n"
                                 "for a in \"$@\"; do [ \"$a\" = h264_nvenc ] && hw=1; [ \"$a\" = pipe:0 ] && pipe=1; done\n"
                                 "if [ $hw = 1 ] && [ $pipe = 1 ]; then\n"
                                 "  head -c "
                              << bytes_before_failure
                              << " >/dev/null\n"
                                 "  echo '[h264_nvenc @ 0x55] OpenEncodeSession failed: out of memory (10)' >&2\n"
                                 "  exit 1\n"
                                 "fi\n"
                                 "exec '"
                              << fake.ffmpeg().native() << "' \"$@\"\n";
        fs::permissions(script, fs::perms::owner_all);
        return script;
    }

    EncoderConfig config(const std::string& name, std::uint32_t w, std::uint32_t h) {
        return encoder_test::make_config(dir / name, OutputFormat::Mp4, VideoCodec::H264, w, h);
    }

    // One 8 x 8 frame through a software-only encoder, finished unless the write failed.
    Status software_encode_of_one_frame(const kavri_test::FakeFfmpeg& ffmpeg, const std::string& name) {
        // Must run before create_with. Capabilities are kept from the first detection, so settling
        // them on a missing program stops the encoder from finding NVENC through the FFmpeg passed
        // in.
        hw_encoder_caps_init(dir / "no-ffmpeg");
        auto encoder = Encoder::create_with(config(name, 8, 8), ffmpeg.ffmpeg());
        if (!encoder) return fail(encoder.error());
        // The frame is 8 * 8 * 4 = 256 bytes, small enough for a pipe to take before FFmpeg reads
        // anything. A failing exit is then reported by finish rather than by the write.
        Status result = (*encoder)->write_frame(frame_at(0, 8, 8));
        if (result) result = (*encoder)->finish();
        return result;
    }

    kavri_test::FakeFfmpeg fake{{.encoders = "h264_nvenc"}};
    kavri_test::TempDir dir;
    std::shared_ptr<log::CaptureSink> cap = std::make_shared<log::CaptureSink>();
    log::ScopedSink guard{cap};
};

TEST_F(HwFallback, FirstWriteFailureRestartsWithSoftware) {
    // A frame here is 640 * 480 * 4 = 1,228,800 bytes, so the write of frame 0 cannot complete
    // into the pipe and breaks when the script ends.
    fs::path ffmpeg = failing_nvenc(0);
    auto encoder = Encoder::create_with(config("first.mp4", 640, 480), ffmpeg);
    ASSERT_TRUE(encoder) << encoder.error().to_string();
    // Still the hardware encoder: its probe passed, and the failure shows only once frames are
    // written.
    EXPECT_EQ((*encoder)->video_encoder(), "h264_nvenc");
    for (std::uint32_t i = 0; i < 5; ++i) {
        // The failed write must itself report success, because the restart sends that same frame
        // to libx264. The caller neither sees the error nor writes the frame again.
        auto ok = (*encoder)->write_frame(frame_at(i, 640, 480));
        ASSERT_TRUE(ok) << ok.error().to_string();
    }
    EXPECT_EQ((*encoder)->video_encoder(), "libx264");
    EXPECT_TRUE((*encoder)->force_software());
    ASSERT_TRUE((*encoder)->finish());
    // Five frames written and five in the file: the replay neither lost frame 0 nor doubled it.
    EXPECT_EQ(count_frames(dir / "first.mp4"), 5);
    EXPECT_TRUE(hw_family_disabled("h264_nvenc"));
    EXPECT_TRUE(cap->contains("[Encoder] Early pipe failure with h264_nvenc: Encoder error: Failed to write frame 0 "
                              "to FFmpeg: Broken pipe (os error 32); FFmpeg: [h264_nvenc @ 0x55] OpenEncodeSession "
                              "failed: out of memory (10). Falling back to libx264."));
    EXPECT_TRUE(cap->contains("[Encoder] Restarting encode with a software encoder after h264_nvenc failure"));
    EXPECT_TRUE(cap->contains("[Encoder] Disabling NVENC for this session; falling back to software"));

    // The next conversion of the run does not try NVENC again.
    auto next = Encoder::create_with(config("next.mp4", 640, 480), ffmpeg);
    ASSERT_TRUE(next);
    EXPECT_EQ((*next)->video_encoder(), "libx264");
    // This encoder chose libx264 at creation because the family is disabled. The flag marks a
    // restart inside one encoder, so here it stays false.
    EXPECT_FALSE((*next)->force_software());
}

TEST_F(HwFallback, NoRestartAfterAbort) {
    fs::path ffmpeg = failing_nvenc(0);
    auto encoder = Encoder::create_with(config("aborted.mp4", 640, 480), ffmpeg);
    ASSERT_TRUE(encoder);
    ASSERT_EQ((*encoder)->video_encoder(), "h264_nvenc");
    (*encoder)->abort();
    // With the process already gone through abort, the write fails with the encoder's own message.
    // That must not be taken for a hardware failure, or an aborted conversion would start again in
    // software.
    auto r = (*encoder)->write_frame(frame_at(0, 640, 480));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Encoder error: FFmpeg process not running");
    EXPECT_FALSE((*encoder)->force_software());
    EXPECT_FALSE(hw_family_disabled("h264_nvenc"));
    EXPECT_FALSE(fs::exists(dir / "aborted.mp4"));
}

// A cancel inside the replay window kills the hardware encode: the write or the finish fails,
// no software FFmpeg is started after the kill and NVENC stays on.
TEST_F(HwFallback, CancelDuringTheReplayWindowIsNoHardwareFailure) {
    enum class Kill { All, OnePid };
    enum class Then { Write, Finish };
    for (auto [kill, then] : {std::pair{Kill::All, Then::Write}, std::pair{Kill::OnePid, Then::Write},
                              std::pair{Kill::All, Then::Finish}}) {
        SCOPED_TRACE(testing::Message() << "kill " << static_cast<int>(kill) << " then " << static_cast<int>(then));
        auto encoder = Encoder::create_with(config("cancelled.mp4", 640, 480), fake.ffmpeg());
        ASSERT_TRUE(encoder) << encoder.error().to_string();
        ASSERT_EQ((*encoder)->video_encoder(), "h264_nvenc");
        // All five writes must succeed first, so the kill hits a running encode whose frames are
        // still held for a replay.
        for (std::uint32_t i = 0; i < 5; ++i) ASSERT_TRUE((*encoder)->write_frame(frame_at(i, 640, 480)));
        // Taken after the probes and the start of the encode, so any growth of this count means a
        // process launched after the kill.
        const std::size_t calls_before_kill = fake.calls().size();
        // Only the encode is registered, the probes having left the registry. The front() below
        // relies on that to pick the right process.
        ASSERT_EQ(registered_pids().size(), 1u);
        if (kill == Kill::All) {
            kill_all_ffmpeg();
        } else {
            kill_pid(registered_pids().front());
        }

        Status result = then == Then::Write ? (*encoder)->write_frame(frame_at(5, 640, 480)) : (*encoder)->finish();
        ASSERT_FALSE(result);
        if (then == Then::Write) {
            EXPECT_EQ(result.error().to_string(), "Encoder error: Failed to write frame 5 to FFmpeg: Broken pipe (os error 32)");
        } else {
            // rfind with position 0 is a prefix test: it returns 0 only if the text starts this
            // way. Whatever follows the status is left open.
            EXPECT_EQ(result.error().to_string().rfind("Encoder error: FFmpeg exited with error (signal: 9 (SIGKILL))", 0), 0u)
                << result.error().to_string();
        }
        EXPECT_EQ(fake.calls().size(), calls_before_kill) << "a process was started after the kill";
        // The registry has to be empty at this point only after the kill of all processes. For a
        // single kill that is checked after abort.
        if (kill == Kill::All) {
            EXPECT_TRUE(registered_pids().empty());
        }
        (*encoder)->abort();
        EXPECT_TRUE(registered_pids().empty());
        EXPECT_FALSE((*encoder)->force_software());
        EXPECT_EQ((*encoder)->video_encoder(), "h264_nvenc");
        EXPECT_FALSE(hw_family_disabled("h264_nvenc"));
        // The sink is not emptied between rounds, so this covers the earlier rounds as well.
        EXPECT_FALSE(cap->contains("Restarting encode"));
    }
}

TEST_F(HwFallback, LateFailureReplaysTheBufferedFrames) {
    // FFmpeg takes two frames, then gives up: later writes or the exit report it.
    constexpr std::uint32_t w = 64, h = 48;
    // One frame is 64 * 48 * 4 = 12,288 bytes, so the script reads 24,576 bytes and exits. The
    // pipe can still accept some frames after that, which is why the failure may surface only in a
    // later write or in finish.
    fs::path ffmpeg = failing_nvenc(2 * w * h * 4);
    auto encoder = Encoder::create_with(config("late.mp4", w, h), ffmpeg);
    ASSERT_TRUE(encoder);
    for (std::uint32_t i = 0; i < 10; ++i) {
        auto ok = (*encoder)->write_frame(frame_at(i, w, h));
        ASSERT_TRUE(ok) << ok.error().to_string();
    }
    auto finished = (*encoder)->finish();
    ASSERT_TRUE(finished) << finished.error().to_string();
    EXPECT_EQ((*encoder)->video_encoder(), "libx264");
    // The software encode starts over from frame 0, including the two frames the hardware encoder
    // had already taken, so all ten are in the file.
    EXPECT_EQ(count_frames(dir / "late.mp4"), 10);
    EXPECT_TRUE(hw_family_disabled("h264_nvenc"));
    EXPECT_TRUE(cap->contains("[Encoder] Restarting encode with a software encoder after h264_nvenc failure"));
}

TEST_F(HwFallback, NoRestartOnceTheBufferWasReleased) {
    constexpr std::uint32_t w = 64, h = 48;
    // The script takes 40 * 12,288 = 491,520 bytes before it fails. By then the encoder has let go
    // of the early frames, and a restart would produce a file without its beginning.
    fs::path ffmpeg = failing_nvenc(40 * w * h * 4);
    auto encoder = Encoder::create_with(config("released.mp4", w, h), ffmpeg);
    ASSERT_TRUE(encoder);
    Status result;
    // A default Status counts as success, so the loop starts, and it stops at the first failed
    // write. If all 60 writes pass, finish has to report the failure.
    for (std::uint32_t i = 0; i < 60 && result; ++i) result = (*encoder)->write_frame(frame_at(i, w, h));
    if (result) result = (*encoder)->finish();
    ASSERT_FALSE(result);
    EXPECT_FALSE((*encoder)->force_software());
    EXPECT_FALSE(cap->contains("Restarting encode"));
}

TEST_F(HwFallback, SoftwareFirstWriteFailureIsReturnedAtOnce) {
    // Fails any encode that reads the pipe, whichever encoder is named. The stderr text is that of
    // a hardware session failure, so the text alone must not trigger a fallback when libx264 is in
    // use.
    kavri_test::FakeFfmpeg failing({.exit_code = 1, .exit_if_arg = "pipe:0", .exit_stderr = "OpenEncodeSession failed"});
    hw_encoder_caps_init(dir / "no-ffmpeg");  // no hardware at all
    auto encoder = Encoder::create_with(config("sw.mp4", 640, 480), failing.ffmpeg());
    ASSERT_TRUE(encoder);
    EXPECT_EQ((*encoder)->video_encoder(), "libx264");
    auto r = (*encoder)->write_frame(frame_at(0, 640, 480));
    ASSERT_FALSE(r);
    // The returned error joins the failed write with what FFmpeg printed, so the cause is visible
    // and not just the broken pipe.
    EXPECT_EQ(r.error().to_string(),
              "Encoder error: Failed to write frame 0 to FFmpeg: Broken pipe (os error 32); FFmpeg: OpenEncodeSession failed");
    EXPECT_TRUE(cap->contains("[Encoder] Failed to write frame 0 to FFmpeg stdin: Broken pipe (os error 32). "
                              "Process status: "));
    EXPECT_FALSE(cap->contains("Early pipe failure"));
}

TEST_F(HwFallback, ExitErrorNamesTheStatusAndSetsNoFlagForSoftware) {
    kavri_test::FakeFfmpeg failing({.exit_code = 1, .exit_if_arg = "pipe:0",
                                    .exit_stderr = "first\n\nOpenEncodeSession failed"});
    Status result = software_encode_of_one_frame(failing, "exit.mp4");
    ASSERT_FALSE(result);
    // The summary drops the blank line between the two stderr lines, while the log entry checked
    // next keeps the output as it was.
    EXPECT_EQ(result.error().to_string(),
              "Encoder error: FFmpeg exited with error (exit code: 1): first\nOpenEncodeSession failed");
    EXPECT_TRUE(cap->contains("FFmpeg failed with status exit code: 1. Stderr:\nfirst\n\nOpenEncodeSession failed"));
    // The stderr speaks of a failed encode session, but a software encode produced it, so NVENC
    // must stay enabled.
    EXPECT_FALSE(hw_family_disabled("h264_nvenc"));
}

// 17 MB of warnings, then the error: the summary holds FFmpeg's last lines.
TEST_F(HwFallback, ExitErrorAfterLongStderrNamesTheLastLine) {
    kavri_test::FakeFfmpeg failing({.exit_code = 1, .exit_if_arg = "pipe:0",
                                    .exit_stderr = "Error initializing output stream 0:0 (fake)",
                                    .exit_flood_bytes = 17'000'000});
    Status result = software_encode_of_one_frame(failing, "long.mp4");
    ASSERT_FALSE(result);
    const std::string text = result.error().to_string();
    // Only the start and the end of the summary are checked. It must open with a line of the flood
    // and close with the real error, so a summary cut from the head of stderr would fail the
    // second check.
    EXPECT_TRUE(text.starts_with("Encoder error: FFmpeg exited with error (exit code: 1): [swscaler @ 0x5500] Warning"))
        << text.substr(0, 200);
    EXPECT_TRUE(text.ends_with("\nError initializing output stream 0:0 (fake)")) << text.substr(text.size() - 200);
}

}  // namespace
