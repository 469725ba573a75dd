// Placement arithmetic shared by composition and text layout: concatenating two SWF matrices
// and applying an SWF colour transform to a mesh colour.
#pragma once

#include "engine/render/mesh.hpp"
#include "engine/swf/swf_types.hpp"

namespace kavriconverter_lib::engine {

// parent × child. a..d are taken as reals (value / 65536) and the products computed in 64-bit
// floats; translations stay in twips: tx = P.a·C.tx + P.c·C.ty + P.tx (likewise ty). Every
// result is truncated toward zero to signed 32-bit, saturating, NaN giving 0.
swf::Matrix concat_matrix(const swf::Matrix& parent, const swf::Matrix& child);

// The identity transform returns the colour unchanged. Otherwise each channel becomes a byte
// (c × 255, halves away from zero, clamped to 0..255); a colour whose alpha byte is 0 keeps its
// bytes; else v -> clamp(((v × mult) >> 8) + add, 0, 255) per channel. Result: bytes / 255.
Color4 apply_color_transform(const Color4& color, const swf::ColorTransform& transform);

}  // namespace kavriconverter_lib::engine
