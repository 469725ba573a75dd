/*
 * Picks the renderer for one output size, applying the environment override first and then trying
 * the GPU path by actually creating it. The device name can be read only from a created GPU
 * renderer, so the software check follows creation and a match discards that renderer.
 */
#include "engine/render/renderer_factory.hpp"

#include <cstdlib>
#include <string>

#include "engine/render/swf_cpu_renderer.hpp"
#include "engine/render/swf_gpu_renderer.hpp"
#include "log.hpp"

namespace kavriconverter_lib::engine {

namespace {
// The messages belong to the render engine's creation.
constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::swf_render_engine";

enum class Choice { Automatic, Gpu, Cpu };

Choice forced_choice() {
    // The std::string copy supplies the terminating null that getenv needs and a string_view does
    // not promise.
    const char* value = std::getenv(std::string(kRendererEnv).c_str());
    if (value == nullptr || value[0] == '\0') return Choice::Automatic;
    const std::string_view text(value);
    // The match is exact and case-sensitive: "GPU" logs the warning and yields Automatic.
    if (text == "gpu") return Choice::Gpu;
    if (text == "cpu") return Choice::Cpu;
    log::warn(kLogTarget, "[RenderEngine] {}={} is neither gpu nor cpu; choosing the renderer automatically",
              kRendererEnv, text);
    return Choice::Automatic;
}
}  // namespace

bool is_software_rasteriser(std::string_view device_name) {
    // A substring search, since drivers append details to the name, as in "llvmpipe (LLVM ...)".
    return device_name.find("llvmpipe") != std::string_view::npos ||
           device_name.find("softpipe") != std::string_view::npos;
}

std::unique_ptr<Renderer> create_renderer(uint32_t width, uint32_t height) {
    const Choice choice = forced_choice();
    // Returns before GpuRenderer::create, so forcing the CPU never touches GL.
    if (choice == Choice::Cpu) {
        log::info(kLogTarget, "[RenderEngine] Using CPU renderer {}x{} ({}=cpu)", width, height, kRendererEnv);
        return std::make_unique<CpuRenderer>(width, height);
    }
    auto gpu = GpuRenderer::create(width, height);
    if (!gpu) {
        log::warn(kLogTarget, "[RenderEngine] GPU renderer failed ({}), falling back to CPU", gpu.error().to_string());
        return std::make_unique<CpuRenderer>(width, height);
    }
    // A forced GPU choice skips this test and keeps even a software device.
    if (choice == Choice::Automatic && is_software_rasteriser((*gpu)->device_name())) {
        log::info(kLogTarget,
                  "[RenderEngine] GL device \"{}\" is a software rasteriser, slower than the CPU renderer; using CPU "
                  "renderer {}x{}",
                  (*gpu)->device_name(), width, height);
        return std::make_unique<CpuRenderer>(width, height);
    }
    log::info(kLogTarget, "[RenderEngine] Using GPU renderer ({}) {}x{}", GpuRenderer::kApiName, width, height);
    return std::move(*gpu);
}

}  // namespace kavriconverter_lib::engine
