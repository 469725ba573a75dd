// The timeline compiler: the main timeline of a movie turned into one ready-made render list
// per frame (the objects on stage after that frame's display tags, in depth order, with their
// character kind looked up), and every sprite timeline into one display-list snapshot per frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "engine/document/display_list.hpp"

namespace kavriconverter_lib::engine {

// What the placed character is; a sprite carries its declared frame count.
struct RenderNodeKind {
    enum Value : std::uint8_t { Shape = 0, Sprite = 1, Bitmap = 2, Text = 3, Video = 4, Button = 5, Other = 6 };
    Value value = Other;
    std::uint16_t num_frames = 0;  // Sprite only

    static RenderNodeKind sprite(std::uint16_t frames) { return {Sprite, frames}; }
    bool operator==(const RenderNodeKind&) const = default;
};

// The kind of the character the dictionary holds under the id (Other when it holds none).
RenderNodeKind render_node_kind(const SwfMovie& movie, std::uint16_t character_id);

struct RenderNode {
    std::optional<std::uint16_t> clip_depth;
    RenderNodeKind kind;
    Matrix matrix;
    ColorTransform color_transform;
    std::uint16_t depth = 0;
    std::uint16_t character_id = 0;
    bool operator==(const RenderNode&) const = default;
};

struct SpriteRef {
    ColorTransform color_transform;
    Matrix matrix;
    std::uint16_t character_id = 0;
    std::uint16_t depth = 0;
    std::uint16_t num_frames = 0;
    bool operator==(const SpriteRef&) const = default;
};

namespace frame_command {

struct Place {
    std::optional<std::string> name;
    Matrix matrix;                    // identity when the tag carries none
    ColorTransform color_transform;   // identity when the tag carries none
    std::optional<std::uint16_t> clip_depth;
    std::optional<std::uint16_t> ratio;
    std::uint16_t character_id = 0;
    std::uint16_t depth = 0;
    bool operator==(const Place&) const = default;
};

struct Modify {
    std::optional<Matrix> matrix;
    std::optional<std::uint16_t> ratio;
    std::optional<std::uint16_t> clip_depth;
    std::optional<ColorTransform> color_transform;
    std::uint16_t depth = 0;
    bool operator==(const Modify&) const = default;
};

struct Remove {
    std::optional<std::uint16_t> character_id;
    std::uint16_t depth = 0;
    bool operator==(const Remove&) const = default;
};

}  // namespace frame_command

using FrameCommand = std::variant<frame_command::Place, frame_command::Modify, frame_command::Remove>;

struct CompiledFrame {
    std::vector<FrameCommand> commands;  // tag order
    std::vector<RenderNode> nodes;       // ascending depth
    std::vector<SpriteRef> sprite_refs;  // node order
    std::uint32_t frame_index = 0;
    bool has_structural_change = false;  // some command is a Place or a Remove
};

struct FrameGraph {
    std::vector<CompiledFrame> frames;
    double frame_rate = 0.0;
    // Number of compiled frames; the movie's frame count when its timeline is empty.
    std::uint32_t frame_count = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    Rgba8 background{255, 255, 255, 255};
};

struct CompiledSprite {
    std::vector<DisplayList> frames;  // one snapshot per frame-tag group
    std::uint16_t id = 0;
    std::uint16_t num_frames = 0;
};

// Upper bound on the nodes (main timeline) and placed items (sprite snapshots) that the compiled
// timelines of one movie hold together. Every frame keeps a full copy of what is on stage, so a
// hostile file with many objects and many frames would otherwise grow without limit. The main
// timeline may take at most three quarters, so the sprites, compiled after it, always keep a
// share of their own. A timeline stops compiling at the frame that would pass its limit; the
// frames after it are replayed from tags, starting at the last compiled frame (TimelineReplay).
inline constexpr std::size_t kMaxCompiledNodes = std::size_t{1} << 23;
inline constexpr std::size_t kMaxMainTimelineNodes = kMaxCompiledNodes / 4 * 3;

// The allowance shared by all compilations of one movie.
struct CompileBudget {
    std::size_t remaining = kMaxCompiledNodes;
    std::size_t main_timeline_limit = kMaxMainTimelineNodes;
};

// What a compiled frame keeps: everything, or (for the render engine, which reads nothing else)
// only its nodes, index and structural-change flag.
enum class FrameDetail { Full, NodesOnly };

struct TimelineCompiler {
    static FrameGraph compile(const SwfMovie& movie, CompileBudget& budget, FrameDetail detail = FrameDetail::Full);
    static FrameGraph compile(const SwfMovie& movie) {
        CompileBudget budget;
        return compile(movie, budget);
    }
    static CompiledSprite compile_sprite(const character::Sprite& sprite, CompileBudget& budget);
    static CompiledSprite compile_sprite(const character::Sprite& sprite) {
        CompileBudget budget;
        return compile_sprite(sprite, budget);
    }
};

// The display list of a timeline at frames past its compiled part: the list of the last
// compiled frame with the tags of the later frames applied. Moving forward applies only the
// new frames' tags; moving back starts again from the last compiled frame.
class TimelineReplay {
public:
    // Starts from the list after frame base_frame, or from the empty list before frame 0.
    TimelineReplay(DisplayList base, std::optional<std::size_t> base_frame)
        : base_(std::move(base)), base_frame_(base_frame), current_(base_), current_frame_(base_frame) {}

    // The list after frame `frame` of the timeline's tag groups; a frame at or before the base
    // (or beyond the groups) gives the list of the nearest frame replayed.
    const DisplayList& advance_to(std::span<const FrameTagList> frames, std::size_t frame);

private:
    DisplayList base_;
    std::optional<std::size_t> base_frame_;
    DisplayList current_;
    std::optional<std::size_t> current_frame_;
};

// The display list that the nodes of a compiled frame stand for (names and ratios absent).
DisplayList display_list_of(const std::vector<RenderNode>& nodes);

}  // namespace kavriconverter_lib::engine
