// Loading crafted SWF files through the parser and parse_movie, as the render engine does: one
// million ShowFrame tags (about 2 KB compressed), five 11000 x 11000 lossless bitmaps with a few
// bytes of data, and forty JPEG headers claiming 11000 x 11000 pixels without their data.
// Reports the time per load and the counter peak_mb (peak resident growth of one load).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include "engine/document/display_list.hpp"
#include "engine/document/loading/peak_memory.hpp"
#include "engine/document/loading/swf_fixtures.hpp"
#include "engine/image/image_fixtures.hpp"
#include "support/movie_fixtures.hpp"

namespace {

namespace eng = kavriconverter_lib::engine;
using namespace swf_load_test;
using namespace image_test;

Bytes million_show_frames() { return swf_file(concat({repeat(show_frame(), 1'000'000), end_tag()}), Packing::Cws); }

Bytes lossless_bomb() {
    Bytes tags;
    for (std::uint16_t id = 1; id <= 5; ++id)
        tags = concat({tags, define_bits_lossless2(id, 11000, 11000, zlib_compress(Bytes(16, 7)))});
    return swf_file(concat({tags, show_frame(), end_tag()}), Packing::Cws);
}

Bytes jpeg_bomb() {
    const Bytes jpeg = with_jpeg_size(encode_jpeg(pattern_rgba(8, 8), 8, 8), 11000, 11000);
    Bytes tags;
    for (std::uint16_t id = 1; id <= 40; ++id) tags = concat({tags, define_bits_jpeg2(id, jpeg)});
    return swf_file(concat({tags, show_frame(), end_tag()}), Packing::Cws);
}

bool load_once(const Bytes& file) {
    auto parsed = kavri_test::parse_swf_bytes(file);
    if (!parsed) return false;
    eng::SwfMovie movie = kavri_test::movie_of(*parsed);
    benchmark::DoNotOptimize(movie.frames.data());
    return true;
}

void load(benchmark::State& state, const Bytes& file) {
    // Freed memory goes back to the system first, so that the load's own growth shows.
    ::malloc_trim(0);
    bool loaded = false;
    const std::uint64_t peak = peak_rss_growth([&] { loaded = load_once(file); });
    if (!loaded) state.SkipWithError("the file does not parse");
    for (auto _ : state) benchmark::DoNotOptimize(load_once(file));
    state.counters["file_bytes"] = static_cast<double>(file.size());
    state.counters["peak_mb"] = static_cast<double>(peak) / 1e6;
}

void BM_MillionShowFrames(benchmark::State& state) { load(state, million_show_frames()); }
void BM_LosslessBomb(benchmark::State& state) { load(state, lossless_bomb()); }
void BM_JpegHeaderBomb(benchmark::State& state) { load(state, jpeg_bomb()); }

BENCHMARK(BM_MillionShowFrames)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_LosslessBomb)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_JpegHeaderBomb)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
