// Hardware-encoder detection in process (the listing and every test encode) against each single
// test encode run through the same spawn layer: the detection should cost about its slowest one.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/media/hw_encoder.hpp"

namespace {

namespace engine = kavriconverter_lib::engine;

constexpr const char* kCandidates[] = {"h264_nvenc", "h264_qsv", "h264_amf", "hevc_nvenc",
                                       "hevc_qsv",   "hevc_amf", "vp9_qsv",  "mpeg2_qsv"};

void BM_Detection(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(engine::detect_hw_encoders("ffmpeg"));
}
BENCHMARK(BM_Detection)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(5);

void BM_OneTestEncode(benchmark::State& state, const std::string& encoder) {
    for (auto _ : state) benchmark::DoNotOptimize(engine::probe_hw_encoder("ffmpeg", encoder));
}

const bool kRegistered = [] {
    for (const char* encoder : kCandidates) {
        benchmark::RegisterBenchmark((std::string("BM_OneTestEncode/") + encoder).c_str(), BM_OneTestEncode,
                                     std::string(encoder))
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(10)
            ->Repetitions(5);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
