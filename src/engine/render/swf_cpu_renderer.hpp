// The software renderer used when no GPU device can be had, and the rasterisation and scaling
// routines that the GPU renderer shares with it.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "engine/render/mesh.hpp"
#include "engine/render/renderer.hpp"
#include "error.hpp"

namespace kavriconverter_lib::engine {

class CpuRenderer final : public Renderer {
public:
    CpuRenderer(uint32_t width, uint32_t height) : width_(width), height_(height) {}

    // The CPU renderer keeps no target between frames: these two do nothing.
    void clear(ColorWord) override {}
    void draw_meshes(const std::vector<DrawItem>&) override {}

    Result<RgbaFrame> render_frame(ColorWord background, const std::vector<DrawItem>& items) override;
    Result<RgbaFrame> compose_scaled_frame(const std::vector<uint8_t>& rgba, uint32_t source_width,
                                           uint32_t source_height, ColorWord background) override;
    std::pair<uint32_t, uint32_t> size() const override { return {width_, height_}; }

private:
    uint32_t width_;
    uint32_t height_;
};

// A width x height frame with every pixel set to the background; a Render error when the frame
// is too large to allocate.
Result<RgbaFrame> make_filled_frame(uint32_t width, uint32_t height, ColorWord background);

// Draws the mesh's triangles with the texture's nearest texels into an RGBA target of
// width x height pixels. Pixels outside the target's bytes and texels outside the texture's
// bytes are skipped. Fails (Render) only when working memory runs out.
[[nodiscard]] Status rasterize_textured_mesh(std::span<uint8_t> target, const Mesh& mesh, const MeshTexture& texture,
                               uint32_t width, uint32_t height);

// Draws the mesh's triangles in one flat colour into an RGBA target of width x height pixels.
[[nodiscard]] Status rasterize_solid_mesh(std::span<uint8_t> target, const Mesh& mesh, const Color4& color, uint32_t width,
                            uint32_t height);

// Scales an RGBA image of source_width x source_height onto a width x height frame of the
// background by nearest neighbour (integer arithmetic); source pixels missing from rgba leave
// the background.
Result<RgbaFrame> scale_nearest_frame(std::span<const uint8_t> rgba, uint32_t source_width, uint32_t source_height,
                                      ColorWord background, uint32_t width, uint32_t height);

}  // namespace kavriconverter_lib::engine
