/*
 * Checks the command line of a stream-copy remux and then the remux itself. Real FFmpeg runs on
 * small generated clips, with ffprobe comparing the streams of input and output, while a fake or
 * missing program stands in where the outcome must not depend on FFmpeg. Each call borrows an
 * atomic cancel flag that the test owns. After the runs of real FFmpeg the process registry must
 * be empty, whether the copy succeeded, failed or was cancelled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "engine/media/process_registry.hpp"
#include "engine/pipeline/generic_decoder.hpp"
#include "engine/pipeline/generic/runner_fixtures.hpp"
#include "support/fake_ffmpeg.hpp"

namespace kavriconverter_lib::engine {
namespace {

namespace fs = std::filesystem;
using kavri_test::TempDir;

// FFmpeg would read "x:in.mp4" as a protocol and "-out.mkv" as an option. Made absolute, both
// start with a slash and can only be paths. "-map 0" is needed because FFmpeg otherwise picks one
// stream of a kind.
TEST(StreamCopy, ArgumentsCopyEveryStreamWithAbsolutePaths) {
    const fs::path cwd = fs::current_path();
    EXPECT_EQ(stream_copy_args("x:in.mp4", "-out.mkv"),
              (std::vector<std::string>{"-y", "-loglevel", "warning", "-i", (cwd / "x:in.mp4").native(), "-map", "0",
                                        "-c", "copy", (cwd / "-out.mkv").native()}));
}

TEST(StreamCopy, RemuxKeepsEveryStream) {
    TempDir dir;
    const fs::path mp4 = kavri_test::make_h264_mp4(dir.path());
    const fs::path webm = kavri_test::make_vp9_webm(dir.path());
    struct Case {
        fs::path input;
        std::string output;
    };
    for (const Case& c : {Case{mp4, "out.mov"}, Case{mp4, "out.mkv"}, Case{webm, "webm.mkv"}}) {
        SCOPED_TRACE(c.output);
        std::atomic<bool> cancel{false};
        const fs::path out = dir / c.output;
        auto result = stream_copy_remux(kavri_test::real_ffmpeg(), c.input, out, cancel);
        ASSERT_TRUE(result) << result.error().to_string();
        // Kind and codec are compared in stream order, so a dropped, re-encoded or reordered
        // stream fails the case.
        EXPECT_EQ(kavri_test::probe_streams(out), kavri_test::probe_streams(c.input));
    }
    EXPECT_TRUE(registered_pids().empty());
}

// The Part's text comes first, then FFmpeg's own last line, which names the real cause.
TEST(StreamCopy, AFailedCopyGivesTheIncompatibleCodecsTextAndFfmpegsLastLine) {
    TempDir dir;
    const fs::path mp4 = kavri_test::make_h264_mp4(dir.path());
    const fs::path truncated = kavri_test::make_truncated(mp4, dir / "cut.mp4");
    fs::create_directory(dir / "folder.mkv");
    struct Case {
        fs::path input;
        std::string output;
        std::string cause;  // how FFmpeg's line ends, when the case fixes it
    };
    // WebM takes no H.264/AAC; the truncated MP4 has no index; a folder or a missing parent
    // cannot be written.
    const Case cases[] = {{mp4, "out.webm", ""},
                          {truncated, "cut.mkv", ""},
                          {mp4, "folder.mkv", "Is a directory"},
                          {mp4, "missing/out.mkv", "No such file or directory"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output);
        std::atomic<bool> cancel{false};
        auto result = stream_copy_remux(kavri_test::real_ffmpeg(), c.input, dir / c.output, cancel);
        ASSERT_FALSE(result);
        const std::string shown = result.error().to_string();
        const std::string part_text = "Encoder error: FFmpeg stream-copy failed (incompatible codecs for remux); FFmpeg: ";
        // The size check demands some text after the fixed part, so a failure without FFmpeg's own
        // words does not pass.
        EXPECT_TRUE(shown.starts_with(part_text) && shown.size() > part_text.size()) << shown;
        EXPECT_TRUE(shown.ends_with(c.cause)) << shown;
    }
    EXPECT_TRUE(registered_pids().empty());
}

TEST(StreamCopy, ACancelBeforeTheFirstPollKillsFfmpeg) {
    TempDir dir;
    const fs::path mp4 = kavri_test::make_h264_mp4(dir.path());
    // Already set when the call begins, so the copy must stop at its first look at the flag
    // however quickly FFmpeg works.
    std::atomic<bool> cancel{true};
    auto result = stream_copy_remux(kavri_test::real_ffmpeg(), mp4, dir / "out.mkv", cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Job error: Cancelled by user");
    EXPECT_TRUE(registered_pids().empty());
}

// The fake exits with 0 but writes no file: the exit code alone is not taken as success.
TEST(StreamCopy, ZeroExitWithoutOutputIsEmptyOutput) {
    TempDir dir;
    kavri_test::FakeFfmpeg fake({.exit_code = 0});
    std::atomic<bool> cancel{false};
    auto result = stream_copy_remux(fake.ffmpeg(), dir / "in.mp4", dir / "out.mkv", cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(), "Encoder error: Stream-copy produced empty output");
}

// The input does not exist either, yet the error names the missing program and not the input.
TEST(StreamCopy, MissingFfmpegIsNotFound) {
    TempDir dir;
    std::atomic<bool> cancel{false};
    auto result = stream_copy_remux(kavri_test::missing_ffmpeg(dir), dir / "in.mp4", dir / "out.mkv", cancel);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), AppError::Kind::FfmpegNotFound);
}

}  // namespace
}  // namespace kavriconverter_lib::engine
