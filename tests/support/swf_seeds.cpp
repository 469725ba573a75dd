/*
 * Builds two small movies in memory, one around display list, control and media tags, the other
 * around shapes, fonts, texts and buttons. Each tag struct goes through encode() into a
 * MovieWriter, whose fws() gives the uncompressed file; the compressed variants are made from
 * those same bytes. Characters refer to each other by id, so an id changed in one tag has to be
 * changed in the tags that use it.
 */
#include "support/swf_writer.hpp"

namespace kavri_test::swf {

using namespace model;

namespace {

// Makes a shape that uses what the given version can store: new styles inside the records from 2,
// alpha from 3, a focal gradient and the extended line style from 4. Lower versions get plain
// values in their place.
Shape sample_shape(int version) {
    Shape s;
    s.bounds = {-20, 400, -40, 300};
    FillStyle solid;
    solid.color = {255, 0, 0, version >= 3 ? std::uint8_t{128} : std::uint8_t{255}};
    FillStyle grad;
    grad.type = version >= 4 ? FillStyleType::FocalGradient : FillStyleType::RadialGradient;
    // Scale factors are 16.16 fixed point, so 32768 is one half; the last two values are a
    // translation in twips.
    grad.matrix = {32768, 100, -100, 32768, 200, 200};
    grad.gradient.records = {{0, {0, 0, 255, 255}}, {255, {0, 255, 0, 255}}};
    grad.gradient.focal_point = version >= 4 ? -128 : 0;
    FillStyle bitmap;
    bitmap.type = FillStyleType::ClippedBitmap;
    bitmap.bitmap_id = 7;
    // A scale of 20 maps one bitmap pixel to 20 twips, which is one pixel on the stage.
    bitmap.matrix = {20 << 16, 0, 0, 20 << 16, 0, 0};
    s.fill_styles = {solid, grad, bitmap};
    LineStyle line;
    line.width = 40;
    line.color = {1, 2, 3, 255};
    if (version >= 4) {
        line.is_style2 = true;
        // Join 2 is the one for which the writer also stores the miter limit, here 3.0 in 8.8
        // fixed point.
        line.join = 2;
        line.miter_limit = 3 << 8;
        line.end_cap = 1;
    }
    s.line_styles = {line};
    StyleChange start;
    start.move_x = 100;
    start.move_y = -50;
    start.fill_style1 = 1;
    start.line_style = 1;
    // The edges return to the start: 200 right, 150 down, the curve 200 left in two halves of
    // -100, then 150 up.
    s.records = {start, StraightEdge{200, 0}, StraightEdge{0, 150}, CurvedEdge{-100, 50, -100, -50},
                 StraightEdge{0, -150}};
    if (version >= 2) {
        StyleChange again;
        // The second style list holds one fill, so index 1 here means `solid` in the new list and
        // not the first entry of the old one.
        again.new_styles = NewStyles{{solid}, {}};
        again.fill_style0 = 1;
        again.move_x = 0;
        again.move_y = 0;
        s.records.push_back(again);
        s.records.push_back(StraightEdge{10, 10});
    }
    return s;
}

// A square standing on the baseline: it starts at (0, -size) and runs right, down, left and up
// again. It uses fill index 1, the only fill that the font encoders allow for.
std::vector<ShapeRecord> glyph(int size) {
    StyleChange sc;
    sc.move_x = 0;
    sc.move_y = -size;
    sc.fill_style1 = 1;
    return {sc, StraightEdge{size, 0}, StraightEdge{0, size}, StraightEdge{-size, 0}, StraightEdge{0, -size}};
}

}  // namespace

std::vector<std::pair<std::string, Bytes>> seed_movies() {
    std::vector<std::pair<std::string, Bytes>> out;

    // Display list, control and media tags.
    MovieWriter m;
    m.version = 10;
    m.add(encode(FileAttributes{0x08}));
    m.add(encode(Metadata{str("<rdf/>")}));
    m.add(encode(SetBackgroundColor{{10, 20, 30, 255}}));
    m.add(encode(DefineShape{3, 1, sample_shape(3)}));
    PlaceObject po;
    po.version = 3;
    po.depth = 1;
    po.character_id = 1;
    po.matrix = Matrix{65536, 0, 0, 65536, 400, 400};
    po.color_transform = ColorTransform{128, 256, 256, 256, 10, 0, 0, -5};
    po.name = str("clip");
    po.clip_depth = 4;
    po.blend_mode = 3;
    po.filters = Bytes{1, 1, 0, 0, 4, 0, 0, 0, 4, 0, 1};
    m.add(encode(po));
    m.add(encode(FrameLabel{str("start"), true}));
    m.add(encode(DoAction{{0x07, 0x00}}));
    m.add(encode(DefineBitsJpeg2{5, {0xFF, 0xD8, 0xFF, 0xD9}}));
    m.add(encode(DefineBitsLossless{2, 6, 3, 2, 2, 1, {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01}}));
    m.add(encode(DefineSound{3, 2, 3, true, true, 1152, {1, 2, 3}}));
    m.add(encode(SoundStreamHead{3, true, true, 2, 3, true, true, 576, std::int16_t{0}}, true));
    m.add(encode(SoundStreamBlock{{9, 9, 9}}));
    m.add(encode(StartSound{3, SoundInfo{false, true, 10u, 20u, std::uint16_t{2}, std::vector<SoundEnvelope>{{0, 1, 2}}}}));
    m.add(encode(DefineVideoStream{8, 2, 64, 48, 1, true, 2}));
    m.add(encode(VideoFrame{8, 0, {0, 0, 0x84, 0}}));
    Bytes inner;
    PlaceObject po1;
    po1.version = 1;
    po1.depth = 2;
    po1.character_id = 1;
    po1.matrix = Matrix{};
    po1.color_transform = ColorTransform{256, 0, 256, 256, 0, 0, 0, 0};
    // Copies every field of the version 3 placement, so version 4 differs only in its number and
    // the added AMF data.
    PlaceObject po4 = po;
    po4.version = 4;
    po4.amf_data = {0x0A, 0x01};
    // A sprite body is a tag stream of its own, so these tags are framed here and end with a
    // ShowFrame (code 1) and an End (code 0).
    for (const auto& t : {encode(po1), encode(po4), encode(RemoveObject{1, std::uint16_t{1}, 2}), EncodedTag{1, {}},
                          EncodedTag{0, {}}}) {
        Bytes f = frame_tag(t);
        inner.insert(inner.end(), f.begin(), f.end());
    }
    m.add(define_sprite(9, 1, inner));
    // Takes away what `po` placed at depth 1 of the main timeline; the removal inside the sprite
    // acts on the sprite's own depths.
    m.add(encode(RemoveObject{2, std::nullopt, 1}));
    m.add(encode(ExportAssets{{{9, str("Sprite9")}}}));
    m.add(encode(SymbolClass{{{0, str("Main")}}}));
    m.add(encode(DoAbc{1, str("frame1"), {0x10, 0x00, 0x2E, 0x00}}, true));
    m.add(encode(DoAbc{0, {}, {0x10, 0x00, 0x2E, 0x00}}, false));
    m.add(encode(DoInitAction{9, {0x07, 0x00}}));
    m.add(encode(JpegTables{{0xFF, 0xD8, 0xFF, 0xD9}}));
    m.add(encode(DefineBits{10, {0xFF, 0xD8, 0xFF, 0xD9}}));
    m.add(encode(DefineBitsJpeg3{4, 11, 0x100, {0xFF, 0xD8, 0xFF, 0xD9}, {0x78, 0x9C, 0x03, 0x00}}));
    m.add(encode(StartSound2{str("Snd"), SoundInfo{}}));
    m.show_frame().end();
    Bytes fws = m.fws();
    // The same movie in three containers, so all of them hold identical tags after decompression.
    out.emplace_back("display.swf", fws);
    out.emplace_back("display_cws.swf", to_cws(fws));
    out.emplace_back("display_zws.swf", to_zws(fws));

    // Shapes, fonts, texts and buttons.
    MovieWriter s;
    s.version = 10;
    for (int v = 1; v <= 4; ++v) {
        // The id equals the version, giving shapes 1 to 4; the buttons below show shape 1.
        DefineShape d{static_cast<std::uint8_t>(v), static_cast<std::uint16_t>(v), sample_shape(v)};
        d.shape.uses_fill_winding_rule = v == 4;
        s.add(encode(d));
    }
    DefineMorphShape morph;
    morph.version = 2;
    morph.id = 20;
    morph.start_bounds = {0, 100, 0, 100};
    morph.end_bounds = {0, 200, 0, 200};
    FillStyle ms;
    ms.color = {255, 0, 0, 255};
    FillStyle me;
    me.color = {0, 0, 255, 255};
    morph.start_fill_styles = {ms};
    morph.end_fill_styles = {me};
    morph.start_records = glyph(100);
    // The end outline is passed beside the struct. Both are made by glyph(), so they have the same
    // number and kinds of records and the edges pair up.
    s.add(encode(morph, glyph(200)));
    s.add(encode(DefineFont{30, {glyph(1024), glyph(512)}}));
    DefineFont2 f2;
    f2.version = 3;
    f2.id = 31;
    f2.wide_codes = true;
    f2.name = str("Sans");
    f2.glyphs = {glyph(1024), glyph(700)};
    f2.codes = {65, 66};
    // Advances and bounds run parallel to the two glyphs; the kerning pair refers to character
    // codes, 65 followed by 66, not to glyph indexes.
    f2.layout = FontLayout{900, 200, 10, {1024, 700}, {{0, 1024, -1024, 0}, {0, 700, -700, 0}}, {{65, 66, -20}}};
    s.add(encode(f2));
    s.add(encode(DefineFontInfo{2, 30, str("Serif"), false, false, false, true, false, true, 1, {65, 66}}));
    s.add(encode(DefineFontName{31, str("Sans"), str("(c)")}));
    s.add(encode(DefineFont4{32, false, true, str("Mono"), {0x4F, 0x54}}));
    DefineText text;
    text.version = 2;
    text.id = 40;
    text.bounds = {0, 2000, 0, 400};
    // These widths have to hold the values in `tr.glyphs`: two bits cover the indexes 0 and 1, and
    // eleven signed bits cover -1024 to 1023, enough for 500 and -20.
    text.glyph_bits = 2;
    text.advance_bits = 11;
    TextRecord tr;
    tr.font_id = 31;
    tr.color = Rgba{0, 0, 0, 255};
    tr.x_offset = 20;
    tr.y_offset = 300;
    tr.height = 240;
    tr.glyphs = {{0, 500}, {1, -20}};
    text.records = {tr};
    s.add(encode(text));
    DefineEditText et;
    et.id = 41;
    et.bounds = {0, 2000, 0, 400};
    et.font_id = 31;
    et.font_height = 240;
    et.text_color = Rgba{1, 2, 3, 255};
    et.layout = EditTextLayout{1, 2, 3, 4, -5};
    et.variable_name = str("v");
    et.initial_text = str("Ab");
    s.add(encode(et));
    ButtonRecord br;
    br.state_up = true;
    br.character_id = 1;
    br.depth = 1;
    s.add(encode(DefineButton{50, {br}, {0x00}}));
    // The same record is used again with the fields that only the second button tag can store.
    br.color_transform = ColorTransform{256, 128, 256, 256, 0, 0, 0, 0};
    br.blend_mode = 2;
    br.filters = Bytes{1, 1, 0, 0, 4, 0, 0, 0, 4, 0, 1};
    s.add(encode(DefineButton2{51, true, {br}, {0, 0, 0x08, 0x00, 0x00}}));
    s.show_frame().end();
    Bytes sfws = s.fws();
    out.emplace_back("shapes.swf", sfws);
    out.emplace_back("shapes_cws.swf", to_cws(sfws));
    return out;
}

}  // namespace kavri_test::swf
