// Fixtures for the preview tests: a preview thread whose end can be awaited, media files made by
// FFmpeg's lavfi sources and small SWF movies from the SWF test writer.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "service/preview.hpp"
#include "support/test_env.hpp"
#include "support/waiting.hpp"

namespace preview_test {

namespace service = kavriconverter_lib::service;
namespace platform = kavriconverter_lib::platform;
using Pixel = std::array<std::uint8_t, 4>;

// A preview thread (the real sources unless a handler is given) that is ended and awaited when
// the object goes away, so that no test leaves FFmpeg processes or a renderer behind.
class PreviewThread {
public:
    explicit PreviewThread(service::PreviewHandler handler = {}) : ended_(exit_.get_future().share()) {
        auto spawned = service::preview_testing::spawn(std::move(handler), [this] { exit_.set_value(); });
        EXPECT_TRUE(spawned.has_value());
        if (spawned) handle_.emplace(std::move(*spawned));
    }
    ~PreviewThread() { end(); }

    service::PreviewHandle& handle() { return *handle_; }
    service::PreviewHandle* operator->() { return &*handle_; }

    // Drops the test's handle and waits for the thread to end.
    void end() {
        handle_.reset();
        if (!finished_) finished_ = wait_for_end();
    }
    bool wait_for_end(std::chrono::milliseconds timeout = kavri_test::kHungRunCeiling) {
        return ended_.wait_for(timeout) == std::future_status::ready;
    }

private:
    std::promise<void> exit_;
    std::shared_future<void> ended_;
    std::optional<service::PreviewHandle> handle_;
    bool finished_ = false;
};

inline void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Runs the real ffmpeg with the arguments (after "-y -loglevel error"); the test fails when it fails.
inline void run_ffmpeg(std::vector<std::string> args) {
    const auto ffmpeg = kavri_test::require_program("ffmpeg");
    args.insert(args.begin(), {"-hide_banner", "-y", "-loglevel", "error"});
    auto status = platform::run_quiet(ffmpeg, args);
    ASSERT_TRUE(status.has_value());
    ASSERT_TRUE(status->success()) << status->to_string();
}

// What a colour movie may have besides its pictures: sound longer than the video, and output
// options (a start offset, "-output_ts_offset 10").
struct MovieExtras {
    double sound_seconds = 0;  // 0: as long as the video
    std::vector<std::string> output_args{};
};

// An H.264 movie (the container by the path's extension) of `seconds` of each colour at `rate`
// ("24", "30000/1001"), with a 440 Hz tone when `sound`.
inline std::filesystem::path colour_movie(const std::filesystem::path& path, const std::vector<std::string>& colours,
                                          double seconds, const std::string& rate, bool sound,
                                          const std::string& size = "64x48", const MovieExtras& extras = {}) {
    std::string graph;
    for (std::size_t i = 0; i < colours.size(); ++i)
        graph += "color=c=" + colours[i] + ":s=" + size + ":r=" + rate + ":d=" + std::to_string(seconds) +
                 "[v" + std::to_string(i) + "];";
    for (std::size_t i = 0; i < colours.size(); ++i) graph += "[v" + std::to_string(i) + "]";
    graph += "concat=n=" + std::to_string(colours.size()) + ":v=1:a=0[out0]";
    const double sound_seconds = extras.sound_seconds > 0 ? extras.sound_seconds : seconds * colours.size();
    if (sound) graph += ";sine=frequency=440:sample_rate=44100:duration=" + std::to_string(sound_seconds) + "[out1]";
    std::vector<std::string> args{"-f",      "lavfi",    "-i",       graph,  "-c:v", "libx264", "-preset",
                                  "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"};
    args.insert(args.end(), extras.output_args.begin(), extras.output_args.end());
    args.push_back(path.string());
    run_ffmpeg(std::move(args));
    return path;
}

inline Pixel pixel(const service::PreviewFrame& frame, std::uint32_t x, std::uint32_t y) {
    EXPECT_EQ(frame.rgba.size(), std::size_t{frame.width} * frame.height * 4);
    const std::size_t at = (std::size_t{y} * frame.width + x) * 4;
    if (x >= frame.width || y >= frame.height || at + 4 > frame.rgba.size()) return {0, 0, 0, 0};
    return {frame.rgba[at], frame.rgba[at + 1], frame.rgba[at + 2], frame.rgba[at + 3]};
}

inline bool near(const Pixel& a, const Pixel& b, int tolerance = 12) {
    for (int i = 0; i < 4; ++i)
        if (std::abs(int(a[i]) - int(b[i])) > tolerance) return false;
    return true;
}

inline std::string describe(const Pixel& p) {
    return std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," + std::to_string(p[3]);
}

}  // namespace preview_test
