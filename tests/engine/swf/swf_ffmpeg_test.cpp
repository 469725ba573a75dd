// SWFs made by FFmpeg's own muxer parse to the expected tag sequence.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "support/test_env.hpp"
#include "swf_roundtrip.hpp"

using namespace swf_test;
using swf::TagKind;

namespace {

// Encodes one second of a 64x48 test pattern at 10 frames per second, so each movie holds 10
// pictures. The result is empty when no program path is found or the output cannot be opened, so
// callers check it before parsing.
std::vector<std::uint8_t> make_with_ffmpeg(const kavri_test::TempDir& dir, const std::string& codec) {
    auto ffmpeg = kavri_test::require_program("ffmpeg");
    if (ffmpeg.empty()) return {};
    auto out = dir / ("out_" + codec + ".swf");
    std::string cmd = ffmpeg.string() + " -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 1 -c:v " + codec +
                      " '" + out.string() + "'";
    EXPECT_EQ(kavri_test::run_shell(cmd), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SwfFfmpeg, FlvVideoStream) {
    kavri_test::TempDir dir;
    auto bytes = make_with_ffmpeg(dir, "flv");
    ASSERT_FALSE(bytes.empty());
    Parsed p = parse_bytes(bytes);
    // Header sizes are in twips, 20 to a pixel: 64 * 20 = 1280 and 48 * 20 = 960. The Rect lists
    // both x limits before both y limits.
    EXPECT_EQ(p.file.header.frame_size, (swf::Rect{0, 1280, 0, 960}));
    EXPECT_EQ(p.file.header.frame_rate_fps(), 10.0);
    ASSERT_FALSE(p.tags.empty());
    // The stream definition has to be the first tag, because the frames further on refer to it by
    // id.
    const auto* vs = p.tags[0].get<swf::DefineVideoStream>();
    ASSERT_NE(vs, nullptr);
    EXPECT_EQ(vs->width, 64);
    EXPECT_EQ(vs->height, 48);
    EXPECT_EQ(vs->codec, 2);  // Sorenson H.263
    std::vector<std::uint16_t> frames;
    std::size_t show_frames = 0;
    for (const auto& t : p.tags) {
        EXPECT_NE(t.kind, TagKind::Unknown) << t.code;
        if (const auto* vf = t.get<swf::VideoFrame>()) {
            EXPECT_EQ(vf->stream_id, vs->id);
            EXPECT_FALSE(vf->data.empty());
            frames.push_back(vf->frame_num);
        }
        // The comparison adds 1 for a ShowFrame and 0 for any other tag.
        show_frames += t.kind == TagKind::ShowFrame;
    }
    ASSERT_EQ(frames.size(), 10u);
    // Frame numbers start at 0 and rise by one in file order, with no gap or repeat.
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], i);
    EXPECT_EQ(show_frames, 10u);
    EXPECT_EQ(p.tags.back().kind, TagKind::End);
}

TEST(SwfFfmpeg, MjpegRedefinesOneBitmap) {
    kavri_test::TempDir dir;
    auto bytes = make_with_ffmpeg(dir, "mjpeg");
    ASSERT_FALSE(bytes.empty());
    Parsed p = parse_bytes(bytes);
    std::size_t jpegs = 0;
    std::size_t frees = 0;
    std::size_t shapes = 0;
    for (const auto& t : p.tags) {
        if (const auto* j = t.get<swf::DefineBitsJpeg2>()) {
            // Each picture is defined again under the same id, 0, instead of taking a new one.
            EXPECT_EQ(j->id, 0);
            ASSERT_GE(j->image_data.size(), 2u);
            // FF D8 is the marker that opens a JPEG stream, so the image data must start right at
            // the picture.
            EXPECT_EQ(j->image_data[0], 0xFF);
            EXPECT_EQ(j->image_data[1], 0xD8);
            ++jpegs;
        }
        // The parser has no kind of its own for code 3, so the tag comes back as Unknown with its
        // raw two-byte body.
        if (t.code == 3) {
            EXPECT_EQ(t.kind, TagKind::Unknown);
            EXPECT_EQ(t.data.size(), 2u);
            ++frees;
        }
        if (const auto* s = t.get<swf::DefineShape>()) {
            ASSERT_EQ(s->shape.fill_styles.size(), 1u);
            EXPECT_TRUE(s->shape.fill_styles[0].is_bitmap());
            EXPECT_EQ(s->shape.records.size(), 5u);
            ++shapes;
        }
    }
    EXPECT_EQ(jpegs, 10u);
    // Ten pictures sharing one id need nine frees between them; one more after the last is
    // accepted too.
    EXPECT_GE(frees, 9u);
    // One bitmap-filled shape serves the whole movie, since only the picture behind the id
    // changes.
    EXPECT_EQ(shapes, 1u);
    EXPECT_EQ(p.tags.back().kind, TagKind::End);
}

}  // namespace
