// Meshes from SWF shapes and bitmaps: a shape's outline filled in one flat colour (with a
// bounding-box stand-in when it cannot be filled), a textured rectangle for a bitmap, and the
// colour composition gives a shape. Stateless: every call builds a new result.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/render/mesh.hpp"
#include "engine/swf/swf_types.hpp"

namespace kavriconverter_lib::engine {

// A placement matrix in float form: a, b, c, d as plain factors, tx, ty in pixels.
struct FloatMatrix {
    float a = 1, b = 0, c = 0, d = 1, tx = 0, ty = 0;

    // (a x + c y + tx, b x + d y + ty) in 32-bit floats.
    std::array<float, 2> apply(float x, float y) const { return {a * x + c * y + tx, b * x + d * y + ty}; }
};

// a, b, c, d converted to float and multiplied by 1/65536; tx, ty converted and divided by 20.
FloatMatrix float_matrix(const swf::Matrix& m);

// What tessellation reads of a shape character.
struct ShapeView {
    std::span<const swf::ShapeRecord> records;
    std::span<const swf::FillStyle> fill_styles;
    uint16_t id = 0;
    bool non_zero_winding = false;
};

// The view of a shape character (records, fill_styles, id, non_zero_winding).
template <class ShapeCharacter>
ShapeView shape_view(const ShapeCharacter& shape) {
    return ShapeView{shape.records, shape.fill_styles, shape.id, shape.non_zero_winding};
}

inline constexpr Color4 kGreyFill{0.5f, 0.5f, 0.5f, 1.0f};

// The shape's filled outline mapped by the matrix; the bounding-box rectangle when the outline
// has fewer than two segments or cannot be filled; none for a shape without records or whose
// box is thinner than 0.1 px. When fill_work is set, the cost of the fills tried is added to it
// (see TessFillOptions::work).
std::optional<Mesh> tessellate_shape(const ShapeView& shape, const swf::Matrix& matrix, uint64_t* fill_work = nullptr);

// A copy of a mesh that tessellate_shape gave under the identity, its positions mapped by the
// matrix: the mesh tessellate_shape gives under that matrix (outlines are flattened and boxes
// measured in the shape's own pixels), so one local mesh serves every placement.
Mesh mapped_mesh(const Mesh& local, const swf::Matrix& matrix);

// A rectangle over the bounding box of the records' points (move-to points, edge ends, curve
// control points), mapped by the matrix; none when the box is narrower or lower than 0.1 px.
std::optional<Mesh> bbox_fallback_mesh(std::span<const swf::ShapeRecord> records, const FloatMatrix& matrix,
                                       const Color4& color);

// A white textured rectangle of width x height bitmap pixels mapped by the matrix. Bytes short
// of width x height pixels give a square texture of ceil(sqrt(pixels)) on a side; the texture
// shares all given bytes (no copy). None for no bytes or a zero size.
std::optional<Mesh> bitmap_quad(SharedRgba rgba, uint32_t width, uint32_t height, const swf::Matrix& matrix);

// The colour of the first fill style only: solid colour, gradient mean, or grey.
Color4 shape_color(std::span<const swf::FillStyle> fill_styles);

// The colour of the first solid or non-empty gradient fill style; grey when there is none.
Color4 first_fill_color(std::span<const swf::FillStyle> fill_styles);

// One vertex per point: the mapped position, the colour, and the point's texture coordinate
// (or (0, 0) when none is given).
std::vector<MeshVertex> points_to_vertices(std::span<const std::array<float, 2>> points, const FloatMatrix& matrix,
                                           const Color4& color,
                                           std::span<const std::array<float, 2>> uvs = {});

}  // namespace kavriconverter_lib::engine
