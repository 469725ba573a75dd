// The renderer interface that the render engine draws every frame through, and the frame it
// returns. Implementations: CpuRenderer (swf_cpu_renderer) and GpuRenderer (swf_gpu_renderer).
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "engine/render/mesh.hpp"
#include "error.hpp"

namespace kavriconverter_lib::engine {

// Colour word: red in bits 0-7, green 8-15, blue 16-23, alpha 24-31 (bytes R, G, B, A in memory).
using ColorWord = uint32_t;

struct RgbaFrame {
    std::vector<uint8_t> data;  // width * height * 4, straight alpha, rows top to bottom
    double timestamp = 0.0;
    uint32_t frame_number = 0;
    uint32_t width = 0;
    uint32_t height = 0;
};

class Renderer {
public:
    virtual ~Renderer() = default;
    virtual void clear(ColorWord background) = 0;
    virtual void draw_meshes(const std::vector<DrawItem>& items) = 0;
    // Fails with a Render error when the frame cannot be allocated or read back.
    virtual Result<RgbaFrame> render_frame(ColorWord background, const std::vector<DrawItem>& items) = 0;
    virtual Result<RgbaFrame> compose_scaled_frame(const std::vector<uint8_t>& rgba, uint32_t source_width,
                                                   uint32_t source_height, ColorWord background) = 0;
    virtual std::pair<uint32_t, uint32_t> size() const = 0;
};

}  // namespace kavriconverter_lib::engine
