// The renderer choice of the render engine: the GPU renderer when it can be created for the
// output size, otherwise the CPU renderer. Never fails.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/render/renderer.hpp"

namespace kavriconverter_lib::engine {

// Logs "[RenderEngine] Using GPU renderer (...) WxH" or the fall-back warning, under the render
// engine's log target.
std::unique_ptr<Renderer> create_renderer(uint32_t width, uint32_t height);

}  // namespace kavriconverter_lib::engine
