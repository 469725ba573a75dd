// Probe readers fed with text that a crafted media file can put into FFmpeg's output.
#include <gtest/gtest.h>

#include "engine/media/media_probe.hpp"

namespace engine = kavriconverter_lib::engine;

TEST(ProbeHostile, DescriptionWithHostileWords) {
    std::string line = "  Stream #0:0: Video: h264, ";
    line += std::string(1 << 20, 'x');  // a long word full of separators
    // The first two widths do not fit in 32 bits and are passed over. The third size is the one
    // read, plus signs included.
    line += " 99999999999999999999x1080 4294967296x480 +640x+480, ";
    line += std::string(200000, ' ');
    line += "1e400 fps\n";
    line += std::string("  Duration: ") + std::string(100000, ':') + "\n";
    line += "  Duration: 1e308:1e308:1e308, x\n";
    // The length is given because the text starts with a NUL byte, where a plain C string would
    // end. The audio stream must still be found behind the odd bytes.
    line += std::string("\0\xff\xfe Stream Audio:\r\n", 20);
    auto m = engine::read_ffmpeg_description(line);
    EXPECT_EQ(m.width, 640u);
    EXPECT_EQ(m.height, 480u);
    EXPECT_EQ(m.fps, 0.0);  // 1e400 is no finite number
    EXPECT_TRUE(m.has_audio);
    EXPECT_EQ(m.total_frames, 0u);
}

TEST(ProbeHostile, JsonWithHostileValues) {
    // Brackets that are never closed must give an error result, not exhaust the stack.
    std::string deep(100000, '[');
    EXPECT_FALSE(engine::read_ffprobe_json(deep, "/in.mp4"));
    const std::string video = R"({"streams":[{"codec_type":"video","width":64,"height":64,)";
    // Here the nesting is balanced and sits under a key the reader does not need, so the document
    // is still accepted.
    std::string nested = video + "\"x\":" + std::string(20000, '[') +
                         std::string(20000, ']') + "}]}";
    EXPECT_TRUE(engine::read_ffprobe_json(nested, "/in.mp4"));
    // The quotient overflows to infinity and is not taken as a rate. The count of -1 is refused
    // too, which leaves no frame total.
    auto huge = engine::read_ffprobe_json(
        video + R"("r_frame_rate":"1e308/1e-308","duration":1e308,"nb_frames":-1}]})",
        "/in.mp4");
    ASSERT_TRUE(huge);
    EXPECT_EQ(huge->fps, 0.0);
    EXPECT_EQ(huge->total_frames, 0u);
    // 1000000 x 1e300 is far beyond 32 bits, so the computed total stops at the largest value.
    auto big = engine::read_ffprobe_json(
        video + R"("r_frame_rate":"1000000/1","duration":"1e300"}]})", "/in.mp4");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->total_frames, 4294967295u);
    // The explicit length keeps the raw NUL inside the array, which is not valid JSON.
    EXPECT_FALSE(engine::read_ffprobe_json(std::string("{\"streams\":[\0]}", 15), "/in.mp4"));
}
