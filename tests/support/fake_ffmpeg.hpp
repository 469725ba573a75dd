// A private folder holding the fake ffmpeg script (tests/support/fake-ffmpeg), its settings and an
// ffprobe link to the real one. Hand ffmpeg() to the code under test as its FFmpeg path.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace kavri_test {

struct FakeFfmpegConfig {
    std::string hwaccels{};  // e.g. "cuda qsv vaapi": hardware decoding that "works"
    std::string encoders{};  // e.g. "h264_nvenc hevc_qsv": hardware encoders that "work"
    std::optional<int> exit_code{}; // exit at once with this code ...
    std::string exit_if_arg{};      // ... for calls carrying this argument (every call when empty)
    std::string exit_stderr{};      // text written to standard error before such an exit
    std::size_t exit_flood_bytes{}; // this many bytes of warning lines before that text
    std::string stderr_note{};      // a line every call writes to standard error first
};

class FakeFfmpeg {
public:
    explicit FakeFfmpeg(const FakeFfmpegConfig& config = {});
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path ffmpeg() const { return dir_ / "ffmpeg"; }
    std::filesystem::path ffprobe() const { return dir_ / "ffprobe"; }
    // The argument lines of every call so far, oldest first.
    std::vector<std::string> calls() const;
    void clear_calls() const;

private:
    TempDir dir_;
};

}  // namespace kavri_test
