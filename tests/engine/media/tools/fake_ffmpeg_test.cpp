// The fake ffmpeg that other suites use for hardware success paths and early exits.
#include "support/fake_ffmpeg.hpp"

#include <gtest/gtest.h>

#include "media_fixtures.hpp"
#include "platform/child_process.hpp"

namespace platform = kavriconverter_lib::platform;

TEST(FakeFfmpeg, FakedHardwareEncodersAreListedAndEncodeReally) {
    kavri_test::TempDir dir;
    // Only the named field is set, the others keep their defaults: this fake pretends to have two
    // encoders and has no early exit.
    kavri_test::FakeFfmpeg fake({.encoders = "h264_amf hevc_nvenc"});
    auto listing = platform::run_capture(fake.ffmpeg(), {"-hide_banner", "-encoders"});
    ASSERT_TRUE(listing);
    // The spaces around the names make the search match whole words. Finding libx264 as well shows
    // that the faked names are added to the real listing and do not replace it.
    EXPECT_NE(listing->stdout_bytes.find(" h264_amf "), std::string::npos);
    EXPECT_NE(listing->stdout_bytes.find(" libx264 "), std::string::npos);
    auto out = dir / "out.mp4";
    // The options after h264_amf belong to that encoder, so success here shows that the fake copes
    // with them and not just with the codec name.
    auto encode = platform::run_capture(
        fake.ffmpeg(), {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=256x256:d=0.2",
                        "-c:v", "h264_amf", "-quality", "balanced", "-rc", "qvbr", "-qvbr_quality_level", "20", out.native()});
    ASSERT_TRUE(encode);
    EXPECT_TRUE(encode->status.success()) << encode->stderr_bytes;
    EXPECT_GT(std::filesystem::file_size(out), 0u);
    // Encoders that are not faked reach the real ffmpeg and fail here.
    auto qsv = platform::run_capture(fake.ffmpeg(), {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                                     "color=s=64x64:d=0.04", "-c:v", "h264_qsv", "-f", "null", "-"});
    ASSERT_TRUE(qsv);
    EXPECT_FALSE(qsv->status.success());
    // Listing, encode and the failed QSV run: calls handed on to the real ffmpeg are recorded too.
    EXPECT_EQ(fake.calls().size(), 3u);
}

TEST(FakeFfmpeg, EarlyExitOnlyForMatchingCalls) {
    kavri_test::FakeFfmpeg fake({.exit_code = 1, .exit_if_arg = "rawvideo", .exit_stderr = "Broken encoder"});
    auto early = platform::run_capture(fake.ffmpeg(), {"-f", "rawvideo", "-i", "-"});
    ASSERT_TRUE(early);
    EXPECT_EQ(early->status.code, 1);
    // The text was configured without a line end; the fake adds one.
    EXPECT_EQ(early->stderr_bytes, "Broken encoder\n");
    // No argument here is "rawvideo", so the call goes through to the real program despite the
    // configured exit code.
    auto other = platform::run_capture(fake.ffmpeg(), {"-hide_banner", "-version"});
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->status.success());
    EXPECT_EQ(other->stdout_bytes.rfind("ffmpeg version", 0), 0u);
}
