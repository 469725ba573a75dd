/*
 * Turns vector paths into triangles with the GLU tessellator. A TessPath records verbs and points
 * in two parallel lists; fill_path has them flattened into straight contours, feeds these to GLU,
 * and the callbacks pass numbered vertices and triangles to the caller's TessSink. The callbacks
 * share one FillState, which GLU hands back to them as the polygon's data pointer. The first
 * failure is kept there and reported after GLU has finished, so the sink may already hold part of
 * the output when fill_path returns an error.
 */
#include "engine/path_tessellator.hpp"

#include <GL/glu.h>

#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <new>

#include <fmt/format.h>

namespace kavriconverter_lib::engine {

// Begin and Line own one point each, Quadratic two with the control first, and Close none. flatten
// reads the points back by these counts, so a verb and its points must be added together.
void TessPath::begin(TessPoint at) {
    verbs_.push_back(Verb::Begin);
    points_.push_back(at);
}

void TessPath::line_to(TessPoint to) {
    verbs_.push_back(Verb::Line);
    points_.push_back(to);
}

void TessPath::quadratic_to(TessPoint control, TessPoint to) {
    verbs_.push_back(Verb::Quadratic);
    points_.push_back(control);
    points_.push_back(to);
}

void TessPath::close() { verbs_.push_back(Verb::Close); }

// For (0,0), (10,20), (20,0) and tolerance 0.25, dd is 40 and sqrt(40 / 1) is 6.3, so 7 segments;
// the chord error is then 40 / 49 / 4, about 0.2.
uint32_t quadratic_segment_count(TessPoint from, TessPoint control, TessPoint to, float tolerance) {
    // A quadratic has the constant second derivative 2 * (p0 - 2 p1 + p2); a chord over the
    // parameter step h then stays within |p0 - 2 p1 + p2| * h^2 / 4 of the curve.
    const double ddx = double(from.x) - 2.0 * double(control.x) + double(to.x);
    const double ddy = double(from.y) - 2.0 * double(control.y) + double(to.y);
    const double dd = std::hypot(ddx, ddy);
    const double n = std::ceil(std::sqrt(dd / (4.0 * double(tolerance))));
    // dd is 0 when the control point lies midway between the ends, which makes n 0; one segment is
    // the least that still reaches the end point.
    if (!(n >= 1.0)) return 1;  // also NaN
    // The cap comes before the cast because converting infinity or a double beyond the range of
    // uint32_t is undefined.
    if (n >= double(kMaxCurveSegments)) return kMaxCurveSegments;
    return static_cast<uint32_t>(n);
}

namespace {

// Marks a vertex the sink has not numbered yet, which is why on_vertex refuses this value as a
// real number.
constexpr uint32_t kUnassigned = std::numeric_limits<uint32_t>::max();

// One vertex as GLU sees it; coords must stay in place until the polygon ends.
struct GluVertex {
    // GLU takes three coordinates; z stays 0 since paths are flat.
    GLdouble coords[3];
    uint32_t number = kUnassigned;  // assigned on first use in a triangle
};

struct FillState {
    TessSink* sink = nullptr;
    // A deque, because GLU keeps pointers to these vertices and emplace_back on a deque leaves
    // existing elements in place, where a vector could move them.
    std::deque<GluVertex> combined;  // vertices made at crossings
    GluVertex spare{};               // handed back when a combined vertex cannot be stored
    GLenum primitive = GL_TRIANGLES;
    // Vertex numbers waiting for a triangle: up to two corners of an independent triangle, the hub
    // and the last rim vertex of a fan, or the last two vertices of a strip.
    uint32_t pending[3] = {0, 0, 0};
    size_t pending_count = 0;
    bool strip_odd = false;
    bool failed = false;
    TessError error;

    void fail(TessErrorKind kind, std::string message) {
        // Later errors are dropped, so the caller sees the one that started the trouble.
        if (failed) return;
        failed = true;
        error = TessError{kind, std::move(message)};
    }
};

void emit_triangle(FillState& s, uint32_t a, uint32_t b, uint32_t c) {
    s.sink->add_triangle(a, b, c);
}

// GLU callbacks: C entry points, nothing may escape them.
void GLAPIENTRY on_begin(GLenum type, void* data) {
    auto& s = *static_cast<FillState*>(data);
    s.primitive = type;
    s.pending_count = 0;
    s.strip_odd = false;
}

// Asks the sink for a number the first time a vertex is used and reuses it afterwards, so
// triangles that share a corner share its number. The number then goes through the assembly rules
// of the current primitive.
void GLAPIENTRY on_vertex(void* vertex_data, void* data) {
    auto& s = *static_cast<FillState*>(data);
    if (s.failed || vertex_data == nullptr) return;
    auto& v = *static_cast<GluVertex*>(vertex_data);
    // The sink may throw, and an exception must not unwind through the C frames of GLU; each one
    // becomes a stored error instead.
    try {
        if (v.number == kUnassigned) {
            auto number = s.sink->add_vertex(TessPoint{static_cast<float>(v.coords[0]), static_cast<float>(v.coords[1])});
            if (!number) {
                s.fail(number.error().kind, number.error().message);
                return;
            }
            if (*number == kUnassigned) {
                s.fail(TessErrorKind::TooManyVertices, "vertex number out of range");
                return;
            }
            v.number = *number;
        }
        const uint32_t n = v.number;
        switch (s.primitive) {
        case GL_TRIANGLES:
            s.pending[s.pending_count++] = n;
            if (s.pending_count == 3) {
                emit_triangle(s, s.pending[0], s.pending[1], s.pending[2]);
                s.pending_count = 0;
            }
            break;
        case GL_TRIANGLE_FAN:
            if (s.pending_count < 2) {
                s.pending[s.pending_count++] = n;
            } else {
                // Vertices 0, 1, 2, 3 of a fan give the triangles (0, 1, 2) and (0, 2, 3).
                emit_triangle(s, s.pending[0], s.pending[1], n);
                s.pending[1] = n;
            }
            break;
        case GL_TRIANGLE_STRIP:
            if (s.pending_count < 2) {
                s.pending[s.pending_count++] = n;
            } else {
                // Each strip triangle runs opposite to the one before, so every second one has its
                // first two corners swapped: vertices 0, 1, 2, 3 give (0, 1, 2) and (2, 1, 3),
                // both with the same winding.
                if (s.strip_odd) {
                    emit_triangle(s, s.pending[1], s.pending[0], n);
                } else {
                    emit_triangle(s, s.pending[0], s.pending[1], n);
                }
                s.strip_odd = !s.strip_odd;
                s.pending[0] = s.pending[1];
                s.pending[1] = n;
            }
            break;
        default:
            s.fail(TessErrorKind::Failed, "unexpected primitive from the tessellator");
            break;
        }
    } catch (const std::bad_alloc&) {
        s.fail(TessErrorKind::OutOfMemory, "out of memory");
    } catch (const std::exception& e) {
        s.fail(TessErrorKind::Failed, e.what());
    } catch (...) {
        s.fail(TessErrorKind::Failed, "vertex output failed");
    }
}

void GLAPIENTRY on_end(void* data) { static_cast<FillState*>(data)->pending_count = 0; }

// Present so that GLU emits independent triangles only.
void GLAPIENTRY on_edge_flag(GLboolean, void*) {}

// GLU calls this where edges cross or points merge and needs a new vertex there. The neighbours
// and weights go unused because a vertex carries nothing but its position.
void GLAPIENTRY on_combine(GLdouble coords[3], void* /*neighbours*/[4], GLfloat /*weights*/[4], void** out, void* data) {
    auto& s = *static_cast<FillState*>(data);
    // GLU must get a usable pointer even when storage runs out. The spare may then be shared by
    // several crossings, but failed is set by that time and on_vertex drops every later vertex.
    GluVertex* v = &s.spare;
    try {
        v = &s.combined.emplace_back();
    } catch (...) {
        s.fail(TessErrorKind::OutOfMemory, "out of memory");
    }
    v->coords[0] = coords[0];
    v->coords[1] = coords[1];
    v->coords[2] = 0.0;
    v->number = kUnassigned;
    *out = v;
}

void GLAPIENTRY on_error(GLenum code, void* data) {
    auto& s = *static_cast<FillState*>(data);
    if (code == GLU_OUT_OF_MEMORY) {
        s.fail(TessErrorKind::OutOfMemory, "out of memory");
        return;
    }
    const GLubyte* text = gluErrorString(code);
    s.fail(TessErrorKind::Failed,
           text != nullptr ? fmt::format("GLU error {}: {}", code, reinterpret_cast<const char*>(text))
                           : fmt::format("GLU error {}", code));
}

template <class Fn>
void set_callback(GLUtesselator* tess, GLenum which, Fn fn) {
    // GLU stores all callbacks under one generic function type and calls them by the signature
    // that belongs to `which`; the cast hides a mismatch from the compiler.
    gluTessCallback(tess, which, reinterpret_cast<_GLUfuncptr>(fn));
}

struct TessHandle {
    GLUtesselator* tess = gluNewTess();
    ~TessHandle() {
        if (tess != nullptr) gluDeleteTess(tess);
    }
};

// Flattens the path into contours of GLU vertices.
std::expected<std::vector<std::vector<GluVertex>>, TessError> flatten(const TessPath& path, float tolerance) {
    std::vector<std::vector<GluVertex>> contours;
    size_t total = 0;
    const auto& pts = path.points();
    size_t p = 0;
    TessPoint pen{};
    // The limit counts the points of all contours together and is tested before storing, so it
    // bounds the memory of the whole path.
    auto push = [&](TessPoint at) -> bool {
        if (++total > kMaxTessPoints) return false;
        contours.back().push_back(GluVertex{{double(at.x), double(at.y), 0.0}});
        return true;
    };
    const auto too_complex = [] {
        return std::unexpected(TessError{TessErrorKind::TooComplex, "path has too many points"});
    };
    bool open = false;
    for (auto verb : path.verbs()) {
        switch (verb) {
        case TessPath::Verb::Begin:
            pen = pts[p++];
            contours.emplace_back();
            open = true;
            if (!push(pen)) return too_complex();
            break;
        case TessPath::Verb::Line:
            // A drawing verb after Close, or with no Begin before it, opens a contour at the pen,
            // which starts at (0, 0).
            if (!open) {
                contours.emplace_back();
                open = true;
                if (!push(pen)) return too_complex();
            }
            pen = pts[p++];
            if (!push(pen)) return too_complex();
            break;
        case TessPath::Verb::Quadratic: {
            const TessPoint c = pts[p++];
            const TessPoint to = pts[p++];
            if (!open) {
                contours.emplace_back();
                open = true;
                if (!push(pen)) return too_complex();
            }
            const uint32_t n = quadratic_segment_count(pen, c, to, tolerance);
            // Only inner points are computed, for n = 4 at t = 0.25, 0.5 and 0.75. The end point
            // is pushed as given, so rounding cannot open a gap to the next segment.
            for (uint32_t i = 1; i < n; ++i) {
                const float t = float(i) / float(n);
                const float u = 1.0f - t;
                const TessPoint q{u * u * pen.x + 2.0f * u * t * c.x + t * t * to.x,
                                  u * u * pen.y + 2.0f * u * t * c.y + t * t * to.y};
                if (!push(q)) return too_complex();
            }
            if (!push(to)) return too_complex();
            pen = to;
            break;
        }
        case TessPath::Verb::Close:
            // No closing point is added, since GLU joins the last vertex of a contour to its
            // first.
            open = false;
            break;
        }
    }
    return contours;
}

}  // namespace

std::expected<void, TessError> fill_path(const TessPath& path, const TessFillOptions& options, TessSink& sink) {
    // A zero tolerance would divide by zero in the segment count.
    if (!std::isfinite(options.tolerance) || !(options.tolerance > 0.0f)) {
        return std::unexpected(TessError{TessErrorKind::InvalidTolerance, "tolerance must be a positive number"});
    }
    std::vector<std::vector<GluVertex>> contours;
    try {
        auto flat = flatten(path, options.tolerance);
        if (!flat) return std::unexpected(flat.error());
        contours = std::move(*flat);
    } catch (const std::bad_alloc&) {
        return std::unexpected(TessError{TessErrorKind::OutOfMemory, "out of memory"});
    }

    TessHandle handle;
    if (handle.tess == nullptr) return std::unexpected(TessError{TessErrorKind::OutOfMemory, "cannot create tessellator"});
    GLUtesselator* tess = handle.tess;

    FillState state;
    state.sink = &sink;
    set_callback(tess, GLU_TESS_BEGIN_DATA, &on_begin);
    set_callback(tess, GLU_TESS_VERTEX_DATA, &on_vertex);
    set_callback(tess, GLU_TESS_END_DATA, &on_end);
    set_callback(tess, GLU_TESS_EDGE_FLAG_DATA, &on_edge_flag);
    set_callback(tess, GLU_TESS_COMBINE_DATA, &on_combine);
    set_callback(tess, GLU_TESS_ERROR_DATA, &on_error);
    gluTessProperty(tess, GLU_TESS_WINDING_RULE,
                    options.fill_rule == TessFillRule::NonZero ? GLU_TESS_WINDING_NONZERO : GLU_TESS_WINDING_ODD);
    gluTessProperty(tess, GLU_TESS_BOUNDARY_ONLY, GL_FALSE);
    // Without a fixed normal GLU derives one from the points, and the winding of the triangles
    // could differ from path to path.
    gluTessNormal(tess, 0.0, 0.0, 1.0);

    gluTessBeginPolygon(tess, &state);
    // GLU keeps the address of every vertex passed here, so the contours must not be changed or
    // moved until the polygon ends.
    for (auto& contour : contours) {
        // A single point encloses no area.
        if (contour.size() < 2) continue;
        gluTessBeginContour(tess);
        for (auto& v : contour) gluTessVertex(tess, v.coords, &v);
        gluTessEndContour(tess);
    }
    // GLU may hold its output back until this call, so the callbacks can still use state, the sink
    // and the contours here.
    gluTessEndPolygon(tess);

    if (state.failed) return std::unexpected(std::move(state.error));
    return {};
}

}  // namespace kavriconverter_lib::engine
