// The command the page polls every second while jobs run: get_jobs through the dispatcher, from
// the call to the reply text, over job lists of several sizes.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>

#include "commands/app_state.hpp"
#include "commands/command_surface.hpp"
#include "uuid.hpp"

namespace {

namespace kl = kavriconverter_lib;
namespace cmd = kavriconverter_lib::commands;
namespace svc = kavriconverter_lib::service;

// Builds an application state whose job list holds `count` entries while nothing converts: the
// starter handed in fails each request and the preview handler answers with an empty reply.
std::unique_ptr<cmd::AppState> state_with_jobs(std::int64_t count) {
    kl::AppSettings settings;
    settings.output_dir = "/nonexistent-bench-output";
    auto preview = svc::preview_testing::spawn([](const svc::PreviewRequest&) -> svc::PreviewReply { return std::monostate{}; }, {});
    auto refuse = [](const std::filesystem::path&, kl::ConvertSettings, const kl::AppSettings&,
                     std::optional<std::filesystem::path>, kl::ProgressReporter,
                     std::shared_ptr<kl::engine::ConversionControl>) -> kl::Result<kl::engine::ConversionStart> {
        return kl::fail(kl::AppError::job("no conversions in this benchmark"));
    };
    auto state = cmd::make_app_state({.settings = settings, .starter = refuse, .preview = std::move(*preview)});
    for (std::int64_t i = 0; i < count; ++i) {
        kl::SwfInfo info;
        // A fresh id, with the index in the path, keeps the entries distinct, so the list holds
        // `count` different jobs.
        info.id = kl::new_uuid_v4();
        info.file_path = "/nonexistent-bench-input/clip" + std::to_string(i) + ".mp4";
        info.file_name = info.file_path.filename().string();
        info.width = 1920;
        info.height = 1080;
        info.fps = 29.97;
        state->job_manager.add_job(info.file_path, info, kl::ConvertSettings{});
    }
    return state;
}

// The state is built before the loop, so the time covers the dispatcher call and the destruction
// of its reply, not the filling of the list.
void BM_GetJobs(benchmark::State& bench) {
    auto state = state_with_jobs(bench.range(0));
    for (auto _ : bench) {
        auto reply = cmd::invoke(*state, "get_jobs", "{}");
        benchmark::DoNotOptimize(reply);
    }
    // Counts jobs rather than calls: 50 iterations over 1000 jobs make 50,000 items. The per-item
    // rates of the two sizes can then be compared, and a fixed cost per call shows up as a lower
    // rate at 10 jobs.
    bench.SetItemsProcessed(bench.iterations() * bench.range(0));
}
BENCHMARK(BM_GetJobs)->Arg(10)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
