/*
 * Runs the developer tool's encode command through the shell and judges it by its exit status and
 * the files it leaves. A WebM run and a TIFF sequence run must succeed and produce output, while
 * the formats mp3 and nope must both end with status 2. ffmpeg is required before the first run.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;

TEST(EncodeTool, WritesAVideoAndAnImageSequence) {
    kavri_test::require_program("ffmpeg");
    kavri_test::TempDir dir;
    const std::string tool = KAVRI_DEV_TOOL;
    const fs::path video = dir / "pattern.webm";
    EXPECT_EQ(kavri_test::run_shell(tool + " encode --format webm --size 32x24 --frames 4 --fps 12.5 --out '" +
                                    video.string() + "' > '" + (dir / "video.txt").string() + "'"),
              0);
    EXPECT_GT(fs::file_size(video), 0u);
    const fs::path frames = dir / "frames";
    EXPECT_EQ(kavri_test::run_shell(tool + " encode --format tiff_seq --size 8x8 --frames 3 --out '" + frames.string() +
                                    "' > /dev/null"),
              0);
    EXPECT_TRUE(fs::exists(frames / "frame_000002.tiff"));
    EXPECT_EQ(kavri_test::run_shell(tool + " encode --format mp3 --size 8x8 --frames 3 2> /dev/null"), 2);
    EXPECT_EQ(kavri_test::run_shell(tool + " encode --format nope --size 8x8 --frames 3 2> /dev/null"), 2);
}

}  // namespace
