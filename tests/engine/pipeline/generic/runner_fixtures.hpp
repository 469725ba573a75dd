// Media made with the real ffmpeg for the FFmpeg runner tests, and what ffprobe says of outputs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/media/tools/media_fixtures.hpp"
#include "platform/child_process.hpp"
#include "support/test_env.hpp"

namespace kavri_test {

inline std::filesystem::path real_ffmpeg() { return require_program("ffmpeg"); }

// An FFmpeg path that does not exist.
inline std::filesystem::path missing_ffmpeg(const TempDir& dir) { return dir / "no-such-dir" / "ffmpeg"; }

inline std::filesystem::path make_vp9_webm(const std::filesystem::path& dir) {
    return make_media(dir, "clip.webm", {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-c:a", "libopus"});
}

inline std::filesystem::path make_silent_mkv(const std::filesystem::path& dir) {
    return make_media(dir, "silent.mkv", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, false);
}

inline std::filesystem::path make_audio_m4a(const std::filesystem::path& dir) {
    return make_media(dir, "tone.m4a", {"-vn", "-c:a", "aac"});
}

// The first half of a file.
inline std::filesystem::path make_truncated(const std::filesystem::path& source, const std::filesystem::path& target) {
    std::vector<std::uint8_t> bytes = read_file_bytes(source);
    std::ofstream out(target, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size() / 2));
    return target;
}

// ffprobe's "-show_entries" values of every stream, one line per stream ("video,h264").
inline std::string probe_streams(const std::filesystem::path& file, const std::string& entries = "codec_type,codec_name") {
    auto run = kavriconverter_lib::platform::run_capture(
        require_program("ffprobe"),
        {"-v", "error", "-show_entries", "stream=" + entries, "-of", "csv=p=0", file.native()});
    EXPECT_TRUE(run && run->status.success()) << file;
    return run ? run->stdout_bytes : std::string();
}

// The number of frames ffprobe decodes from the first video stream; -1 when it fails.
inline int decoded_frames(const std::filesystem::path& file) {
    auto run = kavriconverter_lib::platform::run_capture(
        require_program("ffprobe"), {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                     "stream=nb_read_frames", "-of", "csv=p=0", file.native()});
    return run && run->status.success() ? std::atoi(run->stdout_bytes.c_str()) : -1;
}

// ffprobe's duration of the first audio stream ("a:0") or of the container ("format"); -1 on failure.
inline double probed_duration(const std::filesystem::path& file, const std::string& of = "format") {
    std::vector<std::string> args{"-v", "error"};
    if (of != "format") args.insert(args.end(), {"-select_streams", of});
    args.insert(args.end(), {"-show_entries", (of == "format" ? "format" : "stream") + std::string("=duration"), "-of",
                             "csv=p=0", file.native()});
    auto run = kavriconverter_lib::platform::run_capture(require_program("ffprobe"), args);
    return run && run->status.success() ? std::atof(run->stdout_bytes.c_str()) : -1;
}

}  // namespace kavri_test
