/*
 * Checks text layout from a font table up to drawable meshes. A small movie is written with the
 * fixtures or filled in by hand, its fonts go in through add_fonts, layout_text picks and places
 * the glyphs of one text, and render_text turns those into one mesh per glyph. Fonts have to be
 * added first, because layout_text gives no value while the table is empty. Pen positions and
 * advances are in units of a 1024-unit em square, font size and baseline in twips, mesh positions
 * in pixels. Log wording is checked too, so a reworded message breaks tests here.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <limits>

#include "engine/render/text_layout.hpp"
#include "timeline_fixtures.hpp"

using namespace timeline_test;
using engine::PositionedGlyph;
using engine::TextLayout;

namespace {

// The expected log lines spell these ids out as "id=1" and "id=2", so a changed value has to be
// changed in those strings too.
constexpr std::uint16_t kFontId = 1;
constexpr std::uint16_t kTextId = 2;

// A movie with the font and the texts.
engine::SwfMovie font_movie(const model::DefineFont2& font, const std::vector<writer::EncodedTag>& texts) {
    // The font is written ahead of the texts, and one shown frame closes the movie.
    writer::MovieWriter w;
    w.add(writer::encode(font));
    for (const auto& t : texts) w.add(t);
    w.show_frame().end();
    return load_movie(w);
}

// The result points into the movie, which has to outlive it. A missing id or a character of
// another type throws, which fails the test.
const engine::character::Text& text_of(const engine::SwfMovie& movie, std::uint16_t id) {
    return std::get<engine::character::Text>(movie.characters.at(id));
}

std::vector<float> xs(const std::vector<PositionedGlyph>& glyphs) {
    std::vector<float> out;
    for (const auto& g : glyphs) out.push_back(g.x);
    return out;
}

std::vector<float> advances(const std::vector<PositionedGlyph>& glyphs) {
    std::vector<float> out;
    for (const auto& g : glyphs) out.push_back(g.glyph.advance);
    return out;
}

// Starts inside out, so the first vertex replaces all four values. A mesh without vertices stays
// inside out and cannot match an expected box. The upper corner needs lowest(), since min() of a
// float is the smallest positive value and would hide negative coordinates.
struct Bounds {
    float x0 = std::numeric_limits<float>::max(), y0 = std::numeric_limits<float>::max();
    float x1 = std::numeric_limits<float>::lowest(), y1 = std::numeric_limits<float>::lowest();
};

Bounds bounds_of(const engine::Mesh& mesh) {
    Bounds b;
    for (const auto& v : mesh.vertices) {
        b.x0 = std::min(b.x0, v.position[0]);
        b.y0 = std::min(b.y0, v.position[1]);
        b.x1 = std::max(b.x1, v.position[0]);
        b.y1 = std::max(b.y1, v.position[1]);
    }
    return b;
}

// The expected values are in the order left, top, right, bottom, in pixels.
void expect_bounds(const Bounds& b, std::array<float, 4> want) {
    EXPECT_NEAR(b.x0, want[0], 1e-3);
    EXPECT_NEAR(b.y0, want[1], 1e-3);
    EXPECT_NEAR(b.x1, want[2], 1e-3);
    EXPECT_NEAR(b.y1, want[3], 1e-3);
}

}  // namespace

// Glyph choice (by code, by index, skipped) and pen positions with kerning.
TEST(TextLayout, MatchesGlyphsAndPlacesThemOnOneLine) {
    const std::vector<GlyphSpec> abc{{65, 600}, {66, 500}, {67, 400}};
    // An empty kerning list means no adjustment. Static texts use the indices field and edit texts
    // the edit field; the other one stays empty.
    struct Case {
        const char* name;
        std::vector<GlyphSpec> glyphs;
        std::vector<model::KerningRecord> kerning;
        bool static_text;  // DefineText with glyph indices, else DefineEditText
        std::string edit;
        std::vector<std::uint32_t> indices;
        std::vector<float> want_advances;
        std::vector<float> want_x;
        std::string want_debug;
    };
    // In the third case index 0 is no code and falls back to glyph 0, index 1 is the code of that
    // same glyph, and index 2 falls back to glyph 2: advances 600, 600, 400 and two fallbacks.
    // With kerning, B lands at 600 - 100 = 500 and C at 500 + 500 = 1000. The unmatched Z (code
    // 90) places nothing and moves no pen, yet it still counts as the previous code, so the pair
    // 90, 66 pulls B back to 500. Of two records for one pair the first wins: 500, not 300.
    const std::vector<Case> cases{
        {"edit text by code", abc, {}, false, "AB", {}, {600, 500}, {0, 600},
         "2 glyph_indices, 2 matched, 2 runs created (0 by index fallback)"},
        {"static text by index", abc, {}, true, "", {0, 1, 2}, {600, 500, 400}, {0, 600, 1100},
         "3 glyph_indices, 3 matched, 3 runs created (3 by index fallback)"},
        {"an index that is a code takes that glyph", {{1, 600}, {70, 500}, {71, 400}}, {}, true, "", {0, 1, 2},
         {600, 600, 400}, {0, 600, 1200}, "3 glyph_indices, 3 matched, 3 runs created (2 by index fallback)"},
        {"unmatched code is skipped", abc, {}, false, "AZB", {}, {600, 500}, {0, 600},
         "3 glyph_indices, 2 matched, 2 runs created (0 by index fallback)"},
        {"kerning moves the following glyphs", abc, {{65, 66, -100}}, false, "ABC", {}, {600, 500, 400},
         {0, 500, 1000}, "3 glyph_indices, 3 matched"},
        {"kerning keys on the skipped previous code", abc, {{90, 66, -100}}, false, "AZB", {}, {600, 500}, {0, 500},
         "3 glyph_indices, 2 matched"},
        {"only the first matching kerning record counts", abc, {{65, 66, -100}, {65, 66, -300}}, false, "AB", {},
         {600, 500}, {0, 500}, "2 glyph_indices"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const writer::EncodedTag text =
            c.static_text ? writer::encode(static_text(kTextId, kFontId, c.indices)) : writer::encode(edit_text(kTextId, c.edit));
        engine::SwfMovie movie = font_movie(font2(kFontId, c.glyphs, c.kerning), {text});
        TextLayout layout;
        // Made before add_fonts so that the extraction message is caught, and anew for each case
        // so that messages of an earlier case cannot satisfy a later check.
        Capture cap;
        layout.add_fonts(movie);
        EXPECT_TRUE(cap.contains(fmt::format("[TextLayout] Extracted font id=1, glyphs={}, has_layout=true", c.glyphs.size())));
        auto glyphs = layout.layout_text(text_of(movie, kTextId));
        ASSERT_TRUE(glyphs.has_value());
        EXPECT_EQ(advances(*glyphs), c.want_advances);
        EXPECT_EQ(xs(*glyphs), c.want_x);
        // A substring match: cases whose expected text ends early leave the rest of the message
        // unchecked.
        EXPECT_TRUE(cap.contains("[TextLayout] Text id=2: " + c.want_debug));
    }
}

// The bounds height in twips becomes the font size, but not less than 240: heights 0 and 200 both
// give 240, while 600 and 4020 pass through. In each case the baseline is 0.8 of the size, for
// example 600 x 0.8 = 480.
TEST(TextLayout, FontSizeFromBoundsWithFloorAndFixedBaseline) {
    struct Case {
        std::int32_t height_twips;
        float size;
        float baseline;
    };
    for (const Case c : {Case{200, 240, 192}, Case{600, 600, 480}, Case{0, 240, 192}, Case{4020, 4020, 3216}}) {
        SCOPED_TRACE(c.height_twips);
        engine::SwfMovie movie =
            font_movie(font2(kFontId, {{65, 600}}), {writer::encode(edit_text(kTextId, "AA", c.height_twips))});
        TextLayout layout;
        layout.add_fonts(movie);
        auto glyphs = layout.layout_text(text_of(movie, kTextId));
        ASSERT_TRUE(glyphs && glyphs->size() == 2);
        for (const auto& g : *glyphs) {
            EXPECT_EQ(g.font_size, c.size);
            EXPECT_EQ(g.y, c.baseline);
            // The default colour of edit_text, with each byte divided by 255.
            EXPECT_EQ(g.color, (engine::Color4{10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 1.0f}));
        }
    }
}

// The pen's rounding error is fed back in whole steps of 20 units once it passes 20.
TEST(TextLayout, RoundingCompensation) {
    // Each A advances 33 units, so the unrounded pen runs 0, 33, 66, 99, 132, 165. Rounded to the
    // nearest multiple of 20 this gives the uncompensated list, ending in 160. With compensation
    // the first five positions are the same and the sixth is one step further, at 180, so a
    // shorter text would not show any difference.
    engine::SwfMovie movie =
        font_movie(font2(kFontId, {{65, 33}}), {writer::encode(edit_text(kTextId, "AAAAAA"))});
    for (bool compensate : {true, false}) {
        SCOPED_TRACE(compensate);
        engine::TextLayoutSettings settings;
        // A snap of 0.05 stands for a grid of 20 units (1 / 0.05).
        settings.position_snap = 0.05f;
        settings.compensate_rounding = compensate;
        TextLayout layout(settings);
        layout.add_fonts(movie);
        auto glyphs = layout.layout_text(text_of(movie, kTextId));
        ASSERT_TRUE(glyphs && glyphs->size() == 6);
        const std::vector<float> want = compensate ? std::vector<float>{0, 40, 60, 100, 140, 180}
                                                   : std::vector<float>{0, 40, 60, 100, 140, 160};
        for (std::size_t i = 0; i < want.size(); ++i) EXPECT_NEAR((*glyphs)[i].x, want[i], 1e-3) << i;
    }
}

TEST(TextLayout, FontChoiceAndDefaults) {
    // Without advances every glyph advances 512; a glyph beyond the code list takes its index.
    engine::SwfMovie movie;
    // Two glyphs but one code and no advances: glyph 0 is found under 65, glyph 1 under its own
    // index, 1.
    engine::character::Font bare;
    bare.id = 7;
    bare.glyphs = {square_glyph(100, 100), square_glyph(100, 100)};
    bare.codes = {65};
    movie.characters[7] = bare;
    engine::character::Font other;
    other.id = 8;
    other.glyphs = {square_glyph(100, 100)};
    other.codes = {65};
    other.advances = {300};
    movie.characters[8] = other;

    TextLayout layout;
    // Has to come before add_fonts. No value means that there is no font to lay out with; a text
    // whose glyphs all fail to match gives an empty list instead.
    EXPECT_FALSE(layout.layout_text(engine::character::Text{}).has_value());  // no fonts at all
    layout.add_fonts(movie);
    ASSERT_EQ(layout.fonts().size(), 2u);
    EXPECT_TRUE(layout.fonts().at(7).glyph_by_code.contains(1));

    engine::character::Text text;
    text.codes = {65, 1};
    text.font_id = 7;
    auto glyphs = layout.layout_text(text);
    ASSERT_TRUE(glyphs && glyphs->size() == 2);
    EXPECT_EQ(advances(*glyphs), (std::vector<float>{512, 512}));
    EXPECT_EQ(xs(*glyphs), (std::vector<float>{0, 512}));

    // No font id, or one the table lacks: the first font the table yields.
    const std::uint16_t first = layout.fonts().begin()->first;
    // The expected id is read from the table and not fixed to 7, so the test does not depend on
    // the order in which the table yields its entries. Each placed glyph carries the id of the
    // font it came from, which shows the choice.
    for (std::optional<std::uint16_t> id : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{99}}) {
        text.font_id = id;
        text.codes = {65};
        glyphs = layout.layout_text(text);
        ASSERT_TRUE(glyphs && glyphs->size() == 1);
        EXPECT_EQ((*glyphs)[0].glyph.font_id, first);
    }

    // A font id added again replaces the entry.
    engine::SwfMovie second;
    // The second movie holds font 8 alone. The table still has two entries afterwards, so
    // add_fonts merges into it and leaves font 7 in place, while the advance of font 8 goes from
    // 300 to 444.
    other.advances = {444};
    second.characters[8] = other;
    layout.add_fonts(second);
    EXPECT_EQ(layout.fonts().size(), 2u);
    EXPECT_EQ(layout.fonts().at(8).glyphs[0].advance, 444.0f);
}

TEST(TextLayout, UnmatchedTextWarnsOncePerText) {
    engine::SwfMovie movie = font_movie(font2(kFontId, {{65, 600}}), {writer::encode(edit_text(kTextId, "xyz"))});
    TextLayout layout;
    layout.add_fonts(movie);
    // Created after add_fonts, so it holds only what layout_text logs.
    Capture cap;
    // The same text is laid out three times with one TextLayout, as for successive frames: the
    // warning comes once, the line with the counts three times. The indices in the warning are the
    // character codes of x, y and z.
    for (int frame = 0; frame < 3; ++frame) {
        auto glyphs = layout.layout_text(text_of(movie, kTextId));
        ASSERT_TRUE(glyphs.has_value());
        EXPECT_TRUE(glyphs->empty());
    }
    EXPECT_EQ(cap.count("[TextLayout] Text id=2: 0/3 glyphs matched! Font 1 has 1 glyph entries with codes: [65]. "
                        "Indices: [120, 121, 122]"),
              1u);
    EXPECT_EQ(cap.count("[TextLayout] Text id=2: 3 glyph_indices, 0 matched"), 3u);
    // An empty text has nothing to match and gives no warning.
    engine::character::Text empty;
    // This text names no font and has no codes. Its result is a value holding an empty list, which
    // is why it can be dereferenced directly.
    empty.id = 5;
    EXPECT_TRUE(layout.layout_text(empty)->empty());
    EXPECT_FALSE(cap.contains("Text id=5: 0/"));
}

// Outlines and fallback rectangles share the origin: pen x scaled into twips, baseline in twips.
TEST(TextLayout, RenderTextOutlinesAndRectangles) {
    // B has a code and an advance but no outline, which makes render_text fall back to a
    // rectangle. Text 3 holds the same two glyphs in reverse order.
    engine::SwfMovie movie = font_movie(font2(kFontId, {{65, 600}, {66, 500, false}}),
                                        {writer::encode(edit_text(kTextId, "AB", 200)), writer::encode(edit_text(3, "BA", 200))});
    TextLayout layout;
    layout.add_fonts(movie);
    Capture cap;
    auto glyphs = layout.layout_text(text_of(movie, kTextId));
    ASSERT_TRUE(glyphs && glyphs->size() == 2);
    // F = 240 twips, s = 0.234375; baseline 192 twips = 9.6 px; placement shifts by (10, 20) px.
    const auto items = layout.render_text(*glyphs, translate(200, 400));
    ASSERT_EQ(items.size(), 2u);
    const engine::Color4 color{10 / 255.0f, 20 / 255.0f, 30 / 255.0f, 1.0f};
    EXPECT_EQ(items[0].color, color);
    EXPECT_EQ(items[1].color, color);
    // "A": the square 600 x 700 units above the baseline.
    expect_bounds(bounds_of(items[0].mesh), {10.0f, 20.0f + (192 - 700 * 0.234375f) / 20, 10.0f + 600 * 0.234375f / 20,
                                             20.0f + 9.6f});
    // "B" (no outline): 500 x 800 units from (x = 600 units -> 140 twips, baseline) down.
    const engine::Mesh& rect = items[1].mesh;
    // Four corners shared by two triangles along one diagonal. The rectangle is drawn with plain
    // vertex colours, so it has neither draw ranges nor a texture.
    ASSERT_EQ(rect.vertices.size(), 4u);
    EXPECT_EQ(rect.indices, (std::vector<std::uint32_t>{0, 1, 2, 0, 2, 3}));
    EXPECT_TRUE(rect.draws.empty());
    EXPECT_FALSE(rect.texture.has_value());
    EXPECT_EQ(rect.vertices[0].color, color);
    expect_bounds(bounds_of(rect), {10.0f + 7.0f, 20.0f + 9.6f, 10.0f + 7.0f + 500 * 0.234375f / 20,
                                    20.0f + 9.6f + 800 * 0.234375f / 20});
    EXPECT_TRUE(cap.contains("[TextLayout] 1 glyphs rendered as rect fallback (empty shape_records)"));

    // The same origin with the glyphs swapped: the rectangle first, the outline at 500 units.
    auto swapped = layout.layout_text(text_of(movie, 3));
    const auto items2 = layout.render_text(*swapped, engine::Matrix::identity());
    ASSERT_EQ(items2.size(), 2u);
    expect_bounds(bounds_of(items2[0].mesh), {0, 9.6f, 500 * 0.234375f / 20, 9.6f + 800 * 0.234375f / 20});
    // The pen position is cut to whole twips before the outline is moved there: 500 x 0.234375 =
    // 117.1875 becomes 117, or 5.85 px. The width of the glyph is not cut, so only the origin goes
    // through the integer.
    const float ox = static_cast<float>(static_cast<int>(500 * 0.234375f)) / 20;  // 117 twips
    expect_bounds(bounds_of(items2[1].mesh), {ox, (192 - 700 * 0.234375f) / 20, ox + 600 * 0.234375f / 20, 9.6f});
}

// Each outline is tessellated once; later placements map its mesh, and the result equals a
// first rendering under that placement.
TEST(TextLayout, RenderTextTessellatesEachOutlineOnce) {
    // Four glyphs are placed but they use two outlines, so two meshes are expected in the cache.
    engine::SwfMovie movie = font_movie(font2(kFontId, {{65, 600}, {66, 500}}),
                                        {writer::encode(edit_text(kTextId, "ABAB", 200))});
    TextLayout warm;
    warm.add_fonts(movie);
    auto glyphs = warm.layout_text(text_of(movie, kTextId));
    ASSERT_TRUE(glyphs && glyphs->size() == 4);
    warm.render_text(*glyphs, translate(200, 400));
    EXPECT_EQ(warm.glyph_mesh_count(), 2u);
    // A quarter turn that also doubles lengths along the glyph's x axis, in 16.16 fixed point,
    // with an offset in twips. It differs from the first placement in every entry, so a mesh kept
    // with the old placement applied would show.
    const engine::Matrix turned{0, 2 * 65536, -65536, 0, 333, -44};
    const auto again = warm.render_text(*glyphs, turned);
    EXPECT_EQ(warm.glyph_mesh_count(), 2u);

    // A second layout that meets the turned placement first gives the reference. Positions are
    // compared exactly, without a tolerance, so mapping a cached mesh has to do the same
    // arithmetic as a first rendering.
    TextLayout cold;
    cold.add_fonts(movie);
    const auto first = cold.render_text(*cold.layout_text(text_of(movie, kTextId)), turned);
    ASSERT_EQ(again.size(), first.size());
    for (std::size_t i = 0; i < again.size(); ++i) {
        ASSERT_EQ(again[i].mesh.vertices.size(), first[i].mesh.vertices.size());
        for (std::size_t k = 0; k < again[i].mesh.vertices.size(); ++k)
            EXPECT_EQ(again[i].mesh.vertices[k].position, first[i].mesh.vertices[k].position);
        EXPECT_EQ(again[i].mesh.indices, first[i].mesh.indices);
    }
    warm.add_fonts(movie);  // a new font table: its outlines are tessellated afresh
    // The cache is already empty before anything is rendered again, even though the same movie was
    // added.
    EXPECT_EQ(warm.glyph_mesh_count(), 0u);
}

// DefineFont3 outlines, advances and kerning are in a 20480-unit square: the same text gives
// the same picture as with DefineFont2.
TEST(TextLayout, DefineFont3TextMatchesDefineFont2) {
    const std::vector<GlyphSpec> glyphs{{65, 600}, {66, 500}, {67, 400}};
    // Filled in loop order: entries 0 to 2 are A, B and C from version 2, entries 3 to 5 the same
    // letters from version 3.
    std::vector<Bounds> per_version;
    for (std::uint8_t version : {2, 3}) {
        SCOPED_TRACE(static_cast<int>(version));
        engine::SwfMovie movie = font_movie(font2(kFontId, glyphs, {{66, 67, -100}}, version),
                                            {writer::encode(edit_text(kTextId, "ABC", 600))});
        const auto& font = std::get<engine::character::Font>(movie.characters.at(kFontId));
        // Both versions report an em square of 1024 after parsing. The larger DefineFont3 numbers
        // are brought down on the way, which is why the pen positions below need no case for the
        // version.
        EXPECT_EQ(font.em_size, 1024);
        EXPECT_EQ(font.from_define_font3, version == 3);
        TextLayout layout;
        layout.add_fonts(movie);
        auto placed = layout.layout_text(text_of(movie, kTextId));
        ASSERT_TRUE(placed && placed->size() == 3);
        // Pen positions in the 1024-unit square: 0, 600 and 600 + 500 - 100.
        EXPECT_EQ((*placed)[1].x, 600.0f);
        EXPECT_EQ((*placed)[2].x, 1000.0f);
        const auto items = layout.render_text(*placed, translate(100, 100));
        ASSERT_EQ(items.size(), 3u);
        for (const auto& item : items) per_version.push_back(bounds_of(item.mesh));
    }
    ASSERT_EQ(per_version.size(), 6u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const Bounds& a = per_version[i];
        // Glyph i of version 3 lies three entries after its version 2 counterpart; the size check
        // above keeps this index in range.
        const Bounds& b = per_version[i + 3];
        expect_bounds(b, {a.x0, a.y0, a.x1, a.y1});
    }
    // F = 600 twips: "A" is 600 units x 600/1024 = 351.5625 twips wide; "C" starts at
    // 1000 x 600/1024 twips (585 whole twips) and is 400 units wide, placed 100 twips in.
    EXPECT_NEAR(per_version[0].x1 - per_version[0].x0, 351.5625f / 20, 1e-3);
    EXPECT_NEAR(per_version[5].x1, (100 + 585 + 400 * 0.5859375f) / 20, 1e-3);
}
