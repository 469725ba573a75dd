/*
 * Builds shape, morph, font, text and button records in memory, encodes them with the test writer
 * and checks that the parser gives back equal values. Small builders make single styles, and
 * full_shape joins them into one large shape per DefineShape version. Most cases go through
 * w::encode and then roundtrip, which wraps the tag in a movie, parses it and returns the record
 * for comparison. A few bodies are put together bit by bit or byte by byte instead, so they do not
 * depend on the encoders. Expected values must already hold what the parser fills in for fields a
 * version cannot store, such as alpha 255 where colours are plain RGB.
 */
#include <gtest/gtest.h>

#include "swf_roundtrip.hpp"

using namespace swf_test;
using swf::TagKind;

namespace {

using swf::CurvedEdge;
using swf::FillStyle;
using swf::FillStyleType;
using swf::LineStyle;
using swf::ShapeRecord;
using swf::StraightEdge;
using swf::StyleChange;

// Sets only the position and leaves every style index unset. A move to (0, 0) is still a move, and
// must not come back as a record without one.
StyleChange move(std::int32_t x, std::int32_t y) {
    StyleChange s;
    s.move_x = x;
    s.move_y = y;
    return s;
}

LineStyle line(std::uint16_t width, swf::Rgba c) {
    LineStyle l;
    l.width = width;
    l.color = c;
    return l;
}

// Relies on the default fill type being solid; only the colour is set.
FillStyle solid(swf::Rgba c) {
    FillStyle f;
    f.color = c;
    return f;
}

// Makes a three-stop gradient that the given shape version can store. Below version 3 colours have
// no alpha byte, so the expected alpha must be 255 or the comparison would fail.
FillStyle gradient(FillStyleType t, int version) {
    FillStyle f;
    f.type = t;
    f.matrix = {40000, -3, 7, 50000, -800, 900};
    f.gradient.spread_mode = 2;
    f.gradient.interpolation_mode = 1;
    std::uint8_t alpha = version >= 3 ? 77 : 255;
    f.gradient.records = {{0, {255, 0, 0, alpha}}, {128, {0, 255, 0, 255}}, {255, {0, 0, 255, alpha}}};
    // The focal point is set for the focal type alone, because other gradients have no place for
    // it in the file and would come back with the default. It is 8.8 fixed point, so -200 is about
    // -0.78.
    if (t == FillStyleType::FocalGradient) f.gradient.focal_point = -200;
    return f;
}

FillStyle bitmap(FillStyleType t, std::uint16_t id) {
    FillStyle f;
    f.type = t;
    f.bitmap_id = id;
    // Scales are 16.16 fixed point, so 20 << 16 is 20.0: one bitmap pixel covers 20 twips, which
    // is one pixel on the stage.
    f.matrix = {20 << 16, 0, 0, 20 << 16, 100, -100};
    return f;
}

// Returns one fill of each type the version allows: 7 styles for versions 1 to 3, and 8 for
// version 4, which adds the focal gradient.
std::vector<FillStyle> all_fills(int version) {
    std::vector<FillStyle> v = {solid({1, 2, 3, std::uint8_t(version >= 3 ? 4 : 255)}),
                                gradient(FillStyleType::LinearGradient, version),
                                gradient(FillStyleType::RadialGradient, version)};
    if (version >= 4) v.push_back(gradient(FillStyleType::FocalGradient, version));
    for (auto t : {FillStyleType::RepeatingBitmap, FillStyleType::ClippedBitmap, FillStyleType::NonSmoothedRepeatingBitmap,
                   FillStyleType::NonSmoothedClippedBitmap}) {
        // 65535 is the highest value a 16-bit id can hold. No tag in the movie defines it, so the
        // parser has to keep the id without looking it up.
        v.push_back(bitmap(t, 65535));
    }
    return v;
}

// Returns two styles for every version, because full_shape selects line style 2 whatever the
// version. Version 4 uses the extended form with caps, joins and flags.
std::vector<LineStyle> all_lines(int version) {
    LineStyle plain;
    plain.width = 20;
    plain.color = {9, 8, 7, std::uint8_t(version >= 3 ? 6 : 255)};
    if (version < 4) return {plain, line(65535, {0, 0, 0, 255})};
    LineStyle a;
    a.is_style2 = true;
    a.width = 60;
    a.start_cap = 1;
    a.end_cap = 2;
    a.join = 2;
    // Miter limits are 8.8 fixed point, so 0x0280 is 2.5. The field is stored only for a miter
    // join, join 2, which is why the other style leaves it unset.
    a.miter_limit = 0x0280;
    a.no_h_scale = true;
    a.pixel_hinting = true;
    a.color = {5, 5, 5, 5};
    LineStyle b;
    b.is_style2 = true;
    b.width = 1;
    b.join = 1;
    // With a fill present the file stores the fill in place of the line colour, so the colour
    // keeps its default here.
    b.has_fill = true;
    b.no_v_scale = true;
    b.no_close = true;
    b.fill = gradient(FillStyleType::LinearGradient, 4);
    return {a, b};
}

// Makes a shape that uses nearly every field its version can store. Anything a version lacks must
// stay at its default, or the parsed copy would not be equal.
swf::DefineShape full_shape(int version) {
    swf::DefineShape d;
    d.version = static_cast<std::uint8_t>(version);
    d.id = static_cast<std::uint16_t>(100 + version);
    d.shape.bounds = {-1000, 5000, -20, 40000};
    d.shape.fill_styles = all_fills(version);
    d.shape.line_styles = all_lines(version);
    StyleChange first = move(-300, 700);
    first.fill_style0 = 1;
    // Selects the last fill, index 7 or 8. Going from 7 to 8 widens the index fields from 3 to 4
    // bits, so version 4 also tests another width.
    first.fill_style1 = static_cast<std::uint32_t>(d.shape.fill_styles.size());
    first.line_style = 2;
    // The edges cover the horizontal, vertical and general forms, with -65536 and 65535 as the
    // limits of a signed 17-bit delta. The last record sets fill 0 and line to 0, which switches
    // them off, while its unset fields mean no change; the two must stay distinct.
    d.shape.records = {first,
                       StraightEdge{100, 0},
                       StraightEdge{0, -100},
                       StraightEdge{-65536, 65535},
                       CurvedEdge{1, -1, 30000, -30000},
                       StyleChange{std::nullopt, std::nullopt, std::uint32_t{0}, std::nullopt, std::uint32_t{0}, std::nullopt}};
    // Style changes carry new arrays only from version 2 on.
    if (version >= 2) {
        StyleChange ns = move(0, 0);
        ns.new_styles = swf::NewStyles{{solid({7, 7, 7, 255})}, {}};
        ns.line_style = 1;  // index into the old arrays: written with the old widths
        d.shape.records.push_back(ns);
        StyleChange after;
        // These indices refer to the new arrays, which hold one fill and no lines, so 1 is the
        // only fill that can be chosen and the line must be 0.
        after.fill_style1 = 1;
        after.line_style = 0;
        d.shape.records.push_back(after);
        d.shape.records.push_back(CurvedEdge{0, 0, 0, 0});
    }
    if (version >= 4) {
        d.shape.edge_bounds = {-990, 4990, -10, 39990};
        d.shape.uses_fill_winding_rule = true;
        d.shape.uses_scaling_strokes = true;
    }
    return d;
}

TEST(SwfShapes, DefineShapeEveryVersionRoundTrips) {
    for (int v = 1; v <= 4; ++v) {
        auto d = full_shape(v);
        auto enc = w::encode(d);
        // Indexed by version, so slot 0 is only a filler: version 3, for example, must be written
        // as tag 32.
        const std::uint16_t codes[] = {0, 2, 22, 32, 83};
        EXPECT_EQ(enc.code, codes[v]);
        auto got = roundtrip<swf::DefineShape>(enc, TagKind::DefineShape);
        EXPECT_EQ(got, d) << "version " << v;
        EXPECT_EQ(got.shape.non_zero_winding(), v == 4);
    }
    // The three DefineShape4 flags one at a time.
    for (int bit = 0; bit < 3; ++bit) {
        // full_shape sets two of these flags together and never the non-scaling one, so only this
        // loop would show two of them swapped.
        auto d = full_shape(4);
        d.shape.uses_fill_winding_rule = bit == 0;
        d.shape.uses_non_scaling_strokes = bit == 1;
        d.shape.uses_scaling_strokes = bit == 2;
        EXPECT_EQ(roundtrip<swf::DefineShape>(w::encode(d), TagKind::DefineShape), d);
    }
}

// The records of a hand-assembled DefineShape, field by field in the file's order, decode to the
// values that went in: this pins the bit layout independently of the writer's encoders.
TEST(SwfShapes, HandAssembledBitsDecodeExactly) {
    w::BitWriter b;
    b.u16(7);                                          // shape id
    // Five bits give the field width, here 3, and four signed fields follow: 17 bits in all. The
    // align call pads them to 3 bytes, because the style arrays start on a byte boundary.
    b.ub(5, 3); b.sb(3, 1); b.sb(3, 2); b.sb(3, -1); b.sb(3, 3);  // bounds (1, 2, -1, 3)
    b.align();
    b.u8(1);                                           // one fill style
    b.u8(0x00); b.u8(0x10); b.u8(0x20); b.u8(0x30);    // solid RGB
    b.u8(1);                                           // one line style
    b.u16(15); b.u8(1); b.u8(2); b.u8(3);              // width 15, RGB
    // One style in each array needs one bit per index, and these widths decide how the style
    // change below is read.
    b.ub(4, 1); b.ub(4, 1);                            // NumFillBits 1, NumLineBits 1
    // style change: no new styles, line, fill1, no fill0, move-to
    b.ub(1, 0); b.ub(5, 0b01101);
    // Four signed bits hold -8 to 7, so both coordinates sit on a limit and a slip in sign
    // extension would show.
    b.ub(5, 4); b.sb(4, -8); b.sb(4, 7);               // move to (-8, 7)
    b.ub(1, 1);                                        // fill style 1 = 1
    b.ub(1, 1);                                        // line style = 1
    // straight general edge, 3+2 bits: (-16, 15)
    b.ub(1, 1); b.ub(1, 1); b.ub(4, 3); b.ub(1, 1); b.sb(5, -16); b.sb(5, 15);
    // straight vertical edge, 2 bits: dy = -2
    b.ub(1, 1); b.ub(1, 1); b.ub(4, 0); b.ub(1, 0); b.ub(1, 1); b.sb(2, -2);
    // straight horizontal edge, 2 bits: dx = 1
    b.ub(1, 1); b.ub(1, 1); b.ub(4, 0); b.ub(1, 0); b.ub(1, 0); b.sb(2, 1);
    // curved edge, 2+2 bits: (1, -2, -8, 7)
    b.ub(1, 1); b.ub(1, 0); b.ub(4, 2); b.sb(4, 1); b.sb(4, -2); b.sb(4, -8); b.sb(4, 7);
    // A zero type bit with five zero flags ends the list; the same bits with any flag set would be
    // a style change.
    b.ub(6, 0);                                        // end record
    auto body = b.data();
    auto got = roundtrip<swf::DefineShape>({2, body}, TagKind::DefineShape);
    EXPECT_EQ(got.id, 7);
    EXPECT_EQ(got.shape.bounds, (swf::Rect{1, 2, -1, 3}));
    ASSERT_EQ(got.shape.fill_styles.size(), 1u);
    EXPECT_EQ(got.shape.fill_styles[0].color, (swf::Rgba{0x10, 0x20, 0x30, 255}));
    ASSERT_EQ(got.shape.line_styles.size(), 1u);
    EXPECT_EQ(got.shape.line_styles[0].width, 15);
    // Fill 0 stays unset because its flag was 0 in the bits; setting it to 0 here would make the
    // comparison fail.
    StyleChange sc = move(-8, 7);
    sc.fill_style1 = 1;
    sc.line_style = 1;
    std::vector<ShapeRecord> want = {sc, StraightEdge{-16, 15}, StraightEdge{0, -2}, StraightEdge{1, 0},
                                     CurvedEdge{1, -2, -8, 7}};
    EXPECT_EQ(got.shape.records, want);
    // And the writer produces the very same bytes for these values.
    swf::DefineShape d = got;
    // This holds only while the writer picks the smallest width for every field, as the bits above
    // do. A wider field would decode to the same values but give other bytes.
    EXPECT_EQ(w::encode(d).body, body);
}

TEST(SwfShapes, TrickyCases) {
    struct Case {
        const char* what;
        swf::DefineShape shape;
    };
    std::vector<Case> cases;
    {
        swf::DefineShape d;  // fill count 0xFF escape: 300 styles in DefineShape2
        d.version = 2;
        // A count of 255 or more is written as the byte 0xFF and then a 16-bit count. Index 300
        // selects the last style and takes 9 bits.
        d.shape.fill_styles.assign(300, solid({1, 1, 1, 255}));
        // 256 is the first line index that needs 9 bits, one more than 255 would.
        d.shape.line_styles.assign(256, line(1, {2, 2, 2, 255}));
        StyleChange s;
        s.fill_style0 = 300;
        s.line_style = 256;
        d.shape.records = {s, StraightEdge{1, 1}};
        cases.push_back({"extended counts", d});
    }
    {
        swf::DefineShape d;  // DefineShape: 255 styles stay a plain count
        d.version = 1;
        // Version 1 has no escape, so a count byte of 0xFF means exactly 255 styles and the first
        // style follows at once.
        d.shape.fill_styles.assign(255, solid({3, 3, 3, 255}));
        cases.push_back({"255 fills in version 1", d});
    }
    {
        swf::DefineShape d;  // NumFillBits 0 and NumLineBits 0; a style change with only a move-to
        d.version = 3;
        // Without styles the index fields are zero bits wide. The all-zero edges and the move to
        // (0, 0) must still come back as records of their own.
        d.shape.records = {move(0, 0), StraightEdge{0, 0}, move(-1, 1), CurvedEdge{0, 0, 0, 0}};
        cases.push_back({"zero index bits", d});
    }
    {
        swf::DefineShape d;  // no records at all
        d.version = 1;
        cases.push_back({"empty shape", d});
    }
    {
        swf::DefineShape d;  // edges at the 17-bit limit, moves at the 31-bit limit
        d.version = 3;
        // The width of a move is itself a 5-bit number, so 31 bits is the most it can have: from
        // -(1 << 30) to (1 << 30) - 1.
        d.shape.records = {move((1 << 30) - 1, -(1 << 30)), StraightEdge{-65536, 0}, StraightEdge{0, 65535},
                           CurvedEdge{65535, -65536, -65536, 65535}};
        cases.push_back({"wide edges", d});
    }
    {
        swf::DefineShape d;  // new styles that empty the arrays
        d.version = 4;
        d.shape.fill_styles = {solid({1, 2, 3, 4})};
        StyleChange s;
        // New styles that are present but empty differ from none at all: they replace the one
        // fill, and the records after them are read with zero-bit indices.
        s.new_styles = swf::NewStyles{};
        d.shape.records = {s, move(5, 5), StraightEdge{1, 0}};
        cases.push_back({"empty new styles", d});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(roundtrip<swf::DefineShape>(w::encode(c.shape), TagKind::DefineShape), c.shape) << c.what;
    }
}

// The file stores each morph style once as a start and end pair, and the parser splits it into two
// lists. Both lists therefore need the same length, and fields stored once, such as fill type,
// bitmap id, join and caps, must match on both sides.
TEST(SwfShapes, MorphShapeSplitsStylesIntoStartAndEnd) {
    for (std::uint8_t version : {1, 2}) {
        swf::DefineMorphShape m;
        m.version = version;
        m.id = 12;
        m.start_bounds = {0, 100, 0, 100};
        m.end_bounds = {-50, 200, -50, 200};
        if (version == 2) {
            m.start_edge_bounds = {1, 99, 1, 99};
            m.end_edge_bounds = {-49, 199, -49, 199};
            m.uses_non_scaling_strokes = true;
        }
        // Morph colours have alpha in both versions, so nothing needs forcing to 255 as in the
        // plain shapes.
        m.start_fill_styles = {solid({255, 0, 0, 128}), gradient(FillStyleType::FocalGradient, 4),
                               bitmap(FillStyleType::ClippedBitmap, 3)};
        m.end_fill_styles = {solid({0, 0, 255, 64}), gradient(FillStyleType::FocalGradient, 4),
                             bitmap(FillStyleType::ClippedBitmap, 3)};
        // Matrix, stop ratio and focal point are stored for each side, so they are made to differ;
        // a parser that mixed up the two sides would fail here.
        m.end_fill_styles[1].matrix = {1, 2, 3, 4, 5, 6};
        m.end_fill_styles[1].gradient.records[0].ratio = 10;
        m.end_fill_styles[1].gradient.focal_point = 100;
        m.end_fill_styles[2].matrix = swf::Matrix{};
        LineStyle ls;
        ls.width = 20;
        ls.color = {1, 2, 3, 4};
        LineStyle le = ls;
        le.width = 40;
        le.color = {5, 6, 7, 8};
        if (version == 2) {
            // The extended line fields exist only in version 2. They are set on both sides at once
            // because the file holds a single copy.
            ls.is_style2 = le.is_style2 = true;
            ls.join = le.join = 2;
            ls.miter_limit = le.miter_limit = 0x300;
            ls.end_cap = le.end_cap = 1;
        }
        m.start_line_styles = {ls};
        m.end_line_styles = {le};
        if (version == 2) {
            LineStyle fs;
            fs.is_style2 = true;
            fs.has_fill = true;
            fs.width = 5;
            fs.fill = solid({9, 9, 9, 9});
            LineStyle fe = fs;
            fe.width = 6;
            fe.fill = solid({8, 8, 8, 8});
            m.start_line_styles.push_back(fs);
            m.end_line_styles.push_back(fe);
        }
        StyleChange s = move(10, 10);
        s.fill_style0 = 3;
        s.line_style = 1;
        m.start_records = {s, StraightEdge{80, 0}, CurvedEdge{0, 40, -40, 40}};
        std::vector<ShapeRecord> end = {s, StraightEdge{160, 0}, CurvedEdge{0, 80, -80, 80}};
        // The parser keeps the end shape as raw bytes, so the expected value is those records
        // encoded on their own. The line count passed in must match the style list, since it sets
        // the index width.
        w::BitWriter ew;
        w::write_shape(ew, end, 3, 3, m.start_line_styles.size());
        m.end_edges = ew.data();
        auto got = roundtrip<swf::DefineMorphShape>(w::encode(m, end), TagKind::DefineMorphShape);
        EXPECT_EQ(got, m) << "version " << int(version);
    }
}

TEST(SwfShapes, FontsRoundTrip) {
    StyleChange s = move(0, -700);
    // A font has no style arrays; glyph outlines still select fill 1 to say which side of the edge
    // is inside.
    s.fill_style1 = 1;
    std::vector<ShapeRecord> g1 = {s, StraightEdge{500, 0}, StraightEdge{0, 700}, StraightEdge{-500, 0}};
    std::vector<ShapeRecord> g2 = {s, CurvedEdge{250, -300, 250, 300}};

    // The third glyph has no records, as a space would, and must still take its place in the list.
    swf::DefineFont f1{1, {g1, g2, {}}};
    EXPECT_EQ(roundtrip<swf::DefineFont>(w::encode(f1), TagKind::DefineFont), f1);
    swf::DefineFont empty{2, {}};
    EXPECT_EQ(roundtrip<swf::DefineFont>(w::encode(empty), TagKind::DefineFont), empty);

    // The four loops give 16 combinations, because the offset width, the code width and the layout
    // block each change where later fields begin.
    for (int version : {2, 3}) {
        for (bool wide_offsets : {false, true}) {
            for (bool wide_codes : {false, true}) {
                for (bool layout : {false, true}) {
                    swf::DefineFont2 f;
                    f.version = static_cast<std::uint8_t>(version);
                    f.id = 9;
                    f.wide_offsets = wide_offsets;
                    f.wide_codes = wide_codes;
                    f.bold = true;
                    f.small_text = wide_codes;
                    f.language = 2;
                    f.name = w::str("Font Name");
                    f.glyphs = {g1, g2};
                    // 0x4E2D does not fit in one byte, so it is used only with wide codes.
                    f.codes = {static_cast<std::uint16_t>(wide_codes ? 0x4E2D : 'A'), 'B'};
                    if (layout) {
                        // Advances and bounds hold one entry per glyph, two here, while the
                        // kerning list has its own count. Kerning codes have the same width as the
                        // code table.
                        f.layout = swf::FontLayout{1000, 250, -20, {600, -1}, {{0, 500, -700, 0}, {}},
                                                   {{'A', 'B', -50}, {'B', 'A', 30}}};
                        if (wide_codes) f.layout->kerning.push_back({0x4E2D, 0x4E2D, 5});
                    }
                    auto got = roundtrip<swf::DefineFont2>(w::encode(f), TagKind::DefineFont2);
                    EXPECT_EQ(got, f) << version << wide_offsets << wide_codes << layout;
                }
            }
        }
    }
    // No glyphs: with and without the code-table offset, with layout.
    swf::DefineFont2 none;
    none.id = 4;
    none.wide_codes = true;
    none.layout = swf::FontLayout{800, 200, 0, {}, {}, {}};
    EXPECT_EQ(roundtrip<swf::DefineFont2>(w::encode(none), TagKind::DefineFont2), none);
    w::BitWriter nb;
    nb.u16(4);
    nb.u8(0x84);  // layout, wide codes
    nb.u8(0);
    nb.u8(0);
    // Right after the zero glyph count comes the ascent, 800, where a code-table offset could also
    // stand. The parser has to tell the two apart and give the same record as the encoded form.
    nb.u16(0);  // no glyphs, no code-table offset
    nb.u16(800);
    nb.u16(200);
    nb.s16(0);
    nb.u16(0);
    EXPECT_EQ(roundtrip<swf::DefineFont2>({48, nb.data()}, TagKind::DefineFont2), none);

    swf::DefineFont4 f4{5, true, false, w::str("Mono"), {1, 2, 3}};
    EXPECT_EQ(roundtrip<swf::DefineFont4>(w::encode(f4), TagKind::DefineFont4), f4);
    for (std::uint8_t version : {1, 2}) {
        for (bool wide : {false, true}) {
            // Both codes, 65 and 200, fit in one byte, so the same list works for narrow and wide
            // tables.
            swf::DefineFontInfo info{version, 1, w::str("Arial"), true, false, true, false, true, wide, 3, {65, 200}};
            // Version 1 has no language field, so the parsed value is 0.
            if (version == 1) info.language = 0;
            auto kind = version == 1 ? TagKind::DefineFontInfo : TagKind::DefineFontInfo2;
            EXPECT_EQ(roundtrip<swf::DefineFontInfo>(w::encode(info), kind), info);
        }
    }
    swf::DefineFontName name{9, w::str("Sans"), w::str("(c) nobody")};
    EXPECT_EQ(roundtrip<swf::DefineFontName>(w::encode(name), TagKind::DefineFontName), name);
    w::MovieWriter m;
    // These three tags are checked by kind alone: the parser has to name them, and nothing is
    // asked of their contents.
    m.add(73, std::vector<std::uint8_t>{9, 0, 0x40}).add(17, std::vector<std::uint8_t>{1, 0}).add(23, std::vector<std::uint8_t>{1, 0, 0}).end();
    Parsed p = parse_bytes(m.fws());
    ASSERT_EQ(p.tags.size(), 4u);
    EXPECT_EQ(p.tags[0].kind, TagKind::DefineFontAlignZones);
    EXPECT_EQ(p.tags[1].kind, TagKind::DefineButtonSound);
    EXPECT_EQ(p.tags[2].kind, TagKind::DefineButtonCxform);
}

TEST(SwfShapes, TextsRoundTrip) {
    for (std::uint8_t version : {1, 2}) {
        swf::DefineText t;
        t.version = version;
        t.id = 3;
        t.bounds = {-10, 3000, -200, 400};
        t.matrix = {65536, 0, 0, 65536, 40, -40};
        // Glyph indices are unsigned, so 9 bits reach 511. Advances are signed, so 12 bits run
        // from -2048 to 2047. The first record uses all three limits.
        t.glyph_bits = 9;
        t.advance_bits = 12;
        swf::TextRecord r1;
        r1.font_id = 2;
        r1.color = swf::Rgba{10, 20, 30, std::uint8_t(version == 2 ? 40 : 255)};
        r1.x_offset = -5;
        r1.y_offset = 300;
        r1.height = 240;
        r1.glyphs = {{0, 0}, {511, -2048}, {7, 2047}};
        swf::TextRecord r2;  // nothing but glyphs
        r2.glyphs = {{1, 1}};
        swf::TextRecord r3;  // only an x offset, no glyphs
        r3.x_offset = 100;
        t.records = {r1, r2, r3};
        auto kind = version == 1 ? TagKind::DefineText : TagKind::DefineText2;
        EXPECT_EQ(roundtrip<swf::DefineText>(w::encode(t), kind), t);
        // Zero-width fields can only hold 0, so the glyphs are cleared to match. Their number is
        // stored apart from the widths, and the first record must still return three.
        t.glyph_bits = 0;  // zero-width glyph fields
        t.advance_bits = 0;
        for (auto& r : t.records)
            for (auto& g : r.glyphs) g = {};
        EXPECT_EQ(roundtrip<swf::DefineText>(w::encode(t), kind), t);
    }
    swf::DefineEditText bare;
    bare.id = 5;
    bare.bounds = {0, 100, 0, 20};
    EXPECT_EQ(roundtrip<swf::DefineEditText>(w::encode(bare), TagKind::DefineEditText), bare);
    swf::DefineEditText full = bare;
    full.word_wrap = full.multiline = full.password = full.read_only = full.auto_size = true;
    full.no_select = full.border = full.was_static = full.html = full.use_outlines = true;
    full.font_id = 3;
    full.font_class = w::str("MyFont");
    full.font_height = 360;
    full.text_color = swf::Rgba{1, 2, 3, 4};
    full.max_length = 99;
    full.layout = swf::EditTextLayout{2, 10, 20, 30, -40};
    full.variable_name = w::str("_root.v");
    full.initial_text = w::str("Ab\xC3\xA9");
    EXPECT_EQ(roundtrip<swf::DefineEditText>(w::encode(full), TagKind::DefineEditText), full);
    swf::DefineEditText only_class = bare;
    // The font height has to be kept when a class name alone, without a font id, selects the font.
    only_class.font_class = w::str("C");
    only_class.font_height = 100;
    // An initial text that is present but empty must not come back as absent.
    only_class.initial_text = w::Bytes{};
    EXPECT_EQ(roundtrip<swf::DefineEditText>(w::encode(only_class), TagKind::DefineEditText), only_class);
}

TEST(SwfShapes, ButtonsRoundTrip) {
    swf::ButtonRecord up;
    up.state_up = true;
    up.character_id = 4;
    up.depth = 1;
    up.matrix = {65536, 0, 0, 65536, 200, 200};
    swf::ButtonRecord others;
    // One record can serve several states at once; all three flags must survive together.
    others.state_over = others.state_down = others.state_hit_test = true;
    others.character_id = 5;
    others.depth = 2;
    swf::DefineButton b1{10, {up, others}, {0x07, 0x00}};
    EXPECT_EQ(roundtrip<swf::DefineButton>(w::encode(b1), TagKind::DefineButton), b1);

    swf::ButtonRecord fancy = up;
    // The multipliers are 8.8 fixed point, where 256 is 1.0, so 128 halves a channel. Only
    // DefineButton2 stores colour transforms, filters and blend modes, so the first button goes
    // without them.
    fancy.color_transform = {128, 256, 256, 200, 10, 0, 0, 0};
    fancy.filters = w::Bytes{2, 1, 0, 0, 4, 0, 0, 0, 4, 0, 1, 2, 255, 0, 0, 255, 0, 0, 4, 0, 0, 0, 4, 0, 0, 1, 1};
    fancy.blend_mode = 8;
    swf::ButtonRecord only_blend = others;
    only_blend.blend_mode = 2;
    swf::ButtonRecord only_filters = others;
    only_filters.depth = 3;
    // A lone zero count is a filter list that is present but empty, which must stay distinct from
    // no list.
    only_filters.filters = w::Bytes{0};
    // Without actions the records must end cleanly and the action bytes come back empty; with
    // them, the bytes are returned as written.
    for (bool with_actions : {false, true}) {
        swf::DefineButton2 b2{11, true, {fancy, only_blend, only_filters}, {}};
        if (with_actions) b2.actions = {0, 0, 0x08, 0x00, 0x07, 0x00};
        auto got = roundtrip<swf::DefineButton2>(w::encode(b2), TagKind::DefineButton2);
        EXPECT_EQ(got, b2);
    }
}

}  // namespace
