// The renderer choice of the render engine: the GPU renderer when it can be created for the
// output size and its GL device is real hardware, otherwise the CPU renderer (a software GL
// rasteriser is slower than the CPU renderer). Never fails.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/render/renderer.hpp"

namespace kavriconverter_lib::engine {

// "gpu" or "cpu" forces that renderer (tests, benchmarks); a forced GPU renderer that cannot be
// created still falls back to the CPU renderer.
inline constexpr std::string_view kRendererEnv = "KAVRI_RENDERER";

// Whether a GL_RENDERER string names a software rasteriser (Mesa llvmpipe or softpipe).
bool is_software_rasteriser(std::string_view device_name);

// Logs "[RenderEngine] Using GPU renderer (...) WxH", why the CPU renderer was chosen, or the
// fall-back warning, under the render engine's log target.
std::unique_ptr<Renderer> create_renderer(uint32_t width, uint32_t height);

}  // namespace kavriconverter_lib::engine
