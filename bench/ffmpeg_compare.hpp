// Shared by the benchmarks that compare one of our FFmpeg runs with FFmpeg run directly with the
// same arguments: the source clip, and the paired, order-alternating measurement.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/child_process.hpp"
#include "support/test_env.hpp"

namespace kavri_bench {

// The real FFmpeg, a private folder and a 10 s H.264/AAC MP4 of the given size in it (fast to
// make: ultrafast preset). The benchmark is skipped with an error when the clip cannot be made.
struct ClipFixture {
    std::filesystem::path ffmpeg = kavri_test::require_program("ffmpeg");
    kavri_test::TempDir dir;
    std::filesystem::path clip;

    ClipFixture(benchmark::State& state, const std::string& size) : clip(dir / ("clip_" + size + ".mp4")) {
        auto run = kavriconverter_lib::platform::run_capture(
            ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                     "testsrc2=size=" + size + ":rate=25:duration=10", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt",
                     "yuv420p", "-c:a", "aac", clip.native()});
        if (!run || !run->status.success()) {
            state.SkipWithError("cannot make the source clip");
            clip.clear();
        }
    }
    bool ready() const { return !clip.empty(); }
};

// Times `ours` and `direct` once per iteration, alternating which goes first so that a change of
// machine load hits both alike. Each returns false on failure. The iteration time is ours; the
// counters give both means and the ratio ours / direct (run one iteration per repetition and
// take the median: the median of the paired ratios).
inline void run_paired(benchmark::State& state, const std::function<bool()>& ours, const std::function<bool()>& direct) {
    using Clock = std::chrono::steady_clock;
    auto timed = [&](const std::function<bool()>& body, double& total) {
        const auto start = Clock::now();
        if (!body()) state.SkipWithError("a run failed");
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        total += seconds;
        return seconds;
    };
    double ours_total = 0, direct_total = 0;
    bool ours_first = false;
    for (auto _ : state) {
        double ours_seconds = 0;
        if (ours_first) {
            ours_seconds = timed(ours, ours_total);
            timed(direct, direct_total);
        } else {
            timed(direct, direct_total);
            ours_seconds = timed(ours, ours_total);
        }
        ours_first = !ours_first;
        state.SetIterationTime(ours_seconds);
    }
    state.counters["ours_s"] = benchmark::Counter(ours_total, benchmark::Counter::kAvgIterations);
    state.counters["ffmpeg_s"] = benchmark::Counter(direct_total, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = direct_total > 0 ? ours_total / direct_total : 0;
}

}  // namespace kavri_bench
