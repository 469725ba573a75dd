// The cost of our pipe: N frames of 1280x720 through Encoder (create, write every frame,
// finish) against the same FFmpeg command reading the same raw frames from a file. Both are
// measured in each iteration; the counter "ratio" is pipe time / file time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>

#include "engine/media/encoder.hpp"
#include "engine/media/hw_encoder.hpp"
#include "platform/child_process.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kW = 1280;
constexpr std::uint32_t kH = 720;
// Frames are repeated in a cycle to bound memory: 16 of 3,686,400 bytes take about 59 MB, where
// 240 separate ones would take about 885 MB.
constexpr std::uint32_t kDistinct = 16;

// Fills each frame with gradients and an XOR pattern that shift with the frame number, so
// neighbouring frames differ and the encoder has changes to code. Sums wrap modulo 256: x = 250 in
// frame 1 gives red 258 - 256 = 2.
std::vector<std::vector<std::uint8_t>> make_frames() {
    std::vector<std::vector<std::uint8_t>> frames(kDistinct, std::vector<std::uint8_t>(std::size_t{kW} * kH * 4));
    for (std::uint32_t n = 0; n < kDistinct; ++n) {
        auto& f = frames[n];
        for (std::uint32_t y = 0; y < kH; ++y) {
            for (std::uint32_t x = 0; x < kW; ++x) {
                std::uint8_t* p = &f[(std::size_t{y} * kW + x) * 4];
                p[0] = static_cast<std::uint8_t>(x + n * 8);
                p[1] = static_cast<std::uint8_t>(y + n * 4);
                p[2] = static_cast<std::uint8_t>((x ^ y) + n);
                p[3] = 255;
            }
        }
    }
    return frames;
}

// Writes the raw file once, then runs both sides in each iteration. The two lambdas share
// `config`, and each sets its own output path before using it, so neither overwrites the other's
// result.
void BM_EncoderPipeVsFile(benchmark::State& state) {
    const auto frame_count = static_cast<std::uint32_t>(state.range(0));
    const fs::path ffmpeg = kavri_test::require_program("ffmpeg");
    kavri_test::TempDir dir;
    const auto frames = make_frames();
    const fs::path raw = dir / "frames.rgba";
    {
        // The inner scope closes the stream, which flushes it; without that, FFmpeg could read a
        // file that lacks its last bytes.
        std::ofstream out(raw, std::ios::binary);
        for (std::uint32_t i = 0; i < frame_count; ++i) {
            // The same cycle as in run_through_encoder, so both sides encode identical pictures in
            // the same order.
            const auto& f = frames[i % kDistinct];
            out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
        }
    }
    EncoderConfig config;
    config.fps = 30;
    config.width = kW;
    config.height = kH;
    config.output_format = OutputFormat::Mp4;
    config.video_codec = VideoCodec::H264;
    config.quality = 80;
    hw_encoder_caps(ffmpeg);  // detection once, outside the measurement

    // The same command, reading the raw file in place of standard input.
    auto run_from_file = [&]() -> double {
        config.output_path = dir / "from_file.mp4";
        std::vector<std::string> args = encoder_args(config, hw_encoder_caps(ffmpeg));
        // The encoder's command names standard input as pipe:0. Swapping just that argument keeps
        // the other settings equal, and it happens before the clock starts.
        for (auto& a : args)
            if (a == "pipe:0") a = raw.native();
        auto t0 = Clock::now();
        auto direct = platform::run_quiet(ffmpeg, args);
        auto t1 = Clock::now();
        if (!direct || !direct->success()) state.SkipWithError("ffmpeg from the raw file failed");
        return std::chrono::duration<double>(t1 - t0).count();
    };
    auto run_through_encoder = [&]() -> double {
        config.output_path = dir / "from_pipe.mp4";
        // The clock runs from before the encoder is created until finish returns, so starting the
        // encoder and finishing the output count, as they do in the run from the file.
        auto t0 = Clock::now();
        auto encoder = Encoder::create_with(config, ffmpeg);
        if (!encoder) {
            state.SkipWithError(encoder.error().to_string().c_str());
            return 0;
        }
        for (std::uint32_t i = 0; i < frame_count; ++i) {
            if (!(*encoder)->write_frame(frames[i % kDistinct])) state.SkipWithError("write failed");
        }
        if (!(*encoder)->finish()) state.SkipWithError("finish failed");
        return std::chrono::duration<double>(Clock::now() - t0).count();
    };

    double pipe_seconds = 0, file_seconds = 0;
    bool pipe_first = false;
    for (auto _ : state) {
        // Alternate the order so that a change of machine load hits both sides alike.
        double file_s = 0, pipe_s = 0;
        // The first iteration starts with the file. An even number of iterations lets each side go
        // first equally often, twice each with the four registered below.
        if (pipe_first) {
            pipe_s = run_through_encoder();
            file_s = run_from_file();
        } else {
            file_s = run_from_file();
            pipe_s = run_through_encoder();
        }
        pipe_first = !pipe_first;
        file_seconds += file_s;
        pipe_seconds += pipe_s;
        // Only the pipe run becomes the reported iteration time; the file run shows up in the
        // counters alone. UseManualTime relies on this call in each iteration.
        state.SetIterationTime(pipe_s);
    }
    state.counters["file_s"] = benchmark::Counter(file_seconds, benchmark::Counter::kAvgIterations);
    state.counters["pipe_s"] = benchmark::Counter(pipe_seconds, benchmark::Counter::kAvgIterations);
    // A ratio of the sums, not a mean of ratios: 4.4 s of pipe time against 4.0 s of file time
    // gives 1.1. The test avoids dividing by zero when no file time was recorded.
    state.counters["ratio"] = file_seconds > 0 ? pipe_seconds / file_seconds : 0;
}

// At 30 fps, 240 frames are 8 seconds of video, and the raw file takes about 885 MB in the
// temporary folder.
BENCHMARK(BM_EncoderPipeVsFile)->Arg(240)->Iterations(4)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
