// Movies for the timeline and text tests, written with the SWF test writer and loaded through
// the real container parser and parse_movie.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/document/display_list.hpp"
#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"
#include "log.hpp"
#include "support/swf_writer.hpp"

namespace timeline_test {

namespace engine = kavriconverter_lib::engine;
namespace model = kavriconverter_lib::engine::swf;
namespace writer = kavri_test::swf;

// Takes the uncompressed form of the movie through decompress, parse and parse_movie. The ASSERT
// macros cannot be used in a function that returns a value, so a failed step records the error
// with EXPECT and returns an empty movie. Stage sizes are turned from twips into pixels (/ 20) and
// the 8.8 fixed-point frame rate into frames per second (/ 256).
inline engine::SwfMovie load_movie(const writer::MovieWriter& movie) {
    const writer::Bytes bytes = movie.fws();
    auto file = model::decompress(bytes);
    EXPECT_TRUE(file.has_value()) << (file ? "" : file.error());
    if (!file) return {};
    auto tags = model::parse(*file);
    EXPECT_TRUE(tags.has_value()) << (tags ? "" : tags.error());
    if (!tags) return {};
    const model::Rect& r = file->header.frame_size;
    return engine::parse_movie(*tags, static_cast<std::uint32_t>((r.x_max - r.x_min) / 20),
                               static_cast<std::uint32_t>((r.y_max - r.y_min) / 20), file->header.frame_rate / 256.0,
                               file->header.frame_count);
}

// A glyph square from (0, -height) to (width, 0) in outline units.
inline model::GlyphShape square_glyph(std::int32_t width, std::int32_t height) {
    // Starts at the top left and goes right, down, left and up, back to the start. With y pointing
    // down this is clockwise, so the inside lies to the right of each edge, the side that
    // fill_style1 fills.
    model::StyleChange start;
    start.move_x = 0;
    start.move_y = -height;
    start.fill_style1 = 1;
    return {start, model::StraightEdge{width, 0}, model::StraightEdge{0, height}, model::StraightEdge{-width, 0},
            model::StraightEdge{0, -height}};
}

// The advance doubles as the width of the square. Without an outline the glyph keeps its code and
// advance but gets an empty shape.
struct GlyphSpec {
    std::uint16_t code = 0;
    std::int16_t advance = 0;
    bool outline = true;
};

// DefineFont2 (or DefineFont3, whose outlines, advances and kerning are in a 20480-unit em
// square: twenty times the DefineFont2 values) with layout data.
inline model::DefineFont2 font2(std::uint16_t id, const std::vector<GlyphSpec>& glyphs,
                                std::vector<model::KerningRecord> kerning = {}, std::uint8_t version = 2) {
    // Codes, glyphs, advances and bounds are parallel lists, so each glyph adds one entry to all
    // four.
    model::DefineFont2 f;
    f.version = version;
    f.id = id;
    f.wide_codes = true;
    model::FontLayout layout;
    layout.ascent = 800;
    layout.descent = 200;
    // Callers give 1024-unit values for either version. Scaled advances and kerning still have to
    // fit 16 bits: with version 3 an advance may be at most 1638, as 1638 x 20 = 32760.
    const std::int32_t scale = version >= 3 ? 20 : 1;
    for (const GlyphSpec& g : glyphs) {
        f.glyphs.push_back(g.outline ? square_glyph(g.advance * scale, 700 * scale) : model::GlyphShape{});
        f.codes.push_back(g.code);
        layout.advances.push_back(static_cast<std::int16_t>(g.advance * scale));
        layout.bounds.push_back({});
    }
    // The list was passed by value, so scaling it does not touch the records of the caller.
    for (model::KerningRecord& k : kerning) k.adjustment = static_cast<std::int16_t>(k.adjustment * scale);
    layout.kerning = std::move(kerning);
    f.layout = std::move(layout);
    return f;
}

// DefineEditText with the given initial text, bounds height in twips and colour.
inline model::DefineEditText edit_text(std::uint16_t id, const std::string& text, std::int32_t height_twips = 400,
                                       model::Rgba color = {10, 20, 30, 255}) {
    // Rectangles are written as x_min, x_max, y_min, y_max, so the height goes last. The text
    // names no font, which leaves the choice to the fallback of the layout.
    model::DefineEditText t;
    t.id = id;
    t.bounds = {0, 4000, 0, height_twips};
    t.text_color = color;
    t.initial_text = writer::str(text);
    return t;
}

// DefineText2 with one record naming the font and the glyph indices.
inline model::DefineText static_text(std::uint16_t id, std::uint16_t font_id, const std::vector<std::uint32_t>& indices,
                                     std::int32_t height_twips = 400) {
    // Eight glyph bits limit the indices to 255. The advance of 10 in each entry differs on
    // purpose-free grounds from any font advance used with it, so results of 600 or 500 show that
    // the layout takes advances from the font.
    model::DefineText t;
    t.version = 2;
    t.id = id;
    t.bounds = {0, 4000, 0, height_twips};
    t.glyph_bits = 8;
    t.advance_bits = 8;
    model::TextRecord r;
    r.font_id = font_id;
    r.height = 240;
    r.color = model::Rgba{255, 0, 0, 255};
    for (std::uint32_t i : indices) r.glyphs.push_back({i, 10});
    t.records.push_back(r);
    return t;
}

// An id or matrix that is not given stays absent in the record, which differs from an id of 0 or
// an identity matrix.
inline model::PlaceObject place(std::uint16_t depth, std::optional<std::uint16_t> id,
                                std::optional<model::Matrix> matrix = std::nullopt, bool move = false) {
    model::PlaceObject p;
    p.version = 2;
    p.depth = depth;
    p.character_id = id;
    p.matrix = matrix;
    p.is_move = move;
    return p;
}

inline model::RemoveObject remove(std::uint16_t depth) {
    model::RemoveObject r;
    r.version = 2;
    r.depth = depth;
    return r;
}

// Offsets are in twips, so translate(200, 400) moves by 10 and 20 pixels. The other entries keep
// their defaults, which form the identity.
inline model::Matrix translate(std::int32_t tx, std::int32_t ty) {
    model::Matrix m;
    m.tx = tx;
    m.ty = ty;
    return m;
}

// A DefineShape square of the given side in twips, solid red.
inline model::DefineShape square_shape(std::uint16_t id, std::int32_t side = 200) {
    model::DefineShape s;
    s.id = id;
    s.version = 1;
    s.shape.bounds = {0, side, 0, side};
    model::FillStyle fill;
    fill.color = {255, 0, 0, 255};
    // The one fill in the list; the outline refers to it as style 1, since fill indices count from
    // 1.
    s.shape.fill_styles.push_back(fill);
    model::GlyphShape records = square_glyph(side, side);
    s.shape.records = records;
    return s;
}

// Collects log messages for as long as it lives. The sink has to be declared before the guard,
// because members are initialised in that order and the guard is built from the sink. On
// destruction the guard goes first.
struct Capture {
    std::shared_ptr<kavriconverter_lib::log::CaptureSink> sink =
        std::make_shared<kavriconverter_lib::log::CaptureSink>();
    kavriconverter_lib::log::ScopedSink guard{sink};
    bool contains(std::string_view text) const { return sink->contains(text); }
    std::size_t count(std::string_view text) const {
        // Counts messages, so a text that occurs twice in one message adds one.
        std::size_t n = 0;
        for (const auto& m : sink->messages())
            if (m.find(text) != std::string::npos) ++n;
        return n;
    }
};

}  // namespace timeline_test
