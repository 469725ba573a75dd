/*
 * Checks the conversion settings from end to end: sorting input files by extension, splitting
 * paths, the tables of output formats, and reading and writing ConvertSettings as JSON. The
 * helpers parse JSON with nlohmann and pass it to convert_settings_from_json, so errors are
 * compared as bare messages. Settings can be read from an object or from an array in field order,
 * and both forms are tested for defaults and limits. The writer is compared with exact text, and
 * its output is read again to show that nothing is lost.
 */
#include "settings.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "text.hpp"

using namespace kavriconverter_lib;
namespace fs = std::filesystem;

namespace {

// Turns a missing kind into "none", so recognised and unrecognised paths fit in one table.
std::string kind_of(const fs::path& p) {
    auto kind = input_format_from_path(p);
    return kind ? std::string(name_text(*kind)) : std::string("none");
}

// A failed read marks the test as failed but returns default settings, so the caller can go on
// without touching an empty result.
ConvertSettings read_ok(const char* text) {
    auto s = convert_settings_from_json(nlohmann::json::parse(text));
    EXPECT_TRUE(s.has_value()) << text << ": " << (s ? "" : s.error());
    return s.value_or(ConvertSettings{});
}

// Returns "ok" on success, so input that is wrongly accepted shows up as a plain text mismatch.
std::string read_error(const char* text) {
    auto s = convert_settings_from_json(nlohmann::json::parse(text));
    return s ? std::string("ok") : s.error();
}

}  // namespace

TEST(InputFormat, ClassifiesByLowerCasedExtension) {
    struct Case {
        const char* path;
        const char* kind;
    };
    // Only the text after the last dot of the last component counts, so archive.tar.mp4 is Mp4 and
    // dir.swf/x.avi is Avi. A trailing slash is ignored. A name that merely starts with a dot,
    // like .swf, has no extension. Spaces are not trimmed: "movie. mp4" has the extension " mp4"
    // and matches nothing. An executable is treated as Swf. Extensions with non-ASCII letters or
    // invalid UTF-8 give no kind and no failure.
    const Case cases[] = {
        {"clip.SWF", "Swf"},       {"clip.Swf", "Swf"},         {"clip.swf", "Swf"},      {"game.EXE", "Swf"},
        {"a.flv", "Flv"},          {"a.avi", "Avi"},            {"movie.M4V", "Mp4"},     {"a.mp4", "Mp4"},
        {"movie.WEBM", "WebM"},    {"a.mkv", "Mkv"},            {"a.MoV", "Mov"},         {"a.wmv", "Wmv"},
        {"archive.tar.mp4", "Mp4"}, {"/videos/dir.mp4/", "Mp4"}, {"dir.swf/x.avi", "Avi"}, {"movie", "none"},
        {".swf", "none"},          {"dir/.swf", "none"},        {"movie.", "none"},       {"movie.mpg", "none"},
        {"movie.mpeg", "none"},    {"movie.3gp", "none"},       {"sound.mp3", "none"},    {"movie.ts", "none"},
        {"movie. mp4", "none"},    {"movie.mp4 ", "none"},      {"..", "none"},           {"", "none"},
        {"a.\xC4\xB0\xC4\xB0", "none"}, {"x.\xff", "none"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(kind_of(c.path), c.kind) << c.path;
    }
    // A folder named like a video is classified without looking at the file system.
    EXPECT_EQ(kind_of("/nonexistent/folder.webm"), "WebM");
    EXPECT_EQ(fmt::format("{}", InputFormat::WebM), "WebM");
}

// A null pointer in the table means that the function returns no value, which differs from
// returning an empty string.
TEST(TextPaths, NameStemAndExtensionRules) {
    struct Case {
        const char* path;
        const char* name;
        const char* stem;
        const char* ext;
    };
    // "movie." has an empty extension, while "movie" has none. Trailing "." components are
    // skipped, so a/b.c/. still names b.c, but a path ending in ".." or consisting only of "." or
    // "/" has no name at all. In "..x" the last dot is not the first character, so it splits the
    // name into "." and "x".
    const Case cases[] = {
        {"/a/clip.swf", "clip.swf", "clip", "swf"},
        {"archive.tar.mp4", "archive.tar.mp4", "archive.tar", "mp4"},
        {".swf", ".swf", ".swf", nullptr},
        {"movie.", "movie.", "movie", ""},
        {"movie", "movie", "movie", nullptr},
        {"a/b/", "b", "b", nullptr},
        {"a/b.c/.", "b.c", "b", "c"},
        {"a/b.c/./.", "b.c", "b", "c"},
        {"./.", nullptr, nullptr, nullptr},
        {"a/..", nullptr, nullptr, nullptr},
        {"/", nullptr, nullptr, nullptr},
        {"..x", "..x", ".", "x"},
    };
    // Makes an absent value visible, so it can't pass for an empty one.
    auto show = [](const std::optional<std::string>& s) { return s ? *s : std::string("<none>"); };
    for (const Case& c : cases) {
        EXPECT_EQ(show(text::file_name(c.path)), c.name ? c.name : "<none>") << c.path;
        EXPECT_EQ(show(text::file_stem(c.path)), c.stem ? c.stem : "<none>") << c.path;
        EXPECT_EQ(show(text::extension(c.path)), c.ext ? c.ext : "<none>") << c.path;
    }
    // The accented capital must be lowered as well, which an ASCII-only conversion would leave
    // alone.
    EXPECT_EQ(text::to_lower_unicode("CLIP.\xC3\x89"), "clip.\xC3\xA9");
}

TEST(OutputFormat, Tables) {
    // The kind letter stands for video, image sequence or audio.
    struct Row {
        OutputFormat format;
        const char* id;
        const char* name;
        const char* ext;
        char kind;  // v, s, a
    };
    // The identifier and the file extension are separate values and may differ: mpeg is saved as
    // mpg, png_seq as png, and avi and avi_alpha share avi. Animated GIF counts as video, not as
    // an image sequence.
    const Row rows[] = {
        {OutputFormat::Mp4, "mp4", "MP4 (H.264)", "mp4", 'v'},
        {OutputFormat::Avi, "avi", "AVI (MPEG-4)", "avi", 'v'},
        {OutputFormat::AviAlpha, "avi_alpha", "AVI with Alpha (RGBA)", "avi", 'v'},
        {OutputFormat::Mov, "mov", "MOV (ProRes)", "mov", 'v'},
        {OutputFormat::Flv, "flv", "FLV", "flv", 'v'},
        {OutputFormat::Wmv, "wmv", "WMV", "wmv", 'v'},
        {OutputFormat::Mkv, "mkv", "MKV (VP9)", "mkv", 'v'},
        {OutputFormat::Gif, "gif", "Animated GIF", "gif", 'v'},
        {OutputFormat::WebM, "webm", "WebM (VP9)", "webm", 'v'},
        {OutputFormat::PngSeq, "png_seq", "PNG Sequence", "png", 's'},
        {OutputFormat::BmpSeq, "bmp_seq", "BMP Sequence", "bmp", 's'},
        {OutputFormat::JpgSeq, "jpg_seq", "JPG Sequence", "jpg", 's'},
        {OutputFormat::TiffSeq, "tiff_seq", "TIFF Sequence", "tiff", 's'},
        {OutputFormat::Mp3, "mp3", "MP3 (Audio)", "mp3", 'a'},
        {OutputFormat::Wav, "wav", "WAV (Audio)", "wav", 'a'},
        {OutputFormat::Mpeg, "mpeg", "MPEG (DVD)", "mpg", 'v'},
        {OutputFormat::ThreeGp, "3gp", "3GP (Mobile)", "3gp", 'v'},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(identifier(r.format), r.id);
        EXPECT_EQ(display_name(r.format), r.name);
        EXPECT_EQ(extension(r.format), r.ext);
        // All three predicates are compared with the same letter, so for each row exactly one of
        // them must be true.
        EXPECT_EQ(is_video_output(r.format), r.kind == 'v') << r.id;
        EXPECT_EQ(is_image_sequence(r.format), r.kind == 's') << r.id;
        EXPECT_EQ(is_audio_only(r.format), r.kind == 'a') << r.id;
        // Written as the identifier string and read back.
        auto tree = json::from_nlohmann(nlohmann::json(identifier(r.format)));
        EXPECT_EQ(read_output_format(*tree).value(), r.format);
    }
    // These names are for display and differ from the JSON identifiers, which are lower case:
    // ProRes is read as prores and HEVC as hevc.
    EXPECT_EQ(fmt::format("{}", VideoCodec::ProRes), "ProRes");
    EXPECT_EQ(name_text(VideoCodec::H264), "H264");
    EXPECT_EQ(name_text(VideoCodec::Hevc), "HEVC");
}

TEST(OutputFormat, ReadingIsExact) {
    auto read = [](const nlohmann::json& v) -> std::string {
        auto r = read_output_format(*json::from_nlohmann(v));
        return r ? std::string(identifier(*r)) : r.error().message;
    };
    // The message lists the identifiers in the same order as the table above, so adding or moving
    // a format changes this text.
    const std::string all =
        "expected one of `mp4`, `avi`, `avi_alpha`, `mov`, `flv`, `wmv`, `mkv`, `gif`, `webm`, `png_seq`, "
        "`bmp_seq`, `jpg_seq`, `tiff_seq`, `mp3`, `wav`, `mpeg`, `3gp`";
    EXPECT_EQ(read("3gp"), "3gp");
    // Near misses: wrong case, stray spaces, cut-off forms of avi_alpha, and mpg, which is the
    // extension of mpeg but not its identifier.
    for (const char* bad : {"MP4", "Mp4", " mp4", "mp4 ", "avi_", "avi_alph", "avialpha", "mpg"}) {
        EXPECT_EQ(read(bad), "unknown variant `" + std::string(bad) + "`, " + all);
    }
    // A format may also be given as an object with a single key whose value is null. Any other
    // payload, even 0 or an empty object, is refused.
    EXPECT_EQ(read(nlohmann::json::parse(R"({"webm": null})")), "webm");
    EXPECT_EQ(read(nlohmann::json::parse(R"({"webm": 0})")), "invalid type: integer `0`, expected unit variant");
    EXPECT_EQ(read(nlohmann::json::parse(R"({"webm": {}})")), "invalid type: map, expected unit variant");
    EXPECT_EQ(read(nlohmann::json::parse("5")), "invalid type: integer `5`, expected string or map");

    auto codec = read_video_codec(*json::from_nlohmann("H264"));
    // H264 is the display name of this codec; only the lower-case h264 is accepted.
    EXPECT_EQ(codec.error().message, "unknown variant `H264`, expected one of `h264`, `hevc`, `vp9`, `prores`, `xvid`");
    auto position = read_watermark_position(*json::from_nlohmann("middle"));
    EXPECT_EQ(position.error().message,
              "unknown variant `middle`, expected one of `top_left`, `top_right`, `bottom_left`, `bottom_right`, `center`");
    EXPECT_EQ(read_watermark_position(*json::from_nlohmann("center")).value(), WatermarkPosition::Center);
}

TEST(ConvertSettings, MinimalObjectTakesDefaults) {
    ConvertSettings s = read_ok(R"({"output_format": "gif", "quality": 80, "alpha_channel": true})");
    // Starts from the built-in defaults and changes just the three members given in the JSON, so
    // the comparison also covers all the members left out.
    ConvertSettings expected;
    expected.output_format = OutputFormat::Gif;
    expected.quality = 80;
    expected.alpha_channel = true;
    EXPECT_EQ(s, expected);
    EXPECT_FALSE(s.export_audio_sidecar);
    EXPECT_FALSE(s.watermark || s.text_watermark || s.crop || s.video_codec || s.width || s.fps);

    // Combines several rules in one object. 255 and 4294967295 are the largest values their fields
    // hold. The integer 30 is accepted for fps, null leaves height unset, and newer_key is
    // ignored, so settings with keys unknown to the reader still load.
    ConvertSettings more = read_ok(
        R"({"output_format": "mp4", "quality": 255, "alpha_channel": false, "fps": 30, "width": 4294967295,
            "height": null, "newer_key": {"x": [1, 2]}, "text_watermark": {"text": "", "position": "center",
            "opacity": 0.5, "font_size": 12}})");
    EXPECT_EQ(more.quality, 255);
    EXPECT_EQ(more.fps, 30.0);
    EXPECT_EQ(more.width, 4294967295u);
    EXPECT_EQ(more.height, std::nullopt);
    ASSERT_TRUE(more.text_watermark);
    // The JSON names no colours, so both come from the defaults of the text watermark.
    EXPECT_EQ(more.text_watermark->color, "#FF3333");
    EXPECT_EQ(more.text_watermark->outline_color, "#FFFFFF");
}

TEST(ConvertSettings, ErrorTexts) {
    struct Case {
        const char* json;
        const char* error;
    };
    // When several required fields are absent, the first in field order is reported: with only
    // output_format given, that is quality, although alpha_channel would sort before it. Fields
    // that may be left out do not all accept null: export_audio_sidecar and the watermark color
    // have defaults, yet null is an error for them. Errors inside crop or watermark carry only the
    // inner message and do not name the enclosing member.
    const Case cases[] = {
        {R"({"output_format": "mp4"})", "missing field `quality`"},
        {R"({"quality": 1, "alpha_channel": true})", "missing field `output_format`"},
        {R"({"output_format": "mp4", "quality": 256, "alpha_channel": true})",
         "invalid value: integer `256`, expected u8"},
        {R"({"output_format": "mp4", "quality": -1, "alpha_channel": true})",
         "invalid value: integer `-1`, expected u8"},
        {R"({"output_format": "mp4", "quality": 80.0, "alpha_channel": true})",
         "invalid type: floating point `80.0`, expected u8"},
        {R"({"output_format": "mp4", "quality": 8, "alpha_channel": true, "width": 4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {R"({"output_format": "mp4", "quality": 8, "alpha_channel": true, "export_audio_sidecar": null})",
         "invalid type: null, expected a boolean"},
        {R"({"output_format": "mp4", "quality": 8, "alpha_channel": true, "fps": "30"})",
         "invalid type: string \"30\", expected f64"},
        {R"({"output_format": "mp4", "quality": 8, "alpha_channel": true,
             "text_watermark": {"text": "t", "position": "center", "opacity": 1, "font_size": 9, "color": null}})",
         "invalid type: null, expected a string"},
        {R"({"output_format": "mp4", "quality": 8, "alpha_channel": true, "crop": {"y": 1, "width": 2, "height": 3}})",
         "missing field `x`"},
        {R"({"output_format": "mp4", "quality": 8, "alpha_channel": true, "crop": 5})",
         "invalid type: integer `5`, expected struct CropConfig"},
        {R"({"output_format": "mp4", "quality": 8, "alpha_channel": true, "watermark": []})",
         "invalid length 0, expected struct WatermarkConfig with 4 elements"},
        {R"({"output_format": "mp4", "quality": 8, "alpha_channel": true,
             "watermark": {"image_path": 1, "position": "center", "opacity": 1, "scale": 1}})",
         "invalid type: integer `1`, expected path string"},
        {R"({"output_format": "mp4", "quality": 8, "alpha_channel": true, "video_codec": "x264"})",
         "unknown variant `x264`, expected one of `h264`, `hevc`, `vp9`, `prores`, `xvid`"},
        // Two bad members: the one whose key sorts first is reported.
        {R"({"output_format": "mp4", "quality": "x", "alpha_channel": 1})",
         "invalid type: integer `1`, expected a boolean"},
        {R"("mp4")", "invalid type: string \"mp4\", expected struct ConvertSettings"},
        {R"(null)", "invalid type: null, expected struct ConvertSettings"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_error(c.json), c.error) << c.json;
    }
}

TEST(ConvertSettings, ArrayForm) {
    // Twelve values: the three defaulted trailing fields may be left off.
    ConvertSettings s = read_ok(R"(["webm", "vp9", 640, 480, 25.5, 70, 1, 9, null, [1, 2, 3, 4], false, "/out"])");
    EXPECT_EQ(s.output_format, OutputFormat::WebM);
    EXPECT_EQ(s.video_codec, VideoCodec::Vp9);
    // Nested records accept the array form too, here as x, y, width and height.
    EXPECT_EQ(s.crop, (CropConfig{1, 2, 3, 4}));
    EXPECT_EQ(s.output_dir, fs::path("/out"));
    EXPECT_FALSE(s.export_audio_sidecar);
    // All fifteen values are present. The text watermark gives four of its six, so its two colours
    // fall back to their defaults.
    ConvertSettings full = read_ok(
        R"(["mp4", null, null, null, null, 1, null, null, ["w.png", "top_left", 0.5, 2], null, true, null, "#000000",
            true, ["hi", "center", 1, 10]])");
    ASSERT_TRUE(full.text_watermark);
    EXPECT_EQ(full.text_watermark->color, "#FF3333");
    EXPECT_EQ(full.watermark->image_path, fs::path("w.png"));
    EXPECT_TRUE(full.export_audio_sidecar);

    // Eleven values end at alpha_channel and leave out output_dir. That field may be null, but its
    // place in the array must be filled. The message names the full count of 15, not the minimum
    // of 12.
    EXPECT_EQ(read_error(R"(["mp4", null, null, null, null, 1, null, null, null, null, true])"),
              "invalid length 11, expected struct ConvertSettings with 15 elements");
    // Sixteen values are one too many. Extra array elements are an error, whereas unknown object
    // keys are ignored.
    EXPECT_EQ(read_error(R"(["mp4", null, null, null, null, 1, null, null, null, null, true, null, null, false, null, 0])"),
              "invalid length 16, expected fewer elements in array");
    // The array form inside an object follows the same rule: the fourth value, font_size, is
    // missing, and only the two colours may be left off.
    EXPECT_EQ(read_error(R"({"output_format": "mp4", "quality": 8, "alpha_channel": true, "text_watermark": ["a", "center", 1]})"),
              "invalid length 3, expected struct TextWatermarkConfig with 6 elements");
}

TEST(ConvertSettings, WritesCompactFieldOrderAndRoundTrips) {
    ConvertSettings s;
    s.output_format = OutputFormat::Mpeg;
    s.video_codec = VideoCodec::Hevc;
    s.width = 1280;
    s.fps = 30.0;
    s.quality = 90;
    s.end_frame = 99;
    // The quotes in the file name force escaping in the output. 0.7f has no exact binary form, so
    // it shows that floats are written in their shortest text and not as a widened double.
    s.watermark = WatermarkConfig{"/img/logo \"1\".png", WatermarkPosition::BottomRight, 0.7f, 0.25f};
    s.crop = CropConfig{10, 20, 300, 200};
    s.output_dir = fs::path("/tmp/out");
    s.background_color = "#FFFFFF";
    s.export_audio_sidecar = true;
    // Accented letters must stay as UTF-8 bytes while the line break becomes \n.
    s.text_watermark = TextWatermarkConfig{"\xC3\xA9t\xC3\xA9\n", WatermarkPosition::TopLeft, 0.1f, 24, "#000", "#111"};
    auto text = convert_settings_to_json(s);
    ASSERT_TRUE(text.has_value());
    // The text is compared as a whole, so field order, the absence of spaces and the nulls for
    // unset fields are all fixed. Whole fps values keep their point, as in 30.0.
    EXPECT_EQ(*text,
              R"({"output_format":"mpeg","video_codec":"hevc","width":1280,"height":null,"fps":30.0,"quality":90,)"
              R"("start_frame":null,"end_frame":99,"watermark":{"image_path":"/img/logo \"1\".png","position":"bottom_right",)"
              R"("opacity":0.7,"scale":0.25},"crop":{"x":10,"y":20,"width":300,"height":200},"alpha_channel":false,)"
              R"("output_dir":"/tmp/out","background_color":"#FFFFFF","export_audio_sidecar":true,)"
              "\"text_watermark\":{\"text\":\"\xC3\xA9t\xC3\xA9\\n\",\"position\":\"top_left\",\"opacity\":0.1,"
              "\"font_size\":24,\"color\":\"#000\",\"outline_color\":\"#111\"}}");
    ConvertSettings back = read_ok(text->c_str());
    EXPECT_EQ(back, s);
    // Writing the settings read back must give the same text again, so saving repeatedly changes
    // nothing.
    EXPECT_EQ(convert_settings_to_json(back).value(), *text);

    ConvertSettings minimal;
    // Unset fields are written as null and not dropped, so the output has all fifteen keys.
    EXPECT_EQ(convert_settings_to_json(minimal).value(),
              R"({"output_format":"mp4","video_codec":null,"width":null,"height":null,"fps":null,"quality":0,)"
              R"("start_frame":null,"end_frame":null,"watermark":null,"crop":null,"alpha_channel":false,)"
              R"("output_dir":null,"background_color":null,"export_audio_sidecar":false,"text_watermark":null})");

    // NaN has no JSON form and becomes null, which reads back as no fps at all. This comes after
    // the round trip because NaN never equals itself.
    s.fps = std::nan("");
    EXPECT_NE(convert_settings_to_json(s).value().find(R"("fps":null)"), std::string::npos);
    // An invalid path fails the whole conversion, unlike NaN, so a damaged folder name is never
    // written.
    s.output_dir = fs::path("/tmp/\xfe");
    EXPECT_EQ(convert_settings_to_json(s).error(), "path contains invalid UTF-8 characters");
    EXPECT_EQ(crop_config_to_json(CropConfig{1, 2, 3, 4}), R"({"x":1,"y":2,"width":3,"height":4})");
}

TEST(ConvertSettings, CommandArgument) {
    // The settings sit beside jobId, which must not disturb the reading. The crop lacks x, so the
    // error starts deep inside the argument.
    auto args = nlohmann::json::parse(R"({"jobId": "x", "settings": {"output_format": "mp4", "quality": 1,
                                          "alpha_channel": false, "crop": {"y": 0, "width": 1, "height": 1}}})");
    auto r = convert_settings_from_arg(args, "update_job_settings", "settings");
    // The prefix names the argument and the command, but nothing in the text says that x belongs
    // to crop.
    EXPECT_EQ(r.error(), "invalid args `settings` for command `update_job_settings`: missing field `x`");
    auto missing = convert_settings_from_arg(nlohmann::json::parse(R"({"jobId": "x"})"), "add_batch_job", "settings");
    // An absent key is reported by its own message, apart from a missing field within the
    // settings.
    EXPECT_EQ(missing.error(),
              "invalid args `settings` for command `add_batch_job`: command add_batch_job missing required key settings");
    auto ok = convert_settings_from_arg(
        nlohmann::json::parse(R"({"settings": {"output_format": "wav", "quality": 1, "alpha_channel": false}})"),
        "add_batch_job", "settings");
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->output_format, OutputFormat::Wav);
}

TEST(ConvertSettings, CropDebugText) {
    // The debug text is separate from the JSON form: it carries the type name, and an optional
    // value is shown as None or wrapped in Some(...).
    EXPECT_EQ(debug_text(CropConfig{10, 20, 300, 200}), "CropConfig { x: 10, y: 20, width: 300, height: 200 }");
    EXPECT_EQ(debug_text(std::optional<CropConfig>()), "None");
    EXPECT_EQ(debug_text(std::optional<CropConfig>(CropConfig{1, 2, 3, 4})),
              "Some(CropConfig { x: 1, y: 2, width: 3, height: 4 })");
}
