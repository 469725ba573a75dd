/*
 * Fills a path of lines and quadratic curves with triangles, which go to the caller's sink. The
 * path is first flattened into polylines and offered to sweep_fill; if that answers false, the GLU
 * tessellator fills the same contours. Before GLU starts, the outline's crossings and two
 * estimates of sweep work are held against fixed limits, so that a very dense outline ends in a
 * TooComplex error instead of a long run. The GLU callbacks share one FillState, which gathers
 * vertices into triangles and keeps the first error, since GLU itself returns none.
 */
#include "engine/render/path_tessellator.hpp"

#include <GL/glu.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <deque>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "engine/render/sweep_fill.hpp"

namespace kavriconverter_lib::engine {

// Verbs and points grow together: flattening reads one point for Begin and Line, two for Quadratic
// and none for Close, so a verb stored with another number of points would shift all that follow.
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

// Moves the end of the last verb. A quadratic keeps its control point, which is stored before the
// end. An empty path and a contour just closed are left as they are.
void TessPath::end_at(TessPoint to) {
    if (!verbs_.empty() && verbs_.back() != Verb::Close) points_.back() = to;
}

// Solves dd / (4 n^2) <= tolerance for the smallest whole n. From (0, 0) through control (50, 100)
// to (100, 0), dd is 200; a tolerance of 0.25 gives sqrt(200) = 14.1, so 15 segments.
uint32_t quadratic_segment_count(TessPoint from, TessPoint control, TessPoint to, float tolerance) {
    // A quadratic has the constant second derivative 2 * (p0 - 2 p1 + p2); a chord over the
    // parameter step h then stays within |p0 - 2 p1 + p2| * h^2 / 4 of the curve.
    const double ddx = double(from.x) - 2.0 * double(control.x) + double(to.x);
    const double ddy = double(from.y) - 2.0 * double(control.y) + double(to.y);
    const double dd = std::hypot(ddx, ddy);
    const double n = std::ceil(std::sqrt(dd / (4.0 * double(tolerance))));
    // A control point midway between the ends gives dd = 0 and n = 0, and still needs one chord to
    // reach the end.
    if (!(n >= 1.0)) return 1;  // also NaN
    // Compared as doubles before the cast, because converting a value beyond the range of
    // uint32_t, infinity included, is undefined.
    if (n >= double(kMaxCurveSegments)) return kMaxCurveSegments;
    return static_cast<uint32_t>(n);
}

namespace {

// One edge of a polyline, with the closing edge from the last point to the first included. The
// position and count let neighbours recognise edges that share a corner.
struct Segment {
    double ax, ay, bx, by;
    uint32_t polyline;
    uint32_t index;  // position in its polyline
    uint32_t count;  // segments in its polyline
};

// Twice the signed area of the triangle a, b, c: its sign tells on which side of the line a-b the
// point c lies, and 0 means on the line. For a = (0, 0), b = (2, 0), c = (0, 3) it is 6.
double orient(double ax, double ay, double bx, double by, double cx, double cy) {
    return (bx - ax) * (cy - ay) - (by - ay) * (cx - ax);
}

struct CrossingPoint {
    double x, y;
};

// Where two segments cross properly (interiors cross; touching and collinear overlaps do not
// count), if they do.
std::optional<CrossingPoint> crossing(const Segment& s, const Segment& t) {
    // d1 and d2 place t's ends against the line of s, d3 and d4 the ends of s against the line of
    // t. Both pairs need strictly opposite signs, so an end lying on the other segment (a zero) is
    // no crossing.
    const double d1 = orient(s.ax, s.ay, s.bx, s.by, t.ax, t.ay);
    const double d2 = orient(s.ax, s.ay, s.bx, s.by, t.bx, t.by);
    const double d3 = orient(t.ax, t.ay, t.bx, t.by, s.ax, s.ay);
    const double d4 = orient(t.ax, t.ay, t.bx, t.by, s.bx, s.by);
    const bool crossed = ((d1 > 0 && d2 < 0) || (d1 < 0 && d2 > 0)) && ((d3 > 0 && d4 < 0) || (d3 < 0 && d4 > 0));
    if (!crossed) return std::nullopt;
    // With d1 = 3 and d2 = -1, f is 0.75: the crossing lies three quarters of the way along t. The
    // divisor cannot be zero, as the signs differ.
    const double f = d1 / (d1 - d2);  // t's ends lie on opposite sides of s
    return CrossingPoint{t.ax + f * (t.bx - t.ax), t.ay + f * (t.by - t.ay)};
}

// Edges that follow each other share a corner and need no crossing test. The second condition
// joins the last edge to the first: in a polyline of 5, indices 0 and 4 differ by 4, and 4 + 1 is
// the count.
bool neighbours(const Segment& s, const Segment& t) {
    if (s.polyline != t.polyline) return false;
    const uint32_t d = s.index > t.index ? s.index - t.index : t.index - s.index;
    return d == 1 || d + 1 == s.count;
}

struct Bounds {
    double min_x, min_y, max_x, max_y;
};

// A uniform grid over the segments' bounds with about one cell per segment, its cells close
// to square whatever the bounds' proportions.
class CrossingGrid {
public:
    // Picks columns in proportion to sqrt(w / h). For 100 segments over 400 x 100, that is
    // sqrt(100 * 4) = 20 columns and 100 / 20 = 5 rows, so cells of 20 x 20. Bounds without height
    // get a single row, bounds without width a single column.
    CrossingGrid(const Bounds& b, size_t segments) : min_x_(b.min_x), min_y_(b.min_y) {
        const double w = b.max_x - b.min_x, h = b.max_y - b.min_y;
        const double cells = std::clamp(double(segments), 1.0, double(kMaxCells));
        double cols = 1;
        if (w > 0 && h > 0) cols = std::clamp(std::round(std::sqrt(cells * w / h)), 1.0, cells);
        else if (w > 0) cols = cells;
        cols_ = static_cast<uint64_t>(cols);
        rows_ = std::max<uint64_t>(static_cast<uint64_t>(cells / cols), 1);
        // An axis without extent gets a cell size of 1, since index_of divides by it.
        cell_w_ = w > 0 ? w / double(cols_) : 1.0;
        cell_h_ = h > 0 ? h / double(rows_) : 1.0;
    }

    uint64_t cell_count() const { return cols_ * rows_; }

    // Uses the same rounding as walk, so the cell found for a crossing point can be compared with
    // the cells the segments are listed in.
    uint64_t cell_of(double x, double y) const { return row_of(y) * cols_ + col_of(x); }

    // Calls visit(cell) for every cell the segment passes through, and for cells it passes
    // within a millionth of a cell of (so that a computed crossing point always lies in a
    // cell of both segments). Stops as soon as visit answers false, and answers false then.
    template <class Visit>
    bool walk(const Segment& s, Visit&& visit) const {
        const double x_lo = std::min(s.ax, s.bx), x_hi = std::max(s.ax, s.bx);
        const double y_lo = std::min(s.ay, s.by), y_hi = std::max(s.ay, s.by);
        const double margin_x = cell_w_ * 1e-6, margin_y = cell_h_ * 1e-6;
        const uint64_t first = col_of(x_lo - margin_x), last = col_of(x_hi + margin_x);
        const double dx = s.bx - s.ax;
        for (uint64_t col = first; col <= last; ++col) {
            // The segment's y range over this column's part of it.
            double top = y_lo, bottom = y_hi;
            // Within one column the whole y range applies; this also keeps vertical segments away
            // from the division by dx.
            if (first != last && dx != 0) {
                const double left = std::max(x_lo, min_x_ + double(col) * cell_w_);
                const double right = std::min(x_hi, min_x_ + double(col + 1) * cell_w_);
                const double y_left = s.ay + (left - s.ax) * (s.by - s.ay) / dx;
                const double y_right = s.ay + (right - s.ax) * (s.by - s.ay) / dx;
                // Interpolation on a steep segment can round past its ends, so the range is
                // clamped to the segment's own y extent.
                top = std::clamp(std::min(y_left, y_right), y_lo, y_hi);
                bottom = std::clamp(std::max(y_left, y_right), y_lo, y_hi);
            }
            for (uint64_t row = row_of(top - margin_y), end = row_of(bottom + margin_y); row <= end; ++row) {
                if (!visit(row * cols_ + col)) return false;
            }
        }
        return true;
    }

private:
    // Bounds the memory of the per-cell tables, however many segments there are.
    static constexpr size_t kMaxCells = size_t(1) << 20;

    // Negative offsets, which the margins in walk can cause, become cell 0 before the unsigned
    // cast. A value on the far edge would fall one past the end and is put in the last cell: with
    // lo 0, size 20 and count 20, v = 400 gives 20, then 19.
    static uint64_t index_of(double v, double lo, double size, uint64_t count) {
        return std::min<uint64_t>(static_cast<uint64_t>(std::max((v - lo) / size, 0.0)), count - 1);
    }
    uint64_t col_of(double x) const { return index_of(x, min_x_, cell_w_, cols_); }
    uint64_t row_of(double y) const { return index_of(y, min_y_, cell_h_, rows_); }

    double min_x_, min_y_;
    double cell_w_ = 1, cell_h_ = 1;
    uint64_t cols_ = 1, rows_ = 1;
};

}  // namespace

// Sorting the ranges' starts and ends separately lets two binary searches count the spanning
// edges, instead of testing every edge for every vertex. The square (0, 0), (10, 0), (10, 10), (0,
// 10) has one such vertex, (0, 0); three edges hold x = 0, so the load is 3.
uint64_t sweep_load(const std::vector<std::vector<TessPoint>>& polylines) {
    // The sweep searches its list of spanning edges at every vertex whose two edges both lead
    // on in sweep order (x, then y); the work is the number of edges spanning that vertex's x,
    // summed over those vertices.
    std::vector<float> opens, closes;
    std::vector<float> searches;
    auto before = [](TessPoint a, TessPoint b) { return a.x < b.x || (a.x == b.x && a.y < b.y); };
    for (const auto& pl : polylines) {
        if (pl.size() < 2) continue;
        for (size_t i = 0; i < pl.size(); ++i) {
            const TessPoint a = pl[i], b = pl[(i + 1) % pl.size()], prev = pl[(i + pl.size() - 1) % pl.size()];
            opens.push_back(std::min(a.x, b.x));
            closes.push_back(std::max(a.x, b.x));
            // Such a vertex starts a new part of the outline: no edge of its own reaches it from
            // earlier in the sweep.
            if (before(a, b) && before(a, prev)) searches.push_back(a.x);
        }
    }
    std::sort(opens.begin(), opens.end());
    std::sort(closes.begin(), closes.end());
    uint64_t load = 0;
    for (float x : searches) {
        // Edges whose x range holds x: opened at or before it, not closed before it.
        const auto opened = std::upper_bound(opens.begin(), opens.end(), x) - opens.begin();
        const auto closed = std::lower_bound(closes.begin(), closes.end(), x) - closes.begin();
        load += uint64_t(opened - closed);
    }
    return load;
}

// Counts the vertices where the outline reverses its sweep direction, with both neighbours earlier
// or both not, and multiplies them by all points. An axis-aligned square has two such turns and
// four points, giving 8.
uint64_t face_load(const std::vector<std::vector<TessPoint>>& polylines) {
    auto before = [](TessPoint a, TessPoint b) { return a.x < b.x || (a.x == b.x && a.y < b.y); };
    uint64_t points = 0, turns = 0;
    for (const auto& pl : polylines) {
        points += pl.size();
        for (size_t i = 0; i < pl.size(); ++i) {
            const TessPoint p = pl[i], prev = pl[(i + pl.size() - 1) % pl.size()], next = pl[(i + 1) % pl.size()];
            if (before(p, prev) == before(p, next)) ++turns;
        }
    }
    return turns * points;
}

namespace {

}  // namespace

// Counts proper crossings between edges that are not neighbours, and stops as soon as either limit
// is passed; the counts then cover just the part examined. Cell visits and pair tests both add to
// work, so max_work also bounds the size of the cell lists.
CrossingSurvey survey_crossings(const std::vector<std::vector<TessPoint>>& polylines, size_t max_crossings,
                                size_t max_work) {
    CrossingSurvey survey;
    std::vector<Segment> segments;
    Bounds bounds{0, 0, 0, 0};
    for (size_t k = 0; k < polylines.size(); ++k) {
        const auto& pl = polylines[k];
        if (pl.size() < 2) continue;
        for (size_t i = 0; i < pl.size(); ++i) {
            const TessPoint a = pl[i], b = pl[(i + 1) % pl.size()];
            segments.push_back(Segment{a.x, a.y, b.x, b.y, uint32_t(k), uint32_t(i), uint32_t(pl.size())});
            if (segments.size() == 1) bounds = Bounds{a.x, a.y, a.x, a.y};
            bounds.min_x = std::min({bounds.min_x, double(a.x), double(b.x)});
            bounds.max_x = std::max({bounds.max_x, double(a.x), double(b.x)});
            bounds.min_y = std::min({bounds.min_y, double(a.y), double(b.y)});
            bounds.max_y = std::max({bounds.max_y, double(a.y), double(b.y)});
        }
    }
    if (segments.size() < 2) return survey;
    // No grid can be laid over bounds that are not finite, so the outline is reported as one that
    // cannot be checked.
    if (!std::isfinite(bounds.max_x - bounds.min_x) || !std::isfinite(bounds.max_y - bounds.min_y)) {
        survey.limit = CrossingLimit::PairTests;
        return survey;
    }

    // Each segment is listed in the cells it passes through, and pairs are tested cell by cell:
    // parallel edges then meet only their close neighbours, however long they are.
    const CrossingGrid grid(bounds, segments.size());
    // Counts are stored one place further on, so that the running sum turns them into start
    // offsets: counts 2, 0, 3 give 0, 2, 2, 5, and cell c owns the entries from start[c] up to
    // start[c + 1].
    std::vector<uint64_t> start(grid.cell_count() + 1, 0);
    for (const Segment& s : segments) {
        const bool within = grid.walk(s, [&](uint64_t cell) {
            ++start[cell + 1];
            return ++survey.work <= max_work;
        });
        if (!within) {
            survey.limit = CrossingLimit::PairTests;
            return survey;
        }
    }
    for (uint64_t c = 0; c < grid.cell_count(); ++c) start[c + 1] += start[c];
    std::vector<uint32_t> listed(start.back());
    // A separate write position per cell, because start must stay unchanged for the pair loop
    // below.
    std::vector<uint64_t> fill(start.begin(), start.end() - 1);
    for (size_t i = 0; i < segments.size(); ++i) {
        // This walk has to visit the same cells as the counting walk above, or entries would spill
        // into the next cell's range.
        grid.walk(segments[i], [&](uint64_t cell) {
            listed[fill[cell]++] = uint32_t(i);
            return true;
        });
    }
    for (uint64_t c = 0; c < grid.cell_count(); ++c) {
        for (uint64_t i = start[c]; i < start[c + 1]; ++i) {
            for (uint64_t j = i + 1; j < start[c + 1]; ++j) {
                if (++survey.work > max_work) {
                    survey.limit = CrossingLimit::PairTests;
                    return survey;
                }
                const Segment& s = segments[listed[i]];
                const Segment& t = segments[listed[j]];
                if (neighbours(s, t)) continue;
                // A pair shares every cell along a stretch where both run: count its crossing
                // in the cell that holds the crossing point only.
                const auto at = crossing(s, t);
                if (at && grid.cell_of(at->x, at->y) == c && ++survey.crossings > max_crossings) {
                    survey.limit = CrossingLimit::Crossings;
                    return survey;
                }
            }
        }
    }
    return survey;
}

namespace {

// Marks a vertex the sink has not numbered yet. The sink can therefore not use this value as a
// number, and on_vertex refuses it.
constexpr uint32_t kUnassigned = std::numeric_limits<uint32_t>::max();

// One vertex as GLU sees it; coords must stay in place until the polygon ends.
struct GluVertex {
    GLdouble coords[3];
    uint32_t number = kUnassigned;  // assigned on first use in a triangle
};

// GLU hands this to each callback as the polygon data. It has to outlive the gluTessEndPolygon
// call.
struct FillState {
    TessSink* sink = nullptr;
    // A deque, because GLU keeps pointers to these vertices and appending to a deque does not move
    // the existing ones, as a growing vector would.
    std::deque<GluVertex> combined;  // vertices made at crossings
    GluVertex spare{};               // handed back when a combined vertex cannot be stored
    GLenum primitive = GL_TRIANGLES;
    uint32_t pending[3] = {0, 0, 0};
    size_t pending_count = 0;
    bool strip_odd = false;
    bool failed = false;
    TessError error;

    // Called from the callbacks, also while handling an exception: never throws (a message
    // that cannot be stored is left empty).
    void fail(TessErrorKind kind, std::string_view message) noexcept {
        // The first error is the one reported; later ones are dropped.
        if (failed) return;
        failed = true;
        error.kind = kind;
        try {
            error.message.assign(message);
        } catch (...) {
            error.message.clear();
        }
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

void GLAPIENTRY on_vertex(void* vertex_data, void* data) {
    auto& s = *static_cast<FillState*>(data);
    // GLU keeps calling after a failure, so vertices are ignored from then on and the sink
    // receives nothing more.
    if (s.failed || vertex_data == nullptr) return;
    auto& v = *static_cast<GluVertex*>(vertex_data);
    try {
        // A vertex goes to the sink once; later triangles that use it reuse its number.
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
        // Each vertex after the second closes a triangle with the first and the previous one: 0,
        // 1, 2, 3 gives (0, 1, 2) and (0, 2, 3).
        case GL_TRIANGLE_FAN:
            if (s.pending_count < 2) {
                s.pending[s.pending_count++] = n;
            } else {
                emit_triangle(s, s.pending[0], s.pending[1], n);
                s.pending[1] = n;
            }
            break;
        // Every second triangle swaps its first two corners, so that all keep the same winding: 0,
        // 1, 2, 3 gives (0, 1, 2) and (2, 1, 3).
        case GL_TRIANGLE_STRIP:
            if (s.pending_count < 2) {
                s.pending[s.pending_count++] = n;
            } else {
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

// Makes the vertex GLU needs where edges cross or points coincide. Vertices carry nothing but a
// position, so the neighbours and weights are not used. The number stays unassigned until a
// triangle uses the vertex.
void GLAPIENTRY on_combine(GLdouble coords[3], void* /*neighbours*/[4], GLfloat /*weights*/[4], void** out, void* data) {
    auto& s = *static_cast<FillState*>(data);
    // GLU must get a vertex back even when memory runs out. The spare never reaches the sink, as
    // the failure recorded below makes on_vertex return early.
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
    // Formatting allocates and may throw, which must not pass through GLU's C code.
    try {
        s.fail(TessErrorKind::Failed,
               text != nullptr ? fmt::format("GLU error {}: {}", code, reinterpret_cast<const char*>(text))
                               : fmt::format("GLU error {}", code));
    } catch (...) {
        s.fail(TessErrorKind::Failed, {});
    }
}

// The cast drops the callback's type, so the compiler cannot check that fn has the signature GLU
// expects for which.
template <class Fn>
void set_callback(GLUtesselator* tess, GLenum which, Fn fn) {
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
    // Counted over the whole path, not per contour.
    size_t total = 0;
    const auto& pts = path.points();
    size_t p = 0;
    TessPoint pen{};
    auto push = [&](TessPoint at) -> bool {
        if (++total > kMaxTessPoints || !std::isfinite(at.x) || !std::isfinite(at.y)) return false;
        contours.back().push_back(GluVertex{{double(at.x), double(at.y), 0.0}});
        return true;
    };
    const auto too_complex = [] {
        return std::unexpected(TessError{TessErrorKind::TooComplex, "path has too many or non-finite points"});
    };
    // A line or curve that follows Close without a Begin opens a new contour at the pen, the last
    // point drawn.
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
            // Adds the inner points only: n = 4 gives t = 0.25, 0.5 and 0.75. The end is pushed
            // below exactly as given, so rounding cannot pull it away from the next segment.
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
        // No point is added: the polyline functions here and GLU join the last point to the first,
        // which also closes contours without a Close.
        case TessPath::Verb::Close:
            open = false;
            break;
        }
    }
    return contours;
}

}  // namespace

namespace {

// An error whose message could not be stored keeps an empty one.
TessError failure(TessErrorKind kind, std::string_view message) noexcept {
    // Marked noexcept because it is called from catch handlers, where a second exception would
    // escape the fill.
    TessError error;
    error.kind = kind;
    try {
        error.message.assign(message);
    } catch (...) {
        error.message.clear();
    }
    return error;
}

std::unexpected<TessError> too_complex(std::string_view message) {
    return std::unexpected(failure(TessErrorKind::TooComplex, message));
}

// The narrowing loses nothing, since flatten widened these coordinates from float.
std::vector<std::vector<TessPoint>> polylines_of(const std::vector<std::vector<GluVertex>>& contours) {
    std::vector<std::vector<TessPoint>> polylines;
    polylines.reserve(contours.size());
    for (const auto& contour : contours) {
        auto& pl = polylines.emplace_back();
        pl.reserve(contour.size());
        for (const auto& v : contour) pl.push_back(TessPoint{float(v.coords[0]), float(v.coords[1])});
    }
    return polylines;
}

// Costs of the fill's steps, in about nanoseconds (see TessFillOptions::work).
constexpr uint64_t kSweepStepCost = 32, kSurveyStepCost = 20, kSearchStepCost = 10, kRelabelCost = 1;

// Charges n log n steps, with the bit width as the logarithm: 1000 corners give 1000 * 10 * 32 =
// 320000. No corners cost 0.
uint64_t sweep_fill_work(const std::vector<std::vector<TessPoint>>& corners) {
    uint64_t n = 0;
    for (const auto& pl : corners) n += pl.size();
    return n * std::bit_width(n) * kSweepStepCost;
}

// Takes the contours as mutable because on_vertex writes sink numbers into them. On failure the
// sink may already hold vertices and triangles.
std::expected<void, TessError> fill_with_glu(std::vector<std::vector<GluVertex>>& contours, TessFillRule rule,
                                             TessSink& sink) {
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
    gluTessProperty(tess, GLU_TESS_WINDING_RULE, rule == TessFillRule::NonZero ? GLU_TESS_WINDING_NONZERO : GLU_TESS_WINDING_ODD);
    gluTessProperty(tess, GLU_TESS_BOUNDARY_ONLY, GL_FALSE);
    // The contours lie in the plane z = 0; a given normal spares GLU working one out and fixes the
    // orientation of the triangles.
    gluTessNormal(tess, 0.0, 0.0, 1.0);

    gluTessBeginPolygon(tess, &state);
    for (auto& contour : contours) {
        if (contour.size() < 2) continue;
        gluTessBeginContour(tess);
        // Passes the coordinates and, as vertex data, the vertex itself, which on_vertex gets
        // back. The contours must not be resized before the polygon ends.
        for (auto& v : contour) gluTessVertex(tess, v.coords, &v);
        gluTessEndContour(tess);
    }
    gluTessEndPolygon(tess);

    if (state.failed) return std::unexpected(std::move(state.error));
    return {};
}

// The fill after the tolerance check; `work` gains the steps taken.
std::expected<void, TessError> fill_flattened(const TessPath& path, const TessFillOptions& options, TessSink& sink,
                                              uint64_t& work) {
    // Declared outside the try block because the GLU fill after it still needs them.
    std::vector<std::vector<GluVertex>> contours;
    try {
        auto flat = flatten(path, options.tolerance);
        if (!flat) return std::unexpected(flat.error());
        contours = std::move(*flat);
        const auto corners = distinct_corners(polylines_of(contours));
        work += sweep_fill_work(corners);
        auto swept = sweep_fill(corners, options.fill_rule, sink);
        if (!swept) return std::unexpected(swept.error());
        // True means the sink has the complete fill. After false the GLU fill emits the whole
        // shape, so triangles already added would appear twice.
        if (*swept) return {};
        // Crossings, touching polylines, or orders that could not be decided: the GLU sweep,
        // within the bounds of its work.
        const CrossingSurvey survey = survey_crossings(corners, kMaxCrossings, kMaxCrossingWork);
        work += survey.work * kSurveyStepCost;
        if (survey.limit == CrossingLimit::PairTests) return too_complex("outline too dense to check for crossings");
        if (survey.limit == CrossingLimit::Crossings) return too_complex("outline has too many crossings");
        const uint64_t searches = sweep_load(corners);
        if (searches > kMaxSweepLoad) return too_complex("outline too dense for the sweep");
        const uint64_t relabels = face_load(corners);
        if (relabels > kMaxFaceLoad) return too_complex("outline turns back too often for the sweep");
        work += std::max(searches * kSearchStepCost, relabels * kRelabelCost);
    } catch (const std::bad_alloc&) {
        return std::unexpected(TessError{TessErrorKind::OutOfMemory, "out of memory"});
    } catch (const std::exception& e) {
        return std::unexpected(failure(TessErrorKind::Failed, e.what()));  // from the sink
    } catch (...) {
        return std::unexpected(failure(TessErrorKind::Failed, "vertex output failed"));
    }
    // Needs no try block, as the callbacks turn the sink's exceptions into a recorded failure.
    return fill_with_glu(contours, options.fill_rule, sink);
}

}  // namespace

std::expected<void, TessError> fill_path(const TessPath& path, const TessFillOptions& options, TessSink& sink) {
    // The negated comparison rejects zero and negative values; a tolerance of zero would ask for
    // endlessly many segments.
    if (!std::isfinite(options.tolerance) || !(options.tolerance > 0.0f)) {
        return std::unexpected(TessError{TessErrorKind::InvalidTolerance, "tolerance must be a positive number"});
    }
    uint64_t work = 0;
    auto filled = fill_flattened(path, options, sink, work);
    // Added rather than assigned, so one counter can run over several paths, and added after a
    // failed fill too. An invalid tolerance leaves it untouched.
    if (options.work != nullptr) *options.work += work;
    return filled;
}

}  // namespace kavriconverter_lib::engine
