/*
 * Checks the SWF tag reader by feeding it tags of known content and comparing what comes back. For
 * well-formed records a struct is filled in, encoded, passed to roundtrip with the tag kind it
 * must come back as, and compared with the original, so a field the tag has no room for must hold
 * the value the reader fills in. For framing, fallback and nesting, a MovieWriter collects tags,
 * fws gives the movie bytes, parse_bytes reads them, and the test looks at the kind, code, data
 * and typed record of the resulting tags. A tag that does not decode stays in the list as Unknown,
 * while broken framing ends the list.
 */
#include <gtest/gtest.h>

#include "swf_roundtrip.hpp"

using namespace swf_test;
using swf::TagKind;

namespace {

// Names and labels in the records are raw bytes, not std::string, so expected text passes through
// here before it is assigned or compared.
swf::Bytes b(std::string_view s) { return w::str(s); }

// Codes that are versions of one record share a kind: 4, 26, 70 and 94 give PlaceObject, and the
// record's version field tells them apart. Codes 18 and 45, and 72 and 82, keep separate kinds
// although each pair decodes into one struct. Codes without a kind, such as 3 and 16, must give
// Unknown, and so must 1023, the largest code that fits the ten bits of a tag header.
TEST(SwfTags, KindGroupsVersionsOfOneTag) {
    struct Case {
        std::uint16_t code;
        TagKind kind;
    } cases[] = {
        {4, TagKind::PlaceObject},         {26, TagKind::PlaceObject},        {70, TagKind::PlaceObject},
        {94, TagKind::PlaceObject},        {5, TagKind::RemoveObject},        {28, TagKind::RemoveObject},
        {2, TagKind::DefineShape},         {22, TagKind::DefineShape},        {32, TagKind::DefineShape},
        {83, TagKind::DefineShape},        {46, TagKind::DefineMorphShape},   {84, TagKind::DefineMorphShape},
        {48, TagKind::DefineFont2},        {75, TagKind::DefineFont2},        {20, TagKind::DefineBitsLossless},
        {36, TagKind::DefineBitsLossless}, {35, TagKind::DefineBitsJpeg3},    {90, TagKind::DefineBitsJpeg3},
        {14, TagKind::DefineSound},        {18, TagKind::SoundStreamHead},    {45, TagKind::SoundStreamHead2},
        {21, TagKind::DefineBitsJpeg2},    {6, TagKind::DefineBits},          {39, TagKind::DefineSprite},
        {72, TagKind::DoAbc},              {82, TagKind::DoAbc2},             {3, TagKind::Unknown},
        {16, TagKind::Unknown},            {40, TagKind::NameCharacter},            {1023, TagKind::Unknown},          {0, TagKind::End},
    };
    for (auto c : cases) {
        EXPECT_EQ(swf::tag_kind_for_code(c.code), c.kind) << c.code;
    }
}

TEST(SwfTags, PlaceObjectAllVersionsRoundTrip) {
    swf::PlaceObject p1;
    p1.version = 1;
    p1.character_id = 3;
    p1.depth = 7;
    // Scales are 16.16 fixed point, so 65536 * 2 is 2.0 and 32768 is 0.5. The last two values are
    // a translation in twips, twenty to the pixel: -2000 is 100 pixels to the left.
    p1.matrix = swf::Matrix{65536 * 2, -300, 400, 32768, -2000, 1500};
    // Multipliers count 256 as 1.0, so 128 halves red. A version 1 tag stores no alpha, so the
    // alpha pair has to be 256 and 0 here or the comparison would fail.
    p1.color_transform = swf::ColorTransform{128, 256, 300, 256, -10, 20, 0, 0};
    EXPECT_EQ(roundtrip<swf::PlaceObject>(w::encode(p1), TagKind::PlaceObject), p1);
    // Version 1 has no flag for the colour transform. Its absence shows only in the body ending
    // after the matrix, which this second pass checks.
    p1.color_transform.reset();
    EXPECT_EQ(roundtrip<swf::PlaceObject>(w::encode(p1), TagKind::PlaceObject), p1);

    swf::PlaceObject p2;
    p2.version = 2;
    p2.depth = 2;
    // Move together with a character id means that the character at this depth is replaced; move
    // alone, tested further down, changes the one already there.
    p2.is_move = true;
    p2.character_id = 9;
    p2.matrix = swf::Matrix{};
    p2.color_transform = swf::ColorTransform{256, 256, 256, 100, 0, 0, 0, -255};
    p2.ratio = 65535;
    p2.name = b("hero");
    p2.clip_depth = 12;
    // Two reserved bytes, 32-bit flags for the union of events, then one handler: its 32-bit
    // flags, a 32-bit size of 2 and the two action bytes. Four zero bytes end the list. The record
    // keeps the block as raw bytes, so the reader has to find its end by walking the handlers.
    p2.clip_actions = swf::Bytes{0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0x07, 0x00, 0, 0, 0, 0};
    EXPECT_EQ(roundtrip<swf::PlaceObject>(w::encode(p2), TagKind::PlaceObject), p2);
    // SWF 5 clip actions use 16-bit event flags.
    p2.clip_actions = swf::Bytes{0, 0, 1, 0, 1, 0, 1, 0, 0, 0, 0x00, 0, 0};
    // The writer and the reader must both be told version 5. Here the flags and the end marker
    // take two bytes each while the handler size still takes four, so a reader using the wider
    // layout would misplace the handler.
    EXPECT_EQ(roundtrip<swf::PlaceObject>(w::encode(p2, 5), TagKind::PlaceObject, 5), p2);

    swf::PlaceObject move_only;
    move_only.version = 2;
    move_only.depth = 1;
    move_only.is_move = true;
    // The ratio is the one optional value set, so the reader must go by the flags and not expect a
    // character id or matrix before it.
    move_only.ratio = 1;
    EXPECT_EQ(roundtrip<swf::PlaceObject>(w::encode(move_only), TagKind::PlaceObject), move_only);

    swf::PlaceObject p3;
    p3.version = 3;
    p3.depth = 4;
    p3.character_id = 5;
    p3.has_image = true;
    p3.class_name = b("flash.display.Bitmap");
    // The leading 3 counts the filters. The list has no total length, so the reader must size each
    // filter to find the blend mode behind it. After its id byte, blur takes 9 bytes, the
    // two-colour gradient glow 2 * 5 + 20 = 30, and the 2x1 convolution 15 + 2 * 4 = 23. A wrong
    // size for one of them would shift the fields that follow.
    p3.filters = swf::Bytes{3,
                            /* blur */ 1, 0, 0, 4, 0, 0, 0, 4, 0, 1,
                            /* gradient glow, 2 colours */ 4, 2, 1, 2, 3, 4, 5, 6, 7, 8, 0, 255,
                            0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x80,
                            /* convolution 2x1 */ 5, 2, 1, 0, 0, 128, 63, 0, 0, 0, 0, 0, 0, 128, 63, 0, 0,
                            128, 63, 0, 0, 0, 0, 3};
    p3.blend_mode = 12;
    p3.bitmap_cache = 1;
    p3.visible = 0;
    p3.opaque_background = true;
    p3.background_color = swf::Rgba{1, 2, 3, 4};
    EXPECT_EQ(roundtrip<swf::PlaceObject>(w::encode(p3), TagKind::PlaceObject), p3);

    // Starting from p3 keeps the variable-length fields in front of the AMF bytes, which close the
    // tag, so a misread earlier field would show up here too.
    swf::PlaceObject p4 = p3;
    p4.version = 4;
    p4.amf_data = {0x0A, 0x0B, 0x01};
    EXPECT_EQ(roundtrip<swf::PlaceObject>(w::encode(p4), TagKind::PlaceObject), p4);
}

TEST(SwfTags, PlaceObjectImpliedClassName) {
    // HasImage with HasCharacter implies a class name before the character id. Character 5 at
    // depth 1 with a one-byte matrix (no scale, no rotation, no translation).
    struct Case {
        const char* name;
        std::uint16_t code;
        // The first byte 0x06 announces a character id and a matrix. In the second, 0x10 is
        // HasImage and 0x08 the explicit class name flag. The next two bytes are the depth.
        std::vector<std::uint8_t> body;
        // An empty string marks a tag that decodes without a name; it is not compared, since
        // skipped is then true.
        std::optional<std::string> class_name;  // absent: the tag does not decode
        // True when the implied name had to be given up. In the body 06 10 01 00 05 00 00, the
        // implied name would be the single character 05, leaving one byte for the two-byte
        // character id. Read without a name, 05 00 is the id and the last 00 the matrix.
        bool skipped;
    } cases[] = {
        {"class name as implied", 70, {0x06, 0x10, 1, 0, 'B', 'm', 'p', 0, 5, 0, 0}, "Bmp", false},
        {"class name flag", 70, {0x06, 0x18, 1, 0, 'B', 'm', 'p', 0, 5, 0, 0}, "Bmp", false},
        {"implied class name left out", 70, {0x06, 0x10, 1, 0, 5, 0, 0}, std::string(), true},
        {"implied class name left out, PlaceObject4", 94, {0x06, 0x10, 1, 0, 5, 0, 0}, std::string(), true},
        {"character id missing too", 70, {0x06, 0x10, 1, 0}, std::nullopt, false},
    };
    for (const Case& c : cases) {
        w::MovieWriter m;
        m.add(c.code, c.body).end();
        Parsed p = parse_bytes(m.fws());
        // The placement and End. This holds for the undecodable case as well, because such a tag
        // is kept as Unknown and not dropped.
        ASSERT_EQ(p.tags.size(), 2u) << c.name;
        const auto* place = p.tags[0].get<swf::PlaceObject>();
        if (!c.class_name) {
            EXPECT_EQ(p.tags[0].kind, TagKind::Unknown) << c.name;
            continue;
        }
        ASSERT_NE(place, nullptr) << c.name;
        EXPECT_EQ(place->depth, 1) << c.name;
        EXPECT_EQ(place->character_id, 5) << c.name;
        EXPECT_EQ(place->matrix, swf::Matrix::identity()) << c.name;
        EXPECT_EQ(place->implied_class_name_skipped, c.skipped) << c.name;
        if (c.skipped) {
            EXPECT_FALSE(place->class_name) << c.name;
        } else {
            EXPECT_EQ(place->class_name, b(*c.class_name)) << c.name;
        }
    }
    // Read with the implied class name the fields up to the clip depth happen to read (character
    // 256) but the filters and blend mode behind them do not; read without it, all of them do.
    w::MovieWriter m;
    // 0x13 sets image, blend mode and filters. With a name, 05 00 is the name and 00 01 the id
    // 256, leaving nothing for the filters. Without one, 05 00 is the id, 00 an empty filter list
    // and 01 the blend mode.
    m.add(70, std::vector<std::uint8_t>{0x02, 0x13, 1, 0, 5, 0, 0, 1}).end();
    Parsed p = parse_bytes(m.fws());
    const auto* place = p.tags.at(0).get<swf::PlaceObject>();
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(place->character_id, 5);
    EXPECT_EQ(place->filters, swf::Bytes{0});
    EXPECT_EQ(place->blend_mode, 1);
    EXPECT_TRUE(place->implied_class_name_skipped);
    EXPECT_FALSE(place->trailing_fields_skipped);
}

TEST(SwfTags, DefinitionAndControlRecordsRoundTrip) {
    // Version 1 names both character and depth; version 2 stores just the depth, so its character
    // id has to be nullopt.
    EXPECT_EQ(roundtrip<swf::RemoveObject>(w::encode(swf::RemoveObject{1, std::uint16_t{4}, 9}), TagKind::RemoveObject),
              (swf::RemoveObject{1, std::uint16_t{4}, 9}));
    EXPECT_EQ(roundtrip<swf::RemoveObject>(w::encode(swf::RemoveObject{2, std::nullopt, 9}), TagKind::RemoveObject),
              (swf::RemoveObject{2, std::nullopt, 9}));
    swf::SetBackgroundColor bg{{10, 20, 30, 255}};
    EXPECT_EQ(roundtrip<swf::SetBackgroundColor>(w::encode(bg), TagKind::SetBackgroundColor), bg);
    swf::DefineBits bits{3, {0xFF, 0xD8, 1, 2}};
    EXPECT_EQ(roundtrip<swf::DefineBits>(w::encode(bits), TagKind::DefineBits), bits);
    swf::JpegTables tables{{0xFF, 0xD8, 0xFF, 0xD9}};
    EXPECT_EQ(roundtrip<swf::JpegTables>(w::encode(tables), TagKind::JpegTables), tables);
    swf::DefineBitsJpeg2 j2{4, swf::Bytes(100, 7)};
    EXPECT_EQ(roundtrip<swf::DefineBitsJpeg2>(w::encode(j2), TagKind::DefineBitsJpeg2), j2);
    // Version 3 has no field for the value that version 4 adds, so it stays 0 here.
    swf::DefineBitsJpeg3 j3{3, 5, 0, {1, 2, 3}, {4, 5}};
    EXPECT_EQ(roundtrip<swf::DefineBitsJpeg3>(w::encode(j3), TagKind::DefineBitsJpeg3), j3);
    // Same kind as above, now with the added 16-bit value set and an empty alpha block, which must
    // not be taken for a truncated tag.
    swf::DefineBitsJpeg3 j4{4, 6, 0x0180, {1, 2, 3}, {}};
    EXPECT_EQ(roundtrip<swf::DefineBitsJpeg3>(w::encode(j4), TagKind::DefineBitsJpeg3), j4);
    for (std::uint8_t version : {1, 2}) {
        for (std::uint8_t format : {3, 4, 5}) {
            // Only format 3 has a colour table size in the tag, so it must be 0 for the others to
            // compare equal. The three data bytes are no zlib stream: the reader has to keep the
            // compressed data as it is, without inflating it.
            swf::DefineBitsLossless l{version, 8, format, 300, 2, std::uint8_t(format == 3 ? 15 : 0), {9, 8, 7}};
            EXPECT_EQ(roundtrip<swf::DefineBitsLossless>(w::encode(l), TagKind::DefineBitsLossless), l);
        }
    }
    swf::DefineSound snd{2, 11, 1, false, true, 0xFFFFFFFF, {1, 2}};
    EXPECT_EQ(roundtrip<swf::DefineSound>(w::encode(snd), TagKind::DefineSound), snd);
    swf::SoundStreamHead head{2, true, false, 2, 3, true, true, 1152, std::int16_t{-3}};
    EXPECT_EQ(roundtrip<swf::SoundStreamHead>(w::encode(head, false), TagKind::SoundStreamHead), head);
    head.compression = 1;
    // The latency value belongs to MP3, compression 2. With compression 1 it is not part of the
    // tag, so it is cleared to match what is read back.
    head.latency_seek.reset();
    EXPECT_EQ(roundtrip<swf::SoundStreamHead>(w::encode(head, true), TagKind::SoundStreamHead2), head);
    swf::SoundStreamBlock block{{1, 2, 3}};
    EXPECT_EQ(roundtrip<swf::SoundStreamBlock>(w::encode(block), TagKind::SoundStreamBlock), block);
    // One point is set and the other absent, so a reader that mixed up their flags would return
    // the 5 in the wrong place.
    swf::StartSound start{7, {true, false, 5u, std::nullopt, std::uint16_t{3},
                              std::vector<swf::SoundEnvelope>{{1, 2, 3}, {44100, 32768, 0}}}};
    EXPECT_EQ(roundtrip<swf::StartSound>(w::encode(start), TagKind::StartSound), start);
    swf::StartSound2 start2{b("Snd"), {}};
    EXPECT_EQ(roundtrip<swf::StartSound2>(w::encode(start2), TagKind::StartSound2), start2);
    swf::DefineVideoStream vs{1, 120, 320, 240, 5, true, 4};
    EXPECT_EQ(roundtrip<swf::DefineVideoStream>(w::encode(vs), TagKind::DefineVideoStream), vs);
    swf::VideoFrame vf{1, 119, {0, 1, 2}};
    EXPECT_EQ(roundtrip<swf::VideoFrame>(w::encode(vf), TagKind::VideoFrame), vf);
    swf::DoAction act{{0x06, 0x00}};
    EXPECT_EQ(roundtrip<swf::DoAction>(w::encode(act), TagKind::DoAction), act);
    swf::DoInitAction init{5, {0x07, 0x00}};
    EXPECT_EQ(roundtrip<swf::DoInitAction>(w::encode(init), TagKind::DoInitAction), init);
    // The plain DoAbc tag is nothing but code bytes, so flags and name must be 0 and empty. The
    // second argument of encode selects the form that stores both.
    swf::DoAbc abc1{0, {}, {1, 2, 3}};
    EXPECT_EQ(roundtrip<swf::DoAbc>(w::encode(abc1, false), TagKind::DoAbc), abc1);
    swf::DoAbc abc2{1, b("frame1"), swf::Bytes(1001, 0)};
    EXPECT_EQ(roundtrip<swf::DoAbc>(w::encode(abc2, true), TagKind::DoAbc2), abc2);
    swf::SymbolClass sym{{{0, b("Main")}, {3, b("a.B")}}};
    EXPECT_EQ(roundtrip<swf::SymbolClass>(w::encode(sym), TagKind::SymbolClass), sym);
    swf::ExportAssets exp{{{9, b("Clip")}}};
    EXPECT_EQ(roundtrip<swf::ExportAssets>(w::encode(exp), TagKind::ExportAssets), exp);
    for (bool anchor : {false, true}) {
        swf::FrameLabel label{b("intro"), anchor};
        EXPECT_EQ(roundtrip<swf::FrameLabel>(w::encode(label), TagKind::FrameLabel), label);
    }
    // 0x19 is 0x10 + 0x08 + 0x01: metadata, ActionScript 3 and network use. The GPU bit 0x20 is
    // clear, which the accessors below must report.
    swf::FileAttributes attrs{0x19};
    auto got = roundtrip<swf::FileAttributes>(w::encode(attrs), TagKind::FileAttributes);
    EXPECT_EQ(got, attrs);
    EXPECT_TRUE(got.actionscript3() && got.has_metadata() && got.use_network() && !got.use_gpu());
    swf::Metadata meta{b("<x/>")};
    EXPECT_EQ(roundtrip<swf::Metadata>(w::encode(meta), TagKind::Metadata), meta);
}

TEST(SwfTags, PrimitiveRecordsEdgeValues) {
    // Matrices and transforms at the limits of their bit widths.
    for (const swf::Matrix& m : {swf::Matrix{}, swf::Matrix{0, 0, 0, 0, 0, 0}, swf::Matrix{-65536, 1, -1, 65536, -1, 1},
                                 swf::Matrix{(1 << 30) - 1, -(1 << 30), 0x20000000, -0x20000000, (1 << 30) - 1, -(1 << 30)}}) {
        // Matrix values are signed and their width is stored in five bits, so 31 bits is the most
        // they can take. That gives the range -(1 << 30) to (1 << 30) - 1 used in the last matrix.
        swf::PlaceObject p;
        p.version = 2;
        p.character_id = 1;
        p.matrix = m;
        EXPECT_EQ(roundtrip<swf::PlaceObject>(w::encode(p), TagKind::PlaceObject).matrix, m);
    }
    for (const swf::ColorTransform& c :
         {swf::ColorTransform{}, swf::ColorTransform{0, 0, 0, 0, 0, 0, 0, 0},
          swf::ColorTransform{-16384, 16383, 1, -1, 16383, -16384, 0, 0}, swf::ColorTransform{256, 256, 256, 256, 0, 0, 0, 5}}) {
        // The width of colour transform values is stored in four bits, so at most 15 signed bits
        // are available: -16384 to 16383.
        swf::PlaceObject p;
        p.version = 2;
        p.character_id = 1;
        p.color_transform = c;
        EXPECT_EQ(roundtrip<swf::PlaceObject>(w::encode(p), TagKind::PlaceObject).color_transform, c);
    }
    // CXFORM without alpha: alpha multiplier 256 and addition 0 whatever is asked.
    swf::PlaceObject p1;
    p1.version = 1;
    p1.character_id = 1;
    p1.matrix = swf::Matrix{};
    p1.color_transform = swf::ColorTransform{1, 2, 3, 4, 5, 6, 7, 8};
    auto got = roundtrip<swf::PlaceObject>(w::encode(p1), TagKind::PlaceObject);
    EXPECT_EQ(got.color_transform, (swf::ColorTransform{1, 2, 3, 256, 5, 6, 7, 0}));
    // RGB records come back with alpha 255.
    EXPECT_EQ(roundtrip<swf::SetBackgroundColor>(w::encode(swf::SetBackgroundColor{{1, 2, 3, 7}}),
                                                 TagKind::SetBackgroundColor)
                  .color,
              (swf::Rgba{1, 2, 3, 255}));
}

TEST(SwfTags, TagFramingShortAndLong) {
    w::MovieWriter m;
    // The low six bits of a tag header hold the length, and 63 means that a 32-bit length follows.
    // A body of 62 bytes is therefore the longest with a short header, and 63 already needs the
    // long one.
    m.add(w::encode(swf::DoAction{swf::Bytes(62, 1)}));
    m.add(w::encode(swf::DoAction{swf::Bytes(63, 2)}));
    m.add(w::encode(swf::DoAction{swf::Bytes(5, 3)}), true);  // long form for a short body
    // More than 16 bits can count, so the whole 32-bit length has to be read.
    m.add(w::encode(swf::DoAction{swf::Bytes(70000, 4)}));
    m.end();
    Parsed p = parse_bytes(m.fws());
    ASSERT_EQ(p.tags.size(), 5u);
    // The final 0 is the End tag.
    std::size_t sizes[] = {62, 63, 5, 70000, 0};
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(p.tags[i].data.size(), sizes[i]);
    EXPECT_EQ(p.tags[2].get<swf::DoAction>()->actions, swf::Bytes(5, 3));
}

TEST(SwfTags, UnknownCodesKeepRawBytes) {
    w::MovieWriter m;
    m.add(3, std::vector<std::uint8_t>{5, 0});  // FreeCharacter
    m.add(500, std::vector<std::uint8_t>{1, 2, 3});
    m.add(24, std::vector<std::uint8_t>{});  // Protect: known kind without record
    m.end();
    Parsed p = parse_bytes(m.fws());
    ASSERT_EQ(p.tags.size(), 4u);
    EXPECT_EQ(p.tags[0].kind, TagKind::Unknown);
    EXPECT_EQ(p.tags[0].code, 3);
    EXPECT_EQ(swf::Bytes(p.tags[0].data.begin(), p.tags[0].data.end()), (swf::Bytes{5, 0}));
    EXPECT_EQ(p.tags[1].kind, TagKind::Unknown);
    EXPECT_EQ(p.tags[1].code, 500);
    EXPECT_EQ(p.tags[1].data.size(), 3u);
    // A missing record does not imply Unknown: Protect has a kind of its own but nothing to
    // decode, so callers must look at the kind.
    EXPECT_EQ(p.tags[2].kind, TagKind::Protect);
    EXPECT_FALSE(p.tags[2].has_record());
}

TEST(SwfTags, LenientRule) {
    // A known tag whose record does not decode becomes Unknown with its code and bytes.
    {
        w::MovieWriter m;
        // The body ends inside the two-byte depth, before the character id is reached.
        m.add(26, std::vector<std::uint8_t>{0x06, 1});  // PlaceObject2 with character flag, truncated
        m.add(60, std::vector<std::uint8_t>{1, 0, 2});  // DefineVideoStream too short
        // Long enough for id, format, width and height, so it is the format value that makes the
        // record fail, not the length.
        m.add(20, std::vector<std::uint8_t>{1, 0, 9, 1, 0, 1, 0});  // lossless format 9
        m.add(w::encode(swf::SetBackgroundColor{{1, 1, 1, 255}}));
        m.end();
        Parsed p = parse_bytes(m.fws());
        ASSERT_EQ(p.tags.size(), 5u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(p.tags[i].kind, TagKind::Unknown) << i;
            EXPECT_FALSE(p.tags[i].has_record());
        }
        EXPECT_EQ(p.tags[0].code, 26);
        EXPECT_EQ(p.tags[0].data.size(), 2u);
        // The framing of the failed tags was intact, so the reader can step over them and decode
        // the next one.
        EXPECT_EQ(p.tags[3].kind, TagKind::SetBackgroundColor);
    }
    // A length past the data ends the list; so does a long header cut short.
    for (std::vector<std::uint8_t> tail : {std::vector<std::uint8_t>{0x45, 0x02, 1, 2}, std::vector<std::uint8_t>{0x7F, 0x02, 0x10, 0}}) {
        w::MovieWriter m;
        m.add(w::encode(swf::SetBackgroundColor{{1, 1, 1, 255}}));
        // Appended raw because these headers are broken on purpose. 45 02 is 0x0245: code 9 with
        // length 5, but two bytes follow. 7F 02 is code 9 with length 63, which announces a
        // four-byte length, and only two bytes of it are there.
        m.tags.insert(m.tags.end(), tail.begin(), tail.end());
        Parsed p = parse_bytes(m.fws());
        ASSERT_EQ(p.tags.size(), 1u);
        EXPECT_EQ(p.tags[0].kind, TagKind::SetBackgroundColor);
    }
    // Without End the list ends at the end of the data; tags after End are not read.
    {
        w::MovieWriter m;
        m.show_frame().show_frame();
        EXPECT_EQ(parse_bytes(m.fws()).tags.size(), 2u);
        // Continues the same writer, so the movie now holds two frames, End and a third frame that
        // must not appear.
        m.end().show_frame();
        Parsed p = parse_bytes(m.fws());
        ASSERT_EQ(p.tags.size(), 3u);
        EXPECT_EQ(p.tags.back().kind, TagKind::End);
    }
}

TEST(SwfTags, SpriteHoldsItsNestedTagList) {
    // This inner list has no End tag, so it has to finish where the body of its sprite does.
    w::Bytes inner2 = w::frame_tag(1, {});
    w::Bytes inner;
    swf::PlaceObject po;
    po.version = 2;
    po.depth = 1;
    po.character_id = 2;
    for (const auto& t : {w::frame_tag(w::encode(po)), w::frame_tag(w::define_sprite(3, 1, inner2)), w::frame_tag(1, {}),
                          w::frame_tag(0, {})}) {
        inner.insert(inner.end(), t.begin(), t.end());
    }
    w::MovieWriter m;
    m.add(w::define_sprite(4, 2, inner)).show_frame().end();
    Parsed p = parse_bytes(m.fws());
    ASSERT_EQ(p.tags.size(), 3u);
    const auto* s = p.tags[0].get<swf::DefineSprite>();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->id, 4);
    // The count is taken from the tag and not worked out from the list, which holds a single
    // ShowFrame.
    EXPECT_EQ(s->frame_count, 2);
    ASSERT_EQ(s->tags.size(), 4u);
    EXPECT_EQ(*s->tags[0].get<swf::PlaceObject>(), po);
    const auto* nested = s->tags[1].get<swf::DefineSprite>();
    ASSERT_NE(nested, nullptr);
    ASSERT_EQ(nested->tags.size(), 1u);
    EXPECT_EQ(nested->tags[0].kind, TagKind::ShowFrame);
    EXPECT_EQ(s->tags[3].kind, TagKind::End);
}

}  // namespace
