// Creation, loading, reset and frame preparation of the render engine.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine_fixtures.hpp"
#include "engine/render/tessellator.hpp"
#include "engine/render/transform.hpp"
#include "log.hpp"

using namespace engine_test;
namespace klog = kavriconverter_lib::log;

namespace {

// Shared, because the test reads the sink while a ScopedSink also holds it.
std::shared_ptr<klog::CaptureSink> capture() { return std::make_shared<klog::CaptureSink>(); }

// Messages of the render engine that start with the prefix.
std::size_t count_messages(const klog::CaptureSink& sink, std::string_view prefix) {
    auto records = sink.records();
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [&](const klog::Record& r) {
        // The target check keeps out other modules that log with a similar prefix: the scene
        // graph's messages also start with two spaces and a bracket, which would upset the count
        // of tag lines.
        return r.target == "kavriconverter_lib::engine::swf_render_engine" && r.message.starts_with(prefix);
    }));
}

// The red square covers pixels 10 to 20 in both directions, so (15, 15) lies inside it.
Bytes one_square_movie() {
    Movie movie(100, 100);
    movie.add(rect_shape(1, 10, 10, rgba(255, 0, 0))).add(place(1, 1, translate(10, 10))).show();
    return movie.fws();
}

}  // namespace

TEST(RenderEngine, CreatedEngineHasTheInitialValuesAndRefusesFrames) {
    eng::RenderEngine engine = make_engine(Backend::Cpu, 64, 48);
    EXPECT_EQ(engine.total_frames(), 0u);
    EXPECT_EQ(engine.current_frame(), 0u);
    EXPECT_EQ(engine.frame_rate(), 24.0);
    // All four bytes are 255: opaque white.
    EXPECT_EQ(engine.background_color(), 0xFFFFFFFFu);
    EXPECT_FALSE(engine.is_video_swf());
    // Resetting an engine that has no movie must be harmless and must not make it accept frames.
    engine.reset();
    auto prepared = engine.prepare_frame(0);
    ASSERT_FALSE(prepared.has_value());
    EXPECT_EQ(prepared.error().to_string(), "SWF runtime error: No SWF loaded");
    auto composed = engine.compose_frame(0);
    ASSERT_FALSE(composed.has_value());
    EXPECT_EQ(composed.error().to_string(), "SWF runtime error: No SWF loaded");
}

TEST(RenderEngine, CreateFallsBackToTheCpuWhenTheGpuCannotBeHad) {
    const char* name = "KAVRI_DISABLE_EGL";
    // The variable applies to the whole process, so it is removed again below; otherwise later
    // tests that create a GPU renderer would see it.
    setenv(name, "1", 1);
    auto sink = capture();
    {
        klog::ScopedSink guard(sink);
        eng::RenderEngine engine = eng::RenderEngine::create(32, 16);
        // The engine exposes only the renderer interface, so the cast is what tells which kind was
        // chosen. The frame composed below shows that the fallback also works.
        EXPECT_NE(dynamic_cast<eng::CpuRenderer*>(&engine.renderer()), nullptr);
        ASSERT_TRUE(engine.load_swf(one_square_movie()).has_value());
        auto frame = render(engine, 0);
        EXPECT_EQ(frame.width, 32u);
    }
    unsetenv(name);
    // The prefix stops before the cause, whose wording is not fixed here. Exactly one failure
    // message and no success message means that creation was tried once and given up.
    EXPECT_EQ(count_messages(*sink, "[RenderEngine] GPU renderer failed (Render error: "), 1u);
    EXPECT_EQ(count_messages(*sink, "[RenderEngine] Using GPU renderer"), 0u);
}

TEST(RenderEngine, LoadFailuresKeepTheBytesAndLeaveNoMovie) {
    eng::RenderEngine engine = make_engine(Backend::Cpu, 32, 32);
    // The signature is none of FWS, CWS and ZWS. The bytes after it follow the usual header
    // layout, version 10 and a little-endian length of 30, so only the signature is at odds with a
    // header.
    const Bytes not_swf = {'X', 'W', 'S', 10, 30, 0, 0, 0, 1, 2, 3};
    auto status = engine.load_swf(not_swf);
    ASSERT_FALSE(status.has_value());
    EXPECT_TRUE(status.error().to_string().starts_with("SWF parse error: SWF decompression failed: "))
        << status.error().to_string();
    EXPECT_EQ(engine.movie(), nullptr);
    // The input is kept even though parsing failed, so a non-null swf_bytes() does not mean that a
    // movie is loaded; movie() is the one to test for that.
    ASSERT_NE(engine.swf_bytes(), nullptr);
    EXPECT_EQ(*engine.swf_bytes(), not_swf);
    EXPECT_FALSE(engine.prepare_frame(0).has_value());
}

TEST(RenderEngine, LoadTakesOverTheMovieAndCompilesItsTimelines) {
    Movie movie(320, 240, rgba(10, 20, 30));
    // The rate is 8.8 fixed point: 12 * 256 + 128 = 3200, and 3200 / 256 = 12.5.
    movie.writer.frame_rate = 12 << 8 | 128;  // 12.5 fps
    movie.add(rect_shape(1, 10, 10, rgba(255, 0, 0)))
        .add(sprite(2, {{place(1, 1)}, {place(0, 1, translate(5, 0))}}))
        .add(place(2, 1))
        .show()
        .show();
    auto sink = capture();
    klog::ScopedSink guard(sink);
    auto engine = loaded(Backend::Cpu, movie.fws(), 320, 240);
    EXPECT_EQ(engine.total_frames(), 2u);
    EXPECT_EQ(engine.frame_rate(), 12.5);
    // The colour word holds alpha, blue, green and red from the highest byte down: 10, 20, 30 are
    // 0A, 14, 1E in hex, so the word reads FF 1E 14 0A.
    EXPECT_EQ(engine.background_color(), 0xFF1E140Au);
    ASSERT_NE(engine.frame_graph(), nullptr);
    ASSERT_NE(engine.optimized_frame_graph(), nullptr);
    ASSERT_TRUE(engine.sprite_timelines().contains(2));
    // The sprite's own frames are compiled separately from the main timeline, keyed by its
    // character id.
    EXPECT_EQ(engine.sprite_timelines().at(2).frames.size(), 2u);
    EXPECT_TRUE(sink->contains("[RenderEngine] SWF header: 320x240, 12.5fps, 2 frames"));
    EXPECT_TRUE(sink->contains("[RenderEngine] Stage rect: x_min=0, y_min=0, x_max=6400, y_max=4800 twips"));
    EXPECT_TRUE(sink->contains(
        "[RenderEngine] SWF loaded: 2 characters (1 shapes, 0 bitmaps, 1 sprites, 0 texts, 0 video streams)"));
    EXPECT_TRUE(sink->contains("[RenderEngine] FrameGraph compiled: 2 frames, 320x240, 12.5fps"));
    EXPECT_TRUE(sink->contains("[RenderEngine] Sprite timeline compiled: id=2, 2 frames"));
    EXPECT_TRUE(sink->contains("  Character 2 = Sprite (2 frames, 2 frame_tag groups)"));
    EXPECT_TRUE(sink->contains("    Sprite inner PlaceObject: action=Place(1), depth=1"));
    // Index 0 is the placement although the background and both definitions were written before
    // it: those tags do not take part in the frame's list. No matrix was passed to place(), hence
    // has_matrix=false.
    EXPECT_TRUE(sink->contains("  [0] PlaceObject: action=Place(2), depth=1, has_matrix=false, name=None"));
}

TEST(RenderEngine, LoadDumpsAreBounded) {
    // Frame 0 of 12 tags (11 placements and ShowFrame) with 21 characters, then of exactly 10.
    for (std::uint16_t tags : {12, 10}) {
        Movie movie(100, 100);
        for (std::uint16_t id = 1; id <= 21; ++id) movie.add(rect_shape(id, 5, 5, rgba(0, 0, 0)));
        // Runs from 1 to tags - 1, so 12 gives 11 placements, and the ShowFrame makes up the
        // twelfth tag.
        for (std::uint16_t d = 1; d < tags; ++d) movie.add(place(d, d));
        movie.show();
        auto sink = capture();
        klog::ScopedSink guard(sink);
        // The engine is dropped at once; only the messages logged during loading matter.
        loaded(Backend::Cpu, movie.fws(), 100, 100);
        EXPECT_TRUE(sink->contains(fmt::format("[RenderEngine] Frame 0 tags ({}):", tags)));
        // Ten is the limit and also the smaller case, so this checks both sides of the boundary:
        // all 10 tags listed with no remainder line, or 10 of 12 with "2 more".
        EXPECT_EQ(count_messages(*sink, "  ["), 10u);  // the tag lines
        EXPECT_EQ(sink->contains("  ... and 2 more tags"), tags == 12);
        // The character list overflows in both cases, 20 of 21 shown, and gives one such line. The
        // tag list adds a second only when there are 12 tags.
        EXPECT_EQ(count_messages(*sink, "  ... and"), tags == 12 ? 2u : 1u);
        EXPECT_EQ(count_messages(*sink, "  Character "), 20u);
        EXPECT_TRUE(sink->contains("  ... and 1 more characters"));
    }
}

TEST(RenderEngine, PreparationSetsTheDisplayStateOfTheFrame) {
    Movie movie(100, 100);
    movie.add(rect_shape(1, 10, 10, rgba(255, 0, 0)))
        .add(sprite(5, {{place(1, 1)}, {place(0, 1, translate(1, 0))}, {place(0, 1, translate(2, 0))}}))
        .add(sprite(6, {}))
        .add(place(1, 1, translate(1, 1), std::nullopt, 4))
        .add(place(5, 2))
        .add(place(5, 3))
        .add(place(6, 4))
        .show();
    // Nine frames without tags follow the first, 10 in total. The placements of frame 0 stay on
    // the display list throughout.
    for (int i = 0; i < 9; ++i) movie.show();
    auto engine = loaded(Backend::Cpu, movie.fws(), 100, 100);
    ASSERT_EQ(engine.total_frames(), 10u);

    // Frame 7 lies beyond the sprite's three frames. The sprite holds its last frame instead of
    // looping: 7 mod 3 would select frame 1 and a tx of 20, while the check below wants 2 pixels,
    // 40 twips.
    ASSERT_TRUE(engine.prepare_frame(7).has_value());
    const eng::PlacedItem* masked = engine.display_list().at(1);
    ASSERT_NE(masked, nullptr);
    EXPECT_EQ(masked->clip_depth, std::optional<std::uint16_t>(4));
    EXPECT_FALSE(masked->ratio.has_value());
    EXPECT_FALSE(masked->name.has_value());
    // Both instances share one list, showing the sprite's last frame; the empty sprite has none.
    ASSERT_EQ(engine.sprite_display_lists().size(), 1u);
    EXPECT_EQ(engine.sprite_display_lists().at(5).at(1)->matrix.tx, 40);
    EXPECT_FALSE(engine.sprite_display_lists().contains(6));

    // Going backwards without a reset must bring the sprite back too: its frame 1 is offset by one
    // pixel, 20 twips.
    ASSERT_TRUE(engine.prepare_frame(1).has_value());
    EXPECT_EQ(engine.sprite_display_lists().at(5).at(1)->matrix.tx, 20);

    // A frame past the end changes nothing.
    const eng::DisplayList before = engine.display_list();
    // Valid frames are 0 to 9, so 10 is the first one outside. The call reports success, and
    // callers cannot use its result to detect the end.
    ASSERT_TRUE(engine.prepare_frame(10).has_value());
    EXPECT_EQ(engine.display_list(), before);
    // Preparing frames 7 and 1 did not move this counter; it is set separately, through
    // set_current_frame.
    EXPECT_EQ(engine.current_frame(), 0u);
}

// Past the compiled part of a timeline (a lowered node allowance), frames come from tag replay:
// nested sprites keep animating, and any frame reached by seeking equals the frame played.
TEST(RenderEngine, FramesPastTheNodeAllowanceMatchPlayingAndSeeking) {
    // Two things move independently: a red square inside a sprite of 5 frames, 10 pixels a step,
    // and a small blue one on the main timeline, 2 pixels a frame. An error in either timeline
    // therefore shows in the picture.
    Movie movie(60, 20);
    movie.add(rect_shape(1, 10, 10, rgba(255, 0, 0))).add(rect_shape(2, 4, 4, rgba(0, 0, 255)));
    std::vector<std::vector<w::EncodedTag>> sprite_frames{{place(1, 1)}};
    for (int k = 1; k < 5; ++k) sprite_frames.push_back({place(0, 1, translate(10.0 * k, 0))});
    movie.add(sprite(10, sprite_frames)).add(place(10, 1, translate(0, 5))).add(place(2, 2)).show();
    for (int n = 1; n < 8; ++n) movie.add(place(0, 2, translate(2.0 * n, 16))).show();
    const Bytes swf = movie.fws();

    auto reference = loaded(Backend::Cpu, swf, 60, 20);
    std::vector<eng::RgbaFrame> played;
    // One engine without any allowance set plays all frames in order; its pictures are the
    // reference for both loops below.
    for (std::uint32_t n = 0; n < 8; ++n) played.push_back(render(reference, n));
    EXPECT_NE(played[1].data, played[3].data);  // the sprite moves

    auto limited = make_engine(Backend::Cpu, 60, 20);
    // Two nodes a frame: the main timeline compiles 3 frames; the sprite gets 2 items, 2 frames.
    limited.set_compile_budget(eng::CompileBudget{8, 6});
    // Loading compiles the timelines, so the budget has to be set before this call to have an
    // effect.
    ASSERT_TRUE(limited.load_swf(swf).has_value());
    ASSERT_EQ(limited.frame_graph()->frames.size(), 3u);
    ASSERT_EQ(limited.sprite_timelines().at(10).frames.size(), 2u);
    // Crosses both limits in one run: the sprite's compiled part ends after frame 1 and the main
    // timeline's after frame 2, so from frame 3 on both are replayed from tags.
    for (std::uint32_t n = 0; n < 8; ++n) EXPECT_EQ(render(limited, n).data, played[n].data) << "played " << n;
    // The order mixes forward and backward jumps, a repeated frame, and targets on both sides of
    // the main timeline's limit at 3. The reset before each one removes the display state left by
    // the previous seek.
    for (std::uint32_t n : {7u, 3u, 5u, 0u, 6u, 4u, 4u, 2u, 7u}) {
        limited.reset();
        EXPECT_EQ(render(limited, n).data, played[n].data) << "seek " << n;
    }
}

TEST(RenderEngine, ResetEmptiesTheDisplayStateOnly) {
    auto engine = loaded(Backend::Cpu, one_square_movie(), 100, 100);
    render(engine, 0);
    // A value other than the initial 0, so that the check after reset() can tell a kept counter
    // from a cleared one.
    engine.set_current_frame(1);
    ASSERT_FALSE(engine.display_list().empty());
    engine.reset();
    EXPECT_TRUE(engine.display_list().empty());
    EXPECT_EQ(engine.current_frame(), 1u);
    // The mesh made while rendering frame 0 survives the reset, so seeking does not have to
    // tessellate again.
    EXPECT_EQ(engine.tessellation_cache_size(), 1u);
    EXPECT_EQ(engine.streaming_decoder(), nullptr);
    // With nothing prepared, composition falls back to the background.
    auto sink = capture();
    klog::ScopedSink guard(sink);
    auto frame = engine.compose_frame(0);
    ASSERT_TRUE(frame.has_value());
    // This point is inside the red square when it is placed; white shows that compose_frame does
    // not prepare the frame by itself.
    EXPECT_EQ(pixel(*frame, 15, 15), px(255, 255, 255));
    EXPECT_TRUE(sink->contains("[Render] Frame 0: no shapes to render, using background color fallback"));
}

TEST(RenderEngine, ShapesAreTessellatedOncePerShapeWhateverTheirMatrices) {
    // A square moving and rotating on every frame of 60.
    Movie movie(200, 200);
    movie.add(rect_shape(1, 20, 10, rgba(0, 0, 255))).add(place(1, 1, translate(10, 10))).show();
    for (int f = 1; f < 60; ++f) {
        // The division by 2.0 keeps half pixels: at f = 1 the y offset is 40.5 pixels, 810 twips.
        model::Matrix m = translate(50 + f, 40 + f / 2.0);
        // A pure rotation by 0.1 radian a frame, in 16.16 fixed point: at f = 1, a and d are 65208
        // and b is 6542. Every frame thus has a matrix of its own, and a cache keyed by matrix
        // would grow to 60 entries.
        m.a = m.d = static_cast<std::int32_t>(65536 * std::cos(f * 0.1));
        m.b = static_cast<std::int32_t>(65536 * std::sin(f * 0.1));
        m.c = -m.b;
        movie.add(place(0, 1, m)).show();
    }
    auto engine = loaded(Backend::Cpu, movie.fws(), 200, 200);
    for (std::uint32_t n = 0; n < engine.total_frames(); ++n) render(engine, n);
    EXPECT_EQ(engine.tessellation_cache_size(), 1u);
    // The size alone would also be 1 if the single entry were rebuilt on every frame; the count
    // rules that out.
    EXPECT_EQ(engine.tessellation_count(), 1u);
}

TEST(RenderEngine, MappedLocalMeshesEqualDirectTessellation) {
    // The cache maps a mesh tessellated in the shape's own pixels; a curved, rotated and
    // scaled placement gives exactly the mesh a direct tessellation gives.
    model::DefineShape def = rect_shape(7, 30, 20, rgba(0, 0, 0));
    // The curve goes in after the top edge and moves on by (200, 0) in all; the straight edge
    // inserted next goes back by 200. The two cancel out, so the remaining edges still close the
    // outline.
    def.shape.records.insert(def.shape.records.begin() + 2, model::CurvedEdge{100, 100, 100, -100});
    def.shape.records.insert(def.shape.records.begin() + 3, model::StraightEdge{-200, 0});
    Movie movie(100, 100);
    model::Matrix m;
    // None of these values is a round number: 80000 is a scale of about 1.22, and 913 twips are
    // 45.65 pixels. Differences in rounding between the two ways of building the mesh can then
    // show up.
    m.a = 80000;
    m.b = 30000;
    m.c = -25000;
    m.d = 70000;
    m.tx = 913;
    m.ty = -417;
    movie.add(w::encode(def)).add(place(7, 1, m)).show();
    auto engine = loaded(Backend::Cpu, movie.fws(), 100, 100);
    ASSERT_TRUE(engine.prepare_frame(0).has_value());
    const auto& shape = std::get<eng::character::Shape>(engine.movie()->characters.at(7));
    // Here the matrix goes into the tessellation itself, whereas the engine tessellates first and
    // maps the points afterwards.
    auto direct =
        eng::tessellate_shape(eng::ShapeView{shape.records, shape.fill_styles, shape.id, shape.non_zero_winding}, m);
    ASSERT_TRUE(direct.has_value());

    // The composed list holds the mapped mesh; compare through a renderer that keeps it.
    struct Keeper final : eng::Renderer {
        std::vector<eng::DrawItem> items;
        void clear(eng::ColorWord) override {}
        void draw_meshes(const std::vector<eng::DrawItem>&) override {}
        kavriconverter_lib::Result<eng::RgbaFrame> render_frame(eng::ColorWord,
                                                                const std::vector<eng::DrawItem>& i) override {
            // Copied, because the list is only lent for the call and the test reads it after
            // compose_frame has returned.
            items = i;
            return eng::RgbaFrame{};
        }
        kavriconverter_lib::Result<eng::RgbaFrame> compose_scaled_frame(const std::vector<uint8_t>&, uint32_t,
                                                                        uint32_t, eng::ColorWord) override {
            return eng::RgbaFrame{};
        }
        // Equal to the movie's stage in pixels, so no scaling between stage and output comes
        // between the two meshes.
        std::pair<uint32_t, uint32_t> size() const override { return {100, 100}; }
    };
    auto keeper = std::make_unique<Keeper>();
    // Taken before the move, which empties keeper. The engine owns the object from then on, so the
    // pointer is valid only as long as keeping lives.
    Keeper* kept = keeper.get();
    eng::RenderEngine keeping(std::move(keeper));
    ASSERT_TRUE(keeping.load_swf(movie.fws()).has_value());
    ASSERT_TRUE(keeping.prepare_frame(0).has_value());
    ASSERT_TRUE(keeping.compose_frame(0).has_value());
    ASSERT_EQ(kept->items.size(), 1u);
    const eng::Mesh& mapped = kept->items[0].mesh;
    ASSERT_EQ(mapped.vertices.size(), direct->vertices.size());
    EXPECT_EQ(mapped.indices, direct->indices);
    for (std::size_t i = 0; i < mapped.vertices.size(); ++i) {
        // Exact equality of floats, with no tolerance: the mapping has to reach the same values as
        // tessellating with the matrix, in the same vertex order. A harmless-looking change to the
        // order of arithmetic in either path can break this.
        EXPECT_EQ(mapped.vertices[i].position, direct->vertices[i].position) << i;
        EXPECT_EQ(mapped.vertices[i].color, direct->vertices[i].color) << i;
    }
}

TEST(RenderEngine, ColourTransformRules) {
    using eng::Color4;
    model::ColorTransform half;
    // Multipliers are 8.8 fixed point, so 128 is one half. Full intensity gives 255 * 128 / 256 =
    // 127.5, cut to 127, as expected below.
    half.r_mult = half.g_mult = half.b_mult = half.a_mult = 128;
    model::ColorTransform add_alpha;
    add_alpha.a_add = 255;
    const Color4 odd{0.3f, 0.7f, 0.11f, 0.9f};
    // The channels are not whole bytes: 0.11 * 255 is 28.05. Equality therefore requires the
    // identity to return its input without a round trip through bytes.
    EXPECT_EQ(eng::apply_color_transform(odd, model::ColorTransform::identity()), odd);
    EXPECT_EQ(eng::apply_color_transform({1, 1, 1, 1}, half), (Color4{127 / 255.0f, 127 / 255.0f, 127 / 255.0f,
                                                                      127 / 255.0f}));
    // Fully transparent input stays transparent even with 255 added to alpha. The colours lie on
    // whole bytes, 0.2 * 255 = 51, and pass through unchanged.
    EXPECT_EQ(eng::apply_color_transform({0.2f, 0.4f, 0.6f, 0}, add_alpha), (Color4{51 / 255.0f, 102 / 255.0f,
                                                                                   153 / 255.0f, 0}));
}

TEST(RenderEngine, VideoStreamsAreOrderedById) {
    Movie movie(64, 64);
    // Declared out of order on purpose, so that the order of declaration cannot pass for the order
    // by id.
    for (std::uint16_t id : {9, 3, 7}) movie.add(video_stream(id, 3, 16, 16, 1));
    movie.show();
    auto engine = loaded(Backend::Cpu, movie.fws(), 64, 64);
    std::vector<std::uint16_t> ids;
    for (const auto& [id, stream] : engine.video_streams()) ids.push_back(id);
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{3, 7, 9}));
    EXPECT_TRUE(engine.is_video_swf());
    // A movie with video streams loads without a compiled frame graph, so code using frame_graph()
    // must expect null even after a successful load.
    EXPECT_EQ(engine.frame_graph(), nullptr);
    EXPECT_TRUE(engine.sprite_timelines().empty());
}
