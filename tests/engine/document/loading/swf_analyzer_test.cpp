/*
 * Builds tiny SWF files from hand-made tags, runs them through the analyzer and checks the counts,
 * flags, score, content type and conversion mode that come back. Most tests go through the analyze
 * helper, which wraps the tags in a file header, while the error and logging tests use files on
 * disk. The score starts at 100 and drops by a fixed amount for each kind of finding, so the
 * expected numbers are sums of those deductions. Several cases sit on both sides of a threshold,
 * and a changed limit or deduction shows up in more than one test.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/document/swf_analyzer.hpp"
#include "log.hpp"
#include "swf_fixtures.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib;
using namespace kavriconverter_lib::engine;
using namespace swf_load_test;

// Wraps the tags in a file running at 24 frames per second, the rate being 8.8 fixed point. A
// failed analysis is recorded and a default result returned, so the caller's checks still run
// without touching an absent value.
SwfAnalysis analyze(const Bytes& tags, std::uint16_t frames = 1, Packing packing = Packing::Fws) {
    auto result = analyze_bytes(swf_file(tags, packing, 24 * 256, frames));
    EXPECT_TRUE(result) << result.error();
    return result ? *result : SwfAnalysis{};
}

// A GetURL action: code 0x83, a little-endian payload length of 4, then the zero-terminated
// strings "u" and "t".
const Bytes kGetUrl = {0x83, 0x04, 0x00, 'u', 0, 't', 0};

TEST(SwfAnalyzer, SingleShapeBannerAndItsJson) {
    for (Packing packing : {Packing::Fws, Packing::Cws, Packing::Zws}) {
        const SwfAnalysis a = analyze(concat({define_shape(1), show_frame(), end_tag()}), 1, packing);
        EXPECT_EQ(a.score, 100);
        EXPECT_EQ(a.content_type, SwfContentType::StaticBanner);
        EXPECT_EQ(a.recommended_mode, ConversionMode::Compile);
        EXPECT_TRUE(a.is_convertible);
        ASSERT_EQ(a.supported.size(), 1u);
        EXPECT_EQ(a.supported[0].name, "Shape");
        EXPECT_EQ(a.supported[0].count, 1u);
        EXPECT_TRUE(a.warnings.empty());
        EXPECT_TRUE(a.unsupported.empty());
    }
    const SwfAnalysis a = analyze(concat({define_shape(1), show_frame(), end_tag()}));
    // Compares the whole text, so a stat that is added, renamed or dropped has to be changed here
    // too. Keys come out in alphabetical order, and the summary does not adapt its plurals ("1
    // frames").
    EXPECT_EQ(a.to_json().dump(),
              R"({"content_type":"StaticBanner","is_convertible":true,"recommended_mode":"Compile","score":100,)"
              R"("stats":{"bitmap_count":0,"button_count":0,"do_abc_count":0,"do_action_count":0,)"
              R"("do_init_action_count":0,"font_count":0,"has_blend_mode":false,"has_clip_actions":false,)"
              R"("has_color_transform":false,"has_external_assets":false,"has_mask":false,)"
              R"("has_nested_sprites":false,"has_symbol_class":false,"max_sprite_depth":0,"morph_shape_count":0,)"
              R"("shape_count":1,"sound_count":0,"sprite_count":0,"text_count":0,"total_frames":1,)"
              R"("video_stream_count":0},"summary":"SWF Type: Static Banner/Ad | Compatibility: 100% | 1 frames | )"
              R"(1 shapes, 0 bitmaps, 0 sprites, 0 texts | 0 AS actions","supported":[{"count":1,)"
              R"("description":"1 vector shape definitions","level":"Supported","name":"Shape"}],"unsupported":[],)"
              R"("warnings":[]})");
}

TEST(SwfAnalyzer, FrameCountDecidesBannerOrAnimation) {
    // Five frames are still a banner and six are an animation.
    EXPECT_EQ(analyze(concat({define_shape(1), end_tag()}), 6).content_type, SwfContentType::TimelineAnimation);
    EXPECT_EQ(analyze(concat({define_shape(1), end_tag()}), 5).content_type, SwfContentType::StaticBanner);
    // A sprite makes the movie an animation even with a single frame in the header.
    EXPECT_EQ(analyze(concat({define_sprite(3, show_frame()), end_tag()}), 1).content_type,
              SwfContentType::TimelineAnimation);
}

TEST(SwfAnalyzer, VideoWithoutShapesIsVideoBasedEvenWithAbc) {
    const SwfAnalysis a = analyze(concat({define_video_stream(1), do_abc(10), show_frame(), end_tag()}));
    EXPECT_EQ(a.content_type, SwfContentType::VideoBased);
    // The ABC block costs 30 points: 100 - 30 = 70. The video stream costs nothing.
    EXPECT_EQ(a.score, 70);
    // Ten bytes of bytecode are too few to set has_clip_actions, so the block's presence alone is
    // enough to rule out Compile.
    EXPECT_EQ(a.recommended_mode, ConversionMode::Compatibility);
    ASSERT_EQ(a.supported.size(), 1u);
    EXPECT_EQ(a.supported[0].name, "VideoStream");
    ASSERT_EQ(a.unsupported.size(), 1u);
    EXPECT_EQ(a.unsupported[0].description, "1 ActionScript 3 bytecode blocks");
}

TEST(SwfAnalyzer, DoActionCountsAndTheComplexFlag) {
    // Ten DoActions, each a lone Stop (0x07), are the most that still count as basic. The warning
    // costs 5 points however many it covers, as the single DoAction further down also scores 95.
    const SwfAnalysis ten = analyze(concat({repeat(do_action({0x07}), 10), end_tag()}));
    ASSERT_EQ(ten.warnings.size(), 1u);
    EXPECT_EQ(ten.warnings[0].name, "DoAction (basic)");
    EXPECT_EQ(ten.warnings[0].count, 10u);
    EXPECT_EQ(ten.warnings[0].description, "10 simple ActionScript actions (Play/Stop/GotoFrame)");
    EXPECT_EQ(ten.score, 95);
    EXPECT_EQ(ten.content_type, SwfContentType::Courseware);
    EXPECT_EQ(ten.recommended_mode, ConversionMode::Compatibility);

    // The basic warning ends at ten, and the complex entry also needs has_clip_actions, which Stop
    // does not set. Eleven therefore land in neither list and cost nothing, yet their presence
    // still selects Courseware and Compatibility.
    const SwfAnalysis eleven = analyze(concat({repeat(do_action({0x07}), 11), end_tag()}));
    EXPECT_TRUE(eleven.warnings.empty());
    EXPECT_TRUE(eleven.unsupported.empty());
    EXPECT_EQ(eleven.score, 100);
    EXPECT_EQ(eleven.content_type, SwfContentType::Courseware);
    EXPECT_EQ(eleven.recommended_mode, ConversionMode::Compatibility);

    // One GetURL among eleven DoActions: complex ActionScript, a game.
    const SwfAnalysis complex = analyze(concat({do_action(kGetUrl), repeat(do_action({0x07}), 10), end_tag()}));
    // Both conditions hold here: 1 + 10 = 11 DoActions, and the GetURL sets the flag. The entry
    // counts all eleven, not just the complex one, and costs 25 points.
    EXPECT_TRUE(complex.stats.has_clip_actions);
    ASSERT_EQ(complex.unsupported.size(), 1u);
    EXPECT_EQ(complex.unsupported[0].name, "Complex ActionScript");
    EXPECT_EQ(complex.unsupported[0].count, 11u);
    EXPECT_EQ(complex.score, 75);
    EXPECT_EQ(complex.content_type, SwfContentType::Game);

    // The flag with only a few DoActions: still a basic warning, but Compatibility mode.
    const SwfAnalysis few = analyze(concat({do_action(kGetUrl), end_tag()}));
    EXPECT_TRUE(few.stats.has_clip_actions);
    EXPECT_EQ(few.score, 95);
    EXPECT_EQ(few.content_type, SwfContentType::Courseware);
    EXPECT_EQ(few.recommended_mode, ConversionMode::Compatibility);

    // DoActions inside a sprite count but never set the flag.
    const SwfAnalysis in_sprite = analyze(concat({define_sprite(2, do_action(kGetUrl)), end_tag()}));
    EXPECT_EQ(in_sprite.stats.do_action_count, 1u);
    EXPECT_FALSE(in_sprite.stats.has_clip_actions);
}

TEST(SwfAnalyzer, AbcSizeThresholdSetsTheFlag) {
    // The limit is exclusive: 1000 bytes leave the flag clear and 1001 set it.
    EXPECT_FALSE(analyze(concat({do_abc(1000), end_tag()})).stats.has_clip_actions);
    EXPECT_TRUE(analyze(concat({do_abc(1001), end_tag()})).stats.has_clip_actions);
    // DoABC2: the flags and the name do not count toward the size.
    EXPECT_FALSE(analyze(concat({do_abc(1000, true), end_tag()})).stats.has_clip_actions);
    const SwfAnalysis abc2 = analyze(concat({do_abc(1001, true), end_tag()}));
    EXPECT_TRUE(abc2.stats.has_clip_actions);
    EXPECT_EQ(abc2.stats.do_abc_count, 1u);
}

TEST(SwfAnalyzer, ScorePenaltiesAndTheConvertibleLimit) {
    // Eleven DoActions with one GetURL among them, the smallest set that is reported as complex
    // ActionScript.
    const Bytes eleven_complex = concat({do_action(kGetUrl), repeat(do_action({0x07}), 10)});
    const SwfAnalysis all = analyze(concat({do_abc(5), eleven_complex, symbol_class(1, "Main"), define_shape(5),
                                            define_button2(9, 5), define_sound(4), export_assets(4, "snd"),
                                            end_tag()}));
    // ABC takes 30, complex ActionScript 25 and the class bindings 15, which leaves 30. The
    // button, sound and export warnings take 10 more between them: 30 - 10 = 20. The shape costs
    // nothing.
    EXPECT_EQ(all.score, 20);
    EXPECT_FALSE(all.is_convertible);
    EXPECT_EQ(all.content_type, SwfContentType::Game);
    ASSERT_EQ(all.warnings.size(), 3u);
    EXPECT_EQ(all.warnings[0].name, "Button");
    EXPECT_EQ(all.warnings[1].name, "Sound");
    EXPECT_EQ(all.warnings[2].name, "ExportAssets");
    ASSERT_EQ(all.unsupported.size(), 3u);
    EXPECT_EQ(all.unsupported[2].description, "AS3 class bindings (requires AVM2 runtime)");

    // The three unsupported findings without any warning, which lands exactly on the limit: 100 -
    // 30 - 25 - 15 = 30.
    const Bytes thirty = concat({do_abc(5), eleven_complex, symbol_class(1, "Main")});
    const SwfAnalysis at_limit = analyze(concat({thirty, end_tag()}));
    EXPECT_EQ(at_limit.score, 30);
    // A score of 30 is still convertible, so the limit is inclusive.
    EXPECT_TRUE(at_limit.is_convertible);
    const SwfAnalysis below = analyze(concat({thirty, sound_stream_head(), end_tag()}));
    // The sound stream header costs 2 points, just enough to fall below the limit.
    EXPECT_EQ(below.score, 28);
    EXPECT_FALSE(below.is_convertible);
}

TEST(SwfAnalyzer, SpriteNestingDepth) {
    const Bytes one_level = define_sprite(1, define_sprite(2, show_frame()));
    const SwfAnalysis one = analyze(concat({one_level, end_tag()}));
    // Depth counts the levels below a top-level sprite, so a sprite inside another gives 1. The
    // nested flag needs a depth of 2.
    EXPECT_EQ(one.stats.max_sprite_depth, 1u);
    EXPECT_FALSE(one.stats.has_nested_sprites);
    // Only the outer sprite is counted; the one inside adds to the depth but not to sprite_count.
    EXPECT_EQ(one.stats.sprite_count, 1u);

    const SwfAnalysis two = analyze(concat({define_sprite(1, define_sprite(2, define_sprite(3, {}))), end_tag()}));
    EXPECT_EQ(two.stats.max_sprite_depth, 2u);
    EXPECT_TRUE(two.stats.has_nested_sprites);

    // A sprite that holds no other sprite has depth 0.
    EXPECT_EQ(analyze(concat({define_sprite(1, show_frame()), end_tag()})).stats.max_sprite_depth, 0u);
}

TEST(SwfAnalyzer, CountsWhatTheTableNames) {
    const SwfAnalysis a = analyze(concat({
        define_shape(1, 1, 2),                                // two bitmap fills
        define_sprite(2, concat({define_shape(3), do_abc(4), define_sound(9)})),  // sprite: shape + ABC count
        place_object2(1, 1, true, true), place_object3_blend(2, 1), sound_stream_head(true),
        define_sound(7), tag(19, Bytes{1, 2}), tag(59, Bytes{2, 0, 0}), end_tag()}));
    // One shape at the top level and one inside the sprite.
    EXPECT_EQ(a.stats.shape_count, 2u);
    // There is no bitmap tag in this movie: both come from the first shape's fills.
    EXPECT_EQ(a.stats.bitmap_count, 2u);
    // The sprite holds the only ABC block, so blocks inside sprites count, unlike the sound
    // defined next to it.
    EXPECT_EQ(a.stats.do_abc_count, 1u);
    EXPECT_EQ(a.stats.sound_count, 2u);  // DefineSound and SoundStreamBlock; not SoundStreamHead2 or the sprite's
    EXPECT_EQ(a.stats.do_init_action_count, 1u);
    EXPECT_TRUE(a.stats.has_mask);
    EXPECT_TRUE(a.stats.has_color_transform);
    EXPECT_TRUE(a.stats.has_blend_mode);
    // The entries keep a fixed order, with what the movie defines first and the placement features
    // last, so the checks below can use positions.
    ASSERT_EQ(a.supported.size(), 6u);
    EXPECT_EQ(a.supported[1].name, "Bitmap");
    EXPECT_EQ(a.supported[1].description, "2 bitmap images");
    EXPECT_EQ(a.supported[3].name, "Mask");
    EXPECT_EQ(a.supported[4].name, "ColorTransform");
    EXPECT_EQ(a.supported[5].name, "BlendMode");
}

// A tag whose body cannot be decoded still has a readable code and length. The analyzer counts it
// by that code, so damaged content does not make a movie look emptier than it is.
TEST(SwfAnalyzer, UndecodableKnownTagsCountByTheirCode) {
    // DefineShapes, at the top and in a sprite, whose records run past their tags.
    const Bytes broken_shape = tag(2, Bytes{1, 0, 0xFF});
    const SwfAnalysis a = analyze(concat({broken_shape, define_sprite(2, broken_shape), define_video_stream(3), end_tag()}));
    // The broken shape is counted twice, once at the top level and once inside the sprite.
    EXPECT_EQ(a.stats.shape_count, 2u);
    EXPECT_EQ(a.stats.sprite_count, 1u);
}

// Fills in the clip depth, colour transform and blend mode, which set the three flags when they
// arrive in PlaceObject2 or PlaceObject3 tags. Here the version alone keeps the flags clear.
TEST(SwfAnalyzer, PlaceObject4SetsNoPlacementFlag) {
    model::PlaceObject place;
    place.version = 4;
    place.depth = 1;
    place.character_id = 1;
    place.clip_depth = 3;
    place.color_transform = model::ColorTransform{};
    place.blend_mode = 2;
    const SwfAnalysis a = analyze(concat({define_shape(1), tag_of(place), show_frame(), end_tag()}));
    EXPECT_FALSE(a.stats.has_mask);
    EXPECT_FALSE(a.stats.has_color_transform);
    EXPECT_FALSE(a.stats.has_blend_mode);
    // The one entry belongs to the shape; the placement adds none.
    ASSERT_EQ(a.supported.size(), 1u);
}

// Codes from 0x80 up are followed by a two-byte little-endian length and a payload, while lower
// codes stand alone. The walk has to respect this, or payload bytes would be taken for actions.
TEST(SwfAnalyzer, ActionWalkStepsOverLongActions) {
    // A long action's payload is skipped: the 0x83 inside it is data.
    EXPECT_FALSE(actions_have_complex_code(Bytes{0x96, 0x02, 0x00, 0x83, 0x83, 0x07, 0x00}));
    // The length of 1 skips the 0x07, so the next code read is 0x9E, which counts as complex.
    EXPECT_TRUE(actions_have_complex_code(Bytes{0x96, 0x01, 0x00, 0x07, 0x9E, 0x00, 0x00}));
    // Fewer than two bytes after a long code: one byte at a time, never past the end.
    EXPECT_FALSE(actions_have_complex_code(Bytes{0x07, 0x96, 0x01}));
    EXPECT_FALSE(actions_have_complex_code(Bytes{0x96}));
    // One byte is too few for a length, so the walk moves on by a single byte and reads 0x83 as an
    // action of its own.
    EXPECT_TRUE(actions_have_complex_code(Bytes{0x96, 0x83}));
    // A stated length past the end simply ends the walk.
    EXPECT_FALSE(actions_have_complex_code(Bytes{0x96, 0xFF, 0xFF, 0x00}));
}

TEST(SwfAnalyzer, ErrorsArePlainTexts) {
    auto bad = analyze_bytes(Bytes{'N', 'O', 'T', 'S', 'W', 'F', 0, 0, 0, 0});
    ASSERT_FALSE(bad);
    // Finding the text at position 0 makes this a prefix check; the rest of the message is left
    // open.
    EXPECT_EQ(bad.error().rfind("SWF decompression failed: ", 0), 0u) << bad.error();

    kavri_test::TempDir dir;
    auto missing = analyze_file(dir / "missing.swf");
    ASSERT_FALSE(missing);
    // The full text is compared, including the system's error number, so a change in wording fails
    // here.
    EXPECT_EQ(missing.error(), "Failed to read file: No such file or directory (os error 2)");
    // A program file is refused from its first bytes, with the same text as from all of them.
    const Bytes exe = {'M', 'Z', 0x90, 0, 3, 0, 0, 0, 4, 0, 0, 0, 0xFF, 0xFF};
    std::ofstream(dir / "setup.exe", std::ios::binary).write(reinterpret_cast<const char*>(exe.data()), 14);
    auto refused = analyze_file(dir / "setup.exe");
    ASSERT_FALSE(refused);
    // Comparing with the in-memory result, not with a fixed text, keeps the early refusal and the
    // full read in step.
    EXPECT_EQ(refused.error(), analyze_bytes(exe).error());
    // On Linux a directory can be opened for reading and fails only when it is read, so this
    // covers a different error from the missing file.
    auto folder = analyze_file(dir.path());
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error(), "Failed to read file: Is a directory (os error 21)");
}

TEST(SwfAnalyzer, FileAnalysisLogsItsResult) {
    kavri_test::TempDir dir;
    const Bytes bytes = swf_file(concat({define_shape(1), show_frame(), end_tag()}), Packing::Cws);
    std::ofstream(dir / "a.swf", std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                         static_cast<std::streamsize>(bytes.size()));
    // The sink has to be in place before the analysis runs, or its log line would not be captured.
    auto cap = std::make_shared<log::CaptureSink>();
    log::ScopedSink guard(cap);
    auto a = analyze_file(dir / "a.swf");
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->score, 100);
    // The log line uses the readable label of the type, where the JSON has the short name
    // StaticBanner.
    EXPECT_TRUE(cap->contains(
        "[SwfAnalyzer] Analysis complete: score=100%, type=Static Banner/Ad, mode=Compile, convertible=true"));
}

// label gives the wording for people, used in the summary and the log, and to_string gives the
// bare enumerator name, as seen in the JSON. A change to either alters text that other tests here
// compare.
TEST(SwfAnalyzer, NamesAndLabels) {
    EXPECT_EQ(label(SwfContentType::Courseware), "Courseware/MG Animation");
    EXPECT_EQ(label(SwfContentType::Game), "ActionScript Game/App");
    EXPECT_EQ(label(SwfContentType::VideoBased), "Video-based SWF");
    EXPECT_EQ(label(SwfContentType::TimelineAnimation), "Timeline Animation");
    EXPECT_EQ(label(SwfContentType::Unknown), "Unknown");
    EXPECT_EQ(to_string(ConversionMode::Compatibility), "Compatibility");
    EXPECT_EQ(to_string(SupportLevel::Partial), "Partial");
}

}  // namespace
