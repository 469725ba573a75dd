/*
 * Checks that the Screen Video decoders give the right pixels, and what VideoDecoder::decode_frame
 * does around them. Correctness is measured against FFmpeg's decode of the same file and against
 * hand-built packets whose pixels are known. decode_frame compares the packet with the stream
 * record, skips a leading frame-type byte, and answers a codec or feature it cannot decode with a
 * checkerboard placeholder and a warning. The caller keeps the last image and passes it in for the
 * next packet, because blocks that did not change are taken from it.
 */
#include <gtest/gtest.h>

#include "engine/media/video_decoder.hpp"
#include "log.hpp"
#include "engine/media/video/video_fixtures.hpp"

namespace lib = kavriconverter_lib;
using lib::engine::decode_screen_video;
using lib::engine::decode_screen_video_v2;
using lib::engine::VideoDecoder;
using lib::engine::VideoImage;
using lib::engine::VideoStreamRecord;

namespace {

// codec names FFmpeg's encoder and codec_id the same format in the stream record, so the two must
// agree: flashsv is 3, flashsv2 is 6. size is given to the encoder and also parsed for the
// expected width and height.
struct FfmpegCase {
    const char* codec;
    uint8_t codec_id;
    const char* size;
    const char* extra;
};

// Decodes every packet of an FFmpeg-encoded FLV in order and compares each image with FFmpeg's
// own decode of the same file.
void compare_with_ffmpeg(const FfmpegCase& c) {
    SCOPED_TRACE(std::string(c.codec) + " " + c.size + " " + c.extra);
    kavri_test::TempDir dir;
    auto flv = dir / "in.flv";
    video_test::testsrc(flv, c.codec, c.size, "2.5", c.extra);
    if (testing::Test::HasFatalFailure()) return;
    auto packets = video_test::flv_video_packets(flv);
    ASSERT_GE(packets.size(), 20u);
    uint32_t w = 0, h = 0;
    // "150x100" gives w = 150 and h = 100; the result 2 says that both numbers were read.
    ASSERT_EQ(std::sscanf(c.size, "%ux%u", &w, &h), 2);
    auto reference = video_test::ffmpeg_rgba_frames(flv, dir / "ref.raw", w, h);
    // Packets and reference frames are paired by index below, so there must be exactly one frame
    // per packet.
    ASSERT_EQ(reference.size(), packets.size());

    VideoStreamRecord stream{.id = 1, .num_frames = uint16_t(packets.size()), .width = uint16_t(w),
                             .height = uint16_t(h), .codec = c.codec_id};
    // Holds the previous image across the loop. The first packet gets a null pointer and so has to
    // decode on its own.
    std::optional<VideoImage> last;
    size_t deltas = 0;
    for (size_t k = 0; k < packets.size(); ++k) {
        deltas += packets[k].key ? 0 : 1;
        auto image = VideoDecoder::decode_frame(packets[k].data, stream, last ? &*last : nullptr);
        ASSERT_TRUE(image) << "frame " << k;
        ASSERT_EQ(image->width, w);
        ASSERT_EQ(image->height, h);
        // Exact equality of every byte, alpha included. One wrong frame would also spoil the
        // deltas after it, so the comparison stops at the first.
        ASSERT_TRUE(image->data == reference[k]) << "frame " << k << " differs from FFmpeg's decode";
        last = std::move(image);
    }
    // With key frames alone the test would pass without the previous image ever being needed.
    EXPECT_GT(deltas, 0u) << "the fixture should hold delta frames";
}

}  // namespace

TEST(ScreenVideo, FramesEqualFfmpegDecode) {
    // "-g" sets how many frames lie between key frames, so the version 2 cases pass several key
    // frames within one run. 70x45 leaves partial blocks at the edges there as well.
    const FfmpegCase cases[] = {
        {"flashsv", 3, "160x120", ""},
        {"flashsv", 3, "150x100", ""},  // partial blocks on the right and at the top
        {"flashsv2", 6, "160x120", "-g 7"},
        {"flashsv2", 6, "70x45", "-g 5"},
    };
    for (const auto& c : cases) compare_with_ffmpeg(c);
}

TEST(ScreenVideo, UnchangedBlocksKeepThePreviousImage) {
    const uint32_t w = 40, h = 20;
    auto first = video_test::pattern_image(w, h, 1);
    // Made with another seed than the first image, so that a pixel shows which of the two it came
    // from.
    auto second = video_test::pattern_image(w, h, 90);
    auto key = decode_screen_video(video_test::sv1_packet(w, h, 16, 16, first), nullptr);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->data, first);

    // Grid 3 x 2, bottom row first: only the bottom-left block changes.
    std::vector<bool> changed = {true, false, false, false, false, false};
    auto delta = decode_screen_video(video_test::sv1_packet(w, h, 16, 16, second, changed), &*key);
    ASSERT_TRUE(delta);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            bool in_block = x < 16 && y >= h - 16;
            size_t o = (size_t(y) * w + x) * 4;
            const auto& want = in_block ? second : first;
            ASSERT_TRUE(std::equal(want.begin() + long(o), want.begin() + long(o + 4), delta->data.begin() + long(o)))
                << x << "," << y;
        }

    // Without a previous image the unchanged blocks are transparent black (v1).
    auto alone = decode_screen_video(video_test::sv1_packet(w, h, 16, 16, second, changed), nullptr);
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->data[3], 0);                                   // top-left pixel, not written
    EXPECT_EQ(alone->data[(size_t(h - 1) * w) * 4 + 3], 255);     // bottom-left pixel, written
}

TEST(ScreenVideo, PreviousImageOfAnotherSizeIsNotReused) {
    auto prev = video_test::pattern_image(20, 20, 3);
    VideoImage previous{prev, 20, 20, nullptr};
    // 32 x 17 in blocks of 16 is a grid of 2 x 2, and all four blocks are marked unchanged.
    std::vector<bool> none(4, false);
    auto image = decode_screen_video(video_test::sv1_packet(32, 17, 16, 16, video_test::pattern_image(32, 17, 0), none),
                                     &previous);
    ASSERT_TRUE(image);
    // The old image holds 20 * 20 * 4 = 1600 bytes and the new one needs 2176, so copying it would
    // read past its end. It is ignored, and the frame starts out transparent black.
    EXPECT_EQ(image->data, std::vector<uint8_t>(32 * 17 * 4, 0));
}

TEST(ScreenVideo, LogLinesAndRefusals) {
    auto cap = std::make_shared<lib::log::CaptureSink>();
    lib::log::ScopedSink guard(cap);

    auto packet = video_test::sv1_packet(33, 17, 16, 16, video_test::pattern_image(33, 17, 5));
    ASSERT_TRUE(decode_screen_video(packet, nullptr));
    // The grid is rounded up: 33 / 16 gives 3 columns and 17 / 16 gives 2 rows.
    EXPECT_TRUE(cap->contains(fmt::format(
        "[VideoDecoder] ScreenVideo V1: 33x17, block=16x16, grid=3x2, keyframe=true, data={} bytes", packet.size())));

    // One byte less than the two 16-bit size fields need.
    std::vector<uint8_t> short_data = {0x10, 0x10, 0x10};
    EXPECT_FALSE(decode_screen_video(short_data, nullptr));
    EXPECT_TRUE(cap->contains("[VideoDecoder] ScreenVideo data too short: 3 bytes"));

    std::vector<uint8_t> zero = {0x10, 0x00, 0x10, 0x10};
    EXPECT_FALSE(decode_screen_video(zero, nullptr));
    // "0x16" is no hexadecimal number here but width 0 by height 16: 0x1000 has no size in its
    // lower 12 bits.
    EXPECT_TRUE(cap->contains("[VideoDecoder] Invalid video dimensions: 0x16"));

    // A frame whose header disagrees with the stream record is refused.
    VideoStreamRecord stream{.id = 9, .num_frames = 1, .width = 32, .height = 17, .codec = 3};
    // The same packet decoded above without a record, so only the difference between 33 and 32
    // causes the refusal.
    EXPECT_FALSE(VideoDecoder::decode_frame(packet, stream, nullptr));
    EXPECT_TRUE(cap->contains("[VideoDecoder] Frame size 33x17 differs from stream id=9 (32x17); frame skipped"));

    // Empty data: no image, no message.
    cap->clear();
    EXPECT_FALSE(VideoDecoder::decode_frame({}, stream, nullptr));
    EXPECT_TRUE(cap->messages().empty());
}

TEST(ScreenVideo, V2WithoutPreviousIsOpaqueEverywhere) {
    // A v2 frame whose only block is unchanged: nothing written, still alpha 255.
    std::vector<uint8_t> packet = {0x10, 0x10, 0x10, 0x10, 0x00, 0x00, 0x00};
    // The header gives a 16 x 16 image inside one 32 x 32 block, with flags 0; the last two bytes
    // are the block's size, 0. Version 1 leaves such pixels transparent, version 2 must not.
    auto image = decode_screen_video_v2(packet, nullptr);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->data.size(), 16u * 16 * 4);
    for (size_t i = 0; i < image->data.size(); i += 4) {
        ASSERT_EQ(image->data[i], 0);
        ASSERT_EQ(image->data[i + 3], 255);
    }
}

TEST(VideoPlaceholder, CheckerboardForOtherCodecs) {
    auto cap = std::make_shared<lib::log::CaptureSink>();
    lib::log::ScopedSink guard(cap);
    VideoStreamRecord stream{.id = 4, .num_frames = 2, .width = 40, .height = 33, .codec = 2};
    std::vector<uint8_t> data = {1, 2, 3};
    // Two rounds, because the warning is expected on each call and not only the first: the count
    // below is 2.
    for (int round = 0; round < 2; ++round) {
        auto image = VideoDecoder::decode_frame(data, stream, nullptr);
        ASSERT_TRUE(image);
        ASSERT_EQ(image->width, 40u);
        ASSERT_EQ(image->height, 33u);
        // Returns the four bytes as ints, so that a failed comparison prints numbers and not
        // characters.
        auto px = [&](uint32_t x, uint32_t y) {
            const uint8_t* p = image->data.data() + (size_t(y) * 40 + x) * 4;
            return std::vector<int>{p[0], p[1], p[2], p[3]};
        };
        // Squares of 16 pixels, light where x / 16 + y / 16 is even: (16, 0) gives 1 and is dark,
        // (39, 32) gives 2 + 2 and is light although its square is cut off by the edge.
        const std::vector<int> light = {60, 60, 80, 255}, dark = {40, 40, 60, 255};
        EXPECT_EQ(px(0, 0), light);
        EXPECT_EQ(px(15, 15), light);
        EXPECT_EQ(px(16, 0), dark);
        EXPECT_EQ(px(0, 16), dark);
        EXPECT_EQ(px(16, 16), light);
        EXPECT_EQ(px(39, 32), light);
    }
    EXPECT_EQ(cap->messages(lib::log::Level::Warn).size(), 2u);
    EXPECT_TRUE(cap->contains(
        "[VideoDecoder] Unsupported codec H263 for stream id=4, use decode_all_video_frames with ffmpeg"));

    // A width of 0 is not refused: the result is an image without data, so callers cannot take a
    // returned image to have pixels.
    VideoStreamRecord empty{.id = 5, .num_frames = 1, .width = 0, .height = 16, .codec = 7};
    auto none = VideoDecoder::decode_frame(data, empty, nullptr);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->data.empty());
    EXPECT_TRUE(cap->contains("Unsupported codec H264 for stream id=5"));
}

// SWF files put the frame-type/codec byte before the packet; a bare packet whose first byte
// looks like one is still read as bare when only that reading fits the stream record.
TEST(ScreenVideo, FrameTypeByteBeforeThePacket) {
    auto img = video_test::pattern_image(33, 17, 7);
    auto bare = video_test::sv1_packet(33, 17, 16, 16, img);
    // The upper 4 bits, 1, mark a key frame and the lower ones, 3, are the codec id from the
    // record.
    std::vector<uint8_t> prefixed = {0x13};
    prefixed.insert(prefixed.end(), bare.begin(), bare.end());
    VideoStreamRecord stream{.id = 1, .num_frames = 1, .width = 33, .height = 17, .codec = 3};
    for (const auto& data : {bare, prefixed}) {
        auto image = VideoDecoder::decode_frame(data, stream, nullptr);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->data, img);
    }

    auto wide = video_test::pattern_image(801, 16, 2);
    // 801 is 0x321, and a block width of 32 puts 1 in the top 4 bits, so the packet starts with
    // 0x13 0x21. Skipping the first byte would give 0x2100, a width of 256, which does not fit the
    // record; only the bare reading gives 801.
    auto look_alike = video_test::sv1_packet(801, 16, 32, 16, wide);
    // Guards the fixture: with another first byte the decode below would no longer test the
    // ambiguity.
    ASSERT_EQ(look_alike[0], 0x13);
    VideoStreamRecord wide_stream{.id = 2, .num_frames = 1, .width = 801, .height = 16, .codec = 3};
    auto image = VideoDecoder::decode_frame(look_alike, wide_stream, nullptr);
    ASSERT_TRUE(image);
    EXPECT_EQ(image->data, wide);
}

// v2 features the native decoder lacks show the placeholder with their warning; damaged data
// still gives no image.
TEST(VideoPlaceholder, UnsupportedScreenVideoV2Features) {
    auto cap = std::make_shared<lib::log::CaptureSink>();
    lib::log::ScopedSink guard(cap);
    const VideoStreamRecord stream{.id = 9, .num_frames = 1, .width = 16, .height = 16, .codec = 6};
    const std::vector<uint8_t> head = {0x00, 0x10, 0x00, 0x10, 0x00};  // 16 x 16, one 16 x 16 block
    // Adds a single block with its size in front to the fixed header, so a case has to give only
    // the block's own bytes.
    auto with_block = [&](const std::vector<uint8_t>& payload) {
        return video_test::cat(head, video_test::sized_block(payload));
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> data;
        const char* warning;
    };
    // The second case repeats the first behind a 0x16 byte, key frame and codec 6, so the feature
    // has to be recognised after the byte is skipped. In the headers, flag 0x01 is the custom
    // palette and 0x02 the I-frame image.
    const Case cases[] = {
        {"custom palette", {0x00, 0x10, 0x00, 0x10, 0x01, 0, 0},
         "[VideoDecoder] ScreenVideoV2 frame with a custom palette is not supported"},
        {"custom palette after the frame-type byte", {0x16, 0x00, 0x10, 0x00, 0x10, 0x01, 0, 0},
         "[VideoDecoder] ScreenVideoV2 frame with a custom palette is not supported"},
        {"I-frame image", {0x00, 0x10, 0x00, 0x10, 0x02, 0, 0},
         "[VideoDecoder] ScreenVideoV2 frame with an I-frame image is not supported"},
        {"priming from the current frame", with_block({0x02, 0, 0, 0x78}),
         "[VideoDecoder] ScreenVideoV2 block 0 primes from the current frame, not supported"},
    };
    // The expected pixels come from the library's own placeholder, so this test does not depend on
    // its colours.
    const auto placeholder = lib::engine::placeholder_image(16, 16);
    ASSERT_TRUE(placeholder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        auto image = VideoDecoder::decode_frame(c.data, stream, nullptr);
        // Called directly, decode_screen_video_v2 returns nothing for these features; decode_frame
        // is what puts the placeholder in its place.
        ASSERT_TRUE(image);
        EXPECT_EQ(image->width, 16u);
        EXPECT_EQ(image->height, 16u);
        EXPECT_EQ(image->data, placeholder->data);
        EXPECT_TRUE(cap->contains(c.warning));
    }

    cap->clear();
    // 0x08 holds colour depth 1, which counts as damage and not as a missing feature. So there is
    // no placeholder, and the caller can tell the two apart.
    EXPECT_FALSE(VideoDecoder::decode_frame(with_block({0x08, 0x78, 0x9c}), stream, nullptr));
    EXPECT_TRUE(cap->contains("invalid colour depth 1"));
}
