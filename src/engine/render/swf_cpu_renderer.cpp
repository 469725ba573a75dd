#include "engine/render/swf_cpu_renderer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "numeric.hpp"

namespace kavriconverter_lib::engine {

namespace {

// ceil(2^32 / d): (n * r) >> 32 equals n / d for every n below 2^32 / 255, far above the largest
// numerator of the blend (255 * 254 + 255 * 255 * 254 / 255).
constexpr std::array<uint64_t, 256> make_reciprocals() {
    std::array<uint64_t, 256> table{};
    for (uint64_t d = 1; d < 256; ++d) table[d] = ((uint64_t{1} << 32) + d - 1) / d;
    return table;
}
constexpr std::array<uint64_t, 256> kReciprocal = make_reciprocals();

inline uint32_t div_by(uint32_t n, uint32_t d) { return static_cast<uint32_t>((n * kReciprocal[d]) >> 32); }

// Clamps that send NaN to the lower bound, as fmin(fmax(v, 0), hi) does, without a libm call.
inline double clamp01(double t) { return t > 0.0 ? (t < 1.0 ? t : 1.0) : 0.0; }
inline float clamp_to(float v, float hi) { return v > 0.0f ? (v < hi ? v : hi) : 0.0f; }

// ceil saturated to the signed 32-bit range, NaN giving 0.
inline int64_t ceil_i32(double v) {
    if (!(v > -2147483648.0)) return v != v ? 0 : INT32_MIN;
    if (!(v < 2147483647.0)) return INT32_MAX;
    const auto t = static_cast<int64_t>(v);
    return t + (static_cast<double>(t) < v);
}

// Source-over of a source pixel with alpha 1..254 onto the target pixel p. An opaque target
// stays opaque and its channels reduce exactly to (s * sa + d * (255 - sa)) / 255.
inline void blend_pixel(uint8_t* p, uint32_t sr, uint32_t sg, uint32_t sb, uint32_t sa) {
    const uint32_t inv = 255 - sa;
    const uint32_t da = p[3];
    if (da == 255) {
        p[0] = static_cast<uint8_t>((sr * sa + p[0] * inv) / 255);
        p[1] = static_cast<uint8_t>((sg * sa + p[1] * inv) / 255);
        p[2] = static_cast<uint8_t>((sb * sa + p[2] * inv) / 255);
        return;
    }
    // With a faint target the truncated k / 255 leaves oa short of the weights, and a channel
    // can come out above 255: it is clamped rather than wrapped.
    const uint32_t k = da * inv;
    const uint32_t oa = sa + k / 255;
    p[0] = static_cast<uint8_t>(std::min(div_by(sr * sa + p[0] * k / 255, oa), 255u));
    p[1] = static_cast<uint8_t>(std::min(div_by(sg * sa + p[1] * k / 255, oa), 255u));
    p[2] = static_cast<uint8_t>(std::min(div_by(sb * sa + p[2] * k / 255, oa), 255u));
    p[3] = static_cast<uint8_t>(oa);
}

#if defined(__SSE2__)
// The first n (0..4) pixel lanes of a 16-byte block.
inline __m128i first_lanes(size_t n) {
    return _mm_cmplt_epi32(_mm_setr_epi32(0, 1, 2, 3), _mm_set1_epi32(static_cast<int>(n)));
}
#endif

// n pixels of one 32-bit colour word at p. A short tail is written as one 16-byte block that
// keeps the pixels after the span when those bytes exist before limit.
inline void fill_words(uint8_t* p, size_t n, uint32_t word, const uint8_t* limit) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i w4 = _mm_set1_epi32(static_cast<int>(word));
    for (; i + 8 <= n; i += 8) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i * 4), w4);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i * 4 + 16), w4);
    }
    if (i + 4 <= n) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p + i * 4), w4);
        i += 4;
    }
    if (i < n && p + i * 4 + 16 <= limit) {
        auto* q = reinterpret_cast<__m128i*>(p + i * 4);
        const __m128i keep = first_lanes(n - i);
        _mm_storeu_si128(q, _mm_or_si128(_mm_and_si128(keep, w4), _mm_andnot_si128(keep, _mm_loadu_si128(q))));
        return;
    }
#else
    (void)limit;
#endif
    for (; i < n; ++i) std::memcpy(p + i * 4, &word, 4);
}

// One flat source colour with alpha 1..254, ready for blending.
struct BlendColor {
    uint32_t r = 0, g = 0, b = 0, a = 0;
#if defined(__SSE2__)
    __m128i source = _mm_setzero_si128();  // channel * alpha, two pixels of 16-bit lanes
    __m128i inv = _mm_setzero_si128();     // 255 - alpha

    BlendColor() = default;
    BlendColor(uint32_t r_, uint32_t g_, uint32_t b_, uint32_t a_)
        : r(r_), g(g_), b(b_), a(a_),
          source(_mm_setr_epi16(short(r_ * a_), short(g_ * a_), short(b_ * a_), 0, short(r_ * a_), short(g_ * a_),
                                short(b_ * a_), 0)),
          inv(_mm_set1_epi16(short(255 - a_))) {}
#else
    BlendColor() = default;
    BlendColor(uint32_t r_, uint32_t g_, uint32_t b_, uint32_t a_) : r(r_), g(g_), b(b_), a(a_) {}
#endif
};

// n pixels blended with one source colour, four at a time where the four targets are opaque:
// there (x * 0x8081) >> 23 equals x / 255 for every 16-bit x. Other pixels take blend_pixel.
// With kOpaqueTarget every target pixel is known to be opaque and is not tested.
template <bool kOpaqueTarget>
inline void blend_span(uint8_t* p, size_t n, const BlendColor& c, const uint8_t* limit) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xFF000000u));
    const __m128i not_alpha = _mm_set1_epi32(0x00FFFFFF);
    const __m128i ones = _mm_set1_epi32(-1);
    const __m128i magic = _mm_set1_epi16(short(0x8081));
    auto blend_opaque = [&](__m128i d) {
        const __m128i lo = _mm_add_epi16(c.source, _mm_mullo_epi16(_mm_unpacklo_epi8(d, zero), c.inv));
        const __m128i hi = _mm_add_epi16(c.source, _mm_mullo_epi16(_mm_unpackhi_epi8(d, zero), c.inv));
        const __m128i lo_q = _mm_srli_epi16(_mm_mulhi_epu16(lo, magic), 7);
        const __m128i hi_q = _mm_srli_epi16(_mm_mulhi_epu16(hi, magic), 7);
        return _mm_or_si128(_mm_packus_epi16(lo_q, hi_q), alpha);
    };
    for (; i + 8 <= n; i += 8) {
        uint8_t* q = p + i * 4;
        const __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16));
        if constexpr (!kOpaqueTarget) {
            const __m128i opaque = _mm_and_si128(_mm_cmpeq_epi32(_mm_or_si128(d0, not_alpha), ones),
                                                 _mm_cmpeq_epi32(_mm_or_si128(d1, not_alpha), ones));
            if (_mm_movemask_epi8(opaque) != 0xFFFF) {
                for (int k = 0; k < 8; ++k) blend_pixel(q + k * 4, c.r, c.g, c.b, c.a);
                continue;
            }
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), blend_opaque(d0));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 16), blend_opaque(d1));
    }
    for (; i + 4 <= n; i += 4) {
        uint8_t* q = p + i * 4;
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        if (!kOpaqueTarget && _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_or_si128(d, not_alpha), ones)) != 0xFFFF) {
            for (int k = 0; k < 4; ++k) blend_pixel(q + k * 4, c.r, c.g, c.b, c.a);
            continue;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), blend_opaque(d));
    }
    if (i < n && p + i * 4 + 16 <= limit) {
        uint8_t* q = p + i * 4;
        const __m128i keep = first_lanes(n - i);
        const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
        const __m128i opaque = _mm_cmpeq_epi32(_mm_or_si128(d, not_alpha), ones);
        if (kOpaqueTarget || _mm_movemask_epi8(_mm_or_si128(opaque, _mm_andnot_si128(keep, ones))) == 0xFFFF) {
            const __m128i out = _mm_or_si128(_mm_and_si128(keep, blend_opaque(d)), _mm_andnot_si128(keep, d));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(q), out);
            return;
        }
    }
#else
    (void)limit;
#endif
    for (; i < n; ++i) blend_pixel(p + i * 4, c.r, c.g, c.b, c.a);
}

inline uint8_t color_byte(float v) { return saturating_cast<uint8_t>(clamp_to(v * 255.0f, 255.0f)); }

struct RowRange {
    int64_t begin;
    int64_t end;
};

// How one item's triangles are painted.
struct Paint {
    enum class Kind : uint8_t { Opaque, Blend, Textured } kind = Kind::Opaque;
    uint32_t word = 0;  // Opaque: the pixel
    BlendColor blend;   // Blend
    const MeshTexture* texture = nullptr;
};

// A drawable triangle: vertices ordered top to bottom, its row range already clipped.
struct Triangle {
    double x[3];
    double y[3];
    double u[3];
    double v[3];
    int64_t row_begin;
    int64_t row_end;
    uint32_t paint;
};

// Triangles are drawn band by band (a band of rows fits the cache), each band taking every
// triangle that reaches it in drawing order, so each pixel sees the same sequence of writes
// as drawing triangle after triangle over the whole frame.
class Rasterizer {
public:
    // opaque_target: every target pixel is opaque (and so stays: every paint keeps it opaque).
    Rasterizer(std::span<uint8_t> target, uint32_t width, uint32_t height, bool opaque_target = false)
        : target_(target),
          limit_(target.data() + target.size()),
          target_pixels_(target.size() / 4),
          full_rows_(width == 0 ? 0 : target_pixels_ / width),
          width_(width),
          height_(height),
          opaque_target_(opaque_target) {
        const uint64_t row_bytes = std::max<uint64_t>(uint64_t{width} * 4, 1);
        band_rows_ = std::clamp<uint64_t>(kBandBytes / row_bytes, 4, 1024);
    }

    void add_solid(const Mesh& mesh, const Color4& color) {
        const uint8_t r = color_byte(color[0]), g = color_byte(color[1]), b = color_byte(color[2]),
                      a = color_byte(color[3]);
        if (a == 0 || mesh.indices.size() < 3) return;
        Paint p;
        if (a == 255) {
            const uint8_t bytes[4] = {r, g, b, 255};
            std::memcpy(&p.word, bytes, 4);
        } else {
            p.kind = Paint::Kind::Blend;
            p.blend = BlendColor(r, g, b, a);
        }
        add_mesh(mesh, p);
    }

    void add_textured(const Mesh& mesh, const MeshTexture& texture) {
        if (mesh.indices.empty() || texture.width == 0 || texture.height == 0) return;
        Paint p;
        p.kind = Paint::Kind::Textured;
        p.texture = &texture;
        add_mesh(mesh, p);
    }

    void finish() { flush(); }

private:
    static constexpr uint64_t kBandBytes = 256 * 1024;
    // Triangles (and their band entries) are drawn in chunks to bound the working memory.
    static constexpr size_t kChunkTriangles = 16384;
    static constexpr uint64_t kChunkEntries = uint64_t{1} << 22;

    void add_mesh(const Mesh& mesh, const Paint& paint) {
        paints_.push_back(paint);
        const auto paint_index = static_cast<uint32_t>(paints_.size() - 1);
        const bool textured = paint.kind == Paint::Kind::Textured;
        const size_t count = mesh.vertices.size();
        const size_t groups = mesh.indices.size() / 3;
        for (size_t g = 0; g < groups; ++g) {
            uint32_t i0 = mesh.indices[g * 3], i1 = mesh.indices[g * 3 + 1], i2 = mesh.indices[g * 3 + 2];
            if (i0 >= count || i1 >= count || i2 >= count) continue;
            auto y_of = [&](uint32_t i) { return double(mesh.vertices[i].position[1]); };
            if (y_of(i1) < y_of(i0)) std::swap(i0, i1);
            if (y_of(i2) < y_of(i1)) std::swap(i1, i2);
            if (y_of(i1) < y_of(i0)) std::swap(i0, i1);
            Triangle t;
            const uint32_t order[3] = {i0, i1, i2};
            for (int k = 0; k < 3; ++k) {
                const MeshVertex& v = mesh.vertices[order[k]];
                t.x[k] = double(v.position[0]);
                t.y[k] = double(v.position[1]);
                t.u[k] = textured ? double(v.uv[0]) : 0.0;
                t.v[k] = textured ? double(v.uv[1]) : 0.0;
            }
            // Rows whose centre lies in [y0, y2): a centre on the top edge is covered, one on
            // the bottom edge belongs to the triangle below.
            if (!(t.y[2] > t.y[0])) continue;
            t.row_begin = std::max<int64_t>(ceil_i32(t.y[0] - 0.5), 0);
            t.row_end = std::min<int64_t>(ceil_i32(t.y[2] - 0.5), int64_t{height_});
            if (t.row_begin >= t.row_end) continue;
            t.paint = paint_index;
            triangles_.push_back(t);
            entries_ += uint64_t(t.row_end - 1) / band_rows_ - uint64_t(t.row_begin) / band_rows_ + 1;
            if (triangles_.size() >= kChunkTriangles || entries_ >= kChunkEntries) flush();
        }
    }

    void flush() {
        if (triangles_.empty()) return;
        // Bin the triangles by band over the bands this chunk reaches, keeping their order
        // within each band.
        uint64_t first = UINT64_MAX, last = 0;
        for (const auto& t : triangles_) {
            first = std::min(first, uint64_t(t.row_begin) / band_rows_);
            last = std::max(last, uint64_t(t.row_end - 1) / band_rows_);
        }
        const uint64_t bands = last - first + 1;
        band_start_.assign(bands + 1, 0);
        for (const auto& t : triangles_) {
            for (uint64_t b = uint64_t(t.row_begin) / band_rows_; b <= uint64_t(t.row_end - 1) / band_rows_; ++b) {
                ++band_start_[b - first + 1];
            }
        }
        for (uint64_t b = 0; b < bands; ++b) band_start_[b + 1] += band_start_[b];
        binned_.resize(band_start_[bands]);
        fill_pos_.assign(band_start_.begin(), band_start_.end() - 1);
        for (size_t i = 0; i < triangles_.size(); ++i) {
            const auto& t = triangles_[i];
            for (uint64_t b = uint64_t(t.row_begin) / band_rows_; b <= uint64_t(t.row_end - 1) / band_rows_; ++b) {
                binned_[fill_pos_[b - first]++] = static_cast<uint32_t>(i);
            }
        }
        for (uint64_t b = 0; b < bands; ++b) {
            const int64_t band_begin = int64_t((b + first) * band_rows_);
            const int64_t band_end = std::min<int64_t>(band_begin + int64_t(band_rows_), height_);
            for (uint64_t k = band_start_[b]; k < band_start_[b + 1]; ++k) {
                const Triangle& t = triangles_[binned_[k]];
                const RowRange rows{std::max(t.row_begin, band_begin), std::min(t.row_end, band_end)};
                const Paint& p = paints_[t.paint];
                if (p.kind == Paint::Kind::Textured) {
                    textured_rows(t, rows, *p.texture);
                } else {
                    solid_rows(t, rows, p);
                }
            }
        }
        triangles_.clear();
        entries_ = 0;
    }

    // Columns [begin, end) of a row whose pixel centres lie in [left, right) and that exist in
    // the target: a centre on a left edge is covered, one on a right edge belongs to the
    // neighbour on the right (with the row rule, the top-left fill rule).
    RowRange columns(double left, double right, int64_t row) const {
        const int64_t begin = std::max<int64_t>(ceil_i32(left - 0.5), 0);
        int64_t end = std::min<int64_t>(ceil_i32(right - 0.5), int64_t{width_});
        if (uint64_t(row) >= full_rows_) {
            const uint64_t row_start = uint64_t(row) * width_;
            const uint64_t available = target_pixels_ > row_start ? target_pixels_ - row_start : 0;
            if (uint64_t(std::max<int64_t>(end, 0)) > available) end = static_cast<int64_t>(available);
        }
        return {begin, end};
    }

    uint8_t* row_pointer(int64_t row) const { return target_.data() + uint64_t(row) * width_ * 4; }

    // The rows of a triangle: the long edge (top-bottom) against the top-middle edge while the
    // row centre is above the middle vertex, then against the middle-bottom edge. An edge's x at
    // a row centre is computed from its own end points only, the same way in every triangle
    // that shares it, so neighbours meet without a gap or an overlap.
    void solid_rows(const Triangle& t, RowRange rows, const Paint& paint) const {
        const double x0 = t.x[0], y0 = t.y[0], x1 = t.x[1], y1 = t.y[1], x2 = t.x[2], y2 = t.y[2];
        const double long_slope = (x2 - x0) / (y2 - y0);
        auto span = [&](int64_t r, double xa, double xb) __attribute__((always_inline)) {
            const RowRange cols = columns(std::min(xa, xb), std::max(xa, xb), r);
            if (cols.begin >= cols.end) return;
            uint8_t* p = row_pointer(r) + cols.begin * 4;
            const auto n = size_t(cols.end - cols.begin);
            if (paint.kind == Paint::Kind::Opaque) {
                fill_words(p, n, paint.word, limit_);
            } else {
                if (opaque_target_) {
                    blend_span<true>(p, n, paint.blend, limit_);
                } else {
                    blend_span<false>(p, n, paint.blend, limit_);
                }
            }
        };
        int64_t r = rows.begin;
        if (double(r) + 0.5 < y1) {
            const double upper_slope = (x1 - x0) / (y1 - y0);
            for (; r < rows.end && double(r) + 0.5 < y1; ++r) {
                const double dy = double(r) + 0.5 - y0;
                span(r, x0 + dy * long_slope, x0 + dy * upper_slope);
            }
        }
        if (r < rows.end) {
            const double lower_slope = (x2 - x1) / (y2 - y1);
            for (; r < rows.end; ++r) {
                const double yc = double(r) + 0.5;
                span(r, x0 + (yc - y0) * long_slope, x1 + (yc - y1) * lower_slope);
            }
        }
    }

    void textured_rows(const Triangle& t, RowRange rows, const MeshTexture& texture) const {
        const std::span<const uint8_t> bytes = texture.bytes();
        const uint8_t* rgba = bytes.data();
        const uint64_t texels = bytes.size() / 4;
        const uint32_t tw = texture.width, th = texture.height;
        const float tw_f = float(tw), th_f = float(th);
        const float u_max = float(tw - 1), v_max = float(th - 1);
        const double y0 = t.y[0], y1 = t.y[1], y2 = t.y[2];
        for (int64_t r = rows.begin; r < rows.end; ++r) {
            const double yc = double(r) + 0.5;
            const double ta = clamp01((yc - y0) / (y2 - y0));
            const double xa = t.x[0] + ta * (t.x[2] - t.x[0]);
            const double ua = t.u[0] + ta * (t.u[2] - t.u[0]);
            const double va = t.v[0] + ta * (t.v[2] - t.v[0]);
            const int s0 = y1 > yc ? 0 : 1;  // short edge: top-middle or middle-bottom
            const int s1 = s0 + 1;
            const double edge_h = t.y[s1] - t.y[s0];
            const double tb = edge_h > 1e-10 ? clamp01((yc - t.y[s0]) / edge_h) : 0.0;
            const double xb = t.x[s0] + tb * (t.x[s1] - t.x[s0]);
            const double ub = t.u[s0] + tb * (t.u[s1] - t.u[s0]);
            const double vb = t.v[s0] + tb * (t.v[s1] - t.v[s0]);
            double left = xb, right = xa, ul = ub, vl = vb, ur = ua, vr = va;
            if (xa < xb) {
                left = xa;
                right = xb;
                ul = ua;
                vl = va;
                ur = ub;
                vr = vb;
            }
            const RowRange cols = columns(left, right, r);
            if (cols.begin >= cols.end) continue;
            // uv along the row at each pixel centre; the centres lie inside [left, right).
            const double span = right - left;
            const double inv = span > 1e-10 ? 1.0 / span : 0.0;
            const double du = (ur - ul) * inv, dv = (vr - vl) * inv;
            uint8_t* p = row_pointer(r) + cols.begin * 4;
            const double offset = double(cols.begin) + 0.5 - left;
            const auto n = size_t(cols.end - cols.begin);
            if (dv == 0.0) {
                // A row of constant v (axis-aligned bitmaps): one texel row for all of it.
                const uint64_t ty = texel_index(static_cast<float>(vl + offset * dv), th_f, v_max, th);
                textured_span(p, n, offset, ul, du, ty * tw, rgba, texels, tw_f, u_max, tw);
            } else {
                for (size_t i = 0; i < n; ++i, p += 4) {
                    const double at = offset + double(i);
                    const uint64_t ty = texel_index(static_cast<float>(vl + at * dv), th_f, v_max, th);
                    textured_span(p, 1, at, ul, du, ty * tw, rgba, texels, tw_f, u_max, tw);
                }
            }
        }
    }

    // Nearest texel of a coordinate 0..1: clamped to 0 .. size - 1 (NaN to 0), so the
    // truncation is exact; the min guards a size - 1 that rounded up as a float.
    static uint64_t texel_index(float coordinate, float size_f, float max_f, uint64_t size) {
        const auto t = static_cast<int64_t>(std::min(std::max(0.0f, coordinate * size_f), max_f));
        return std::min<uint64_t>(static_cast<uint64_t>(t), size - 1);
    }

    // One pixel from a texel: copied when opaque, blended when translucent, left when clear.
    static void put_texel(uint8_t* p, const uint8_t* src) {
        const uint32_t sa = src[3];
        if (sa == 255) {
            std::memcpy(p, src, 4);  // alpha 255 included
        } else if (sa != 0) {
            blend_pixel(p, src[0], src[1], src[2], sa);
        }
    }

    // n pixels of one texel row (row_start: its first texel), u stepping along the pixels.
    static void textured_span(uint8_t* p, size_t n, double offset, double ul, double du, uint64_t row_start,
                              const uint8_t* rgba, uint64_t texels, float tw_f, float u_max, uint64_t tw) {
        size_t i = 0;
#if defined(__SSE2__)
        // Four pixels at a time where the whole texel row exists and its width is exact as a
        // float (so the clamped value needs no further bound): the same float steps as below.
        if (tw < (uint64_t{1} << 24) && row_start + tw <= texels) {
            const __m128 size = _mm_set1_ps(tw_f), top = _mm_set1_ps(u_max), zero = _mm_setzero_ps();
            const uint8_t* row = rgba + row_start * 4;
            for (; i + 4 <= n; i += 4, p += 16) {
                const double at = offset + double(i);
                const __m128 lo = _mm_cvtpd_ps(_mm_setr_pd(ul + at * du, ul + (at + 1.0) * du));
                const __m128 hi = _mm_cvtpd_ps(_mm_setr_pd(ul + (at + 2.0) * du, ul + (at + 3.0) * du));
                const __m128 u = _mm_movelh_ps(lo, hi);
                // max(x, 0) gives 0 for NaN, as the scalar clamp does.
                const __m128 clamped = _mm_min_ps(_mm_max_ps(_mm_mul_ps(u, size), zero), top);
                alignas(16) int32_t tx[4];
                _mm_store_si128(reinterpret_cast<__m128i*>(tx), _mm_cvttps_epi32(clamped));
                uint32_t texel[4];
                for (int k = 0; k < 4; ++k) std::memcpy(&texel[k], row + size_t(tx[k]) * 4, 4);
                if ((texel[0] & texel[1] & texel[2] & texel[3]) >> 24 == 255) {
                    std::memcpy(p, texel, 16);
                } else {
                    for (int k = 0; k < 4; ++k) put_texel(p + k * 4, row + size_t(tx[k]) * 4);
                }
            }
        }
#endif
        for (; i < n; ++i, p += 4) {
            const uint64_t texel = row_start + texel_index(static_cast<float>(ul + (offset + double(i)) * du), tw_f,
                                                           u_max, tw);
            if (texel < texels) put_texel(p, rgba + texel * 4);
        }
    }

    std::span<uint8_t> target_;
    const uint8_t* limit_;  // end of the target's bytes
    uint64_t target_pixels_;
    uint64_t full_rows_;  // rows wholly inside the target's bytes
    uint32_t width_;
    uint32_t height_;
    bool opaque_target_;
    uint64_t band_rows_ = 4;
    std::vector<Paint> paints_;
    std::vector<Triangle> triangles_;
    uint64_t entries_ = 0;  // band entries of triangles_
    std::vector<uint64_t> band_start_;
    std::vector<uint64_t> fill_pos_;
    std::vector<uint32_t> binned_;
};

}  // namespace

namespace {

// Runs add(rasterizer) and draws; working memory running out is a Render error.
template <class Add>
Status draw_one(std::span<uint8_t> target, uint32_t width, uint32_t height, Add&& add) {
    try {
        Rasterizer r(target, width, height);
        add(r);
        r.finish();
    } catch (const std::bad_alloc&) {
        return fail(AppError::render("Out of memory while drawing a mesh"));
    }
    return {};
}

}  // namespace

Status rasterize_solid_mesh(std::span<uint8_t> target, const Mesh& mesh, const Color4& color, uint32_t width,
                            uint32_t height) {
    return draw_one(target, width, height, [&](Rasterizer& r) { r.add_solid(mesh, color); });
}

Status rasterize_textured_mesh(std::span<uint8_t> target, const Mesh& mesh, const MeshTexture& texture,
                               uint32_t width, uint32_t height) {
    return draw_one(target, width, height, [&](Rasterizer& r) { r.add_textured(mesh, texture); });
}

namespace {

AppError frame_too_large(uint32_t width, uint32_t height) {
    return AppError::render(fmt::format("Cannot allocate a {}x{} RGBA frame", width, height));
}

}  // namespace

Result<RgbaFrame> make_filled_frame(uint32_t width, uint32_t height, ColorWord background) {
    RgbaFrame frame;
    frame.width = width;
    frame.height = height;
    const uint64_t pixels = uint64_t{width} * height;  // below 2^64
    if (pixels > frame.data.max_size() / 4) {
        return fail(frame_too_large(width, height));
    }
    try {
        if (background == 0 || pixels == 0) {
            frame.data.resize(pixels * 4);
        } else {
            // One row of the background, appended row by row: a single pass over the frame.
            const uint8_t bytes[4] = {uint8_t(background), uint8_t(background >> 8), uint8_t(background >> 16),
                                      uint8_t(background >> 24)};
            uint32_t word;
            std::memcpy(&word, bytes, 4);
            std::vector<uint8_t> row(uint64_t{width} * 4);
            fill_words(row.data(), width, word, row.data() + row.size());
            frame.data.reserve(pixels * 4);
            for (uint32_t y = 0; y < height; ++y) frame.data.insert(frame.data.end(), row.begin(), row.end());
        }
    } catch (const std::bad_alloc&) {
        return fail(frame_too_large(width, height));
    } catch (const std::length_error&) {
        return fail(frame_too_large(width, height));
    }
    return frame;
}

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
        return fail(frame_too_large(width, height));
    }
    for (uint64_t x = 0; x < w; ++x) columns[x] = x * sw / w;
    uint8_t* out = frame->data.data();
    for (uint64_t y = 0; y < h; ++y) {
        const uint64_t sy = y * sh / h;
        const uint64_t row_start = sy * sw;  // at most sh * sw - sw: no overflow
        if (row_start >= source_pixels) continue;
        uint8_t* dst = out + y * w * 4;
        if (row_start + columns[w - 1] < source_pixels) {
            const uint8_t* src = rgba.data() + row_start * 4;
            for (uint64_t x = 0; x < w; ++x) std::memcpy(dst + x * 4, src + columns[x] * 4, 4);
            continue;
        }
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
    try {
        Rasterizer raster(frame->data, width_, height_, background >> 24 == 0xFF);
        for (const auto& item : items) {
            if (item.mesh.texture) {
                raster.add_textured(item.mesh, *item.mesh.texture);
            } else if (!item.mesh.indices.empty()) {
                raster.add_solid(item.mesh, item.color);
            }
        }
        raster.finish();
    } catch (const std::bad_alloc&) {
        return fail(AppError::render("Out of memory while drawing a frame"));
    }
    return frame;
}

Result<RgbaFrame> CpuRenderer::compose_scaled_frame(const std::vector<uint8_t>& rgba, uint32_t source_width,
                                                    uint32_t source_height, ColorWord background) {
    return scale_nearest_frame(rgba, source_width, source_height, background, width_, height_);
}

}  // namespace kavriconverter_lib::engine
