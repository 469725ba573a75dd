// SWF files written by FFmpeg's SWF muxer: a video-stream SWF (flv codec) and a JPEG-stream
// SWF (mjpeg codec, one DefineBitsJPEG2 per frame), loaded, described, analysed and decoded.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "engine/document/character_bitmaps.hpp"
#include "engine/swf/swf_container.hpp"
#include "engine/swf/swf_tags.hpp"
#include "engine/document/swf_analyzer.hpp"
#include "engine/document/swf_runtime.hpp"
#include "swf_fixtures.hpp"
#include "support/test_env.hpp"

namespace {

using namespace kavriconverter_lib::engine;
using namespace swf_load_test;

// Encodes one short movie per codec for the whole suite. The tests only read these files, so they
// do not depend on the order they run in.
class FfmpegSwf : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kavri_test::TempDir;
        const auto ffmpeg = kavri_test::require_program("ffmpeg");
        // Without the program nothing is encoded. Reading a missing file gives an empty buffer,
        // which both tests check for before they go on.
        if (ffmpeg.empty()) return;
        for (const std::string codec : {"flv", "mjpeg"}) {
            const auto out = *dir_ / (codec + ".swf");
            // The numbers expected below come from this command: 64x48 pixels, and 10 frames per
            // second for one second, which makes ten frames. The quotes keep an output path with
            // spaces together as one shell argument.
            const std::string cmd = ffmpeg.string() +
                                    " -hide_banner -loglevel error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 1 "
                                    "-c:v " + codec + " '" + out.string() + "'";
            ASSERT_EQ(kavri_test::run_shell(cmd), 0) << cmd;
        }
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static Bytes read(const std::string& name) {
        std::ifstream in(*dir_ / name, std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static std::filesystem::path path(const std::string& name) { return *dir_ / name; }
    static inline kavri_test::TempDir* dir_ = nullptr;
};

TEST_F(FfmpegSwf, VideoStreamSwfIsVideoBasedInEveryPacking) {
    const Bytes fws = read("flv.swf");
    ASSERT_FALSE(fws.empty());
    // The same movie is wrapped uncompressed and in both compressed forms, and no result may
    // depend on the wrapping.
    for (Packing packing : {Packing::Fws, Packing::Cws, Packing::Zws}) {
        const Bytes bytes = pack(fws, packing);
        auto loaded = load_swf_bytes(bytes);
        ASSERT_TRUE(loaded) << loaded.error().to_string();
        EXPECT_EQ(loaded->width, 64u);
        EXPECT_EQ(loaded->height, 48u);
        EXPECT_DOUBLE_EQ(loaded->frame_rate, 10.0);
        EXPECT_EQ(loaded->frame_count, 10u);
        EXPECT_FALSE(loaded->has_audio);

        auto analysis = analyze_bytes(bytes);
        ASSERT_TRUE(analysis) << analysis.error();
        EXPECT_EQ(analysis->content_type, SwfContentType::VideoBased);
        EXPECT_EQ(analysis->stats.video_stream_count, 1u);
        // No shape is counted beside the video stream, which is what lets the movie pass as
        // video-based.
        EXPECT_EQ(analysis->stats.shape_count, 0u);
        EXPECT_EQ(analysis->score, 100);
        EXPECT_EQ(analysis->recommended_mode, ConversionMode::Compile);
    }
    auto info = read_swf_info(path("flv.swf"));
    ASSERT_TRUE(info) << info.error().to_string();
    EXPECT_EQ(info->width, 64u);
    EXPECT_EQ(info->total_frames, 10u);
    // Ten frames at 10 frames per second last 1.0 second.
    EXPECT_DOUBLE_EQ(info->duration_secs, 1.0);
}

TEST_F(FfmpegSwf, JpegStreamFramesDecode) {
    const Bytes fws = read("mjpeg.swf");
    ASSERT_FALSE(fws.empty());
    // Works on the tags directly, without the loader, so that each frame's stored bytes can be
    // checked before they are decoded.
    auto file = swf::decompress(fws);
    ASSERT_TRUE(file) << file.error();
    auto tags = swf::parse(*file);
    ASSERT_TRUE(tags) << tags.error();
    int jpegs = 0;
    for (const swf::Tag& tag : *tags) {
        const auto* jpeg2 = tag.get<swf::DefineBitsJpeg2>();
        if (jpeg2 == nullptr) continue;
        ++jpegs;
        // Guards the six-byte range read just below.
        ASSERT_GE(jpeg2->image_data.size(), 6u);
        // The muxer's marker pair after the SOI.
        EXPECT_EQ(Bytes(jpeg2->image_data.begin(), jpeg2->image_data.begin() + 6),
                  (Bytes{0xFF, 0xD8, 0xFF, 0xD9, 0xFF, 0xD8}));
        // Bytes 2 to 5 are an end marker and a second start marker. They have to be dropped first,
        // since a decoder that stops at the first end marker would find no image.
        auto bitmap = decode_image_rgba(jpeg2->image_data, {});
        ASSERT_TRUE(bitmap) << "frame " << jpegs;
        EXPECT_EQ(bitmap->width, 64u);
        EXPECT_EQ(bitmap->height, 48u);
        // No alpha data was passed, so the pixels come out opaque.
        EXPECT_EQ(bitmap->rgba[3], 255);
    }
    // Keeps the loop from passing without having met a single JPEG tag.
    EXPECT_EQ(jpegs, 10);

    for (Packing packing : {Packing::Fws, Packing::Cws, Packing::Zws}) {
        auto analysis = analyze_bytes(pack(fws, packing));
        ASSERT_TRUE(analysis) << analysis.error();
        // One DefineShape with a bitmap fill, ten DefineBitsJPEG2 tags; the muxer leaves the
        // header's frame count at 0, so the movie counts as a banner.
        EXPECT_EQ(analysis->stats.shape_count, 1u);
        // The shape's bitmap fill is counted along with the tags: 10 + 1 = 11.
        EXPECT_EQ(analysis->stats.bitmap_count, 11u);
        EXPECT_EQ(analysis->stats.total_frames, 0u);
        EXPECT_EQ(analysis->content_type, SwfContentType::StaticBanner);
        EXPECT_EQ(analysis->score, 100);
    }
}

}  // namespace
