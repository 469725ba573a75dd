/*
 * Reduces a compiled timeline to runs of nearly equal frames. For each input frame, optimize
 * matches nodes by depth with the frame just before, builds a delta with motion vectors and a
 * similarity score, and then either extends the current run or starts a new record. Bitmap usage
 * and reused placements are gathered from every input frame, merged or not. The depth maps point
 * into the graph's own node vectors, so the graph has to stay in place and unchanged during the
 * pass.
 */
#include "engine/render/frame_graph_optimizer.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "log.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::frame_graph_optimizer";

constexpr std::int64_t kUnchangedTolerance = 10;  // per matrix entry
constexpr std::int64_t kMoveTolerance = 20;       // twips
constexpr std::int64_t kScaleTolerance = 50;      // 16.16 units
constexpr float kMergeSimilarity = 0.98f;

// Differences of stored 32-bit values, taken in 64 bits so that extreme values cannot overflow.
struct MatrixDelta {
    std::array<std::int64_t, 6> d{};

    // The order a, b, c, d, tx, ty is fixed: the accessors and motion_vector pick entries by
    // index. The signs are kept here and dropped only by the accessors.
    MatrixDelta(const Matrix& from, const Matrix& to) {
        d = {std::int64_t{to.a} - from.a, std::int64_t{to.b} - from.b, std::int64_t{to.c} - from.c,
             std::int64_t{to.d} - from.d, std::int64_t{to.tx} - from.tx, std::int64_t{to.ty} - from.ty};
    }
    std::int64_t a() const { return std::llabs(d[0]); }
    std::int64_t dd() const { return std::llabs(d[3]); }
    std::int64_t tx() const { return std::llabs(d[4]); }
    std::int64_t ty() const { return std::llabs(d[5]); }
    bool within(std::int64_t tolerance) const {
        return std::all_of(d.begin(), d.end(), [&](std::int64_t v) { return std::llabs(v) <= tolerance; });
    }
    // Looks at a, d, tx and ty only, so a change confined to b or c counts as small motion even
    // when it fails the unchanged test.
    bool small_motion() const {
        return tx() <= kMoveTolerance && ty() <= kMoveTolerance && a() <= kScaleTolerance && dd() <= kScaleTolerance;
    }
};

// A placement: the character and its matrix quantised to multiples of 5. The matrix entries are
// kept as the multiples' factors, which fit 32 bits, so that every placement of a long movie
// can be held at once for counting.
struct PlacementKey {
    std::array<std::int32_t, 6> matrix{};
    std::uint16_t character_id = 0;
    // Gives the sort in reused_placements its order and its equality, so equal keys end up side by
    // side.
    auto operator<=>(const PlacementKey&) const = default;
};

// trunc((v + 2) / 5): the factor of the nearest multiple of 5, halves toward zero's side as
// integer division gives them.
std::int32_t quantise(std::int32_t v) { return static_cast<std::int32_t>((std::int64_t{v} + 2) / 5); }

PlacementKey placement_key(const RenderNode& node) {
    const Matrix& m = node.matrix;
    // By quantise, 7 gives 9 / 5 = 1 and 8 gives 10 / 5 = 2, while -6 gives -4 / 5 = 0, as the
    // division truncates toward zero.
    return {{quantise(m.a), quantise(m.b), quantise(m.c), quantise(m.d), quantise(m.tx), quantise(m.ty)},
            node.character_id};
}

// The placements that occur at least twice.
std::size_t reused_placements(std::vector<PlacementKey> placements) {
    std::sort(placements.begin(), placements.end());
    std::size_t reused = 0;
    for (auto run = placements.begin(); run != placements.end();) {
        const auto end = std::find_if(run, placements.end(), [&](const PlacementKey& k) { return k != *run; });
        // Counts distinct keys and not their repeats: sorted keys A A B C C C give 2.
        if (end - run >= 2) ++reused;
        run = end;
    }
    return reused;
}

std::size_t node_count(const FrameGraph& graph) {
    std::size_t count = 0;
    for (const CompiledFrame& frame : graph.frames) count += frame.nodes.size();
    return count;
}

using DepthMap = std::unordered_map<std::uint16_t, const RenderNode*>;

// The values point into nodes, which must outlive the map. Should two nodes share a depth, the
// later one wins. Iteration order is unspecified, and so is the order of the delta lists filled
// from these maps.
DepthMap by_depth(const std::vector<RenderNode>& nodes) {
    DepthMap map;
    map.reserve(nodes.size());
    for (const RenderNode& node : nodes) map.insert_or_assign(node.depth, &node);
    return map;
}

// Only the matrix has a tolerance, 10 units per entry inclusive; colour and clip depth must match
// exactly.
bool unchanged(const RenderNode& previous, const RenderNode& current) {
    return previous.character_id == current.character_id &&
           MatrixDelta(previous.matrix, current.matrix).within(kUnchangedTolerance) &&
           previous.color_transform == current.color_transform && previous.clip_depth == current.clip_depth;
}

// Scaling takes precedence over movement: a node that both grows in x and moves is a ScaleX with
// dx and dy left unset, and the full change is found only in the two matrices.
MotionVector motion_vector(const RenderNode& previous, const RenderNode& current, const MatrixDelta& delta) {
    MotionVector mv;
    mv.from_matrix = previous.matrix;
    mv.to_matrix = current.matrix;
    mv.depth = current.depth;
    mv.character_id = current.character_id;
    const bool scale_x = delta.a() > kUnchangedTolerance;
    const bool scale_y = delta.dd() > kUnchangedTolerance;
    if (scale_x && scale_y) {
        mv.kind = MotionKind::Complex;
    } else if (scale_x) {
        mv.kind = MotionKind::ScaleX;
        // A signed difference and not a ratio: a going from 65536 to 98304 gives 0.5.
        mv.scale = static_cast<float>(delta.d[0]) / 65536.0f;
    } else if (scale_y) {
        mv.kind = MotionKind::ScaleY;
        mv.scale = static_cast<float>(delta.d[3]) / 65536.0f;
    } else {
        // Only reached through a move beyond the motion tolerance, so there is a translation.
        mv.kind = MotionKind::Translate;
        // Twips to pixels: a move of 40 twips gives 2.0.
        mv.dx = static_cast<float>(delta.d[4]) / 20.0f;
        mv.dy = static_cast<float>(delta.d[5]) / 20.0f;
    }
    return mv;
}

// Scores a matched depth 1 for small motion and 0.5 for more, and a missing depth or another
// character 0. Dividing by the larger count makes additions and removals both lower the result: 4
// objects before and 5 now, 3 of them still and 1 moved far, give 3.5 / 5 = 0.7. Colour changes
// have no effect.
float similarity(std::size_t index, const DepthMap& previous, const DepthMap& current) {
    if (index == 0) return 1.0f;
    if (previous.empty()) return current.empty() ? 1.0f : 0.0f;
    if (current.empty()) return 0.0f;
    float sum = 0.0f;
    for (const auto& [depth, node] : current) {
        auto it = previous.find(depth);
        if (it == previous.end() || it->second->character_id != node->character_id) continue;
        sum += MatrixDelta(it->second->matrix, node->matrix).small_motion() ? 1.0f : 0.5f;
    }
    return sum / static_cast<float>(std::max(previous.size(), current.size()));
}

// Whether a record can join the run that `last` started (the same objects, positions within the
// unchanged tolerance).
bool same_layout(const std::vector<RenderNode>& last, const std::vector<RenderNode>& next) {
    // Compares by position and indexes next with the size of last, so the caller must have checked
    // that the sizes are equal.
    for (std::size_t i = 0; i < last.size(); ++i) {
        if (last[i].depth != next[i].depth || last[i].character_id != next[i].character_id ||
            !MatrixDelta(last[i].matrix, next[i].matrix).within(kUnchangedTolerance))
            return false;
    }
    return true;
}

// Whether a record joins the run whose first frame has run_nodes.
bool merges_into(const std::vector<RenderNode>& run_nodes, const OptimizedFrame& record,
                 const std::vector<RenderNode>& record_nodes) {
    // The score compares with the preceding input frame, while same_layout below compares with the
    // run's first frame. As the score is tested first, it decides even for a structural change: 99
    // of 100 objects left in place score 0.99 and merge.
    if (record.similarity >= kMergeSimilarity) return true;
    if (record.has_structural_change) return false;
    if (record_nodes.size() != run_nodes.size()) return false;
    return same_layout(run_nodes, record_nodes);
}

}  // namespace

const OptimizedFrame* OptimizedFrameGraph::find_frame(std::uint32_t frame_index) const {
    // The binary search relies on frames being in ascending frame_index, which optimize ensures by
    // appending in input order. With records 0 and 3 kept, looking for 2 lands on 3 and gives
    // null, so a merged frame is not found under its own index.
    auto it = std::lower_bound(frames.begin(), frames.end(), frame_index,
                               [](const OptimizedFrame& f, std::uint32_t index) { return f.frame_index < index; });
    return it != frames.end() && it->frame_index == frame_index ? &*it : nullptr;
}

OptimizedFrameGraph FrameGraphOptimizer::optimize(const FrameGraph& graph, FrameDetail detail) {
    const bool full = detail == FrameDetail::Full;
    OptimizedFrameGraph result;
    std::size_t motion_vectors = 0;
    std::vector<PlacementKey> placements;
    placements.reserve(node_count(graph));
    const std::vector<RenderNode> no_nodes;
    // Points to an empty list for the first frame, so all its nodes count as added.
    const std::vector<RenderNode>* previous_nodes = &no_nodes;

    // Each record is merged into the run of the last kept record as soon as it is built: the
    // merge only ever compares a record with that last one, and frames merged away are never
    // held in full.
    for (std::size_t i = 0; i < graph.frames.size(); ++i) {
        const CompiledFrame& frame = graph.frames[i];
        const DepthMap previous = by_depth(*previous_nodes);
        const DepthMap current = by_depth(frame.nodes);

        FrameDelta delta;
        for (const auto& entry : previous)
            if (!current.contains(entry.first)) delta.removed.push_back(entry.first);
        for (const auto& [depth, node] : current) {
            auto it = previous.find(depth);
            if (it == previous.end()) {
                delta.added.push_back(*node);
                continue;
            }
            const RenderNode& before = *it->second;
            if (unchanged(before, *node)) continue;
            delta.modified.push_back(*node);
            const MatrixDelta change(before.matrix, node->matrix);
            // A depth that now holds another character is listed as modified but gets no motion
            // vector, since the two matrices belong to different objects.
            if (before.character_id == node->character_id && !change.small_motion())
                delta.motion_vectors.push_back(motion_vector(before, *node, change));
        }

        for (const RenderNode& node : frame.nodes) {
            if (node.kind.value == RenderNodeKind::Bitmap) ++result.bitmap_usage[node.character_id];
            placements.push_back(placement_key(node));
        }

        OptimizedFrame record;
        record.similarity = similarity(i, previous, current);
        record.frame_index = static_cast<std::uint32_t>(i);
        delta.frame_index = record.frame_index;
        record.delta = std::move(delta);
        record.has_structural_change = frame.has_structural_change;
        // The run's nodes are taken from the graph through the kept frame_index, because the
        // record's own nodes are empty in NodesOnly detail.
        if (!result.frames.empty() &&
            merges_into(graph.frames[result.frames.back().frame_index].nodes, record, frame.nodes)) {
            ++result.frames.back().delta.span;
        } else {
            // Counted before the delta is cleared below, so the logged total is the same in both
            // detail levels; vectors of merged frames are left out.
            motion_vectors += record.delta.motion_vectors.size();
            if (full) {
                record.nodes = frame.nodes;
            } else {
                record.delta = FrameDelta{{}, {}, {}, {}, record.frame_index, 1};
            }
            result.frames.push_back(std::move(record));
        }
        // Advances for merged frames too, so each delta describes the step from the input frame
        // directly before, not from the last kept record.
        previous_nodes = &frame.nodes;
    }

    const std::size_t reused = reused_placements(std::move(placements));

    const std::size_t inputs = graph.frames.size();
    const std::size_t outputs = result.frames.size();
    // 200 input frames kept as 50 records give 75 percent; an empty graph gives 0 and avoids the
    // division.
    result.reduction_percent =
        inputs == 0 ? 0.0f : (1.0f - static_cast<float>(outputs) / static_cast<float>(inputs)) * 100.0f;
    log::info(kLogTarget, "[FrameGraphOptimizer] {} -> {} frames ({:.1f}% reduction), {} reused subtrees, {} motion vectors",
              inputs, outputs, result.reduction_percent, reused, motion_vectors);

    result.frame_rate = graph.frame_rate;
    result.source_frame_count = inputs;
    // Stays the graph's count, not the number of records, as merging shortens only the list.
    result.frame_count = graph.frame_count;
    result.width = graph.width;
    result.height = graph.height;
    result.background = graph.background;
    return result;
}

}  // namespace kavriconverter_lib::engine
