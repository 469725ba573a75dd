// Triangle meshes in output pixel coordinates: what composition and text layout produce and
// both renderers draw. The functions that build them are in the tessellator module.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace kavriconverter_lib::engine {

using Color4 = std::array<float, 4>;  // red, green, blue, alpha, each 0..1, not premultiplied

struct MeshVertex {
    Color4 color{0, 0, 0, 0};
    std::array<float, 2> position{0, 0};  // output pixels, already mapped
    std::array<float, 2> uv{0, 0};        // (0, 0) on untextured meshes
};

struct DrawCall {
    Color4 color{0, 0, 0, 0};
    uint32_t index_start = 0;
    uint32_t index_count = 0;
};

// Pixels shared between the document's bitmaps, the bitmap cache and the meshes that show them.
using SharedRgba = std::shared_ptr<const std::vector<uint8_t>>;

struct MeshTexture {
    SharedRgba rgba;  // 8-bit RGBA, rows top to bottom, no padding; null for no pixels
    uint32_t width = 0;
    uint32_t height = 0;

    std::span<const uint8_t> bytes() const {
        return rgba ? std::span<const uint8_t>(*rgba) : std::span<const uint8_t>();
    }
};

// A texture owning the given pixels.
inline MeshTexture make_texture(std::vector<uint8_t> rgba, uint32_t width, uint32_t height) {
    return MeshTexture{std::make_shared<const std::vector<uint8_t>>(std::move(rgba)), width, height};
}

struct Mesh {
    std::vector<MeshVertex> vertices;
    std::vector<uint32_t> indices;  // three per triangle
    std::vector<DrawCall> draws;
    std::optional<MeshTexture> texture;

    Mesh clone() const { return *this; }
};

struct DrawItem {
    Mesh mesh;
    Color4 color{0, 0, 0, 0};
};

}  // namespace kavriconverter_lib::engine
