// Small media files made with the real ffmpeg from lavfi sources.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "support/test_env.hpp"

namespace kavri_test {

// Writes dir/name from a test pattern (and a sine tone when `audio`), with the given output
// options; fails the test when ffmpeg is missing or refuses.
inline std::filesystem::path make_media(const std::filesystem::path& dir, const std::string& name,
                                        const std::vector<std::string>& output_args, bool audio = true,
                                        const std::string& size = "320x240") {
    std::filesystem::path ffmpeg = require_program("ffmpeg");
    std::filesystem::path out = dir / name;
    std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-y",
                                  "-f", "lavfi", "-i", "testsrc=size=" + size + ":rate=25:duration=1"};
    if (audio) {
        for (const char* a : {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"}) args.push_back(a);
    }
    args.insert(args.end(), output_args.begin(), output_args.end());
    args.push_back(out.native());
    auto run = kavriconverter_lib::platform::run_capture(ffmpeg, args);
    EXPECT_TRUE(run && run->status.success()) << name << ": " << (run ? run->stderr_bytes : run.error().message());
    return out;
}

inline std::filesystem::path make_h264_mp4(const std::filesystem::path& dir, const std::string& name = "clip.mp4") {
    return make_media(dir, name, {"-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

}  // namespace kavri_test
