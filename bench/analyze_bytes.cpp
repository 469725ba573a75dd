// analyze_swf_bytes through the dispatcher with a 50 MB SWF handed over as a JSON `data` array
// (about 180 MB of argument text), beside the analysis alone on the same bytes. Reports the time
// per call, peak_mb (peak resident growth of one call) and peak_per_data (that growth over the
// SWF's size). The analysis alone holds one copy of an uncompressed body; the command adds one
// more, the byte vector read straight from the text.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "commands/app_state.hpp"
#include "commands/command_surface.hpp"
#include "engine/document/swf_analyzer.hpp"
#include "engine/document/loading/peak_memory.hpp"

namespace {

namespace kl = kavriconverter_lib;
namespace cmd = kavriconverter_lib::commands;
namespace svc = kavriconverter_lib::service;

constexpr std::uint32_t kSwfBytes = 50u << 20;

void put_u16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v));
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
}

// An uncompressed SWF of `size` bytes: an empty stage, one DefineBinaryData tag filling the
// file with a byte pattern, ShowFrame, End.
std::vector<std::uint8_t> big_swf(std::uint32_t size) {
    constexpr std::uint32_t kFixed = 8 + 5 + 6 + 6 + 2 + 2;  // header, stage, tag header and id, two tags
    std::vector<std::uint8_t> swf = {'F', 'W', 'S', 10};
    put_u32(swf, size);
    swf.push_back(0);  // empty stage rectangle
    put_u16(swf, 24 << 8);
    put_u16(swf, 1);
    put_u16(swf, (87 << 6) | 0x3F);
    const std::uint32_t payload = size - kFixed;
    put_u32(swf, payload + 6);
    put_u16(swf, 1);
    put_u32(swf, 0);
    for (std::uint32_t i = 0; i < payload; ++i) swf.push_back(static_cast<std::uint8_t>(i * 7));
    put_u16(swf, 1 << 6);
    put_u16(swf, 0);
    return swf;
}

std::string data_args(const std::vector<std::uint8_t>& bytes) {
    std::string text = "{\"data\":[";
    text.reserve(bytes.size() * 4 + 16);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) text += ',';
        text += std::to_string(bytes[i]);
    }
    return text + "]}";
}

std::unique_ptr<cmd::AppState> idle_state() {
    auto preview = svc::preview_testing::spawn([](const svc::PreviewRequest&) -> svc::PreviewReply { return std::monostate{}; }, {});
    auto refuse = [](const std::filesystem::path&, kl::ConvertSettings, const kl::AppSettings&,
                     std::optional<std::filesystem::path>, kl::ProgressReporter,
                     std::shared_ptr<kl::engine::ConversionControl>) -> kl::Result<kl::engine::ConversionStart> {
        return kl::fail(kl::AppError::job("no conversions in this benchmark"));
    };
    return cmd::make_app_state({.settings = {}, .starter = refuse, .preview = std::move(*preview)});
}

void BM_AnalyzeSwfBytes50MB(benchmark::State& bench) {
    const std::string args = data_args(big_swf(kSwfBytes));
    auto state = idle_state();
    std::uint64_t peak = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        std::string call_args = args;  // the call's own text, resident before the measurement
        bench.ResumeTiming();
        peak = swf_load_test::peak_rss_growth([&] {
            auto reply = cmd::invoke(*state, "analyze_swf_bytes", std::move(call_args));
            if (!reply) bench.SkipWithError(reply.error().c_str());
            benchmark::DoNotOptimize(reply);
        });
    }
    bench.counters["peak_mb"] = static_cast<double>(peak) / (1 << 20);
    bench.counters["peak_per_data"] = static_cast<double>(peak) / kSwfBytes;
    bench.counters["args_mb"] = static_cast<double>(args.size()) / (1 << 20);
}
BENCHMARK(BM_AnalyzeSwfBytes50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_AnalyzeBytesAlone50MB(benchmark::State& bench) {
    const std::vector<std::uint8_t> swf = big_swf(kSwfBytes);
    std::uint64_t peak = 0;
    for (auto _ : bench) {
        peak = swf_load_test::peak_rss_growth([&] {
            auto analysis = kl::engine::analyze_bytes(swf);
            if (!analysis) bench.SkipWithError(analysis.error().c_str());
            benchmark::DoNotOptimize(analysis);
        });
    }
    bench.counters["peak_mb"] = static_cast<double>(peak) / (1 << 20);
    bench.counters["peak_per_data"] = static_cast<double>(peak) / kSwfBytes;
}
BENCHMARK(BM_AnalyzeBytesAlone50MB)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
