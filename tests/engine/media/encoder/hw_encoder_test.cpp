#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <vector>

#include "engine/media/hw_encoder.hpp"
#include "log.hpp"
#include "platform/child_process.hpp"
#include "support/fake_ffmpeg.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;

class HwEncoder : public ::testing::Test {
protected:
    void SetUp() override { hw_encoder_testing::reset_hw_encoder_state(); }
    void TearDown() override { hw_encoder_testing::reset_hw_encoder_state(); }
    std::shared_ptr<log::CaptureSink> cap = std::make_shared<log::CaptureSink>();
    // Has to follow cap, because members are initialised in declaration order and the guard takes
    // the sink. Destruction runs the other way, so the guard goes first.
    log::ScopedSink guard{cap};

    // The Info lines of the detection itself, without the registry's line for each probe run.
    std::vector<std::string> detection_info() const {
        std::vector<std::string> lines;
        for (const log::Record& record : cap->records())
            if (record.level == log::Level::Info && record.target != "kavriconverter_lib::engine::process_registry")
                lines.push_back(record.message);
        return lines;
    }
};

// Counts lines, not occurrences: a line that holds the part twice still adds one. A result of 1
// over the recorded calls therefore means exactly one command carried those arguments.
std::size_t count_containing(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

TEST_F(HwEncoder, NvencProbeFailsQsvPasses) {
    kavri_test::FakeFfmpeg fake({.encoders = "h264_qsv",
                                 .exit_code = 1,
                                 .exit_if_arg = "h264_nvenc",
                                 .exit_stderr = "  Cannot load libcuda.so.1\n"});
    HwEncoderCaps caps = detect_hw_encoders(fake.ffmpeg());
    HwEncoderCaps expected;
    expected.h264_qsv = true;
    EXPECT_EQ(caps, expected);
    // The fake's stderr starts with two spaces, but the expected text follows the colon after just
    // one, so the probe has to trim what FFmpeg printed before logging it.
    EXPECT_TRUE(cap->contains("[Encoder] h264_nvenc probe failed — will not use this session: Cannot load libcuda.so.1"));
    EXPECT_TRUE(cap->contains("[Encoder] QSV (h264_qsv) probed OK — using GPU acceleration"));
    EXPECT_FALSE(cap->contains("No usable HW encoder"));

    // The NVENC probe carries "-gpu 0" before the null output; the QSV probe does not.
    const auto calls = fake.calls();
    EXPECT_EQ(count_containing(calls, "-c:v h264_nvenc -gpu 0 -f null -"), 1u);
    EXPECT_EQ(count_containing(calls, "-c:v h264_qsv -f null -"), 1u);
    // The probe input is a generated black picture, so no media file is needed. At lavfi's default
    // of 25 frames per second, 0.04 s is 0.04 * 25 = 1 frame, which matches "-frames:v 1".
    EXPECT_EQ(count_containing(calls, "-hide_banner -loglevel error -f lavfi -i color=c=black:s=256x256:d=0.04 "
                                      "-frames:v 1 -c:v h264_qsv"),
              1u);
    // Once an H.264 encoder passed, the later ones of the family are not reported.
    EXPECT_FALSE(cap->contains("h264_amf"));
}

TEST_F(HwEncoder, HevcOnlyStillSaysCpuForH264) {
    kavri_test::FakeFfmpeg fake({.encoders = "hevc_qsv"});
    HwEncoderCaps caps = detect_hw_encoders(fake.ffmpeg());
    HwEncoderCaps expected;
    expected.hevc_qsv = true;
    // The whole struct is compared, so a flag that is wrongly set fails the test as surely as a
    // missing one.
    EXPECT_EQ(caps, expected);
    EXPECT_TRUE(cap->contains("[Encoder] HEVC hardware encoding is available for 8K MP4 output"));
    // The CPU message depends on H.264 alone: a working HEVC encoder does not suppress it.
    EXPECT_TRUE(cap->contains("[Encoder] No usable HW encoder, using CPU (libx264)"));
}

TEST_F(HwEncoder, Vp9AndMpeg2QsvAreIndependent) {
    // NVENC wins both H.264 and HEVC here, yet the two QSV flags must still be set: VP9 and MPEG-2
    // are judged on their own and not as later choices of a family that has already passed.
    kavri_test::FakeFfmpeg fake({.encoders = "vp9_qsv mpeg2_qsv h264_nvenc hevc_nvenc"});
    HwEncoderCaps caps = detect_hw_encoders(fake.ffmpeg());
    HwEncoderCaps expected;
    expected.h264_nvenc = true;
    expected.hevc_nvenc = true;
    expected.vp9_qsv = true;
    expected.mpeg2_qsv = true;
    EXPECT_EQ(caps, expected);
    EXPECT_TRUE(cap->contains("[Encoder] NVENC (h264_nvenc) probed OK — using GPU acceleration"));
}

// An FFmpeg that lists five hardware encoders; each test encode waits until at least five have
// started (so probes run one after the other would never pass) and then passes or fails.
class RendezvousFfmpeg {
public:
    RendezvousFfmpeg() {
        // A probe leaves a started.NAME file beside the script before it waits, then polls up to
        // 1200 times at 0.05 s, about 60 s. Run one by one, the first probe would see a count of
        // 1, time out and exit with 3. The stream is a temporary, so the script is flushed and
        // closed before anything can execute it.
        std::ofstream(dir_ / "ffmpeg") << R"sh(#!/bin/bash
here=$(dirname "$0")
if [ "$1" = "-encoders" ]; then
  echo "encoder noise" >&2
  for e in h264_nvenc h264_qsv hevc_qsv hevc_amf vp9_qsv; do printf ' V....D %-20s %s\n' "$e" "$e"; done
  exit 0
fi
name=""; prev=""
for a in "$@"; do [ "$prev" = "-c:v" ] && name=$a; prev=$a; done
touch "$here/started.$name"
for _ in $(seq 1 1200); do
  [ "$(ls "$here" | grep -c '^started\.')" -ge 5 ] && break
  sleep 0.05
done
[ "$(ls "$here" | grep -c '^started\.')" -ge 5 ] || { echo "$name ran alone" >&2; exit 3; }
case "$name" in
  h264_nvenc|hevc_amf) exit 0 ;;
  *) echo "Error initializing output stream 0:0 -- $name" >&2; echo "Conversion failed!" >&2; exit 1 ;;
esac
)sh";
        std::filesystem::permissions(dir_ / "ffmpeg", std::filesystem::perms::owner_all);
    }
    std::filesystem::path ffmpeg() const { return dir_ / "ffmpeg"; }

private:
    // The started files also land here and are not removed, so one object is good for one
    // detection: a second run would find five files at once and prove nothing about overlap.
    kavri_test::TempDir dir_;
};

TEST_F(HwEncoder, ProbesRunSideBySideAndReportAsTheFamilyOrderDoes) {
    RendezvousFfmpeg fake;
    HwEncoderCaps expected;
    expected.h264_nvenc = true;
    expected.hevc_amf = true;
    EXPECT_EQ(detect_hw_encoders(fake.ffmpeg()), expected);
    // h264_qsv was tested too, but its family had already passed: it is not reported.
    EXPECT_EQ(detection_info(),
              (std::vector<std::string>{"[Encoder] NVENC (h264_nvenc) probed OK — using GPU acceleration",
                                        "[Encoder] HEVC hardware encoding is available for 8K MP4 output"}));
    // The probes finish in no fixed order, but this comparison is order-sensitive. Results
    // therefore have to be collected first and logged in family order, hevc_qsv before vp9_qsv.
    // Both stderr lines are kept in the warning.
    EXPECT_EQ(cap->messages(log::Level::Warn),
              (std::vector<std::string>{
                  "[Encoder] hevc_qsv probe failed — will not use this session: Error initializing output stream 0:0 "
                  "-- hevc_qsv\nConversion failed!",
                  "[Encoder] vp9_qsv probe failed — will not use this session: Error initializing output stream 0:0 "
                  "-- vp9_qsv\nConversion failed!"}));
    EXPECT_FALSE(cap->contains("h264_qsv"));
    // The raw output of the reported probes is kept at Debug.
    EXPECT_EQ(count_containing(cap->messages(log::Level::Debug), "Error initializing output stream"), 2u);
}

// What this machine really has: an encoder counts when FFmpeg lists it and encodes a frame with it.
bool machine_encodes_with(const std::filesystem::path& ffmpeg, const std::string& listing, const std::string& name) {
    // The spaces on both sides make the name match as a whole column of the listing, not as part
    // of a longer name.
    if (listing.find(" " + name + " ") == std::string::npos) return false;
    auto status = platform::run_quiet(ffmpeg, {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                               "color=c=black:s=256x256:d=0.04", "-frames:v", "1", "-c:v", name,
                                               "-f", "null", "-"});
    // An FFmpeg that could not be started counts as not encoding, the same as one that exits with
    // an error.
    return status && status->success();
}

TEST_F(HwEncoder, RealFfmpegGivesWhatTheMachineHas) {
    const std::filesystem::path ffmpeg = kavri_test::require_program("ffmpeg");
    auto listed = platform::run_capture(ffmpeg, {"-hide_banner", "-encoders"});
    ASSERT_TRUE(listed);
    auto works = [&](const char* name) { return machine_encodes_with(ffmpeg, listed->stdout_bytes, name); };
    // The first working encoder of each family order wins for H.264 and HEVC.
    HwEncoderCaps expected;
    expected.h264_nvenc = works("h264_nvenc");
    // With NVENC and QSV both working, h264_nvenc is true and h264_qsv stays false. The && also
    // skips the QSV test encode in that case.
    expected.h264_qsv = !expected.h264_nvenc && works("h264_qsv");
    expected.h264_amf = !expected.h264_nvenc && !expected.h264_qsv && works("h264_amf");
    expected.hevc_nvenc = works("hevc_nvenc");
    expected.hevc_qsv = !expected.hevc_nvenc && works("hevc_qsv");
    expected.hevc_amf = !expected.hevc_nvenc && !expected.hevc_qsv && works("hevc_amf");
    expected.vp9_qsv = works("vp9_qsv");
    expected.mpeg2_qsv = works("mpeg2_qsv");

    EXPECT_EQ(detect_hw_encoders(ffmpeg), expected);
    const bool h264_hw = expected.h264_nvenc || expected.h264_qsv || expected.h264_amf;
    // Compares the two truth values, so the message must appear without a hardware H.264 encoder
    // and must be absent with one.
    EXPECT_EQ(cap->contains("[Encoder] No usable HW encoder, using CPU (libx264)"), !h264_hw);
}

TEST_F(HwEncoder, MissingFfmpegGivesNothingAndSaysNothing) {
    kavri_test::TempDir dir;
    // Detection treats a missing program as no hardware and stays silent, while the single probe
    // below logs the system error.
    EXPECT_EQ(detect_hw_encoders(dir / "no-ffmpeg"), HwEncoderCaps{});
    EXPECT_TRUE(cap->messages().empty());
    EXPECT_FALSE(probe_hw_encoder(dir / "no-ffmpeg", "h264_qsv"));
    EXPECT_TRUE(cap->contains("[Encoder] h264_qsv probe error: No such file or directory (os error 2)"));
}

TEST_F(HwEncoder, DisableFamily) {
    disable_hw_family("h264_nvenc");
    // The repeated call must add no second warning; the list compared below has exactly one entry.
    disable_hw_family("h264_nvenc");
    EXPECT_EQ(cap->messages(log::Level::Warn),
              std::vector<std::string>{"[Encoder] Disabling NVENC for this session; falling back to software"});
    // Disabling works on the family behind the name, so switching off h264_nvenc takes hevc_nvenc
    // with it.
    EXPECT_TRUE(hw_family_disabled("hevc_nvenc"));
    // A software encoder belongs to no hardware family: the call is ignored and the message count
    // stays at 1.
    disable_hw_family("libx264");
    EXPECT_EQ(cap->messages().size(), 1u);
    disable_hw_family("hevc_qsv");
    EXPECT_TRUE(hw_family_disabled("mpeg2_qsv"));
    EXPECT_FALSE(hw_family_disabled("h264_amf"));
    EXPECT_TRUE(cap->contains("[Encoder] Disabling QSV for this session; falling back to software"));
    // Usable means both detected and not disabled: QSV fails on the second condition, and the last
    // AMF check fails on the first.
    EXPECT_FALSE(hw_usable(true, "h264_qsv"));
    EXPECT_TRUE(hw_usable(true, "h264_amf"));
    EXPECT_FALSE(hw_usable(false, "h264_amf"));
}

TEST_F(HwEncoder, CapabilitiesAreDetectedOncePerRun) {
    kavri_test::FakeFfmpeg fake({.encoders = "h264_nvenc"});
    // Sized before the threads start and not resized after, so each thread can write its own
    // element without a lock. The results are read only after the joins.
    std::vector<HwEncoderCaps> seen(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&, i] { seen[i] = hw_encoder_caps(fake.ffmpeg()); });
    }
    for (auto& t : threads) t.join();
    for (const auto& caps : seen) EXPECT_TRUE(caps.h264_nvenc);
    EXPECT_EQ(count_containing(fake.calls(), "-encoders"), 1u);
    // Another FFmpeg later changes nothing.
    kavri_test::TempDir dir;
    // The path names no program, so the flag can only come from the result kept by the first
    // detection.
    EXPECT_TRUE(hw_encoder_caps(dir / "no-ffmpeg").h264_nvenc);
}

}  // namespace
