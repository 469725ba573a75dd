// 2-D path filling: subpaths of lines and quadratic curves, flattened at a tolerance and
// triangulated under the even-odd or non-zero rule. Outlines whose polylines touch nowhere are
// filled by an own sweep (O(n log n)); the others, self-intersecting ones included, by the GLU
// tessellator, which splits them at their crossings. Failures come back as error values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace kavriconverter_lib::engine {

struct TessPoint {
    float x = 0;
    float y = 0;
};

enum class TessFillRule { EvenOdd, NonZero };

struct TessFillOptions {
    float tolerance = 0.5f;  // largest distance between a curve and its straight segments
    TessFillRule fill_rule = TessFillRule::EvenOdd;
    // When set, the fill adds its cost to it, in steps of about a nanosecond each (measured):
    // 32 per corner and level of the own sweep (n log2 n), 20 per cell listed or pair tested
    // by the crossing survey, 10 per search step and 1 per edge relabelled by the GLU sweep.
    uint64_t* work = nullptr;
};

enum class TessErrorKind {
    InvalidTolerance,  // tolerance not a finite positive number
    TooComplex,        // the flattened outline exceeds the point limit
    TooManyVertices,   // the vertex constructor refused a vertex
    OutOfMemory,
    Failed,            // the GLU tessellator reported an error
};

struct TessError {
    TessErrorKind kind = TessErrorKind::Failed;
    std::string message;
};

// A path as a list of subpaths. Every subpath starts with begin(); close() ends it. The filled
// area of a subpath is always closed (fill treats an unclosed subpath as closed).
class TessPath {
public:
    void begin(TessPoint at);
    void line_to(TessPoint to);
    void quadratic_to(TessPoint control, TessPoint to);
    void close();
    // Moves the latest point of an open subpath (the end of its latest segment) to `to`.
    void end_at(TessPoint to);

    bool empty() const { return verbs_.empty(); }

    enum class Verb : uint8_t { Begin, Line, Quadratic, Close };
    const std::vector<Verb>& verbs() const { return verbs_; }
    const std::vector<TessPoint>& points() const { return points_; }

private:
    std::vector<Verb> verbs_;
    std::vector<TessPoint> points_;  // Begin/Line: 1 point, Quadratic: control then end, Close: none
};

// Receives the output of a fill. add_vertex is called once per distinct output vertex with its
// position in path coordinates and answers the vertex number that triangles then refer to, or
// an error that aborts the fill. Exceptions thrown here are caught and end the fill with an error.
class TessSink {
public:
    virtual ~TessSink() = default;
    virtual std::expected<uint32_t, TessError> add_vertex(TessPoint position) = 0;
    virtual void add_triangle(uint32_t a, uint32_t b, uint32_t c) = 0;
};

// Largest number of points a flattened path may have before a fill is refused as too complex.
inline constexpr size_t kMaxTessPoints = 250'000;
// Largest number of straight segments one quadratic curve is flattened into.
inline constexpr uint32_t kMaxCurveSegments = 1024;
// The GLU sweep makes a vertex at every crossing of two edges: a flattened outline with more
// crossings than this, or one too tangled to count them within kMaxCrossingWork steps, is
// refused as too complex.
inline constexpr size_t kMaxCrossings = 100'000;
inline constexpr size_t kMaxCrossingWork = 16'000'000;

// The GLU sweep keeps the edges that span its current position in a list it searches linearly
// from one end whenever it meets a vertex whose two edges both lie ahead of it: its work is
// that search, measured before the sweep runs. Outlines above this much work are refused as
// too complex (a fill then takes well under a second).
inline constexpr uint64_t kMaxSweepLoad = 50'000'000;

// The GLU sweep's search work: over the vertices whose two edges both lie ahead in sweep order
// (x, then y), the number of segments whose x ranges hold the vertex's x.
uint64_t sweep_load(const std::vector<std::vector<TessPoint>>& polylines);

// Each time the GLU sweep joins two vertices it relabels every edge of the face it cuts, which
// can be the whole remaining outline: its work is bounded by the vertices where the outline
// turns back in sweep order (both edges ahead or both behind) times the outline's points.
// Outlines above this much work are refused as too complex (about two seconds of fill, as
// measured on serrated discs).
inline constexpr uint64_t kMaxFaceLoad = 2'000'000'000;
uint64_t face_load(const std::vector<std::vector<TessPoint>>& polylines);

// What the crossing check found among the segments of closed polylines (each closed back to
// its first point).
enum class CrossingLimit {
    None,       // counted to the end
    Crossings,  // more crossings than allowed
    PairTests,  // more work than allowed (segments listed in grid cells plus pairs tested)
};
struct CrossingSurvey {
    size_t crossings = 0;  // proper crossings of two segments' interiors (up to the limit)
    CrossingLimit limit = CrossingLimit::None;
    size_t work = 0;       // cells listed plus pairs tested
};

// Counts the crossings between the segments of closed polylines, stopping as soon as the count
// passes max_crossings or the work passes max_work. Segments are listed in the cells of a grid
// that they pass through and tested in pairs cell by cell: the work is the cells listed plus
// the pairs tested, for parallel edges (a hatch) about their total length over their spacing.
CrossingSurvey survey_crossings(const std::vector<std::vector<TessPoint>>& polylines, size_t max_crossings,
                                size_t max_work);

// Number of segments that keep a quadratic curve within the tolerance of its chord polyline.
uint32_t quadratic_segment_count(TessPoint from, TessPoint control, TessPoint to, float tolerance);

// Fills the path, handing every vertex and triangle to the sink. Triangles only.
std::expected<void, TessError> fill_path(const TessPath& path, const TessFillOptions& options, TessSink& sink);

}  // namespace kavriconverter_lib::engine
