#include "engine/render/renderer_factory.hpp"

#include <string_view>

#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/swf_gpu_renderer.hpp"
#include "log.hpp"

namespace kavriconverter_lib::engine {

namespace {
// The messages belong to the render engine's creation.
constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::swf_render_engine";
}  // namespace

std::unique_ptr<Renderer> create_renderer(uint32_t width, uint32_t height) {
    auto gpu = GpuRenderer::create(width, height);
    if (gpu) {
        log::info(kLogTarget, "[RenderEngine] Using GPU renderer ({}) {}x{}", GpuRenderer::kApiName, width, height);
        return std::move(*gpu);
    }
    log::warn(kLogTarget, "[RenderEngine] GPU renderer failed ({}), falling back to CPU", gpu.error().to_string());
    return std::make_unique<CpuRenderer>(width, height);
}

}  // namespace kavriconverter_lib::engine
