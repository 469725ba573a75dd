/*
 * Exercises the compiler that plays a movie's tag groups onto a display list and stores, per
 * frame, a snapshot of its nodes, the commands that led there and references to the sprites on
 * stage. Some movies are encoded to bytes and loaded, which brings the parser's grouping into
 * frames into play; others are assembled in memory to control single fields. Sprites are compiled
 * separately into display list snapshots, and both paths can draw on one node budget. Log lines
 * are checked for averages, totals and limits.
 */
#include <gtest/gtest.h>

#include "engine/render/frame_graph.hpp"
#include "timeline_fixtures.hpp"

using namespace timeline_test;
using engine::FrameCommand;
using engine::RenderNodeKind;
using engine::TimelineCompiler;
namespace cmd = engine::frame_command;

namespace {

// Builds the raw tag stream that goes inside a sprite definition, where the movie writer's own
// ShowFrame does not apply. Tag code 1 with an empty body is ShowFrame; leaving it out makes a
// trailing group that no ShowFrame closes.
writer::Bytes framed(std::initializer_list<writer::EncodedTag> tags, bool show_frame = true) {
    writer::Bytes out;
    for (const auto& t : tags) {
        auto f = writer::frame_tag(t);
        out.insert(out.end(), f.begin(), f.end());
    }
    if (show_frame) {
        auto f = writer::frame_tag(1, {});
        out.insert(out.end(), f.begin(), f.end());
    }
    return out;
}

// Keeps the node order of the frame, so comparing the result also checks that nodes come out
// sorted by depth.
std::vector<std::uint16_t> depths(const engine::CompiledFrame& f) {
    std::vector<std::uint16_t> out;
    for (const auto& n : f.nodes) out.push_back(n.depth);
    return out;
}

// 'P' Place, 'M' Modify, 'R' Remove.
std::string command_kinds(const engine::CompiledFrame& f) {
    std::string out;
    // The letter is picked by the variant's alternative index, so the string must follow the order
    // in which the alternatives are declared: Place, Modify, Remove.
    for (const FrameCommand& c : f.commands) out += "PMR"[c.index()];
    return out;
}

// Puts an id into the dictionary whose character is not one of the drawable kinds, as opposed to
// an id that is absent altogether.
model::DefineFont2 empty_font(std::uint16_t id) {
    model::DefineFont2 f;
    f.id = id;
    return f;
}

}  // namespace

TEST(TimelineCompiler, CompilesNodesCommandsAndSpriteRefsPerFrame) {
    const model::Matrix moved = translate(400, 600);
    writer::MovieWriter w;
    w.add(writer::encode(square_shape(1))).add(writer::encode(square_shape(2)));
    // The sprite declares 2 frames although its body holds one. The declared number is what the
    // node kind and the sprite reference are expected to report.
    w.add(writer::define_sprite(3, 2, framed({writer::encode(place(1, 1))})));
    w.add(writer::encode(empty_font(5)));
    // Frame 0: placed in an order other than depth order, one id the dictionary lacks.
    w.add(writer::encode(place(5, 1, translate(20, 40)))).add(writer::encode(place(1, 3)));
    // Placement order is 5, 1, 9, 7, while the snapshot must list 1, 5, 7, 9.
    w.add(writer::encode(place(9, 5))).add(writer::encode(place(7, 99))).show_frame();
    w.show_frame();                                                        // 1: nothing
    w.add(writer::encode(place(5, std::nullopt, moved, true))).show_frame();  // 2: Modify
    w.add(writer::encode(place(5, 2, std::nullopt, true))).show_frame();    // 3: Replace
    w.add(writer::encode(remove(7))).show_frame();                         // 4: Remove
    // The tags after the last ShowFrame still form a frame, which makes six in total.
    w.add(writer::encode(place(2, 2))).end();                              // 5: Place, no ShowFrame
    engine::SwfMovie movie = load_movie(w);
    ASSERT_EQ(movie.frames.size(), 6u);

    Capture cap;
    const engine::FrameGraph graph = TimelineCompiler::compile(movie);
    // The average is an integer division: the frames hold 4, 4, 4, 4, 3 and 4 nodes, and 23 / 6
    // gives 3. The sprite at depth 1 stays on stage throughout, so it adds one reference per
    // frame, 6 in all.
    EXPECT_TRUE(cap.contains("[TimelineCompiler] Compiled 6 frames, 3 render nodes avg, 6 sprite refs"));
    ASSERT_EQ(graph.frames.size(), 6u);
    EXPECT_EQ(graph.frame_count, 6u);
    EXPECT_EQ(graph.width, 550u);
    EXPECT_EQ(graph.height, 400u);
    EXPECT_EQ(graph.frame_rate, 24.0);
    EXPECT_EQ(graph.background, movie.background);

    struct Want {
        std::vector<std::uint16_t> depths;
        std::string commands;
        bool structural;
    };
    // Placing, replacing and removing count as structural; a Modify or an idle frame does not.
    // Frame 1 has no commands but still carries the full set of nodes, so a frame can be read
    // without replaying earlier ones.
    const std::vector<Want> want{
        {{1, 5, 7, 9}, "PPPP", true}, {{1, 5, 7, 9}, "", false}, {{1, 5, 7, 9}, "M", false},
        {{1, 5, 7, 9}, "RP", true},   {{1, 5, 9}, "R", true},    {{1, 2, 5, 9}, "P", true},
    };
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const engine::CompiledFrame& f = graph.frames[i];
        EXPECT_EQ(f.frame_index, i);
        EXPECT_EQ(depths(f), want[i].depths);
        EXPECT_EQ(command_kinds(f), want[i].commands);
        EXPECT_EQ(f.has_structural_change, want[i].structural);
        ASSERT_EQ(f.sprite_refs.size(), 1u);
        EXPECT_EQ(f.sprite_refs[0], (engine::SpriteRef{{}, {}, 3, 1, 2}));
    }

    const auto& f0 = graph.frames[0].nodes;
    EXPECT_EQ(f0[0].kind, RenderNodeKind::sprite(2));
    EXPECT_EQ(f0[1], (engine::RenderNode{std::nullopt, {RenderNodeKind::Shape}, translate(20, 40), {}, 5, 1}));
    EXPECT_EQ(f0[2].kind.value, RenderNodeKind::Other);  // id 99: not in the dictionary
    EXPECT_EQ(f0[3].kind.value, RenderNodeKind::Other);  // a font
    // Index 1 is the node at depth 5, since nodes are sorted and depth 1 comes first.
    EXPECT_EQ(graph.frames[2].nodes[1].matrix, moved);
    // Replace keeps the old matrix on the display list; its commands are Remove (no id), Place.
    EXPECT_EQ(graph.frames[3].nodes[1].character_id, 2);
    EXPECT_EQ(graph.frames[3].nodes[1].matrix, moved);
    EXPECT_EQ(std::get<cmd::Remove>(graph.frames[3].commands[0]), (cmd::Remove{std::nullopt, 5}));
    const auto& replace = std::get<cmd::Place>(graph.frames[3].commands[1]);
    EXPECT_EQ(replace.character_id, 2);
    // The command mirrors the tag, which gave no matrix, so it holds the identity. The node in the
    // same frame has the resolved matrix, and the two must not be taken for each other.
    EXPECT_EQ(replace.matrix, engine::Matrix::identity());
    const auto& modify = std::get<cmd::Modify>(graph.frames[2].commands[0]);
    EXPECT_EQ(modify.matrix, moved);
    // A field the tag leaves out stays empty in a Modify, which keeps "unchanged" distinct from
    // "set to identity". A Place fills the gap with the identity instead.
    EXPECT_FALSE(modify.color_transform.has_value());
}

TEST(TimelineCompiler, CommandsCarryTagFields) {
    // The tag sets no matrix or colour transform, so the expected Place has the identity for both,
    // next to the name, ratio and clip depth copied from the tag.
    engine::frame_tag::PlaceObject tag;
    tag.name = "hero";
    tag.ratio = 4;
    tag.clip_depth = 9;
    tag.depth = 3;
    tag.action = {engine::PlaceAction::Kind::Place, 8};
    engine::frame_tag::RemoveObject rm{std::uint16_t{8}, 3};
    engine::SwfMovie movie;
    movie.frames = {{engine::FrameTag{tag}, engine::FrameTag{rm}, engine::FrameTag{engine::frame_tag::ShowFrame{}}}};
    const engine::FrameGraph graph = TimelineCompiler::compile(movie);
    // Three tags give two commands, because ShowFrame only ends the frame.
    ASSERT_EQ(graph.frames[0].commands.size(), 2u);
    EXPECT_EQ(std::get<cmd::Place>(graph.frames[0].commands[0]),
              (cmd::Place{"hero", engine::Matrix::identity(), engine::ColorTransform::identity(), 9, 4, 8, 3}));
    // A removal tag that names a character keeps the id, unlike the Remove produced by a
    // replacement, which has none.
    EXPECT_EQ(std::get<cmd::Remove>(graph.frames[0].commands[1]), (cmd::Remove{8, 3}));
    // The snapshot is taken after the frame's last tag, so something placed and removed within one
    // frame shows up in the commands but not among the nodes.
    EXPECT_TRUE(graph.frames[0].nodes.empty());
}

TEST(TimelineCompiler, NodeKindsAndAverages) {
    engine::SwfMovie movie;
    movie.characters[1] = engine::character::Shape{};
    movie.characters[2] = engine::character::Sprite{{}, 2, 7};
    movie.characters[3] = engine::character::Bitmap{};
    movie.characters[4] = engine::character::Text{};
    movie.characters[5] = engine::character::VideoStream{};
    movie.characters[6] = engine::character::Button{};
    movie.characters[7] = engine::character::Font{};
    // Entry id - 1 belongs to character id. The last two differ in cause but not in result: 7 is a
    // font, and 8 is not in the dictionary.
    const std::vector<RenderNodeKind> want{{RenderNodeKind::Shape},  RenderNodeKind::sprite(7), {RenderNodeKind::Bitmap},
                                           {RenderNodeKind::Text},   {RenderNodeKind::Video},   {RenderNodeKind::Button},
                                           {RenderNodeKind::Other},  {RenderNodeKind::Other}};
    for (std::uint16_t id = 1; id <= 8; ++id) EXPECT_EQ(engine::render_node_kind(movie, id), want[id - 1]) << id;
    EXPECT_EQ(engine::render_node_kind(engine::SwfMovie{}, 1).value, RenderNodeKind::Other);

    // Three frames with 1, 1 and 2 nodes: 4 / 3 = 1 on average.
    auto place_tag = [](std::uint16_t depth, std::uint16_t id) {
        engine::frame_tag::PlaceObject p;
        p.depth = depth;
        p.action = {engine::PlaceAction::Kind::Place, id};
        return engine::FrameTag{p};
    };
    // The second group is empty and inherits the sprite from the first, so the sprite is
    // referenced in three frames though it is placed once.
    movie.frames = {{place_tag(1, 2)}, {}, {place_tag(2, 1)}};
    Capture cap;
    const engine::FrameGraph graph = TimelineCompiler::compile(movie);
    EXPECT_TRUE(cap.contains("[TimelineCompiler] Compiled 3 frames, 1 render nodes avg, 3 sprite refs"));

    // An empty timeline keeps the movie's frame count.
    engine::SwfMovie empty;
    // With no frames there is nothing to count, so the declared 7 is passed on. The average must
    // come out as 0 without dividing by the number of frames.
    empty.frame_count = 7;
    // Drops the line logged by the first compile, so that the check below sees only the second
    // one.
    cap.sink->clear();
    const engine::FrameGraph none = TimelineCompiler::compile(empty);
    EXPECT_TRUE(none.frames.empty());
    EXPECT_EQ(none.frame_count, 7u);
    EXPECT_TRUE(cap.contains("[TimelineCompiler] Compiled 0 frames, 0 render nodes avg, 0 sprite refs"));
}

TEST(TimelineCompiler, SpriteSnapshots) {
    writer::MovieWriter w;
    w.add(writer::encode(square_shape(1)));
    // Depth 4 is placed before depth 2 on purpose, so that the lowest key coming first shows
    // ordering by depth and not by insertion. The buffer is not const because the next two groups
    // are appended to it to form one stream.
    writer::Bytes inner = framed({writer::encode(place(4, 1)), writer::encode(place(2, 1))});
    const writer::Bytes second = framed({writer::encode(remove(4))});
    const writer::Bytes third = framed({writer::encode(place(2, std::nullopt, translate(20, 0), true))}, false);
    inner.insert(inner.end(), second.begin(), second.end());
    inner.insert(inner.end(), third.begin(), third.end());
    w.add(writer::define_sprite(3, 5, inner));
    // An empty body gives no snapshots at all, yet the declared count of 1 is kept.
    w.add(writer::define_sprite(6, 1, {}));
    w.show_frame().end();
    engine::SwfMovie movie = load_movie(w);

    const auto compiled = TimelineCompiler::compile_sprite(std::get<engine::character::Sprite>(movie.characters.at(3)));
    EXPECT_EQ(compiled.id, 3);
    // The declared count and the number of snapshots are independent: 5 are declared, but the body
    // holds three groups. Code that indexes the snapshots must go by their own size.
    EXPECT_EQ(compiled.num_frames, 5);
    ASSERT_EQ(compiled.frames.size(), 3u);  // the trailing group without ShowFrame counts
    EXPECT_EQ(compiled.frames[0].size(), 2u);
    EXPECT_EQ(compiled.frames[0].items().begin()->first, 2);
    EXPECT_EQ(compiled.frames[1].size(), 1u);
    // Each snapshot builds on the one before: depth 4 is gone after the second group, and the
    // third moves the node still at depth 2.
    EXPECT_EQ(compiled.frames[2].at(2)->matrix, translate(20, 0));

    const auto empty = TimelineCompiler::compile_sprite(std::get<engine::character::Sprite>(movie.characters.at(6)));
    EXPECT_TRUE(empty.frames.empty());
    EXPECT_EQ(empty.num_frames, 1);
}

// Every frame holds a full copy of the stage; a shared allowance bounds the total.
TEST(TimelineCompiler, NodeBudgetStopsCompilation) {
    engine::SwfMovie movie;
    engine::frame_tag::PlaceObject p;
    p.action = {engine::PlaceAction::Kind::Place, 1};
    engine::FrameTagList first(4);
    // One tag object is reused and only its depth changes, so the first frame puts four nodes on
    // stage and the idle frames after it cost four each as well.
    for (std::uint16_t d = 1; d <= 4; ++d) {
        p.depth = d;
        first[d - 1].value = p;
    }
    movie.frames = {first, {}, {}, {}};
    Capture cap;
    engine::CompileBudget budget{10};
    const engine::FrameGraph graph = TimelineCompiler::compile(movie, budget);
    // Frames are charged whole: 10 - 4 - 4 leaves 2, which cannot pay for the four nodes of frame
    // 2. Compilation stops there without using up the rest, and frame_count drops to the 2 frames
    // kept instead of the 4 supplied.
    EXPECT_EQ(graph.frames.size(), 2u);
    EXPECT_EQ(graph.frame_count, 2u);
    EXPECT_EQ(budget.remaining, 2u);
    EXPECT_TRUE(cap.contains("[TimelineCompiler] Node limit of 10 reached at frame 2"));

    engine::character::Sprite sprite{{first, {}, {}}, 9, 3};
    // The same budget is passed on, so the sprite starts with the 2 nodes left by the movie. Its
    // first frame needs 4, so no snapshot is kept.
    const auto compiled = TimelineCompiler::compile_sprite(sprite, budget);
    EXPECT_TRUE(compiled.frames.empty());
    EXPECT_TRUE(cap.contains("of sprite id=9"));
    // With an allowance of its own the sprite gets two frames: 9 - 4 - 4 leaves 1, too little for
    // a third.
    engine::CompileBudget roomy{9};
    EXPECT_EQ(TimelineCompiler::compile_sprite(sprite, roomy).frames.size(), 2u);
}
