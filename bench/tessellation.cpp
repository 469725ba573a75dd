// Shape tessellation of hatches: 2000 one-pixel stripes at 45 degrees and at a slope of 1/15
// (filled), and the two crossed (millions of crossings: refused by the crossing check and drawn
// as the bounding box). The time of a refusal is the check's own cost. Serrated discs (corners
// 0.2 px apart along the rim, the radius alternating by 1 px) of 10k to 200k edges show how the
// fill of a simple outline grows with its edge count. A frame of three 100k-edge discs is
// loaded and composed on the CPU renderer (each iteration on a new engine, so that every disc
// is tessellated again).
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/swf_render_engine.hpp"
#include "engine/render/tessellator.hpp"
#include "support/bench_movies.hpp"
#include "support/shape_fixtures.hpp"

using namespace kavriconverter_lib::engine;

namespace {

constexpr int kStripes = 2000;
const kavri_test::Hatch kDiagonal{.step_x = 40, .along_x = 20000, .along_y = 20000, .across_x = 20};
const kavri_test::Hatch kAntiDiagonal{.origin_y = 20000, .step_x = 40, .along_x = 20000, .along_y = -20000, .across_x = 20};
const kavri_test::Hatch kShallow{.step_y = 40, .along_x = 15000, .along_y = 1000, .across_y = 20};

void run_tessellation(benchmark::State& state, const std::vector<swf::ShapeRecord>& records) {
    const std::vector<swf::FillStyle> fills(1);
    std::size_t vertices = 0;
    for (auto _ : state) {
        auto mesh = tessellate_shape(ShapeView{records, fills, 1, false}, swf::Matrix::identity());
        vertices = mesh ? mesh->vertices.size() : 0;
        benchmark::DoNotOptimize(mesh);
    }
    state.counters["vertices"] = double(vertices);  // 4: drawn as the bounding box
}

void BM_DiagonalHatch(benchmark::State& state) { run_tessellation(state, kavri_test::hatch_records(kDiagonal, kStripes)); }

void BM_ShallowHatch(benchmark::State& state) { run_tessellation(state, kavri_test::hatch_records(kShallow, kStripes)); }

void BM_CrossedHatchesRefused(benchmark::State& state) {
    auto records = kavri_test::hatch_records(kDiagonal, kStripes);
    kavri_test::add_hatch(records, kAntiDiagonal, kStripes);
    run_tessellation(state, records);
}

void BM_SerratedDisc(benchmark::State& state) {
    const int edges = int(state.range(0));
    run_tessellation(state, kavri_test::serrated_disc_records({.edges = edges}));
    state.SetComplexityN(edges);
}

void BM_ThreeSerratedDiscsFrame(benchmark::State& state) {
    const auto movie = kavri_test::serrated_discs_movie(3, 100'000, 800, 600);
    for (auto _ : state) {
        RenderEngine engine(std::make_unique<CpuRenderer>(800, 600));
        if (!engine.load_swf(movie) || !engine.prepare_frame(0)) {
            state.SkipWithError("movie not loaded");
            return;
        }
        auto frame = engine.compose_frame(0);
        benchmark::DoNotOptimize(frame);
    }
    state.counters["file_kB"] = double(movie.size()) / 1000;
}

}  // namespace

BENCHMARK(BM_ThreeSerratedDiscsFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SerratedDisc)->Arg(10'000)->Arg(50'000)->Arg(100'000)->Arg(200'000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_DiagonalHatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShallowHatch)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CrossedHatchesRefused)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
