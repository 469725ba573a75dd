#include "ffmpeg_locator.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "env_guard.hpp"
#include "support/test_env.hpp"

using kavriconverter_lib::ffprobe_beside;
using kavriconverter_lib::find_ffmpeg;
using kavriconverter_lib::find_ffmpeg_from;
namespace fs = std::filesystem;

namespace {

fs::path touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "#!/bin/sh\n";
    return path;
}

}  // namespace

TEST(FfmpegLocator, CandidatesInOrder) {
    kavri_test::TempDir tmp;
    fs::path app = tmp / "app";
    fs::path dev = tmp / "dev";
    fs::path exe = touch(app / "kavriconverter");
    fs::path configured = touch(tmp / "custom/ffmpeg-6");
    fs::path beside = app / "3rd/ffmpeg/ffmpeg";
    fs::path in_dev = dev / "3rd/ffmpeg/ffmpeg";

    // Nothing anywhere: the bare name, never an error.
    EXPECT_EQ(find_ffmpeg_from(std::nullopt, exe, dev.string()), fs::path("ffmpeg"));
    EXPECT_EQ(find_ffmpeg_from(std::nullopt, std::nullopt, std::nullopt), fs::path("ffmpeg"));

    touch(in_dev);
    EXPECT_EQ(find_ffmpeg_from(std::nullopt, exe, dev.string()), in_dev);
    // A development folder that is not valid UTF-8 is skipped.
    EXPECT_EQ(find_ffmpeg_from(std::nullopt, exe, std::string("\xff") + dev.string()), fs::path("ffmpeg"));

    touch(beside);
    EXPECT_EQ(find_ffmpeg_from(std::nullopt, exe, dev.string()), beside);
    // A configured path that does not exist is passed over.
    EXPECT_EQ(find_ffmpeg_from(tmp / "missing/ffmpeg", exe, dev.string()), beside);
    // An existing configured file wins even with a copy beside the executable.
    EXPECT_EQ(find_ffmpeg_from(configured, exe, dev.string()), configured);
    // A folder counts as existing and is returned as configured.
    EXPECT_EQ(find_ffmpeg_from(tmp / "custom", exe, dev.string()), tmp / "custom");
}

TEST(FfmpegLocator, ConfiguredPathIsReturnedAsGiven) {
    kavri_test::TempDir tmp;
    fs::path old_cwd = fs::current_path();
    touch(tmp / "bin/ffmpeg");
    fs::current_path(tmp.path());
    fs::path found = find_ffmpeg_from(fs::path("bin/ffmpeg"), std::nullopt, std::nullopt);
    fs::current_path(old_cwd);
    EXPECT_EQ(found, fs::path("bin/ffmpeg"));
}

TEST(FfmpegLocator, BrokenLinkDoesNotCount) {
    kavri_test::TempDir tmp;
    fs::create_symlink(tmp / "nowhere", tmp / "ffmpeg-link");
    EXPECT_EQ(find_ffmpeg_from(tmp / "ffmpeg-link", std::nullopt, std::nullopt), fs::path("ffmpeg"));
}

TEST(FfmpegLocator, DevelopmentFolderFromTheEnvironment) {
    kavri_test::TempDir tmp;
    EnvGuard env;
    env.set(kavriconverter_lib::kDevDirEnvVar, (tmp / "dev").string());
    // Folder exists but holds no 3rd/ffmpeg/ffmpeg: not chosen.
    fs::create_directories(tmp / "dev");
    fs::path without = find_ffmpeg(std::nullopt);
    EXPECT_NE(without, tmp / "dev/3rd/ffmpeg/ffmpeg");
    touch(tmp / "dev/3rd/ffmpeg/ffmpeg");
    fs::path with = find_ffmpeg(std::nullopt);
    // The test program has no 3rd/ beside it, so the development copy is found.
    EXPECT_EQ(with, tmp / "dev/3rd/ffmpeg/ffmpeg");
}

TEST(FfmpegLocator, FfprobeBesideFfmpeg) {
    EXPECT_EQ(ffprobe_beside("/opt/app/3rd/ffmpeg/ffmpeg"), fs::path("/opt/app/3rd/ffmpeg/ffprobe"));
    EXPECT_EQ(ffprobe_beside("ffmpeg"), fs::path("ffprobe"));
    EXPECT_EQ(ffprobe_beside("bin/ffmpeg"), fs::path("bin/ffprobe"));
    EXPECT_EQ(ffprobe_beside("/ffmpeg"), fs::path("/ffprobe"));
    EXPECT_EQ(ffprobe_beside("/opt/tools/"), fs::path("/opt/ffprobe"));
    EXPECT_EQ(ffprobe_beside("/"), fs::path("./ffprobe"));
    EXPECT_EQ(ffprobe_beside(""), fs::path("./ffprobe"));
}
