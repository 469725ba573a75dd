/*
 * Pins how size, rate, duration, frame count and sound are read from ffprobe's JSON and from the
 * text ffmpeg prints about its input. The helpers for single values come first: they go through
 * their sources in a fixed order and end at zero when none is usable. Whole JSON documents follow,
 * where a missing video stream or an unusable size is an error. The text reader has no error
 * result: what it cannot read stays zero, empty or false.
 */
#include <gtest/gtest.h>

#include "engine/media/media_probe.hpp"

namespace engine = kavriconverter_lib::engine;
using nlohmann::json;

TEST(ProbeRates, ParseRate) {
    EXPECT_NEAR(*engine::parse_rate("30000/1001"), 29.97002997, 1e-8);
    EXPECT_EQ(engine::parse_rate("25"), 25.0);
    EXPECT_EQ(engine::parse_rate("25/2"), 12.5);
    // A rate needs a usable number on both sides of the slash. "N/A" also contains a slash, but
    // neither half is a number.
    EXPECT_EQ(engine::parse_rate("0/0"), std::nullopt);
    EXPECT_EQ(engine::parse_rate("1/-5"), std::nullopt);
    EXPECT_EQ(engine::parse_rate("a/1"), std::nullopt);
    EXPECT_EQ(engine::parse_rate("N/A"), std::nullopt);
    EXPECT_EQ(engine::parse_rate(""), std::nullopt);
    // An absent value is allowed as input, so a caller can pass on a missing field without
    // checking it first.
    EXPECT_EQ(engine::parse_rate(std::nullopt), std::nullopt);
}

TEST(ProbeRates, StreamFpsTakesTheFirstUsableSource) {
    EXPECT_EQ(engine::stream_fps(json{{"r_frame_rate", "0/0"}, {"avg_frame_rate", "25/1"}}), 25.0);
    EXPECT_EQ(engine::stream_fps(json{{"r_frame_rate", "30/1"}, {"avg_frame_rate", "25/1"}}), 30.0);
    // A rate given as a JSON number is not read, only text is. The result is therefore 50 frames /
    // 2.0 s = 25, not 30.
    EXPECT_EQ(engine::stream_fps(json{{"r_frame_rate", 30}, {"nb_frames", 50}, {"duration", 2.0}}), 25.0);
    // ffprobe prints counts and durations as text.
    EXPECT_EQ(engine::stream_fps(json{{"nb_frames", "50"}, {"duration", "2.000000"}}), 25.0);
    EXPECT_EQ(engine::stream_fps(json{{"nb_frames", 0}, {"duration", 2.0}}), 0.0);
    EXPECT_EQ(engine::stream_fps(json{{"nb_frames", -5}, {"duration", 2.0}}), 0.0);
    EXPECT_EQ(engine::stream_fps(json::object()), 0.0);
    // A value that is not an object gives 0 instead of an exception.
    EXPECT_EQ(engine::stream_fps(json::array()), 0.0);
}

TEST(ProbeRates, DurationSources) {
    json doc = {{"format", {{"duration", "12.5"}}}};
    // The stream's own duration wins over the 12.5 of the container, whether it is a number or
    // text.
    EXPECT_EQ(engine::media_duration(json{{"duration", 3.0}}, doc), 3.0);
    EXPECT_EQ(engine::media_duration(json{{"duration", "4.000000"}}, doc), 4.0);
    // Without a readable duration the ticks are used: 500 x 1/50 = 10 seconds.
    EXPECT_EQ(engine::media_duration(json{{"duration", "N/A"}, {"duration_ts", 500}, {"time_base", "1/50"}}, doc), 10.0);
    // A duration of 0 counts as missing, and ticks without a time_base cannot be converted, so the
    // container's value is the last resort.
    EXPECT_EQ(engine::media_duration(json{{"duration", 0}, {"duration_ts", 500}}, doc), 12.5);
    EXPECT_EQ(engine::media_duration(json::object(), json{{"format", {{"duration", 7.5}}}}), 7.5);
    EXPECT_EQ(engine::media_duration(json::object(), json{{"format", {{"duration", "junk"}}}}), 0.0);
    EXPECT_EQ(engine::media_duration(json::object(), json::array()), 0.0);
}

TEST(ProbeRates, FrameCountSources) {
    // With no stored count the total is duration x rate, 10 x 25 = 250. A stored count wins over
    // that product.
    EXPECT_EQ(engine::stream_frame_count(json{{"nb_frames", "N/A"}}, 10, 25), 250u);
    EXPECT_EQ(engine::stream_frame_count(json{{"nb_frames", "240"}}, 10, 25), 240u);
    EXPECT_EQ(engine::stream_frame_count(json{{"nb_frames", 240}}, 10, 25), 240u);
    // A stored count of 0 is treated as missing, and nb_read_frames is next in line.
    EXPECT_EQ(engine::stream_frame_count(json{{"nb_frames", 0}, {"nb_read_frames", 99}}, 10, 25), 99u);
    // A stored count keeps its low 32 bits, so 2^32 + 7 becomes 7. A computed total behaves
    // differently: 1e12 x 1e3 below stops at the 32-bit maximum.
    EXPECT_EQ(engine::stream_frame_count(json{{"nb_frames", 4294967296ull + 7}}, 0, 0), 7u);
    EXPECT_EQ(engine::stream_frame_count(json::object(), 0.1, 25), 3u);  // 2.5 rounds away from zero
    EXPECT_EQ(engine::stream_frame_count(json::object(), 1e12, 1e3), 4294967295u);
    EXPECT_EQ(engine::stream_frame_count(json::object(), 10, 0), 0u);
}

TEST(ProbeJson, ReadsTheFirstVideoStream) {
    std::string out = R"({"streams":[{"codec_type":"video","codec_name":"H264","width":1920,"height":1080,
        "r_frame_rate":"0/0",
        "avg_frame_rate":"25/1","duration":"N/A","duration_ts":500,"time_base":"1/50","nb_frames":"N/A"}],
        "format":{"duration":"99.0"}})";
    auto m = engine::read_ffprobe_json(out, "/in.mp4");
    ASSERT_TRUE(m) << m.error().to_string();
    EXPECT_EQ(m->codec_name, "h264");
    EXPECT_EQ(m->width, 1920u);
    EXPECT_EQ(m->height, 1080u);
    EXPECT_EQ(m->fps, 25.0);
    // 500 ticks of 1/50 s make 10 seconds, which come before the container's 99. The frame total
    // follows from them: 10 x 25 = 250.
    EXPECT_EQ(m->duration_secs, 10.0);
    EXPECT_EQ(m->total_frames, 250u);
}

TEST(ProbeJson, TakesTheFirstVideoStreamAndAnyAudioStream) {
    // The first video stream is taken even if a larger one follows. Sound is found wherever its
    // stream stands, here ahead of the video.
    auto both = engine::read_ffprobe_json(R"({"streams":[
        {"codec_type":"audio","codec_name":"aac"},
        {"codec_type":"video","codec_name":"mjpeg","width":320,"height":240},
        {"codec_type":"video","codec_name":"h264","width":640,"height":480}]})",
                                          "/in.mp4");
    ASSERT_TRUE(both) << both.error().to_string();
    EXPECT_EQ(both->codec_name, "mjpeg");
    EXPECT_EQ(both->width, 320u);
    EXPECT_TRUE(both->has_audio);
    // A subtitle stream is not sound, and a missing codec_name is no error.
    auto silent = engine::read_ffprobe_json(
        R"({"streams":[{"codec_type":"video","width":64,"height":64},{"codec_type":"subtitle"}]})", "/in.mp4");
    ASSERT_TRUE(silent);
    EXPECT_FALSE(silent->has_audio);
}

TEST(ProbeJson, Errors) {
    struct Case {
        std::string output;
        // Compared as a prefix, because the JSON parser's own message follows the colon.
        std::string error;
    };
    // Left open on purpose: each case appends its fields and closes the object, the array and the
    // document.
    const std::string video = R"({"streams":[{"codec_type":"video",)";
    const std::string resolution = "System error: Could not determine video resolution for: /in.mp4";
    // Width and height must be JSON integers above zero, so 0, -4, "640" and 64.0 all give the
    // resolution error. A streams value that is no filled array, an entry that is no object and an
    // entry without codec_type all count as no video stream.
    const std::vector<Case> cases = {
        {"", "System error: ffprobe JSON parse error: "},
        {"{\"streams\":", "System error: ffprobe JSON parse error: "},
        {"{}", "System error: No video stream found in ffprobe output"},
        {"{\"streams\":[]}", "System error: No video stream found in ffprobe output"},
        {"{\"streams\":{}}", "System error: No video stream found in ffprobe output"},
        {"[1,2]", "System error: No video stream found in ffprobe output"},
        {video + R"("width":0,"height":10}]})", resolution},
        {video + R"("width":-4,"height":10}]})", resolution},
        {video + R"("width":"640","height":480}]})", resolution},
        {video + R"("width":64.0,"height":480}]})", resolution},
        {R"({"streams":[5]})", "System error: No video stream found in ffprobe output"},
        {R"({"streams":[{"codec_type":"audio","width":64,"height":64}]})",
         "System error: No video stream found in ffprobe output"},
        {R"({"streams":[{"width":64,"height":64}]})", "System error: No video stream found in ffprobe output"},
    };
    for (const Case& c : cases) {
        auto m = engine::read_ffprobe_json(c.output, "/in.mp4");
        ASSERT_FALSE(m) << c.output;
        EXPECT_TRUE(m.error().to_string().starts_with(c.error)) << c.output << " -> " << m.error().to_string();
    }
    // 4294967297 is 2^32 + 1, which leaves 1 as the width. A codec name that is not text is read
    // as empty.
    auto odd = engine::read_ffprobe_json(video + R"("width":4294967297,"height":20,"codec_name":7}]})", "/in.mp4");
    ASSERT_TRUE(odd);
    EXPECT_EQ(odd->width, 1u);  // higher bits dropped
    EXPECT_EQ(odd->codec_name, "");
}

TEST(ProbeFallback, ReadsDurationSizeRateAndSound) {
    // Mixes both line endings and puts the audio line first. The hexadecimal tag 0x31637661 on the
    // video line also has digits around an x and must not be taken for the size.
    std::string text =
        "Input #0, mov,mp4,m4a,3gp,3g2,mj2, from 'in.mp4':\r\n"
        "  Duration: 00:01:23.45, start: 0.000000, bitrate: 1000 kb/s\r\n"
        "  Stream #0:1[0x2](und): Audio: aac (LC) (mp4a / 0x6134706D), 44100 Hz, stereo\n"
        "  Stream #0:0[0x1](und): Video: h264 (High) (avc1 / 0x31637661), yuv420p(progressive), 1920x1080 [SAR 1:1 DAR "
        "16:9], 1000 kb/s, 29.97 fps, 29.97 tbr, 30k tbn (default)\n";
    auto m = engine::read_ffmpeg_description(text);
    // 1 x 60 + 23.45 seconds. The comparison allows for rounding in that sum.
    EXPECT_DOUBLE_EQ(m.duration_secs, 83.45);
    EXPECT_EQ(m.width, 1920u);
    EXPECT_EQ(m.height, 1080u);
    EXPECT_EQ(m.fps, 29.97);
    EXPECT_TRUE(m.has_audio);
    EXPECT_EQ(m.total_frames, 2501u);  // 83.45 x 29.97 = 2500.99
    // The text reader leaves the codec name empty although the line says h264.
    EXPECT_EQ(m.codec_name, "");
}

TEST(ProbeFallback, EdgeLines) {
    auto na = engine::read_ffmpeg_description("  Duration: N/A, bitrate: N/A\n");
    EXPECT_EQ(na.duration_secs, 0.0);
    // A duration without colons is plain seconds.
    auto plain = engine::read_ffmpeg_description("  Duration: 12.5, start: 0\n");
    EXPECT_EQ(plain.duration_secs, 12.5);
    // An unreadable part counts as zero and the rest is kept: 1 x 60 + 2 = 62.
    auto odd_parts = engine::read_ffmpeg_description("  Duration: xx:01:02\n");
    EXPECT_EQ(odd_parts.duration_secs, 62.0);

    // With no fps entry on the line, the tbr value serves as the rate.
    auto tbr = engine::read_ffmpeg_description("  Stream #0:0: Video: flv1, yuv420p, 320x240, 25 tbr, 1k tbn\n");
    EXPECT_EQ(tbr.fps, 25.0);
    EXPECT_EQ(tbr.width, 320u);
    EXPECT_FALSE(tbr.has_audio);

    // A width of 8192 is over the limit, so both sides stay 0, while the rate on the same line is
    // still read.
    auto huge = engine::read_ffmpeg_description("  Stream #0:0: Video: h264, yuv420p, 8192x4320, 25 fps\n");
    EXPECT_EQ(huge.width, 0u);
    EXPECT_EQ(huge.height, 0u);
    EXPECT_EQ(huge.fps, 25.0);

    // 15x15 is below the minimum of 16. 16x4320 lies exactly on two limits and is accepted, and
    // the first size that fits ends the search before 7680x16.
    auto bounds = engine::read_ffmpeg_description("  Stream #0:0: Video: raw, 15x15, 16x4320, 7680x16\n");
    EXPECT_EQ(bounds.width, 16u);
    EXPECT_EQ(bounds.height, 4320u);

    auto unreadable = engine::read_ffmpeg_description(
        "  Stream #0:0: Video: h264, 640x480, 30 fps\n  Stream #0:1: Video: png, 100x100, abc fps\n");
    EXPECT_EQ(unreadable.width, 100u);  // the later line replaces the size ...
    EXPECT_EQ(unreadable.fps, 30.0);    // ... but an unreadable rate keeps the old one

    // A size counts only on a line that describes a stream.
    auto none = engine::read_ffmpeg_description("video: 640x480 (no stream word)\n");
    EXPECT_EQ(none.width, 0u);
}
