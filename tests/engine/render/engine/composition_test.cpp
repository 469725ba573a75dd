// Composed frames of test-writer movies, checked at known pixels on both renderers.
#include <gtest/gtest.h>

#include "engine_fixtures.hpp"
#include "log.hpp"
#include "support/shape_fixtures.hpp"

using namespace engine_test;

namespace {

// The parameter is the renderer, so each test below runs once per backend and has to hold on all
// of them with the same expected pixels.
class Composition : public testing::TestWithParam<Backend> {};

// Changes alpha alone and leaves the other channels at their defaults. Multipliers count in 1/256,
// so 256 keeps a channel and 0 removes it.
model::ColorTransform alpha_multiplier(std::int16_t a_mult) {
    model::ColorTransform c;
    c.a_mult = a_mult;
    return c;
}

const Pixel kWhite = px(255, 255, 255);
const Pixel kRed = px(255, 0, 0);
const Pixel kBlue = px(0, 0, 255);
const Pixel kGreen = px(0, 160, 0);

// A glyph outline: a box `width` font units wide and 800 high, standing on the baseline.
std::vector<model::ShapeRecord> glyph_box(std::int32_t width) {
    // Shape y grows downwards, so -800 is the top of the box and 0 the baseline. The edges run
    // right, down, left and up, which keeps the inside on their right, the side that `fill_style1`
    // paints.
    model::StyleChange move;
    move.move_x = 0;
    move.move_y = -800;
    move.fill_style1 = 1;
    return {move, model::StraightEdge{width, 0}, model::StraightEdge{0, 800}, model::StraightEdge{-width, 0},
            model::StraightEdge{0, -800}};
}

}  // namespace

TEST_P(Composition, ShapesWithColourTransformsAndMasks) {
    model::ColorTransform half_red;
    half_red.r_mult = 128;
    // Four squares of 20 px, one per quarter of the stage, each probed at its centre. The last two
    // lie outside the square of the mask at depths it would cover, so the one at (50, 50) also
    // shows that nothing is clipped.
    Movie movie(100, 100, rgba(255, 255, 255));
    movie.add(rect_shape(1, 20, 20, rgba(255, 0, 0)))
        .add(rect_shape(2, 20, 20, rgba(0, 0, 255)))
        .add(place(1, 1, translate(10, 10)))
        // A mask is drawn like any other shape.
        .add(place(2, 2, translate(50, 10), std::nullopt, 10))
        // Alpha multiplier 0 on a shape makes it invisible.
        .add(place(1, 3, translate(10, 50), alpha_multiplier(0)))
        .add(place(1, 4, translate(50, 50), half_red))
        .show();
    auto engine = loaded(GetParam(), movie.fws(), 100, 100);
    auto frame = render(engine, 0);
    ASSERT_EQ(frame.width, 100u);
    EXPECT_EQ(pixel(frame, 20, 20), kRed);
    EXPECT_EQ(pixel(frame, 60, 20), kBlue);
    EXPECT_EQ(pixel(frame, 20, 60), kWhite);
    // 255 x 128 / 256 = 127.5, cut down to 127.
    EXPECT_EQ(pixel(frame, 60, 60), px(127, 0, 0));
    EXPECT_EQ(pixel(frame, 5, 5), kWhite);
    EXPECT_EQ(frame.frame_number, 0u);
}

TEST_P(Composition, NestedSpritesConcatenateMatricesAndFollowTheMainFrame) {
    // In this notation, character 0 places nothing new: it moves what already stands at that
    // depth.
    Movie movie(100, 100);
    movie.add(rect_shape(1, 10, 10, rgba(255, 0, 0)))
        .add(rect_shape(2, 10, 10, rgba(0, 0, 255)))
        .add(sprite(10, {{place(1, 1, translate(5, 0))}}))
        .add(sprite(11, {{place(10, 1, translate(0, 20))}}))
        // Three frames: the blue square steps 10 px right per frame.
        .add(sprite(12, {{place(2, 1, translate(0, 0))}, {place(0, 1, translate(10, 0))},
                         {place(0, 1, translate(20, 0))}}))
        // A sprite's own colour transform reaches nothing: alpha 0 still shows its content.
        .add(place(11, 1, translate(30, 30), alpha_multiplier(0)))
        .add(place(11, 2, scale_translate(2, 60, 0)))
        .show()
        .add(place(12, 3, translate(0, 80)))
        .show();
    // Two frames are closed in the chain above, and six more make eight, so the three-frame sprite
    // is long past its end at frame 7.
    for (int i = 0; i < 6; ++i) movie.show();
    auto engine = loaded(GetParam(), movie.fws(), 100, 100);
    ASSERT_EQ(engine.total_frames(), 8u);

    auto first = render(engine, 0);
    EXPECT_EQ(pixel(first, 37, 52), kRed);   // (30, 30) + (0, 20) + (5, 0)
    EXPECT_EQ(pixel(first, 32, 52), kWhite);
    EXPECT_EQ(pixel(first, 80, 50), kRed);   // (60, 0) + 2 x ((0, 20) + (5, 0)), 20 px wide
    EXPECT_EQ(pixel(first, 68, 50), kWhite);

    // Placed at main frame 1, the sprite shows its frame 1 at once; at frame 7 its last frame.
    auto second = render(engine, 1);
    // The frame shown is the main frame number, held at the last one of the sprite. At main frame
    // 1 the square covers x 10 to 20, and at frame 7 it is held at frame 2, x 20 to 30.
    EXPECT_EQ(pixel(second, 15, 85), kBlue);
    EXPECT_EQ(pixel(second, 5, 85), kWhite);
    auto last = render(engine, 7);
    EXPECT_EQ(pixel(last, 25, 85), kBlue);
    EXPECT_EQ(pixel(last, 15, 85), kWhite);
}

TEST_P(Composition, TwelveLevelSpriteChainStopsBelowLevelEleven) {
    // Sprite 100 + k holds a 5 px square at x = 8k and the next sprite; levels 0..10 are drawn.
    Movie movie(110, 30);
    movie.add(rect_shape(1, 5, 5, rgba(0, 0, 255)));
    // Counts down so that each sprite is defined before the one that places it. The innermost,
    // 112, holds just its square.
    for (int k = 12; k >= 1; --k) {
        std::vector<w::EncodedTag> content{place(1, 1, translate(8 * k, 0))};
        // The inner sprite is placed without a matrix, so offsets do not add up and the square of
        // sprite 100 + k stands at x = 8k on the stage.
        if (k < 12) content.push_back(place(std::uint16_t(101 + k), 2));
        movie.add(sprite(std::uint16_t(100 + k), {content}));
    }
    movie.add(place(101, 1, translate(0, 10))).show();
    auto capture = std::make_shared<kavriconverter_lib::log::CaptureSink>();
    // Installed before loading, so the count below covers loading and rendering together: the
    // warning may appear once in all.
    kavriconverter_lib::log::ScopedSink guard(capture);
    auto engine = loaded(GetParam(), movie.fws(), 110, 30);
    auto frame = render(engine, 0);
    // k = 1 is level 0, so k = 11 is level 10, the last one drawn. The squares are 5 px wide, so
    // the probe 2 px in is well inside.
    for (int k = 1; k <= 11; ++k) EXPECT_EQ(pixel(frame, 8 * k + 2, 12), kBlue) << "level " << k - 1;
    EXPECT_EQ(pixel(frame, 8 * 12 + 2, 12), kWhite);
    const auto warnings = capture->messages(kavriconverter_lib::log::Level::Warn);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), "Sprite recursion depth exceeded 10, stopping"), 1);
}

TEST_P(Composition, SpritesThatContainThemselvesEnd) {
    Movie movie(130, 60);
    movie.add(rect_shape(1, 5, 5, rgba(255, 0, 0)))
        // Sprite 20 holds a square and itself, 10 px further right.
        .add(sprite(20, {{place(1, 1), place(20, 2, translate(10, 0))}}))
        // Sprites 21 and 22 hold each other.
        .add(sprite(21, {{place(22, 1, translate(0, 0))}}))
        .add(sprite(22, {{place(1, 1, translate(0, 0)), place(21, 2, translate(0, 0))}}))
        .add(place(20, 1, translate(0, 10)))
        .add(place(21, 2, translate(0, 40)))
        .show();
    auto engine = loaded(GetParam(), movie.fws(), 130, 60);
    auto frame = render(engine, 0);
    // Sprites that refer to themselves still have to get a display list; the recursion is cut
    // while drawing and not by rejecting them.
    EXPECT_TRUE(engine.sprite_display_lists().contains(20));
    EXPECT_TRUE(engine.sprite_display_lists().contains(21));
    EXPECT_TRUE(engine.sprite_display_lists().contains(22));
    // Each level adds 10 px, so the squares count how deep drawing goes: eleven of them, the same
    // limit as for the plain chain above.
    for (int level = 0; level <= 10; ++level) EXPECT_EQ(pixel(frame, 10 * level + 2, 12), kRed) << level;
    EXPECT_EQ(pixel(frame, 10 * 11 + 2, 12), kWhite);
    // Sprites 21 and 22 add no offset, so their squares fall on one another and a single probe is
    // enough. The point of this pair is that rendering returns.
    EXPECT_EQ(pixel(frame, 2, 42), kRed);
}

TEST_P(Composition, ButtonsDrawShapesOfTheirRecordsAndIgnoreSprites) {
    model::DefineButton2 button;
    button.id = 30;
    model::ButtonRecord shape_record;
    shape_record.state_up = true;
    shape_record.character_id = 1;
    shape_record.depth = 1;
    // A copy, so it keeps the up state. This record is left out because its character is a sprite
    // and not because of its state.
    model::ButtonRecord sprite_record = shape_record;
    sprite_record.character_id = 10;
    sprite_record.depth = 2;
    sprite_record.matrix = translate(20, 0);
    model::ButtonRecord over_only = shape_record;  // not an up-state record
    over_only.state_up = false;
    over_only.state_over = true;
    over_only.matrix = translate(0, 15);
    button.records = {shape_record, sprite_record, over_only};

    Movie movie(80, 60);
    movie.add(rect_shape(1, 10, 10, rgba(0, 160, 0)))
        .add(sprite(10, {{place(1, 1, translate(5, 0))}}))
        .add(w::encode(button))
        .add(place(30, 1, translate(10, 20)))
        .show();
    auto engine = loaded(GetParam(), movie.fws(), 80, 60);
    auto frame = render(engine, 0);
    EXPECT_EQ(pixel(frame, 15, 25), kGreen);
    // The sprite's square would start at 10 + 20 + 5 = 35 and end at 45. The over-state shape
    // would stand at y 20 + 15 = 35 to 45.
    EXPECT_EQ(pixel(frame, 40, 25), kWhite);  // where the sprite's square would be
    EXPECT_EQ(pixel(frame, 15, 40), kWhite);  // the over-state record
}

TEST_P(Composition, TextsWithoutFontsAreRectanglesInTheirColour) {
    auto text = [](std::uint16_t id, double w_px, double h_px) {
        model::DefineText t;
        t.version = 2;
        t.id = id;
        // Bounds are in twips, 20 to the pixel: a width of 30 px is stored as 600.
        t.bounds = {0, std::int32_t(w_px * 20), 0, std::int32_t(h_px * 20)};
        model::TextRecord record;
        record.color = rgba(0, 160, 0);
        // The record has a glyph but names no font, which is what leads to the rectangle.
        record.glyphs = {model::GlyphEntry{0, 200}};
        t.records = {record};
        return w::encode(t);
    };
    Movie movie(60, 60);
    // Text 40 is an ordinary rectangle, and text 41 is so thin, 0.4 px, that it leaves its pixel
    // row white. Text 42 is never placed and serves just the log line with its bounds.
    movie.add(text(40, 30, 10))
        .add(text(41, 30, 0.4))
        .add(text(42, 130.4, 2))
        .add(place(40, 1, translate(10, 10)))
        .add(place(41, 2, translate(10, 40)))
        .show();
    auto capture = std::make_shared<kavriconverter_lib::log::CaptureSink>();
    // Set up before loading, so messages from loading and from rendering are both caught.
    kavriconverter_lib::log::ScopedSink guard(capture);
    auto engine = loaded(GetParam(), movie.fws(), 60, 60);
    auto frame = render(engine, 0);
    EXPECT_EQ(pixel(frame, 25, 15), kGreen);
    EXPECT_EQ(pixel(frame, 45, 15), kWhite);
    EXPECT_EQ(pixel(frame, 25, 40), kWhite);
    // Bounds are printed without decimals.
    EXPECT_TRUE(capture->contains("  [DL] Text id=40 depth=1 bounds=(0,0,30,10) rendered as rect (fallback)"));
    EXPECT_TRUE(capture->contains("  Character 42 = Text bounds=(0,0,130,2) editable=false"));
}

TEST_P(Composition, TextsWithAFontDrawGlyphOutlines) {
    // One glyph: a square of 800 font units standing on the baseline.
    model::DefineFont2 font;
    font.version = 2;
    font.id = 50;
    font.name = w::str("Square");
    font.glyphs = {glyph_box(800)};
    font.codes = {65};
    model::DefineText text;
    text.version = 2;
    text.id = 51;
    // The bounds cover x 10 to 40 and y 10 to 30 once placed, larger than the glyph. Both white
    // probes lie inside them, so a fallback rectangle would fail the test.
    text.bounds = {0, 600, 0, 400};
    model::TextRecord record;
    record.font_id = 50;
    // 400 twips are 20 px. With 1024 font units to the em, 800 units become 800 / 1024 x 20 = 15.6
    // px.
    record.height = 400;
    record.color = rgba(0, 0, 255);
    record.glyphs = {model::GlyphEntry{0, 400}};
    text.records = {record};

    Movie movie(60, 60);
    movie.add(w::encode(font)).add(w::encode(text)).add(place(51, 1, translate(10, 10))).show();
    auto engine = loaded(GetParam(), movie.fws(), 60, 60);
    EXPECT_EQ(engine.text_layout().fonts().size(), 1u);
    auto frame = render(engine, 0);
    // 20 px text: baseline 16 px below the origin, the glyph 15.6 px square.
    EXPECT_EQ(pixel(frame, 17, 18), kBlue);
    EXPECT_EQ(pixel(frame, 30, 18), kWhite);
    EXPECT_EQ(pixel(frame, 17, 28), kWhite);
}

TEST_P(Composition, GlyphsOfAFontWithoutLayoutStandSideBySide) {
    // A static text of two glyphs 400 font units wide in a font without layout data: each
    // advances 512 units, 10 px in a 20 px text, so it shows two blue bars with a gap between.
    model::DefineFont2 font;
    font.version = 2;
    font.id = 50;
    font.glyphs = {glyph_box(400), glyph_box(400)};
    font.codes = {65, 66};
    model::DefineText text;
    text.version = 2;
    text.id = 51;
    text.bounds = {0, 800, 0, 400};
    text.glyph_bits = 8;
    // The widths in bits with which the glyph entries are written. The advance 200 is signed and
    // needs 9 bits, so 16 hold it.
    text.advance_bits = 16;
    model::TextRecord record;
    record.font_id = 50;
    record.height = 400;
    record.color = rgba(0, 0, 255);
    record.glyphs = {model::GlyphEntry{0, 200}, model::GlyphEntry{1, 200}};
    text.records = {record};

    Movie movie(60, 60);
    movie.add(w::encode(font)).add(w::encode(text)).add(place(51, 1, translate(10, 10))).show();
    auto engine = loaded(GetParam(), movie.fws(), 60, 60);
    auto frame = render(engine, 0);
    // The bars cover x 10..17.8 and 20..27.8 px.
    EXPECT_EQ(pixel(frame, 14, 20), kBlue);
    EXPECT_EQ(pixel(frame, 19, 20), kWhite);
    EXPECT_EQ(pixel(frame, 24, 20), kBlue);
    EXPECT_EQ(pixel(frame, 29, 20), kWhite);
}

TEST_P(Composition, DenseHatchesAreDrawnAsStripes) {
    // 2000 stripes at 45 degrees, 2 px wide with 2 px gaps, 1000 px long: one shape that runs
    // far past the stage. In row y the stripes cover x from 4i + y + 0.5 to 4i + y + 2.5.
    model::DefineShape hatch;
    hatch.id = 1;
    hatch.version = 3;
    // In twips the last stripe starts at 1999 x 80 = 159920 and ends at 159920 + 20000 + 40 =
    // 179960, just inside the bounds.
    hatch.shape.bounds = {0, 180000, 0, 20000};
    model::FillStyle fill;
    fill.color = rgba(255, 0, 0);
    hatch.shape.fill_styles = {fill};
    hatch.shape.records =
        kavri_test::hatch_records({.step_x = 80, .along_x = 20000, .along_y = 20000, .across_x = 40}, 2000);
    Movie movie(60, 60);
    movie.add(hatch).add(place(1, 1)).show();
    auto engine = loaded(GetParam(), movie.fws(), 60, 60);
    auto frame = render(engine, 0);
    for (std::uint32_t y : {5u, 30u}) {
        // For row 5 the first stripe covers x 5.5 to 7.5, so pixel 6 has its centre in the stripe
        // and pixel 8 in the gap. The limit keeps the second probe on the stage.
        for (std::uint32_t x = y + 1; x + 3 < 60; x += 4) {
            EXPECT_EQ(pixel(frame, x, y), kRed) << x << "," << y;
            EXPECT_EQ(pixel(frame, x + 2, y), kWhite) << x + 2 << "," << y;
        }
    }
}

TEST_P(Composition, SerratedDiscOfHundredThousandEdgesIsFilledToItsRim) {
    // Inner radius 3183.1 px, teeth 1 px: the rim at angle 0 crosses row 30 at x = 30 to 31.
    const kavri_test::SerratedDisc disc{.centre_x = 600 - 63662, .centre_y = 600, .edges = 100'000};
    // The probes rest on this radius. If the fixture computed another one, the rim would move and
    // the pixel checks would say nothing.
    ASSERT_NEAR(disc.inner_radius(), 63662, 1);
    model::DefineShape shape;
    shape.id = 1;
    shape.version = 3;
    shape.shape.bounds = {disc.centre_x - 63700, disc.centre_x + 63700, disc.centre_y - 63700, disc.centre_y + 63700};
    model::FillStyle fill;
    fill.color = rgba(255, 0, 0);
    shape.shape.fill_styles = {fill};
    shape.shape.records = kavri_test::serrated_disc_records(disc);
    Movie movie(60, 60);
    movie.add(shape).add(place(1, 1)).show();
    auto engine = loaded(GetParam(), movie.fws(), 60, 60);
    auto frame = render(engine, 0);
    EXPECT_EQ(pixel(frame, 26, 30), kRed);
    EXPECT_EQ(pixel(frame, 35, 30), kWhite);
    EXPECT_EQ(pixel(frame, 35, 5), kWhite);  // the box would cover it
}

TEST_P(Composition, SpentFillBudgetLeavesNewShapesForALaterFrame) {
    Movie movie(60, 60);
    movie.add(rect_shape(1, 10, 10, rgba(255, 0, 0))).add(rect_shape(2, 10, 10, rgba(0, 0, 255)));
    movie.add(place(1, 1, translate(5, 5))).add(place(2, 2, translate(30, 30))).show();
    auto engine = loaded(GetParam(), movie.fws(), 60, 60);
    // Has to be set before the first render, as shapes are filled while a frame is composed.
    engine.set_fill_budget(1);  // spent by the first shape
    auto first = render(engine, 0);
    EXPECT_EQ(pixel(first, 8, 8), kRed);
    EXPECT_EQ(pixel(first, 33, 33), kWhite);
    // The same frame again on the same engine. The first shape stays visible and no longer uses up
    // the budget, which leaves it for the second.
    auto again = render(engine, 0);
    EXPECT_EQ(pixel(again, 8, 8), kRed);
    EXPECT_EQ(pixel(again, 33, 33), kBlue);
}

TEST_P(Composition, BitmapsAreTexturedQuadsThroughTheBitmapCache) {
    // 2 x 2 bitmap scaled 10 times: red, green / blue, white quadrants.
    Movie movie(60, 60, rgba(0, 0, 0));
    // Pixels are given row by row from the top. Scaled by 10 and moved to (20, 20), each one
    // covers 10 px, and the probes at 25 and 35 hit their centres.
    movie.add(lossless_bitmap(60, 2, 2, {px(255, 0, 0), px(0, 255, 0), px(0, 0, 255), px(255, 255, 255)}))
        .add(place(60, 1, scale_translate(10, 20, 20)))
        .show()
        .show();
    auto engine = loaded(GetParam(), movie.fws(), 60, 60);
    auto frame = render(engine, 0);
    EXPECT_EQ(pixel(frame, 25, 25), px(255, 0, 0));
    EXPECT_EQ(pixel(frame, 35, 25), px(0, 255, 0));
    EXPECT_EQ(pixel(frame, 25, 35), px(0, 0, 255));
    EXPECT_EQ(pixel(frame, 35, 35), px(255, 255, 255));
    EXPECT_EQ(pixel(frame, 10, 10), px(0, 0, 0));
    EXPECT_EQ(engine.bitmap_cache().size(), 1u);
    // Nothing changes in the second frame, so the picture has to be equal and the cache may not
    // grow: the bitmap is found again and not stored twice.
    auto again = render(engine, 1);
    EXPECT_EQ(again.data, frame.data);
    EXPECT_EQ(engine.bitmap_cache().size(), 1u);
}

TEST_P(Composition, StageIsMappedOntoARenderSizeOfItsOwn) {
    Movie movie(100, 50);
    movie.add(rect_shape(1, 10, 10, rgba(255, 0, 0))).add(place(1, 1, translate(10, 10))).show();
    auto swf = movie.fws();

    auto same = loaded(GetParam(), swf, 100, 50);
    auto plain = render(same, 0);
    EXPECT_EQ(pixel(plain, 15, 15), kRed);
    EXPECT_EQ(pixel(plain, 25, 15), kWhite);

    // 300 x 100: 3 times wider, twice higher; the square covers (30..60, 20..40).
    auto wide = loaded(GetParam(), swf, 300, 100);
    auto scaled = render(wide, 0);
    ASSERT_EQ(scaled.width, 300u);
    EXPECT_EQ(pixel(scaled, 31, 21), kRed);
    EXPECT_EQ(pixel(scaled, 58, 38), kRed);
    EXPECT_EQ(pixel(scaled, 62, 30), kWhite);
    EXPECT_EQ(pixel(scaled, 45, 42), kWhite);
    EXPECT_EQ(pixel(scaled, 25, 15), kWhite);
}

TEST_P(Composition, SeekingGivesTheFramePlayedUpToIt) {
    // Moving and replaced shapes, a removal and a sprite with its own timeline.
    Movie movie(100, 100);
    movie.add(rect_shape(1, 10, 10, rgba(255, 0, 0)))
        .add(rect_shape(2, 10, 10, rgba(0, 0, 255)))
        .add(sprite(10, {{place(2, 1)}, {place(0, 1, translate(10, 0))}, {place(0, 1, translate(20, 0))}}))
        .add(place(1, 1, translate(0, 0)))
        .add(place(10, 2, translate(0, 50)))
        .show();
    // Together with the first frame this makes twelve. The sprite at depth 2 leaves at frame 5 and
    // another comes in at depth 3 at frame 8, so the display list differs between the ranges.
    for (int f = 1; f < 12; ++f) {
        movie.add(place(0, 1, translate(f * 7, f * 3)));
        if (f == 5) movie.add(remove(2));
        if (f == 8) movie.add(place(10, 3, translate(30, 70)));
        movie.show();
    }
    auto swf = movie.fws();
    auto engine = loaded(GetParam(), swf, 100, 100);
    std::vector<std::vector<std::uint8_t>> played;
    // Plays the movie in order, telling the engine after each frame which one comes next. These
    // pictures are the reference for the seeks.
    for (std::uint32_t n = 0; n < engine.total_frames(); ++n) {
        played.push_back(render(engine, n).data);
        engine.set_current_frame(n + 1);
    }
    // The targets go back and forth and lie before, between and after the removal and the late
    // sprite, so state left over from an earlier seek would show.
    for (std::uint32_t target : {9u, 3u, 0u, 11u, 6u}) {
        // Starts from an empty state, so the target has to be rebuilt from the tags of all frames
        // up to it.
        engine.reset();
        EXPECT_EQ(render(engine, target).data, played[target]) << "frame " << target;
        engine.set_current_frame(target + 1);
    }
    // Composing the same frame twice gives the same picture.
    auto again = engine.compose_frame(6);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->data, played[6]);
}

// Creates the runs per renderer from the list of backends and names them by `backend_name`, so a
// failure tells which renderer it came from.
INSTANTIATE_TEST_SUITE_P(Renderers, Composition, testing::ValuesIn(backends()), backend_name);
