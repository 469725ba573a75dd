/*
 * Plays the tag groups of a timeline through one working display list and records what is on stage
 * after each group. The main timeline is stored as flat render nodes, a sprite timeline as whole
 * copies of the list. Both compilers charge what they keep to the shared CompileBudget and stop at
 * the first frame that does not fit, so the compiled frames are an unbroken run from frame 0.
 * TimelineReplay carries on from there, starting from a base list such as display_list_of rebuilds
 * from a frame's nodes.
 */
#include "engine/render/frame_graph.hpp"

#include <algorithm>

#include "log.hpp"

namespace kavriconverter_lib::engine {

namespace {

constexpr std::string_view kLogTarget = "kavriconverter_lib::engine::frame_graph";

frame_command::Place place_command(const frame_tag::PlaceObject& tag, std::uint16_t character_id) {
    return frame_command::Place{tag.name,
                                tag.matrix.value_or(Matrix::identity()),
                                tag.color_transform.value_or(ColorTransform::identity()),
                                tag.clip_depth,
                                tag.ratio,
                                character_id,
                                tag.depth};
}

void translate(const FrameTagList& tags, std::vector<FrameCommand>& commands) {
    for (const FrameTag& tag : tags) {
        if (const auto* remove = tag.get<frame_tag::RemoveObject>()) {
            commands.emplace_back(frame_command::Remove{remove->character_id, remove->depth});
        } else if (const auto* place = tag.get<frame_tag::PlaceObject>()) {
            switch (place->action.kind) {
                case PlaceAction::Kind::Place:
                    commands.emplace_back(place_command(*place, place->action.character_id));
                    break;
                // A Replace becomes a Remove without a character id and then a Place at the same
                // depth; the order matters, as a reader of the commands must empty the depth
                // before filling it.
                case PlaceAction::Kind::Replace:
                    commands.emplace_back(frame_command::Remove{std::nullopt, place->depth});
                    commands.emplace_back(place_command(*place, place->action.character_id));
                    break;
                // The optionals are passed on unfilled, so a field the tag leaves out stays
                // distinct from one set to identity.
                case PlaceAction::Kind::Modify:
                    commands.emplace_back(frame_command::Modify{place->matrix, place->ratio, place->clip_depth,
                                                                place->color_transform, place->depth});
                    break;
            }
        }
    }
}

// Reads the tags and not the translated commands, because those are built only in Full detail. A
// frame whose display tags are all Modify gives false.
bool structural(const FrameTagList& tags) {
    return std::any_of(tags.begin(), tags.end(), [](const FrameTag& tag) {
        if (tag.get<frame_tag::RemoveObject>()) return true;
        const auto* place = tag.get<frame_tag::PlaceObject>();
        return place != nullptr && place->action.kind != PlaceAction::Kind::Modify;
    });
}

PlacedItem item_from_node(const RenderNode& node) {
    PlacedItem item;
    item.matrix = node.matrix;
    item.color_transform = node.color_transform;
    item.clip_depth = node.clip_depth;
    item.character_id = node.character_id;
    item.depth = node.depth;
    return item;
}

}  // namespace

DisplayList display_list_of(const std::vector<RenderNode>& nodes) {
    DisplayList list;
    for (const RenderNode& node : nodes) list.insert(item_from_node(node));
    return list;
}

// With base frame 9 and the list now at 14, asking for 12 resets to the base and applies groups
// 10, 11 and 12; asking for 5 resets and applies none. The result refers to current_, so a later
// call can change what the caller sees.
const DisplayList& TimelineReplay::advance_to(std::span<const FrameTagList> frames, std::size_t frame) {
    if (current_frame_ && frame < *current_frame_) {
        current_ = base_;
        current_frame_ = base_frame_;
    }
    std::size_t next = current_frame_ ? *current_frame_ + 1 : 0;
    for (; next <= frame && next < frames.size(); ++next) {
        current_.apply_tags(frames[next]);
        // Moves only with a group really applied, so a request past the last group leaves the
        // position at that last group.
        current_frame_ = next;
    }
    return current_;
}

RenderNodeKind render_node_kind(const SwfMovie& movie, std::uint16_t character_id) {
    auto it = movie.characters.find(character_id);
    if (it == movie.characters.end()) return {};
    struct Visitor {
        RenderNodeKind operator()(const character::Shape&) const { return {RenderNodeKind::Shape}; }
        RenderNodeKind operator()(const character::Sprite& s) const { return RenderNodeKind::sprite(s.num_frames); }
        RenderNodeKind operator()(const character::Bitmap&) const { return {RenderNodeKind::Bitmap}; }
        RenderNodeKind operator()(const character::Text&) const { return {RenderNodeKind::Text}; }
        RenderNodeKind operator()(const character::VideoStream&) const { return {RenderNodeKind::Video}; }
        RenderNodeKind operator()(const character::Font&) const { return {RenderNodeKind::Other}; }
        RenderNodeKind operator()(const character::Button&) const { return {RenderNodeKind::Button}; }
    };
    // std::visit needs an overload for each alternative of the variant, so a new character type
    // must be given a kind in Visitor before this compiles.
    return std::visit(Visitor{}, it->second);
}

FrameGraph TimelineCompiler::compile(const SwfMovie& movie, CompileBudget& budget, FrameDetail detail) {
    FrameGraph graph;
    const bool full = detail == FrameDetail::Full;
    // With a fresh budget this is 6291456 of 8388608 nodes, which leaves at least 2097152 for the
    // sprites.
    const std::size_t limit = std::min(budget.remaining, budget.main_timeline_limit);
    std::size_t used = 0;
    graph.frames.reserve(movie.frames.size());
    DisplayList working;
    std::size_t total_nodes = 0;
    std::size_t total_sprite_refs = 0;
    for (std::size_t i = 0; i < movie.frames.size(); ++i) {
        const FrameTagList& tags = movie.frames[i];
        CompiledFrame frame;
        frame.frame_index = static_cast<std::uint32_t>(i);
        if (full) translate(tags, frame.commands);
        frame.has_structural_change = structural(tags);

        working.apply_tags(tags);
        // Written as a subtraction because used never passes limit, so it cannot wrap. With a
        // limit of 100 and 90 used, a list of 10 items still fits and one of 11 ends the loop,
        // dropping this frame whole.
        if (working.size() > limit - used) {
            log::warn(kLogTarget, "[TimelineCompiler] Node limit of {} reached at frame {}; later frames are replayed from tags",
                      limit, i);
            break;
        }
        used += working.size();
        frame.nodes.reserve(working.size());
        for (const auto& [depth, item] : working.items()) {
            const RenderNodeKind kind = render_node_kind(movie, item.character_id);
            if (full && kind.value == RenderNodeKind::Sprite)
                frame.sprite_refs.push_back(
                    SpriteRef{item.color_transform, item.matrix, item.character_id, depth, kind.num_frames});
            frame.nodes.push_back(
                RenderNode{item.clip_depth, kind, item.matrix, item.color_transform, depth, item.character_id});
        }
        total_nodes += frame.nodes.size();
        // Counted from the nodes, since sprite_refs stays empty in NodesOnly detail.
        total_sprite_refs += static_cast<std::size_t>(std::count_if(
            frame.nodes.begin(), frame.nodes.end(),
            [](const RenderNode& node) { return node.kind.value == RenderNodeKind::Sprite; }));
        graph.frames.push_back(std::move(frame));
    }
    budget.remaining -= used;

    const std::size_t compiled = graph.frames.size();
    log::info(kLogTarget, "[TimelineCompiler] Compiled {} frames, {} render nodes avg, {} sprite refs", compiled,
              compiled == 0 ? 0 : total_nodes / compiled, total_sprite_refs);

    // compiled is also 0 when the very first frame exceeds the limit, and the movie's own count is
    // used then too.
    graph.frame_count = compiled == 0 ? movie.frame_count : static_cast<std::uint32_t>(compiled);
    graph.frame_rate = movie.frame_rate;
    graph.width = movie.width;
    graph.height = movie.height;
    graph.background = movie.background;
    return graph;
}

CompiledSprite TimelineCompiler::compile_sprite(const character::Sprite& sprite, CompileBudget& budget) {
    CompiledSprite compiled;
    compiled.id = sprite.id;
    compiled.num_frames = sprite.num_frames;
    compiled.frames.reserve(sprite.frames.size());
    DisplayList working;
    for (std::size_t i = 0; i < sprite.frames.size(); ++i) {
        working.apply_tags(sprite.frames[i]);
        // Instance names are copied with every snapshot: a long name weighs as several items.
        std::size_t weight = 0;
        // The division is in whole items: a name shorter than sizeof(PlacedItem) adds nothing, one
        // three times that size makes its entry weigh 4.
        for (const auto& entry : working.items())
            weight += 1 + (entry.second.name ? entry.second.name->size() / sizeof(PlacedItem) : 0);
        if (weight > budget.remaining) {
            log::warn(kLogTarget,
                      "[TimelineCompiler] Node limit of {} reached at frame {} of sprite id={}; later frames are replayed from tags",
                      kMaxCompiledNodes, i, sprite.id);
            break;
        }
        budget.remaining -= weight;
        // Stored as a copy, because the next group's tags are applied on top of the same working
        // list.
        compiled.frames.push_back(working);
    }
    return compiled;
}

}  // namespace kavriconverter_lib::engine
