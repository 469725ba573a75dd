// libFuzzer target over the render engine: load a movie, then prepare and compose its first
// frames on a small CPU renderer. Movies with FFmpeg-streamed video are loaded but not played
// (each would start a decoding process). Seeds: the SWF test writer's movies.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/swf_render_engine.hpp"
#include "fuzz_seeds.hpp"

namespace eng = kavriconverter_lib::engine;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    kavri_fuzz::write_swf_seed_movies();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    eng::RenderEngine engine(std::make_unique<eng::CpuRenderer>(48, 32));
    if (!engine.load_swf(std::span<const std::uint8_t>(data, size))) return 0;
    const auto& streams = engine.video_streams();
    const bool streamed = engine.is_video_swf() && std::any_of(streams.begin(), streams.end(), [](const auto& s) {
        return s.second.codec == 2 || s.second.codec == 4 || s.second.codec == 5;
    });
    if (streamed) return 0;
    const std::uint32_t frames = std::min<std::uint32_t>(engine.total_frames(), 4);
    for (std::uint32_t n = 0; n < frames; ++n) {
        if (!engine.prepare_frame(n)) return 0;
        (void)engine.compose_frame(n);
    }
    engine.reset();
    if (frames > 0 && engine.prepare_frame(frames - 1)) (void)engine.compose_frame(frames - 1);
    return 0;
}
