/*
 * Draws triangle meshes into an RGBA byte buffer on the CPU, in one colour or from a texture, and
 * stretches finished pictures to the output size. A frame starts as a block of background pixels,
 * and the draw items are then painted over it in list order, so later items cover earlier ones.
 * Both mesh painters sort a triangle's vertices by height, walk its pixel rows and clip every
 * row's span to the memory that exists. Source pixels that are neither clear nor opaque go through
 * one shared blend.
 */
#include "engine/swf_cpu_renderer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include <fmt/format.h>

#include "numeric.hpp"

namespace kavriconverter_lib::engine {

namespace {

// ceil(2^32 / d): (n * r) >> 32 equals n / d for every n below 2^32 / 255, far above the largest
// numerator of the blend (255 * 254 + 255 * 255 * 254 / 255).
constexpr std::array<uint64_t, 256> make_reciprocals() {
    std::array<uint64_t, 256> table{};
    // Entry 0 stays 0 and must not be used as a divisor. For d = 3 the entry is 1431655766, and 10
    // times that, shifted right by 32, gives 3. The entry for 1 is 2^32 itself, which is why the
    // table holds 64-bit values.
    for (uint64_t d = 1; d < 256; ++d) table[d] = ((uint64_t{1} << 32) + d - 1) / d;
    return table;
}
constexpr std::array<uint64_t, 256> kReciprocal = make_reciprocals();

inline uint32_t div_by(uint32_t n, uint32_t d) { return static_cast<uint32_t>((n * kReciprocal[d]) >> 32); }

// fmax returns the other operand when one is NaN, so a NaN comes out as 0.
inline double clamp01(double t) { return std::fmin(std::fmax(t, 0.0), 1.0); }

// The result is widened to 64 bits so that the + 1 in row_range and column_range cannot overflow,
// even at the largest int32 value.
inline int64_t ceil_i32(double v) { return saturating_cast<int32_t>(std::ceil(v)); }
inline int64_t floor_i32(double v) { return saturating_cast<int32_t>(std::floor(v)); }

// Source-over of a source pixel with alpha 1..254 onto the target pixel p. An opaque target
// stays opaque and its channels reduce exactly to (s * sa + d * (255 - sa)) / 255.
inline void blend_pixel(uint8_t* p, uint32_t sr, uint32_t sg, uint32_t sb, uint32_t sa) {
    const uint32_t inv = 255 - sa;
    const uint32_t da = p[3];
    // With source 200 at alpha 128 over an opaque 100, the channel becomes (200 * 128 + 100 * 127)
    // / 255 = 150.
    if (da == 255) {
        p[0] = static_cast<uint8_t>((sr * sa + p[0] * inv) / 255);
        p[1] = static_cast<uint8_t>((sg * sa + p[1] * inv) / 255);
        p[2] = static_cast<uint8_t>((sb * sa + p[2] * inv) / 255);
        return;
    }
    // On a translucent target the old pixel counts only by its own alpha times what the source
    // lets through. With sa = 128 and da = 100, k is 12700 and the new alpha is 128 + 49 = 177.
    // Since sa is at least 1, oa is never 0 and the reciprocal lookup stays valid.
    const uint32_t k = da * inv;
    const uint32_t oa = sa + k / 255;
    p[0] = static_cast<uint8_t>(div_by(sr * sa + p[0] * k / 255, oa));
    p[1] = static_cast<uint8_t>(div_by(sg * sa + p[1] * k / 255, oa));
    p[2] = static_cast<uint8_t>(div_by(sb * sa + p[2] * k / 255, oa));
    p[3] = static_cast<uint8_t>(oa);
}

// One triangle with its corners in order of increasing y. The vertex numbers stay next to the
// coordinates so that the textured painter can fetch the matching uv values.
struct SortedTriangle {
    uint32_t v[3];  // vertex numbers, top to bottom
    double x[3];
    double y[3];
};

// The next triangle's vertices ordered by y; false when an index is out of range.
inline bool sorted_triangle(const Mesh& mesh, size_t first, SortedTriangle& t) {
    // The caller must make sure that first + 2 lies inside the index list. Both painters do so by
    // counting whole groups of three, which drops one or two leftover indices.
    const size_t count = mesh.vertices.size();
    uint32_t i0 = mesh.indices[first], i1 = mesh.indices[first + 1], i2 = mesh.indices[first + 2];
    if (i0 >= count || i1 >= count || i2 >= count) return false;
    auto y_of = [&](uint32_t i) { return double(mesh.vertices[i].position[1]); };
    // Three compare-and-swap steps sort three values: heights 5, 3, 1 become 3, 5, 1, then 3, 1,
    // 5, then 1, 3, 5.
    if (y_of(i1) < y_of(i0)) std::swap(i0, i1);
    if (y_of(i2) < y_of(i1)) std::swap(i1, i2);
    if (y_of(i1) < y_of(i0)) std::swap(i0, i1);
    t.v[0] = i0;
    t.v[1] = i1;
    t.v[2] = i2;
    for (int k = 0; k < 3; ++k) {
        t.x[k] = double(mesh.vertices[t.v[k]].position[0]);
        t.y[k] = double(mesh.vertices[t.v[k]].position[1]);
    }
    return true;
}

struct RowRange {
    int64_t begin;
    int64_t end;
};

// Rows [begin, end) to visit, cut to the target's height. A triangle from y 2.3 to 5.6 gives rows
// 3 to 6. The centre of the last row can lie below the triangle, which is why the edge positions
// are clamped later. A triangle outside the target yields an empty range.
inline RowRange row_range(const SortedTriangle& t, uint32_t height) {
    return {std::max<int64_t>(ceil_i32(t.y[0]), 0), std::min<int64_t>(ceil_i32(t.y[2]) + 1, int64_t{height})};
}

// Columns [begin, end) of a row that exist in a target of target_pixels pixels.
inline RowRange column_range(double left, double right, int64_t row, uint32_t width, uint64_t target_pixels) {
    // The span is widened outwards to whole pixels: left 3.2 and right 7.1 give columns 3 to 8.
    int64_t begin = std::max<int64_t>(floor_i32(left), 0);
    int64_t end = std::min<int64_t>(ceil_i32(right) + 1, int64_t{width});
    const uint64_t row_start = uint64_t(row) * width;
    // The buffer may be shorter than width times height. With width 10 and 45 pixels, row 4 starts
    // at pixel 40 and only columns 0 to 4 may be written. The row must not be negative, which
    // row_range ensures.
    const uint64_t available = target_pixels > row_start ? target_pixels - row_start : 0;
    if (uint64_t(std::max<int64_t>(end, 0)) > available) end = static_cast<int64_t>(available);
    return {begin, end};
}

struct SolidColor {
    uint8_t r, g, b, a;
};

// Maps 0.0..1.0 to 0..255. Values outside are held at the ends before the cast, and NaN becomes 0.
inline uint8_t color_byte(float v) {
    return saturating_cast<uint8_t>(std::fmin(std::fmax(v * 255.0f, 0.0f), 255.0f));
}

// Scans each triangle row by row and hands the writer a pointer to the first pixel of a span and
// the number of pixels. The span runs between the long edge, from top to bottom vertex, and
// whichever short edge lies at that height. Spans are already clipped, so the writer needs no
// bounds checks of its own.
template <class SpanWriter>
void fill_triangles(std::span<uint8_t> target, const Mesh& mesh, uint32_t width, uint32_t height, SpanWriter&& write) {
    const uint64_t target_pixels = target.size() / 4;
    const size_t groups = mesh.indices.size() / 3;
    SortedTriangle t;
    for (size_t g = 0; g < groups; ++g) {
        if (!sorted_triangle(mesh, g * 3, t)) continue;
        const double x0 = t.x[0], y0 = t.y[0], x1 = t.x[1], y1 = t.y[1], x2 = t.x[2], y2 = t.y[2];
        // Triangles less than half a pixel high are skipped, which also keeps the divisions by y2
        // - y0 away from zero.
        if (y2 - y0 < 0.5) continue;
        const RowRange rows = row_range(t, height);
        const bool long_flat = std::abs(y2 - y0) < 1e-10;
        const bool upper_flat = std::abs(y1 - y0) < 1e-10;
        const bool lower_flat = std::abs(y2 - y1) < 1e-10;
        for (int64_t r = rows.begin; r < rows.end; ++r) {
            // Edges are sampled at the row's centre. For corners (0,0), (10,4), (0,8), row 2 has
            // centre 2.5: the long edge gives x = 0, the upper short edge 2.5 / 4 * 10 = 6.25, and
            // columns 0 to 7 are filled.
            const double yc = double(r) + 0.5;
            double lo, hi;
            if (long_flat) {
                lo = std::min(x0, x2);
                hi = std::max(x0, x2);
            } else {
                const double xa = x0 + clamp01((yc - y0) / (y2 - y0)) * (x2 - x0);
                lo = hi = xa;
            }
            if (yc < y1) {
                if (upper_flat) {
                    lo = std::min({lo, x0, x1});
                    hi = std::max({hi, x0, x1});
                } else {
                    const double xb = x0 + clamp01((yc - y0) / (y1 - y0)) * (x1 - x0);
                    lo = std::min(lo, xb);
                    hi = std::max(hi, xb);
                }
            } else if (lower_flat) {
                // The row's centre is at or below a level bottom edge, so the span takes in that
                // whole edge. Interpolating here would divide by almost zero.
                lo = std::min({lo, x1, x2});
                hi = std::max({hi, x1, x2});
            } else {
                const double xb = x1 + clamp01((yc - y1) / (y2 - y1)) * (x2 - x1);
                lo = std::min(lo, xb);
                hi = std::max(hi, xb);
            }
            const RowRange cols = column_range(lo, hi, r, width, target_pixels);
            if (cols.begin >= cols.end) continue;
            // The offset is computed in 64 bits, because row times width times 4 can exceed 32
            // bits.
            uint8_t* row = target.data() + uint64_t(r) * width * 4;
            write(row + cols.begin * 4, size_t(cols.end - cols.begin));
        }
    }
}

}  // namespace

// Paints the mesh in one colour. Alpha 0 draws nothing and alpha 255 overwrites the pixels
// directly, which leaves 1 to 254 for blend_pixel, the range it requires.
void rasterize_solid_mesh(std::span<uint8_t> target, const Mesh& mesh, const Color4& color, uint32_t width,
                          uint32_t height) {
    const SolidColor c{color_byte(color[0]), color_byte(color[1]), color_byte(color[2]), color_byte(color[3])};
    if (c.a == 0 || mesh.indices.size() < 3) return;
    if (c.a == 255) {
        const uint8_t bytes[4] = {c.r, c.g, c.b, 255};
        uint32_t word;
        // Copying the bytes into a word and back keeps their order on any machine and needs no
        // alignment of the target.
        std::memcpy(&word, bytes, 4);
        fill_triangles(target, mesh, width, height, [word](uint8_t* p, size_t n) {
            for (size_t i = 0; i < n; ++i) std::memcpy(p + i * 4, &word, 4);
        });
        return;
    }
    const uint32_t sr = c.r, sg = c.g, sb = c.b, sa = c.a;
    fill_triangles(target, mesh, width, height, [=](uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i) blend_pixel(p + i * 4, sr, sg, sb, sa);
    });
}

// Paints the mesh with the nearest texel, interpolating uv linearly first down the edges and then
// across each row. Triangle sorting and clipping are the same as for solid meshes, but the
// texture's alpha decides pixel by pixel whether to skip, overwrite or blend.
void rasterize_textured_mesh(std::span<uint8_t> target, const Mesh& mesh, const MeshTexture& texture, uint32_t width,
                             uint32_t height) {
    if (mesh.indices.empty() || texture.width == 0 || texture.height == 0) return;
    const uint64_t target_pixels = target.size() / 4;
    const uint64_t texels = texture.rgba.size() / 4;
    const uint32_t tw = texture.width, th = texture.height;
    const float tw_f = float(tw), th_f = float(th);
    const float u_max = float(tw - 1), v_max = float(th - 1);
    const size_t groups = mesh.indices.size() / 3;
    SortedTriangle t;
    for (size_t g = 0; g < groups; ++g) {
        if (!sorted_triangle(mesh, g * 3, t)) continue;
        const double y0 = t.y[0], y1 = t.y[1], y2 = t.y[2];
        if (y2 - y0 < 0.5) continue;
        double u[3], v[3];
        for (int k = 0; k < 3; ++k) {
            u[k] = double(mesh.vertices[t.v[k]].uv[0]);
            v[k] = double(mesh.vertices[t.v[k]].uv[1]);
        }
        const RowRange rows = row_range(t, height);
        for (int64_t r = rows.begin; r < rows.end; ++r) {
            const double yc = double(r) + 0.5;
            // ta is the share of the long edge passed at this row. The same share gives x, u and
            // v, so the texture position stays tied to the edge.
            const double ta = clamp01((yc - y0) / (y2 - y0));
            const double xa = t.x[0] + ta * (t.x[2] - t.x[0]);
            const double ua = u[0] + ta * (u[2] - u[0]);
            const double va = v[0] + ta * (v[2] - v[0]);
            const int s0 = y1 > yc ? 0 : 1;  // short edge: top-middle or middle-bottom
            const int s1 = s0 + 1;
            const double edge_h = t.y[s1] - t.y[s0];
            // A level short edge has no height to divide by, so its first vertex is used. At a
            // level bottom that is the middle vertex, while the long edge supplies the bottom one,
            // so the span still covers the edge.
            const double tb = edge_h > 1e-10 ? clamp01((yc - t.y[s0]) / edge_h) : 0.0;
            const double xb = t.x[s0] + tb * (t.x[s1] - t.x[s0]);
            const double ub = u[s0] + tb * (u[s1] - u[s0]);
            const double vb = v[s0] + tb * (v[s1] - v[s0]);
            // Each end's uv must swap together with its x, or the texture would run backwards
            // across the row.
            double left = xb, right = xa, ul = ub, vl = vb, ur = ua, vr = va;
            if (xa < xb) {
                left = xa;
                right = xb;
                ul = ua;
                vl = va;
                ur = ub;
                vr = vb;
            }
            const RowRange cols = column_range(left, right, r, width, target_pixels);
            if (cols.begin >= cols.end) continue;
            const double span = right - left;
            uint8_t* row = target.data() + uint64_t(r) * width * 4;
            for (int64_t c = cols.begin; c < cols.end; ++c) {
                // With left 2 and right 10, column 5 gives (5.5 - 2) / 8 = 0.4375. Columns added
                // by rounding outwards are clamped to the uv of the nearer end.
                const double s = span > 1e-10 ? clamp01((double(c) + 0.5 - left) / span) : 0.0;
                const float uf = static_cast<float>(ul + s * (ur - ul));
                const float vf = static_cast<float>(vl + s * (vr - vl));
                // In a texture 64 wide, u = 0.5 picks column 32, and u = 1.0 gives 64, which is
                // held at 63. Coordinates outside 0..1 therefore repeat the border texel instead
                // of wrapping round.
                const uint32_t tx = saturating_cast<uint32_t>(std::fmin(std::fmax(uf * tw_f, 0.0f), u_max));
                const uint32_t ty = saturating_cast<uint32_t>(std::fmin(std::fmax(vf * th_f, 0.0f), v_max));
                // For very wide textures float(tw - 1) can round up past the last column, so the
                // column is limited once more as an integer. The row needs no such step, because
                // the next test rejects any texel beyond the data.
                const uint64_t texel = uint64_t(ty) * tw + std::min(tx, tw - 1);
                if (texel >= texels) continue;
                const uint8_t* src = texture.rgba.data() + texel * 4;
                uint8_t* p = row + c * 4;
                const uint32_t sa = src[3];
                if (sa == 0) continue;
                if (sa == 255) {
                    p[0] = src[0];
                    p[1] = src[1];
                    p[2] = src[2];
                    p[3] = 255;
                } else {
                    blend_pixel(p, src[0], src[1], src[2], sa);
                }
            }
        }
    }
}

// Allocates a frame and fills it with the background, whose lowest byte is red and highest alpha:
// 0xFF000080 is stored as 128, 0, 0, 255. A size that cannot be allocated comes back as a render
// error rather than an exception.
Result<RgbaFrame> make_filled_frame(uint32_t width, uint32_t height, ColorWord background) {
    RgbaFrame frame;
    frame.width = width;
    frame.height = height;
    const uint64_t pixels = uint64_t{width} * height;  // below 2^64
    // Dividing the limit by 4 keeps the check itself from overflowing and guarantees that pixels *
    // 4 fits below.
    if (pixels > frame.data.max_size() / 4) {
        return fail(AppError::render(fmt::format("Cannot allocate a {}x{} RGBA frame", width, height)));
    }
    try {
        frame.data.resize(pixels * 4);
    } catch (const std::bad_alloc&) {
        return fail(AppError::render(fmt::format("Cannot allocate a {}x{} RGBA frame", width, height)));
    } catch (const std::length_error&) {
        return fail(AppError::render(fmt::format("Cannot allocate a {}x{} RGBA frame", width, height)));
    }
    // resize has already zeroed the bytes, so a background of 0 needs no second pass.
    if (background != 0) {
        const uint8_t bytes[4] = {uint8_t(background), uint8_t(background >> 8), uint8_t(background >> 16),
                                  uint8_t(background >> 24)};
        uint8_t* p = frame.data.data();
        for (uint64_t i = 0; i < pixels; ++i) std::memcpy(p + i * 4, bytes, 4);
    }
    return frame;
}

// Stretches the source over the whole frame by nearest neighbour, each axis on its own, so
// proportions are not kept. Source pixels replace the background, alpha included, without
// blending. The background shows only where the source has no data.
Result<RgbaFrame> scale_nearest_frame(std::span<const uint8_t> rgba, uint32_t source_width, uint32_t source_height,
                                      ColorWord background, uint32_t width, uint32_t height) {
    auto frame = make_filled_frame(width, height, background);
    if (!frame) return frame;
    if (source_width == 0 || source_height == 0 || width == 0 || height == 0 || rgba.empty()) return frame;
    const uint64_t sw = source_width, sh = source_height, w = width, h = height;
    const uint64_t source_pixels = rgba.size() / 4;
    std::vector<uint64_t> columns;
    try {
        columns.resize(w);
    } catch (const std::bad_alloc&) {
        return fail(AppError::render(fmt::format("Cannot allocate a {}x{} RGBA frame", width, height)));
    }
    // The column mapping is the same for every row, so it is worked out once. From 4 to 8 pixels
    // wide it is 0, 0, 1, 1, 2, 2, 3, 3.
    for (uint64_t x = 0; x < w; ++x) columns[x] = x * sw / w;
    uint8_t* out = frame->data.data();
    for (uint64_t y = 0; y < h; ++y) {
        const uint64_t sy = y * sh / h;
        const uint64_t row_start = sy * sw;  // at most sh * sw - sw: no overflow
        if (row_start >= source_pixels) continue;
        uint8_t* dst = out + y * w * 4;
        // The mapping never decreases, so if the last column lies inside the source the whole row
        // does, and the check per pixel can be dropped.
        if (row_start + columns[w - 1] < source_pixels) {
            const uint8_t* src = rgba.data() + row_start * 4;
            for (uint64_t x = 0; x < w; ++x) std::memcpy(dst + x * 4, src + columns[x] * 4, 4);
            continue;
        }
        // The source data ends within this row, so each pixel is tested and those past the end
        // keep the background.
        for (uint64_t x = 0; x < w; ++x) {
            const uint64_t index = row_start + columns[x];
            if (index < source_pixels) std::memcpy(dst + x * 4, rgba.data() + index * 4, 4);
        }
    }
    return frame;
}

Result<RgbaFrame> CpuRenderer::render_frame(ColorWord background, const std::vector<DrawItem>& items) {
    auto frame = make_filled_frame(width_, height_, background);
    if (!frame) return frame;
    std::span<uint8_t> target(frame->data);
    for (const auto& item : items) {
        // A texture takes precedence, and the item's colour is then not used.
        if (item.mesh.texture) {
            rasterize_textured_mesh(target, item.mesh, *item.mesh.texture, width_, height_);
        } else if (!item.mesh.indices.empty()) {
            rasterize_solid_mesh(target, item.mesh, item.color, width_, height_);
        }
    }
    return frame;
}

// Fits a finished picture to the renderer's own output size.
Result<RgbaFrame> CpuRenderer::compose_scaled_frame(const std::vector<uint8_t>& rgba, uint32_t source_width,
                                                    uint32_t source_height, ColorWord background) {
    return scale_nearest_frame(rgba, source_width, source_height, background, width_, height_);
}

}  // namespace kavriconverter_lib::engine
