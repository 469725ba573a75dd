/*
 * Hand-built tag lists go straight into parse_movie, without SWF bytes or the parser, and the
 * resulting model is checked along with the lines it logs. Small builders wrap each record in a
 * tag, parse supplies a fixed stage and frame rate, and Capture collects the log while it is in
 * scope. The tests cover how tags are split into frames, when a movie counts as video, how
 * definitions become characters, and the exact diagnostic text. Log wording is part of what is
 * checked, so a changed message breaks tests here.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <memory>

#include "engine/document/display_list.hpp"
#include "log.hpp"

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;
using swf::TagKind;

namespace {

// Kind, code and record are set independently, so a test can build combinations such as an Unknown
// kind with the code of a known tag. The defaults give a tag with no decoded record and code 0.
swf::Tag make_tag(TagKind kind, swf::Record record = std::monostate{}, std::uint16_t code = 0) {
    swf::Tag t;
    t.kind = kind;
    t.code = code;
    t.record = std::move(record);
    return t;
}

swf::Tag show_frame() { return make_tag(TagKind::ShowFrame, std::monostate{}, 1); }

swf::Tag place_tag(std::uint16_t id, std::uint16_t depth) {
    swf::PlaceObject p;
    p.version = 2;
    p.character_id = id;
    p.depth = depth;
    return make_tag(TagKind::PlaceObject, p, 26);
}

swf::Tag shape_tag(std::uint16_t id) {
    swf::DefineShape s;
    s.id = id;
    s.version = 1;
    return make_tag(TagKind::DefineShape, s, 2);
}

// The three payload bytes are not real video; the tag listing test expects their count in its
// output.
swf::Tag video_frame_tag(std::uint16_t stream, std::uint16_t frame) {
    swf::VideoFrame v;
    v.stream_id = stream;
    v.frame_num = frame;
    v.data = {1, 2, 3};
    return make_tag(TagKind::VideoFrame, v, 61);
}

swf::Tag video_stream_tag(std::uint16_t id) {
    swf::DefineVideoStream v;
    v.id = id;
    v.width = 16;
    v.height = 8;
    v.codec = 2;
    return make_tag(TagKind::DefineVideoStream, v, 60);
}

// Encodes one flat grey without chroma subsampling at quality 95, so the decoded value stays close
// to the input and tests can tell two definitions apart by brightness. TurboJPEG allocates the
// output buffer, so it is copied out before tjFree releases it.
swf::Bytes jpeg_bytes(int width, int height, std::uint8_t grey) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * height * 3, grey);
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(handle, pixels.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0);
    swf::Bytes bytes(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    return bytes;
}

swf::Tag jpeg2_tag(std::uint16_t id, std::uint8_t grey) {
    swf::DefineBitsJpeg2 j;
    j.id = id;
    j.image_data = jpeg_bytes(4, 2, grey);
    return make_tag(TagKind::DefineBitsJpeg2, j, 21);
}

// The header frame count is passed separately because it matters only in some cases: an empty
// timeline takes it, while a timeline with tags is counted from the tags.
SwfMovie parse(const std::vector<swf::Tag>& tags, std::uint32_t header_frames = 0) {
    return parse_movie(tags, 100, 50, 24.0, header_frames);
}

// Members are built in declaration order, so the sink exists before the guard receives it, and the
// guard is destroyed first. Create a Capture before calling parse, or the messages are missed.
struct Capture {
    std::shared_ptr<log::CaptureSink> sink = std::make_shared<log::CaptureSink>();
    log::ScopedSink guard{sink};
};

}  // namespace

TEST(ParseMovie, EmptyTimelineTakesHeaderFrameCount) {
    SwfMovie movie = parse({}, 5);
    EXPECT_EQ(movie.frames.size(), 5u);
    EXPECT_EQ(movie.frame_count, 5u);
    EXPECT_TRUE(movie.frame_bitmaps.empty());
    EXPECT_EQ(movie.background, (Rgba8{255, 255, 255, 255}));
}

// The header claims 9 frames but the tags make 2: the first is closed by ShowFrame, which stays in
// it as its last tag, and the leftover placement forms the second.
TEST(ParseMovie, FramesCloseWithShowFrameAndTrailingTagsFormALastFrame) {
    SwfMovie movie = parse({place_tag(1, 1), show_frame(), place_tag(2, 2)}, 9);
    ASSERT_EQ(movie.frames.size(), 2u);
    EXPECT_EQ(movie.frames[0].back().kind(), FrameTag::Kind::ShowFrame);
    ASSERT_EQ(movie.frames[1].size(), 1u);
    EXPECT_EQ(movie.frames[1][0].kind(), FrameTag::Kind::PlaceObject);
    EXPECT_EQ(movie.frame_count, 2u);
    EXPECT_TRUE(movie.frame_bitmaps.empty());  // no JPEG-family bitmap
}

TEST(ParseMovie, VideoSwfDetection) {
    std::vector<swf::Tag> tags{video_stream_tag(1)};
    for (std::uint16_t f = 0; f < 120; ++f) {
        tags.push_back(video_frame_tag(1, f));
        // ShowFrame follows video frames 0, 40 and 80 only, so the timeline is far shorter than
        // the 120 video frames. A frame count of 120 can therefore come only from the video
        // stream.
        if (f % 40 == 0) tags.push_back(show_frame());
    }
    SwfMovie video = parse(tags);
    EXPECT_TRUE(video.is_video_swf);
    EXPECT_EQ(video.frame_count, 120u);
    EXPECT_EQ(video.video_frames.at(1).size(), 120u);

    // A single shape definition is enough to end the video classification, and the frame count
    // then goes back to the timeline's.
    tags.push_back(shape_tag(2));
    SwfMovie with_shape = parse(tags);
    EXPECT_FALSE(with_shape.is_video_swf);
    EXPECT_EQ(with_shape.frame_count, with_shape.frames.size());

    // A stream definition without any video frames still counts as video; with nothing to count in
    // the stream, the two ShowFrames give the length.
    SwfMovie no_frames = parse({video_stream_tag(1), show_frame(), show_frame()});
    EXPECT_TRUE(no_frames.is_video_swf);
    EXPECT_EQ(no_frames.frame_count, 2u);
}

TEST(ParseMovie, JpegRedefinitionsShareOneBufferPerDefinition) {
    Capture cap;
    // Frame 0 closes before the first definition and so has no pixels. Frames 1 and 2 see the grey
    // 10 picture, and frame 3 sees the grey 200 one that replaced it.
    SwfMovie movie = parse({show_frame(), jpeg2_tag(5, 10), show_frame(), show_frame(), jpeg2_tag(5, 200), show_frame()});
    ASSERT_EQ(movie.frame_bitmaps.size(), 4u);
    EXPECT_FALSE(movie.frame_bitmaps[0].has_rgba());
    ASSERT_TRUE(movie.frame_bitmaps[1].has_rgba());
    // Frames that see the same definition share its pixels.
    EXPECT_EQ(movie.frame_bitmaps[1].pixels, movie.frame_bitmaps[2].pixels);
    EXPECT_NE(movie.frame_bitmaps[2].pixels, movie.frame_bitmaps[3].pixels);
    EXPECT_EQ(movie.frame_bitmaps[3].width, 4u);
    auto first = movie.frame_bitmaps[1].pixels->rgba();
    auto second = movie.frame_bitmaps[3].pixels->rgba();
    ASSERT_EQ(first->size(), 4u * 2 * 4);
    // JPEG is lossy, so the grey is compared with a tolerance; the alpha checked below is exact.
    EXPECT_NEAR((*first)[0], 10, 3);
    EXPECT_NEAR((*second)[0], 200, 3);
    EXPECT_EQ((*second)[3], 255);
    // One Bitmap character: the later definition.
    const auto& bitmap = std::get<character::Bitmap>(movie.characters.at(5));
    EXPECT_EQ(bitmap.pixels, movie.frame_bitmaps[3].pixels);
    EXPECT_TRUE(cap.sink->contains("[parse_movie] Bitmap id=5 was redefined 2 times (JPEG-stream video detected)"));
    EXPECT_TRUE(cap.sink->contains("[parse_movie] JPEG-stream video: bitmap id=5 will be rendered per-frame"));
    EXPECT_TRUE(cap.sink->contains("  [parse] DefineBitsJpeg2 id=5 data_len="));
}

TEST(ParseMovie, UndecodableBitmapLeavesNoCharacter) {
    Capture cap;
    swf::DefineBitsJpeg2 j;
    j.id = 3;
    // Eight bytes that start with a GIF signature and hold no picture, which the log reports as
    // data_len=8. The failed decode must not leave a character behind under id 3.
    j.image_data = {'G', 'I', 'F', '8', '9', 'a', 0, 0};
    SwfMovie movie = parse({make_tag(TagKind::DefineBitsJpeg2, j, 21)});
    EXPECT_FALSE(movie.characters.contains(3));
    EXPECT_TRUE(cap.sink->contains("  [parse] DefineBitsJpeg2 id=3 data_len=8 decoded=false"));
}

TEST(ParseMovie, CharactersFromDefinitionTags) {
    Capture cap;
    std::vector<swf::Tag> tags;
    // A later definition of an id wins, whatever its kind.
    tags.push_back(shape_tag(4));
    swf::DefineEditText edit;
    edit.id = 4;
    edit.initial_text = swf::Bytes{'A', 'b'};
    // Bounds are given as x_min, x_max, y_min, y_max in twips, 20 to a pixel. The log prints x, y,
    // width and height: 40000 / 20 = 2000, and 2004 / 20 = 100.2 is printed as 100.
    edit.bounds = {0, 40000, 0, 2004};
    tags.push_back(make_tag(TagKind::DefineEditText, edit, 37));

    swf::DefineText text;
    text.id = 6;
    swf::TextRecord record;
    record.font_id = 9;
    // Font 9 is not defined in this list, so the codes expected below are the glyph indices
    // themselves, cut to 16 bits: 0x10003 becomes 3.
    record.glyphs = {{0x10003, 0}, {2, 0}};
    text.records = {record};
    // Logged as (123,-10,100,110): 2468 / 20 = 123.4 printed as 123, -200 / 20 = -10, a width of
    // 2000 / 20 and a height of 2200 / 20.
    text.bounds = {2468, 4468, -200, 2000};
    tags.push_back(make_tag(TagKind::DefineText, text, 11));

    swf::DefineFont2 font;
    font.version = 3;
    font.id = 7;
    font.glyphs = {{}, {}};
    font.codes = {65, 66};
    tags.push_back(make_tag(TagKind::DefineFont2, font, 75));

    swf::DefineButton button;
    button.id = 8;
    // Only the over state is set. With no up-state record to draw, the button keeps all its
    // records, including the two identical ones.
    swf::ButtonRecord over;
    over.state_over = true;
    over.character_id = 4;
    button.records = {over, over};
    tags.push_back(make_tag(TagKind::DefineButton, button, 7));

    SwfMovie movie = parse(tags);
    const auto& t4 = std::get<character::Text>(movie.characters.at(4));
    EXPECT_EQ(t4.codes, (std::vector<std::uint16_t>{65, 98}));
    EXPECT_TRUE(t4.editable);
    const auto& t6 = std::get<character::Text>(movie.characters.at(6));
    EXPECT_EQ(t6.codes, (std::vector<std::uint16_t>{3, 2}));
    EXPECT_EQ(t6.font_id, 9);
    // The record sets no colour, so the text comes out opaque black.
    EXPECT_EQ(t6.color, (Rgba8{0, 0, 0, 255}));
    const auto& f7 = std::get<character::Font>(movie.characters.at(7));
    EXPECT_EQ(f7.em_size, 1024);
    EXPECT_TRUE(f7.from_define_font3);
    EXPECT_EQ(f7.ascent, 800);
    EXPECT_TRUE(f7.advances.empty());  // no layout data, so no advances
    const auto& b8 = std::get<character::Button>(movie.characters.at(8));
    EXPECT_EQ(b8.records.size(), 2u);
    EXPECT_TRUE(cap.sink->contains("  [Button] No UP state records found for button id=8, using all 2 records as fallback"));
    EXPECT_TRUE(cap.sink->contains("  [parse] DefineFont2 id=7 glyph_codes=[65, 66] advances=[]"));
    // Bounds are printed as whole numbers, never in exponent form.
    EXPECT_TRUE(cap.sink->contains(
        "  [parse] DefineText id=6 bounds=(123,-10,100,110) records=1 color=[0, 0, 0, 255] glyphs=2"));
    EXPECT_TRUE(cap.sink->contains("  [parse] DefineEditText id=4 bounds=(0,0,2000,100) text_len=2"));
}

TEST(ParseMovie, PlaceNameIsDecodedLossily) {
    swf::PlaceObject p;
    p.version = 2;
    p.character_id = 1;
    p.name = swf::Bytes{'a', 0xFF, 'b'};
    SwfMovie movie = parse({make_tag(TagKind::PlaceObject, p, 26)});
    // 0xFF can never occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD. The literal is
    // split before "b" because b is a hex digit and would otherwise be read as part of the \xBD
    // escape.
    EXPECT_EQ(movie.frames[0][0].get<frame_tag::PlaceObject>()->name, "a\xEF\xBF\xBD" "b");
}

TEST(ParseMovie, SpriteKeepsItsOwnTimeline) {
    swf::DefineSprite sprite;
    sprite.id = 3;
    sprite.frame_count = 2;
    swf::SetBackgroundColor bg;
    bg.color = {1, 2, 3, 255};
    // The tags after ShowFrame form the sprite's second frame. Nested video frames, background and
    // definitions must not reach the movie: its video_frames stays empty, id 50 is not registered,
    // and the background stays white.
    sprite.tags = {place_tag(1, 1), show_frame(), video_frame_tag(9, 0), make_tag(TagKind::SetBackgroundColor, bg, 9),
                   shape_tag(50), make_tag(TagKind::End)};
    SwfMovie movie = parse({make_tag(TagKind::DefineSprite, std::move(sprite), 39)});
    const auto& s = std::get<character::Sprite>(movie.characters.at(3));
    ASSERT_EQ(s.frames.size(), 2u);
    EXPECT_EQ(s.frames[0].size(), 2u);
    ASSERT_EQ(s.frames[1].size(), 2u);  // VideoFrame and SetBackgroundColor, no Other
    EXPECT_EQ(s.frames[1][1].kind(), FrameTag::Kind::SetBackgroundColor);
    EXPECT_TRUE(movie.video_frames.empty());
    EXPECT_FALSE(movie.characters.contains(50));
    EXPECT_EQ(movie.background, (Rgba8{255, 255, 255, 255}));
}

TEST(ParseMovieDiagnostics, FrameSummariesAndTotals) {
    for (int frames : {30, 31}) {
        Capture cap;
        std::vector<swf::Tag> tags;
        for (int i = 0; i < frames; ++i) tags.push_back(show_frame());
        parse(tags);
        // ShowFrame is counted in the tag total but is not a control tag, so a frame holding
        // nothing else is reported as empty.
        EXPECT_TRUE(cap.sink->contains("[parse_movie] Frame 0 (1 tags): <empty - no control tags>"));
        EXPECT_TRUE(cap.sink->contains("[parse_movie] Frame 29 (1 tags)"));
        // Only the first 30 frames get a summary, whatever the movie holds.
        EXPECT_FALSE(cap.sink->contains("[parse_movie] Frame 30 ")) << frames;
        // The totals line appears only when frames were left out of the summaries: not at 30
        // frames, but at 31.
        EXPECT_EQ(cap.sink->contains("[parse_movie] ... 31 total frames (31 empty/no-control-tag frames)"), frames == 31);
        EXPECT_EQ(cap.sink->contains("total frames"), frames == 31);
    }
}

TEST(ParseMovieDiagnostics, UndecodedKnownTagsCountByTheirCode) {
    // A DefineShape (code 2) whose record did not decode: counted as a shape definition, so the
    // movie with a video stream is no video SWF.
    Capture cap;
    SwfMovie movie = parse({video_stream_tag(1), make_tag(TagKind::Unknown, std::monostate{}, 2),
                            video_frame_tag(1, 0), show_frame()});
    EXPECT_FALSE(movie.is_video_swf);
    EXPECT_TRUE(cap.sink->contains("  DefineShape = 1"));
    EXPECT_FALSE(cap.sink->contains("  Unknown = "));
    EXPECT_FALSE(cap.sink->contains("Unknown tag codes encountered"));
    EXPECT_TRUE(cap.sink->contains("has_shape_defs=true"));
}

TEST(ParseMovieDiagnostics, StatisticsAndTagSequence) {
    Capture cap;
    // Code 3 is a known tag that was not decoded, so it is counted as FreeCharacter. Code 200 has
    // no known name and is the only one in the Unknown count.
    std::vector<swf::Tag> tags{place_tag(1, 2), make_tag(TagKind::Unknown, std::monostate{}, 3),
                               make_tag(TagKind::Unknown, std::monostate{}, 200), video_frame_tag(1, 0)};
    swf::DefineFont2 font;
    font.version = 3;
    font.id = 5;
    tags.push_back(make_tag(TagKind::DefineFont2, font, 75));
    while (tags.size() < 201) tags.push_back(show_frame());
    parse(tags);
    EXPECT_TRUE(cap.sink->contains("  FreeCharacter = 1"));
    EXPECT_TRUE(cap.sink->contains("  Unknown = 1"));
    EXPECT_TRUE(cap.sink->contains("  Other = 1"));
    EXPECT_TRUE(cap.sink->contains("  ShowFrame = 196"));
    EXPECT_TRUE(cap.sink->contains("[parse_movie] Unknown tag codes encountered: 1 total"));
    EXPECT_TRUE(cap.sink->contains("  [tag    0] PlaceObject(Place(1), depth=2, char=Some(1))"));
    EXPECT_TRUE(cap.sink->contains("  [tag    1] Unknown(code=3, 0 bytes)"));
    EXPECT_TRUE(cap.sink->contains("  [tag    3] VideoFrame(stream=1, frame=0, 3 bytes)"));
    EXPECT_TRUE(cap.sink->contains("  [tag    4] DefineFont2(id=5)"));
    EXPECT_TRUE(cap.sink->contains("  ... 1 more tags (truncated)"));
    // Frame 0 keeps the placement, the video frame and its ShowFrame, which makes 3 tags; the two
    // unknown tags and the font definition are not part of the timeline. The video frame is
    // printed as Discriminant(4), and ShowFrame is counted but not listed.
    EXPECT_TRUE(cap.sink->contains("[parse_movie] Frame 0 (3 tags): Place(Place(1), depth=2), Discriminant(4)"));
    // The 5 leading tags and 196 ShowFrames make 201; the font is the one character.
    EXPECT_TRUE(cap.sink->contains("[parse_movie] Total: 201 tags processed, 1 characters registered, 196 frames"));
    // A video frame without a DefineVideoStream still adds to video_streams, but does not set
    // has_video_stream.
    EXPECT_TRUE(cap.sink->contains(
        "[parse_movie] Video: has_video_stream=false, has_shape_defs=false, is_video_swf=false, video_streams=1"));
    for (const auto& r : cap.sink->records()) {
        if (r.message.starts_with("  [tag ")) {
            EXPECT_EQ(r.level, log::Level::Debug);
        }
    }

    // Exactly 200 tags are listed in full, the last with index 199. A new sink is needed, because
    // the first one already holds the truncation line that must be absent here.
    Capture exact;
    tags.pop_back();
    parse(tags);
    EXPECT_TRUE(exact.sink->contains("  [tag  199] ShowFrame"));
    EXPECT_FALSE(exact.sink->contains("more tags (truncated)"));
}
