// Small draw lists for the renderer tests.
#pragma once

#include <cstdint>
#include <array>
#include <initializer_list>
#include <utility>
#include <vector>

#include "engine/render/mesh.hpp"

namespace kavri_test {

using kavriconverter_lib::engine::Color4;
using kavriconverter_lib::engine::DrawItem;
using kavriconverter_lib::engine::MeshTexture;
using kavriconverter_lib::engine::MeshVertex;

// A polygon as a triangle fan, filled with `color` (also written as the vertex colours).
inline DrawItem polygon(std::initializer_list<std::pair<float, float>> points, Color4 color) {
    DrawItem item;
    for (auto [x, y] : points) {
        MeshVertex v;
        v.position = {x, y};
        v.color = color;
        item.mesh.vertices.push_back(v);
    }
    for (uint32_t i = 1; i + 1 < item.mesh.vertices.size(); ++i) item.mesh.indices.insert(item.mesh.indices.end(), {0, i, i + 1});
    item.mesh.draws.push_back({color, 0, static_cast<uint32_t>(item.mesh.indices.size())});
    item.color = color;
    return item;
}

inline DrawItem rect(float x0, float y0, float x1, float y1, Color4 color) {
    return polygon({{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}, color);
}

// A textured rectangle showing `texture` stretched over (x0, y0)-(x1, y1).
inline DrawItem bitmap(float x0, float y0, float x1, float y1, MeshTexture texture) {
    DrawItem item = rect(x0, y0, x1, y1, {1, 1, 1, 1});
    const float uv[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    for (int i = 0; i < 4; ++i) item.mesh.vertices[i].uv = {uv[i][0], uv[i][1]};
    item.mesh.texture = std::move(texture);
    return item;
}

// A w x h texture of two alternating RGBA colours, each cell `cell` texels wide.
inline MeshTexture checker(uint32_t w, uint32_t h, uint32_t cell, std::array<uint8_t, 4> a, std::array<uint8_t, 4> b) {
    std::vector<uint8_t> rgba;
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const auto& c = ((x / cell + y / cell) % 2 == 0) ? a : b;
            rgba.insert(rgba.end(), c.begin(), c.end());
        }
    return kavriconverter_lib::engine::make_texture(std::move(rgba), w, h);
}

}  // namespace kavri_test
