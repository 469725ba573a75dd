#include "engine/render/sweep_fill.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <set>
#include <string>

namespace kavriconverter_lib::engine {

std::vector<std::vector<TessPoint>> distinct_corners(const std::vector<std::vector<TessPoint>>& polylines) {
    std::vector<std::vector<TessPoint>> out;
    out.reserve(polylines.size());
    auto same = [](TessPoint a, TessPoint b) { return a.x == b.x && a.y == b.y; };
    for (const auto& pl : polylines) {
        std::vector<TessPoint> corners;
        corners.reserve(pl.size());
        for (TessPoint p : pl) {
            if (corners.empty() || !same(corners.back(), p)) corners.push_back(p);
        }
        while (corners.size() > 1 && same(corners.back(), corners.front())) corners.pop_back();
        if (corners.size() >= 3) out.push_back(std::move(corners));
    }
    return out;
}

namespace {

constexpr uint32_t kNone = std::numeric_limits<uint32_t>::max();

struct Point {
    double x, y;
};

// Sweep order: top to bottom, then left to right (a horizontal segment runs "down" to the right).
bool before(const Point& a, const Point& b) { return a.y < b.y || (a.y == b.y && a.x < b.x); }

}  // namespace

namespace {

// a + b as x + y exactly (x the rounded sum).
void two_sum(double a, double b, double& x, double& y) {
    x = a + b;
    const double bv = x - a, av = x - bv;
    y = (a - av) + (b - bv);
}

int sign_of(double v) { return (v > 0) - (v < 0); }

// Sign of (ax - cx)(by - cy) - (ay - cy)(bx - cx) computed exactly: the products split into
// their rounded values and errors, the four terms summed into an expansion whose largest part
// carries the sign. None when a difference is not exact in double (coordinates more than 2^28
// apart in scale).
std::optional<int> exact_orientation(double ax, double ay, double bx, double by, double cx, double cy) {
    double d[4], err[4];
    two_sum(ax, -cx, d[0], err[0]);
    two_sum(by, -cy, d[1], err[1]);
    two_sum(ay, -cy, d[2], err[2]);
    two_sum(bx, -cx, d[3], err[3]);
    for (double e : err) {
        if (e != 0) return std::nullopt;
    }
    const double left = d[0] * d[1], right = d[2] * d[3];
    const double terms[4] = {left, std::fma(d[0], d[1], -left), -right, -std::fma(d[2], d[3], -right)};
    double parts[4];
    int count = 0;
    for (double q : terms) {
        for (int i = 0; i < count; ++i) two_sum(q, parts[i], q, parts[i]);
        parts[count++] = q;
    }
    for (int i = count - 1; i >= 0; --i) {
        if (parts[i] != 0) return sign_of(parts[i]);
    }
    return 0;
}

}  // namespace

std::optional<int> orientation(double ax, double ay, double bx, double by, double cx, double cy) {
    constexpr double kEpsilon = std::numeric_limits<double>::epsilon() / 2;
    constexpr double kErrorBound = (3.0 + 16.0 * kEpsilon) * kEpsilon;
    const double left = (ax - cx) * (by - cy);
    const double right = (ay - cy) * (bx - cx);
    const double det = left - right;
    double sum = 0;
    if (left > 0) {
        if (right <= 0) return sign_of(det);
        sum = left + right;
    } else if (left < 0) {
        if (right >= 0) return sign_of(det);
        sum = -left - right;
    } else {
        return sign_of(det);
    }
    const double bound = kErrorBound * sum;
    if (det >= bound || -det >= bound) return sign_of(det);
    return exact_orientation(ax, ay, bx, by, cx, cy);
}

bool segments_meet(double ax, double ay, double bx, double by, double cx, double cy, double dx, double dy) {
    const auto o1 = orientation(ax, ay, bx, by, cx, cy), o2 = orientation(ax, ay, bx, by, dx, dy);
    const auto o3 = orientation(cx, cy, dx, dy, ax, ay), o4 = orientation(cx, cy, dx, dy, bx, by);
    if (!o1 || !o2 || !o3 || !o4) return true;
    if (*o1 * *o2 < 0 && *o3 * *o4 < 0) return true;  // interiors cross
    auto within = [](double x0, double y0, double x1, double y1, double px, double py) {
        return std::min(x0, x1) <= px && px <= std::max(x0, x1) && std::min(y0, y1) <= py && py <= std::max(y0, y1);
    };
    return (*o1 == 0 && within(ax, ay, bx, by, cx, cy)) || (*o2 == 0 && within(ax, ay, bx, by, dx, dy)) ||
           (*o3 == 0 && within(cx, cy, dx, dy, ax, ay)) || (*o4 == 0 && within(cx, cy, dx, dy, bx, by));
}

bool segments_fold(double px, double py, double qx, double qy, double rx, double ry) {
    const auto o = orientation(px, py, qx, qy, rx, ry);
    if (!o) return true;
    return *o == 0 && (qx - px) * (rx - px) + (qy - py) * (ry - py) > 0;
}

namespace {

std::optional<int> orient(const Point& a, const Point& b, const Point& c) {
    return orientation(a.x, a.y, b.x, b.y, c.x, c.y);
}

enum class Side : uint8_t { None, Left, Right };

// The corners of all polylines, each linked to its neighbours; edge i runs from corner i to
// corner next(i).
struct Corners {
    std::vector<Point> at;
    std::vector<uint32_t> prev, next;

    explicit Corners(const std::vector<std::vector<TessPoint>>& polylines) {
        for (const auto& pl : polylines) {
            const auto first = static_cast<uint32_t>(at.size());
            const auto count = static_cast<uint32_t>(pl.size());
            for (uint32_t i = 0; i < count; ++i) {
                at.push_back(Point{pl[i].x, pl[i].y});
                prev.push_back(first + (i + count - 1) % count);
                next.push_back(first + (i + 1) % count);
            }
        }
    }
    size_t size() const { return at.size(); }
    uint32_t upper(uint32_t e) const { return before(at[e], at[next[e]]) ? e : next[e]; }
    uint32_t lower(uint32_t e) const { return before(at[e], at[next[e]]) ? next[e] : e; }
    int direction(uint32_t e) const { return upper(e) == e ? 1 : -1; }  // +1: runs down the sweep
};

// What both sweeps share: the corner order, the edges crossing the sweep line ordered left to
// right, and the note that some order was too close to call.
class Sweep {
public:
    Sweep(const Sweep&) = delete;  // the edge order points back at the sweep
    explicit Sweep(const Corners& c) : c_(c), status_(EdgeOrder{this}), where_(c.size()) {
        order_.resize(c.size());
        std::iota(order_.begin(), order_.end(), 0u);
        std::sort(order_.begin(), order_.end(), [&](uint32_t a, uint32_t b) { return before(c.at[a], c.at[b]); });
    }

    const std::vector<uint32_t>& order() const { return order_; }
    bool unsure() const { return unsure_; }
    // From now on every two edges that become neighbours on the sweep line are tested, and
    // meeting ones make the sweep unsure: the first contact of an outline is found before the
    // sweep line reaches it (the sweep order is sound up to there).
    void check_contacts() { check_contacts_ = true; }

    int sign(const Point& a, const Point& b, const Point& c) {
        const auto s = orient(a, b, c);
        if (!s) unsure_ = true;
        return s.value_or(0);
    }

    // The two edges that start at corner v, left one first.
    std::pair<uint32_t, uint32_t> starting_pair(uint32_t v) {
        const uint32_t a = c_.prev[v], b = v;
        const bool a_left = sign(c_.at[v], c_.at[c_.lower(a)], c_.at[c_.lower(b)]) < 0;
        return a_left ? std::pair{a, b} : std::pair{b, a};
    }

    // The two edges that end at corner v, left one first; none when they are not neighbours on
    // the sweep line (something lies between them: the outline touches there).
    std::optional<std::pair<uint32_t, uint32_t>> ending_pair(uint32_t v) {
        const uint32_t a = c_.prev[v], b = v;
        if (std::next(where_[a]) == where_[b]) return std::pair{a, b};
        if (std::next(where_[b]) == where_[a]) return std::pair{b, a};
        return std::nullopt;
    }

    void insert(uint32_t e) {
        auto [it, inserted] = status_.insert(e);
        if (!inserted) unsure_ = true;  // ordered equal to an edge already there: they touch
        where_[e] = it;
        if (check_contacts_) {
            if (it != status_.begin()) test(*std::prev(it), e);
            if (std::next(it) != status_.end()) test(e, *std::next(it));
        }
    }
    void erase(uint32_t e) {
        const auto it = where_[e];
        if (check_contacts_ && it != status_.begin() && std::next(it) != status_.end()) {
            test(*std::prev(it), *std::next(it));
        }
        status_.erase(it);
    }

    // The nearest edge left of corner v on the sweep line, if any.
    std::optional<uint32_t> left_of(uint32_t v) {
        auto it = status_.lower_bound(c_.at[v]);
        if (it == status_.begin()) return std::nullopt;
        return *std::prev(it);
    }
    std::optional<uint32_t> right_of_edge(uint32_t e) {
        auto it = std::next(where_[e]);
        if (it == status_.end()) return std::nullopt;
        return *it;
    }

private:
    void test(uint32_t a, uint32_t b) {
        const Point &a0 = c_.at[a], &a1 = c_.at[c_.next[a]], &b0 = c_.at[b], &b1 = c_.at[c_.next[b]];
        bool meet = false;
        if (c_.next[a] == b) meet = segments_fold(a1.x, a1.y, a0.x, a0.y, b1.x, b1.y);
        else if (c_.next[b] == a) meet = segments_fold(a0.x, a0.y, a1.x, a1.y, b0.x, b0.y);
        else meet = segments_meet(a0.x, a0.y, a1.x, a1.y, b0.x, b0.y, b1.x, b1.y);
        if (meet) unsure_ = true;
    }

    struct EdgeOrder {
        Sweep* s;
        using is_transparent = void;
        bool operator()(uint32_t a, uint32_t b) const {
            if (a == b) return false;
            const Corners& c = s->c_;
            const uint32_t au = c.upper(a), bu = c.upper(b);
            if (au == bu) return s->sign(c.at[au], c.at[c.lower(a)], c.at[c.lower(b)]) < 0;
            if (before(c.at[bu], c.at[au])) return s->sign(c.at[bu], c.at[c.lower(b)], c.at[au]) > 0;
            return s->sign(c.at[au], c.at[c.lower(a)], c.at[bu]) < 0;
        }
        bool operator()(uint32_t e, const Point& p) const {
            const Corners& c = s->c_;
            return s->sign(c.at[c.upper(e)], c.at[c.lower(e)], p) < 0;
        }
        bool operator()(const Point& p, uint32_t e) const {
            const Corners& c = s->c_;
            return s->sign(c.at[c.upper(e)], c.at[c.lower(e)], p) > 0;
        }
    };

    const Corners& c_;
    std::vector<uint32_t> order_;
    std::set<uint32_t, EdgeOrder> status_;
    std::vector<std::set<uint32_t, EdgeOrder>::iterator> where_;
    bool unsure_ = false;
    bool check_contacts_ = false;
};

// Winding number right of every edge (left of all edges it is 0; crossing an edge from left to
// right adds its direction).
std::optional<std::vector<int>> right_windings(const Corners& c) {
    Sweep sweep(c);
    sweep.check_contacts();
    std::vector<int> right(c.size(), 0);
    for (uint32_t v : sweep.order()) {
        const uint32_t in = c.prev[v], out = v;
        const bool in_ends = c.lower(in) == v, out_ends = c.lower(out) == v;
        int left_winding = 0;
        if (in_ends && out_ends) {
            if (!sweep.ending_pair(v)) return std::nullopt;
            sweep.erase(in);
            sweep.erase(out);
        } else if (in_ends || out_ends) {
            const uint32_t ending = in_ends ? in : out, starting = in_ends ? out : in;
            left_winding = right[ending] - c.direction(ending);
            sweep.erase(ending);
            right[starting] = left_winding + c.direction(starting);
            sweep.insert(starting);
        } else {
            if (auto left = sweep.left_of(v)) left_winding = right[*left];
            const auto [a, b] = sweep.starting_pair(v);
            right[a] = left_winding + c.direction(a);
            right[b] = right[a] + c.direction(b);
            sweep.insert(a);
            sweep.insert(b);
        }
        if (sweep.unsure()) return std::nullopt;
    }
    if (sweep.unsure()) return std::nullopt;
    return right;
}

// A monotone piece of the filled area, triangulated as its corners arrive in sweep order: the
// stack holds the corners not yet cut off, all but the first on one chain (`side`).
struct Piece {
    std::vector<uint32_t> stack;
    Side side = Side::None;
};

// The filled area between two edges of the sweep line. After a corner where two areas merged,
// the parts left and right of that corner stay separate pieces until the next corner below it.
struct Region {
    uint32_t left_edge, right_edge;
    uint32_t left_piece, right_piece;
    bool pending() const { return left_piece != right_piece; }
};

class MonotoneSweep {
public:
    MonotoneSweep(const Corners& c, std::vector<bool> interior_right, std::vector<bool> boundary)
        : c_(c), sweep_(c), interior_right_(std::move(interior_right)), boundary_(std::move(boundary)),
          region_of_(c.size(), kNone) {}

    // Triangles as corner triples; none when an order could not be decided.
    std::optional<std::vector<uint32_t>> run() {
        for (uint32_t v : sweep_.order()) {
            if (!corner(v) || sweep_.unsure()) return std::nullopt;
        }
        if (sweep_.unsure()) return std::nullopt;
        return std::move(triangles_);
    }

private:
    bool corner(uint32_t v) {
        const uint32_t in = c_.prev[v], out = v;
        if (boundary_[in] != boundary_[out]) return false;
        if (!boundary_[in]) return true;
        const bool in_ends = c_.lower(in) == v, out_ends = c_.lower(out) == v;
        if (in_ends && out_ends) return bottom_corner(v);
        if (!in_ends && !out_ends) return top_corner(v);
        return side_corner(v, in_ends ? in : out, in_ends ? out : in);
    }

    // One edge ends here, the next starts: the corner lies on a side of its area.
    bool side_corner(uint32_t v, uint32_t ending, uint32_t starting) {
        if (interior_right_[ending] != interior_right_[starting]) return false;
        Region& r = regions_[region_of_[ending]];
        if (r.left_edge == ending) {
            on_left(r, v);
            r.left_edge = starting;
        } else if (r.right_edge == ending) {
            on_right(r, v);
            r.right_edge = starting;
        } else {
            return false;
        }
        region_of_[starting] = region_of_[ending];
        sweep_.erase(ending);
        sweep_.insert(starting);
        return true;
    }

    // Both edges start here: a new area begins, or the corner splits the area it lies in.
    bool top_corner(uint32_t v) {
        const auto [a, b] = sweep_.starting_pair(v);
        if (interior_right_[a] == interior_right_[b]) return false;
        if (interior_right_[a]) {
            const uint32_t piece = new_piece(v);
            add_region(Region{a, b, piece, piece});
        } else if (!split(v, a, b)) {
            return false;
        }
        sweep_.insert(a);
        sweep_.insert(b);
        return true;
    }

    bool split(uint32_t v, uint32_t a, uint32_t b) {
        const auto left = sweep_.left_of(v);
        if (!left || !interior_right_[*left]) return false;
        const uint32_t index = region_of_[*left];
        Region r = regions_[index];
        if (r.left_edge != *left) return false;
        uint32_t left_piece = r.left_piece, right_piece = r.right_piece;
        if (r.pending()) {
            add(left_piece, v, Side::Right);
            add(right_piece, v, Side::Left);
        } else {
            // Cut from the latest corner of the piece to v: the part on that corner's side
            // becomes a new piece starting at it.
            const uint32_t helper = pieces_[left_piece].stack.back();
            const bool helper_right = pieces_[left_piece].side == Side::Right;
            const uint32_t cut = new_piece(helper);
            if (helper_right) {
                right_piece = cut;
                add(left_piece, v, Side::Right);
                add(cut, v, Side::Left);
            } else {
                left_piece = cut;
                add(cut, v, Side::Right);
                add(right_piece, v, Side::Left);
            }
        }
        regions_[index] = Region{r.left_edge, a, left_piece, left_piece};
        region_of_[a] = index;
        add_region(Region{b, r.right_edge, right_piece, right_piece});
        return true;
    }

    // Both edges end here: an area ends, or two areas merge.
    bool bottom_corner(uint32_t v) {
        const auto pair = sweep_.ending_pair(v);
        if (!pair) return false;
        const auto [a, b] = *pair;
        if (interior_right_[a] == interior_right_[b]) return false;
        if (interior_right_[a]) {
            const Region& r = regions_[region_of_[a]];
            if (r.right_edge != b) return false;
            finish(r.left_piece, v);
            if (r.pending()) finish(r.right_piece, v);
        } else {
            Region& left = regions_[region_of_[a]];
            const Region& right = regions_[region_of_[b]];
            if (left.right_edge != a || right.left_edge != b) return false;
            on_right(left, v);
            Region merged = right;
            on_left(merged, v);
            left.right_edge = merged.right_edge;
            left.right_piece = merged.left_piece;
            region_of_[merged.right_edge] = region_of_[a];
        }
        sweep_.erase(a);
        sweep_.erase(b);
        return true;
    }

    // v continues the left side of r.
    void on_left(Region& r, uint32_t v) {
        if (r.pending()) {
            finish(r.left_piece, v);
            r.left_piece = r.right_piece;
        }
        add(r.left_piece, v, Side::Left);
    }

    void on_right(Region& r, uint32_t v) {
        if (r.pending()) {
            finish(r.right_piece, v);
            r.right_piece = r.left_piece;
        }
        add(r.right_piece, v, Side::Right);
    }

    uint32_t new_piece(uint32_t top) {
        pieces_.push_back(Piece{{top}, Side::None});
        return static_cast<uint32_t>(pieces_.size() - 1);
    }

    void add_region(const Region& r) {
        regions_.push_back(r);
        region_of_[r.left_edge] = region_of_[r.right_edge] = static_cast<uint32_t>(regions_.size() - 1);
    }

    void triangle(uint32_t a, uint32_t b, uint32_t c) {
        const auto s = orient(c_.at[a], c_.at[b], c_.at[c]);
        if (s && *s == 0) return;  // no area
        triangles_.insert(triangles_.end(), {a, b, c});
    }

    // The next corner u of the piece, on the given chain.
    void add(uint32_t index, uint32_t u, Side side) {
        Piece& p = pieces_[index];
        if (p.stack.size() < 2) {
            p.stack.push_back(u);
            p.side = side;
            return;
        }
        if (side != p.side) {
            for (size_t i = 0; i + 1 < p.stack.size(); ++i) triangle(u, p.stack[i], p.stack[i + 1]);
            const uint32_t last = p.stack.back();
            p.stack.assign({last, u});
            p.side = side;
            return;
        }
        uint32_t last = p.stack.back();
        p.stack.pop_back();
        while (!p.stack.empty()) {
            const uint32_t t = p.stack.back();
            // `last` can be cut off when it bulges away from the piece's inside.
            const int s = sweep_.sign(c_.at[t], c_.at[u], c_.at[last]);
            if (side == Side::Left ? s <= 0 : s >= 0) break;
            triangle(u, last, t);
            last = t;
            p.stack.pop_back();
        }
        p.stack.push_back(last);
        p.stack.push_back(u);
    }

    // u is the piece's last corner.
    void finish(uint32_t index, uint32_t u) {
        Piece& p = pieces_[index];
        for (size_t i = 0; i + 1 < p.stack.size(); ++i) triangle(u, p.stack[i], p.stack[i + 1]);
        p.stack.clear();
        p.stack.shrink_to_fit();
    }

    const Corners& c_;
    Sweep sweep_;
    std::vector<bool> interior_right_, boundary_;
    std::vector<uint32_t> region_of_;  // per edge on the sweep line
    std::vector<Region> regions_;
    std::vector<Piece> pieces_;
    std::vector<uint32_t> triangles_;
};

// Hands the triangles' corners to the sink, each corner once, in order of first use.
std::expected<void, TessError> emit(const Corners& c, const std::vector<uint32_t>& triangles, TessSink& sink) {
    std::vector<uint32_t> number(c.size(), kNone);
    for (size_t i = 0; i < triangles.size(); i += 3) {
        uint32_t n[3];
        for (int k = 0; k < 3; ++k) {
            uint32_t& assigned = number[triangles[i + k]];
            if (assigned == kNone) {
                const Point& p = c.at[triangles[i + k]];
                auto given = sink.add_vertex(TessPoint{static_cast<float>(p.x), static_cast<float>(p.y)});
                if (!given) return std::unexpected(given.error());
                if (*given == kNone) return std::unexpected(TessError{TessErrorKind::TooManyVertices, "vertex number out of range"});
                assigned = *given;
            }
            n[k] = assigned;
        }
        sink.add_triangle(n[0], n[1], n[2]);
    }
    return {};
}

bool inside(int winding, TessFillRule rule) { return rule == TessFillRule::NonZero ? winding != 0 : (winding & 1) != 0; }

}  // namespace

std::expected<bool, TessError> sweep_fill(const std::vector<std::vector<TessPoint>>& polylines, TessFillRule rule,
                                          TessSink& sink) {
    const Corners corners(polylines);
    const auto right = right_windings(corners);
    if (!right) return false;
    std::vector<bool> interior_right(corners.size()), boundary(corners.size());
    for (uint32_t e = 0; e < corners.size(); ++e) {
        interior_right[e] = inside((*right)[e], rule);
        boundary[e] = interior_right[e] != inside((*right)[e] - corners.direction(e), rule);
    }
    auto triangles = MonotoneSweep(corners, std::move(interior_right), std::move(boundary)).run();
    if (!triangles) return false;
    auto emitted = emit(corners, *triangles, sink);
    if (!emitted) return std::unexpected(emitted.error());
    return true;
}

}  // namespace kavriconverter_lib::engine
