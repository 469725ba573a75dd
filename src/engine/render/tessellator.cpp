/*
 * Turns shape records and bitmaps into triangle meshes. For a shape, the records are walked once
 * into a path in the shape's own pixels, the path is filled at one tolerance after another, and a
 * sink writes each emitted vertex into the mesh already mapped by the placement matrix. When the
 * path has too few segments or no fill succeeds, the same records are walked again for a plain
 * bounding rectangle, which does not need the path. Because the matrix is applied only to finished
 * points, a mesh built under the identity can be mapped later instead of being filled again.
 * Bitmaps skip the outline steps and share only the four-corner mesh builder.
 */
#include "engine/render/tessellator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string_view>

#include "engine/render/path_tessellator.hpp"
#include "log.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::tessellator";

constexpr float kTwipsPerPixel = 20.0f;
// One twip is 0.05 px, well above this limit, so in practice the edges dropped are those that go
// nowhere.
constexpr float kSegmentEpsilon = 0.001f;  // smaller moves add no segment
// Also below one twip: it absorbs float drift from summing many relative edges, not real gaps in
// the outline.
constexpr float kCloseEpsilon = 0.01f;     // closer ends get no closing line
// Tried in this order, coarsest first, in the shape's own pixels before any placement scale.
constexpr float kTolerances[] = {0.5f, 0.1f, 0.01f};
// A vertex number must fit the 32-bit index type, and the highest value, 4294967295, is never
// handed out.
constexpr uint32_t kLargestVertexNumber = std::numeric_limits<uint32_t>::max() - 1;

inline float twips(int32_t v) { return static_cast<float>(v) / kTwipsPerPixel; }

inline bool moved(TessPoint from, TessPoint to, float epsilon) {
    return std::abs(to.x - from.x) > epsilon || std::abs(to.y - from.y) > epsilon;
}

Color4 rgba_color(const swf::Rgba& c) {
    return {float(c.r) / 255.0f, float(c.g) / 255.0f, float(c.b) / 255.0f, float(c.a) / 255.0f};
}

// Unweighted mean of the records' colours; none for a gradient without records.
std::optional<Color4> gradient_mean(const swf::Gradient& g) {
    if (g.records.empty()) return std::nullopt;
    Color4 sum{0, 0, 0, 0};
    for (const auto& r : g.records) {
        const Color4 c = rgba_color(r.color);
        for (int i = 0; i < 4; ++i) sum[i] += c[i];
    }
    const float n = static_cast<float>(g.records.size());
    return Color4{sum[0] / n, sum[1] / n, sum[2] / n, sum[3] / n};
}

// Walks the records with the pen rule of the outline: move-tos are absolute, edges relative.
// Calls on_move(point), on_line(from, to) and on_curve(from, control, to) in pixels.
template <class OnMove, class OnLine, class OnCurve>
void walk_records(std::span<const swf::ShapeRecord> records, OnMove&& on_move, OnLine&& on_line,
                  OnCurve&& on_curve) {
    TessPoint pen{0, 0};
    for (const auto& record : records) {
        if (const auto* sc = std::get_if<swf::StyleChange>(&record)) {
            if (sc->has_move()) {
                // A move without a y value goes to y = 0, not to the pen's present y.
                pen = TessPoint{twips(*sc->move_x), twips(sc->move_y.value_or(0))};
                on_move(pen);
            }
        } else if (const auto* e = std::get_if<swf::StraightEdge>(&record)) {
            const TessPoint to{pen.x + twips(e->dx), pen.y + twips(e->dy)};
            on_line(pen, to);
            pen = to;
        } else if (const auto* ce = std::get_if<swf::CurvedEdge>(&record)) {
            // The control point is relative to the pen, but the anchor is relative to the control
            // point. From (1, 1) with control delta (20, 0) and anchor delta (0, 20) twips, the
            // control is (2, 1) and the end (2, 2).
            const TessPoint control{pen.x + twips(ce->control_dx), pen.y + twips(ce->control_dy)};
            const TessPoint to{control.x + twips(ce->anchor_dx), control.y + twips(ce->anchor_dy)};
            on_curve(pen, control, to);
            pen = to;
        }
    }
}

// The segment count covers drawn edges only; closing lines added by build_outline are not in it.
struct Outline {
    TessPath path;
    uint32_t segments = 0;
};

// A subpath begins lazily, at the first edge after a move, so moves with no edge behind them leave
// no empty subpath. The next move or the end of the records closes whatever is open, because a
// fill needs closed contours.
Outline build_outline(std::span<const swf::ShapeRecord> records) {
    Outline out;
    bool open = false;
    TessPoint start{0, 0};
    TessPoint last{0, 0};  // the pen after the latest record
    auto close = [&] {
        // An end within the epsilon closes exactly at the start: a sliver edge back to it could
        // cross the subpath's first edge.
        if (moved(last, start, kCloseEpsilon)) out.path.line_to(start);
        else if (!moved(out.path.points().back(), start, kCloseEpsilon)) out.path.end_at(start);
        out.path.close();
        open = false;
    };
    auto ensure_open = [&](TessPoint pen) {
        if (open) return;
        out.path.begin(pen);
        start = pen;
        open = true;
    };
    walk_records(
        records,
        [&](TessPoint at) {
            // Closing has to come before start and last are overwritten, since close() compares
            // the old subpath's two ends.
            if (open) close();
            start = at;
            last = at;
        },
        [&](TessPoint from, TessPoint to) {
            ensure_open(from);
            if (moved(from, to, kSegmentEpsilon)) {
                out.path.line_to(to);
                ++out.segments;
            }
            // Follows the pen even when the edge was too short to add, so that close() measures
            // the true gap.
            last = to;
        },
        [&](TessPoint from, TessPoint control, TessPoint to) {
            ensure_open(from);
            if (moved(from, to, kSegmentEpsilon)) {
                out.path.quadratic_to(control, to);
                ++out.segments;
            }
            last = to;
        });
    if (open) close();
    return out;
}

// Writes every vertex the tessellator emits straight into the mesh in its final form.
class MeshFillSink final : public TessSink {
public:
    MeshFillSink(Mesh& mesh, const FloatMatrix& matrix, const Color4& color)
        : mesh_(mesh), matrix_(matrix), color_(color) {}

    std::expected<uint32_t, TessError> add_vertex(TessPoint p) override { return mesh_fill_vertex(p); }
    void add_triangle(uint32_t a, uint32_t b, uint32_t c) override {
        mesh_.indices.push_back(a);
        mesh_.indices.push_back(b);
        mesh_.indices.push_back(c);
    }

private:
    std::expected<uint32_t, TessError> mesh_fill_vertex(TessPoint p) {
        const size_t number = mesh_.vertices.size();
        // Checked before the push, so a refused vertex leaves the mesh as it was and the cast
        // below loses nothing.
        if (number > kLargestVertexNumber) {
            return std::unexpected(TessError{TessErrorKind::TooManyVertices, "too many vertices"});
        }
        mesh_.vertices.push_back(MeshVertex{color_, matrix_.apply(p.x, p.y), {0, 0}});
        return static_cast<uint32_t>(number);
    }

    Mesh& mesh_;
    const FloatMatrix& matrix_;
    const Color4& color_;
};

// Expects exactly four vertices in order around the rectangle; the two triangles share the
// diagonal from corner 0 to corner 2.
Mesh quad_mesh(std::vector<MeshVertex> vertices, const Color4& color) {
    Mesh m;
    m.vertices = std::move(vertices);
    m.indices = {0, 1, 2, 0, 2, 3};
    m.draws.push_back(DrawCall{color, 0, 6});
    return m;
}

// The smallest s with s * s >= n. The floating-point root is only a first guess, and the two loops
// correct it in integers: 10 starts at 3 and rises to 4, while 9 starts at 3, drops to 2 and
// returns to 3.
uint64_t ceil_sqrt(uint64_t n) {
    uint64_t s = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
    while (s > 0 && s * s >= n) --s;
    while (s * s < n) ++s;
    return s;
}

}  // namespace

// An integer of 32768 becomes the factor 0.5, and a translation of 30 twips becomes 1.5 px.
FloatMatrix float_matrix(const swf::Matrix& m) {
    constexpr float kFixed = 1.0f / 65536.0f;
    return FloatMatrix{float(m.a) * kFixed, float(m.b) * kFixed, float(m.c) * kFixed,
                       float(m.d) * kFixed, float(m.tx) / kTwipsPerPixel, float(m.ty) / kTwipsPerPixel};
}

std::vector<MeshVertex> points_to_vertices(std::span<const std::array<float, 2>> points, const FloatMatrix& matrix,
                                           const Color4& color, std::span<const std::array<float, 2>> uvs) {
    std::vector<MeshVertex> out;
    out.reserve(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        const std::array<float, 2> uv = i < uvs.size() ? uvs[i] : std::array<float, 2>{0, 0};
        out.push_back(MeshVertex{color, matrix.apply(points[i][0], points[i][1]), uv});
    }
    return out;
}

// Does not look past the first style: a first style that is neither solid nor gradient gives grey
// even when a solid red follows, where first_fill_color would give the red.
Color4 shape_color(std::span<const swf::FillStyle> fill_styles) {
    if (fill_styles.empty()) return kGreyFill;
    const auto& f = fill_styles.front();
    if (f.type == swf::FillStyleType::Solid) return rgba_color(f.color);
    if (f.is_gradient()) return gradient_mean(f.gradient).value_or(kGreyFill);
    return kGreyFill;
}

Color4 first_fill_color(std::span<const swf::FillStyle> fill_styles) {
    for (const auto& f : fill_styles) {
        if (f.type == swf::FillStyleType::Solid) return rgba_color(f.color);
        if (f.is_gradient()) {
            if (auto mean = gradient_mean(f.gradient)) return *mean;
        }
    }
    return kGreyFill;
}

// Bounds and the size test are in the shape's own pixels, so whether a box is given does not
// depend on the placement. Control points are included because a quadratic curve stays within the
// triangle of its three points; the box can therefore be larger than the curve but never cuts it.
std::optional<Mesh> bbox_fallback_mesh(std::span<const swf::ShapeRecord> records, const FloatMatrix& matrix,
                                       const Color4& color) {
    bool any = false;
    float min_x = 0, min_y = 0, max_x = 0, max_y = 0;
    auto take = [&](TessPoint p) {
        // The first point sets all four bounds; starting from the zeros would pull the origin into
        // every box.
        if (!any) {
            min_x = max_x = p.x;
            min_y = max_y = p.y;
            any = true;
            return;
        }
        min_x = std::min(min_x, p.x);
        max_x = std::max(max_x, p.x);
        min_y = std::min(min_y, p.y);
        max_y = std::max(max_y, p.y);
    };
    walk_records(
        records, [&](TessPoint at) { take(at); }, [&](TessPoint, TessPoint to) { take(to); },
        [&](TessPoint, TessPoint control, TessPoint to) {
            take(control);
            take(to);
        });
    // With no points at all the bounds are still zero, so that case ends here too.
    if (max_x - min_x < 0.1f || max_y - min_y < 0.1f) return std::nullopt;
    const std::array<float, 2> corners[] = {{min_x, min_y}, {max_x, min_y}, {max_x, max_y}, {min_x, max_y}};
    return quad_mesh(points_to_vertices(corners, matrix, color), color);
}

std::optional<Mesh> tessellate_shape(const ShapeView& shape, const swf::Matrix& matrix, uint64_t* fill_work) {
    if (shape.records.empty()) return std::nullopt;
    const FloatMatrix fm = float_matrix(matrix);
    const Color4 color = shape_color(shape.fill_styles);
    try {
        const Outline outline = build_outline(shape.records);
        // One segment and its closing line enclose nothing when it is straight, so the fill is not
        // tried and no warning is logged.
        if (outline.segments < 2) return bbox_fallback_mesh(shape.records, fm, color);

        const TessFillRule rule = shape.non_zero_winding ? TessFillRule::NonZero : TessFillRule::EvenOdd;
        for (float tolerance : kTolerances) {
            // A new mesh for each attempt discards vertices and triangles that a failed fill left
            // behind.
            Mesh mesh;
            mesh.vertices.reserve(512);
            mesh.indices.reserve(1024);
            MeshFillSink sink(mesh, fm, color);
            auto filled = fill_path(outline.path, TessFillOptions{tolerance, rule, fill_work}, sink);
            // A fill that reports success but emits no vertex also moves on to the next tolerance.
            if (!filled || mesh.vertices.empty()) continue;
            const auto count = static_cast<uint32_t>(mesh.indices.size());
            mesh.draws.push_back(DrawCall{color, 0, count});
            return mesh;
        }
    } catch (const std::bad_alloc&) {
        // Treated as a failed fill: the box below needs no outline.
    }
    log::warn(kLogTarget, "[Tessellator] Shape id={} tessellation failed (all tolerances), using bbox fallback",
              shape.id);
    return bbox_fallback_mesh(shape.records, fm, color);
}

// Only positions change; indices, draws and texture coordinates hold for any placement. The local
// mesh must have been built under the identity, or its own matrix would be applied as well.
Mesh mapped_mesh(const Mesh& local, const swf::Matrix& matrix) {
    Mesh mesh = local.clone();
    const FloatMatrix m = float_matrix(matrix);
    for (MeshVertex& v : mesh.vertices) v.position = m.apply(v.position[0], v.position[1]);
    return mesh;
}

std::optional<Mesh> bitmap_quad(SharedRgba rgba, uint32_t width, uint32_t height, const swf::Matrix& matrix) {
    if (!rgba || rgba->empty() || width == 0 || height == 0) return std::nullopt;
    const uint64_t pixels = rgba->size() / 4;
    // Widened to 64 bits first: 65536 x 65536 would wrap to 0 in 32 bits and let a short buffer
    // pass as complete.
    if (pixels < uint64_t{width} * height) {
        if (rgba->size() < 4) return std::nullopt;
        const uint64_t side = ceil_sqrt(pixels);  // below 2^31: the bytes fit in memory
        // Both sizes are replaced before the corners are built, so the rectangle shrinks with the
        // texture: 10 pixels declared as 5 x 5 give a 4 x 4 rectangle and texture.
        width = height = static_cast<uint32_t>(side);
    }
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    const std::array<float, 2> corners[] = {{0, 0}, {w, 0}, {w, h}, {0, h}};
    const std::array<float, 2> uvs[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
    constexpr Color4 kWhite{1, 1, 1, 1};
    Mesh mesh = quad_mesh(points_to_vertices(corners, float_matrix(matrix), kWhite, uvs), kWhite);
    mesh.texture = MeshTexture{std::move(rgba), width, height};
    return mesh;
}

}  // namespace kavriconverter_lib::engine
