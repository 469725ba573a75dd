// The GPU renderer: untextured meshes are drawn with OpenGL ES 3 into an off-screen RGBA8 target
// and read back; bitmap meshes are rasterised on the CPU onto the target's contents, so items
// keep their list order. The renderer is used by one thread at a time (its context is current
// there). Destroy it on the thread that last used it, or after that thread has ended (a thread
// releases its context when it ends): then every GL object is released. Destroyed while another
// live thread still has the context current, it cannot release them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/render/gl_context.hpp"
#include "engine/render/renderer.hpp"

namespace kavriconverter_lib::engine {

class GpuRenderer final : public Renderer {
public:
    // Short name of the GPU API, as the engine's creation message shows it.
    static constexpr std::string_view kApiName = "OpenGL ES";
    // Largest width and height; the context's texture and renderbuffer limits may lower it.
    static constexpr uint32_t kMaxDimension = 8192;
    // Largest read-back buffer (padded rows).
    static constexpr uint64_t kMaxReadbackBytes = 256ull << 20;

    // Fails with a Render error ("No suitable GPU adapter found" or "GPU device creation
    // failed: {}"), also for a size outside 1..kMaxDimension or the context's limits.
    static Result<std::unique_ptr<GpuRenderer>> create(uint32_t width, uint32_t height);

    ~GpuRenderer() override;
    GpuRenderer(const GpuRenderer&) = delete;
    GpuRenderer& operator=(const GpuRenderer&) = delete;

    void clear(ColorWord background) override;
    // Draws every item as a solid area of its colour; textures are ignored here.
    void draw_meshes(const std::vector<DrawItem>& items) override;
    Result<RgbaFrame> render_frame(ColorWord background, const std::vector<DrawItem>& items) override;
    Result<RgbaFrame> compose_scaled_frame(const std::vector<uint8_t>& rgba, uint32_t source_width,
                                           uint32_t source_height, ColorWord background) override;
    std::pair<uint32_t, uint32_t> size() const override { return {width_, height_}; }

    // Row length in pixels of the read-back buffer: width rounded up to a multiple of 64.
    uint32_t padded_width() const { return padded_width_; }
    const std::string& device_name() const { return gl_->device_name(); }
    // Makes the next read-back fail as a failed buffer mapping would (tests).
    void fail_next_readback_for_testing() { fail_next_readback_ = true; }

private:
    GpuRenderer(std::unique_ptr<GlContext> gl, uint32_t width, uint32_t height);
    Status init_objects();
    Status draw_untextured(const DrawItem* begin, const DrawItem* end);
    void clear_target(ColorWord background);
    Status read_back(std::vector<uint8_t>& out);
    void upload(const std::vector<uint8_t>& layer);

    std::unique_ptr<GlContext> gl_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
    uint32_t padded_width_ = 0;
    // GL object names (GLuint).
    uint32_t target_ = 0;          // "SWF Render Target" texture
    uint32_t framebuffer_ = 0;
    uint32_t readback_buffer_ = 0;  // "SWF Readback Buffer" pixel-pack buffer
    uint32_t uniform_buffer_ = 0;   // "SWF Transform Uniform"
    uint32_t program_ = 0;          // "SWF Solid Fill Pipeline"
    uint32_t vertex_array_ = 0;
    uint32_t vertex_buffer_ = 0;  // "SWF Vertex Buffer", refilled by every draw
    uint32_t index_buffer_ = 0;   // "SWF Index Buffer"
    // Reused between draws to keep per-frame allocations down.
    std::vector<float> vertex_scratch_;
    std::vector<uint32_t> index_scratch_;
    bool fail_next_readback_ = false;
};

}  // namespace kavriconverter_lib::engine
