/*
 * Feeds damaged and exaggerated Screen Video packets, versions 1 and 2, to the decoders and checks
 * that they refuse or absorb them. The first tests build packets by hand, each wrong in one known
 * way, and look for the matching log text or for untouched pixels. The last one damages real
 * FFmpeg packets at random and passes each decoded image on as the next packet's previous one. In
 * both ways the output must keep the size that the header and the stream record allow.
 */
#include <gtest/gtest.h>

#include <random>

#include "engine/media/video_decoder.hpp"
#include "log.hpp"
#include "engine/media/video/video_fixtures.hpp"

namespace lib = kavriconverter_lib;
using lib::engine::decode_screen_video;
using lib::engine::decode_screen_video_v2;
using lib::engine::VideoDecoder;
using lib::engine::VideoImage;
using lib::engine::VideoStreamRecord;
using video_test::cat;
using video_test::sized_block;

namespace {

// A valid v2 key frame of one 16 x 16 BGR block, as the delta cases' previous image.
VideoImage v2_key() {
    std::vector<uint8_t> bgr(16 * 16 * 3, 0x40);
    auto block = cat({0x00}, video_test::zlib_compress(bgr));
    auto image = decode_screen_video_v2(cat({0x10, 0x10, 0x10, 0x10, 0x00}, sized_block(block)), nullptr);
    // An EXPECT, because a failed ASSERT can only leave a function that returns nothing. An empty
    // image is returned instead, and the failure is already recorded.
    EXPECT_TRUE(image && image->key_frame);
    return image ? *image : VideoImage{};
}

}  // namespace

TEST(ScreenVideoHostile, MalformedPacketsAreRefused) {
    auto cap = std::make_shared<lib::log::CaptureSink>();
    lib::log::ScopedSink guard(cap);
    const std::vector<uint8_t> v1_head = {0x10, 0x10, 0x10, 0x10};  // 16 x 16, blocks 32 x 32
    // Each 16-bit field holds the block size divided by 16, minus 1, in its top 4 bits and the
    // image size in the lower 12: 0x0010 is 16 and 16, 0x1010 above is 32 and 16. The fifth byte
    // holds the v2 flags.
    const std::vector<uint8_t> v2_head = {0x00, 0x10, 0x00, 0x10, 0x00};
    VideoImage key = v2_key();
    struct Case {
        const char* name;
        int version;
        std::vector<uint8_t> data;
        const char* message;
    };
    std::vector<uint8_t> bgr_ok(16 * 16 * 3, 1);
    const Case cases[] = {
        {"block larger than the packet", 1, cat(v1_head, {0x40, 0x00, 1, 2, 3}), "declares 16384 bytes but only 3 remain"},
        {"v2 block larger than the packet", 2, cat(v2_head, {0xFF, 0xFF, 0x00}), "declares 65535 bytes"},
        {"I-frame image", 2, {0x00, 0x10, 0x00, 0x10, 0x02, 0, 0}, "I-frame image is not supported"},
        {"custom palette", 2, {0x00, 0x10, 0x00, 0x10, 0x01, 0, 0}, "custom palette is not supported"},
        {"colour depth 1", 2, cat(v2_head, sized_block({0x08, 0x78, 0x9c})), "invalid colour depth 1"},
        {"prime from the current frame", 2, cat(v2_head, sized_block({0x02, 0, 0, 0x78})), "primes from the current"},
        {"diff header cut off", 2, cat(v2_head, sized_block({0x04, 0x00})), "is truncated"},
        {"diff lines past the block", 2, cat(v2_head, sized_block({0x04, 10, 7, 0x78})), "changes lines 10+7 of 16"},
        {"prime without key frame", 2, cat(v2_head, sized_block(cat({0x01}, video_test::zlib_compress(bgr_ok)))),
         "delta frame without its key frame"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this a message from an earlier case could satisfy the check.
        cap->clear();
        auto image = c.version == 1 ? decode_screen_video(c.data, nullptr) : decode_screen_video_v2(c.data, nullptr);
        EXPECT_FALSE(image);
        EXPECT_TRUE(cap->contains(c.message)) << (cap->messages().empty() ? "" : cap->messages().back());
    }

    // A primed block against a key frame of another size is refused as well.
    auto other = cat({0x00, 0x20, 0x00, 0x20, 0x00}, std::vector<uint8_t>(6, 0));
    // 16 x 16 blocks on a 32 x 32 frame make four. The six zero bytes above are the sizes of three
    // empty blocks, so this is the fourth: 3 bytes long, with 0x01 asking for priming from the 16
    // x 16 key.
    other.insert(other.end(), {0x00, 0x03, 0x01, 0x03, 0x00});
    EXPECT_FALSE(decode_screen_video_v2(other, &key));
}

TEST(ScreenVideoHostile, CorruptAndOversizedBlockDataStaysBounded) {
    // Garbage in place of zlib data, and a block that inflates far beyond its pixels.
    std::vector<uint8_t> garbage = {0x10, 0x10, 0x10, 0x10, 0x00, 0x04, 0xDE, 0xAD, 0xBE, 0xEF};
    auto image = decode_screen_video(garbage, nullptr);
    ASSERT_TRUE(image);
    // Unreadable block data costs only that block. The frame is still returned, with the pixels as
    // they were at the start, all zero.
    EXPECT_EQ(image->data, std::vector<uint8_t>(16 * 16 * 4, 0));

    std::vector<uint8_t> bomb_raw(4u << 20, 0x7F);
    auto bomb = video_test::zlib_compress(bomb_raw);
    // The block's size field has 16 bits, so the compressed data has to fit in it.
    ASSERT_LT(bomb.size(), 65535u);
    auto packet = cat({0x00, 0x10, 0x00, 0x10}, sized_block(bomb));
    image = decode_screen_video(packet, nullptr);
    ASSERT_TRUE(image);
    // 4 MiB were packed, but the block needs 16 * 16 * 3 = 768 bytes. The rest is dropped and the
    // image stays at 1024 bytes.
    EXPECT_EQ(image->data.size(), 16u * 16 * 4);
    EXPECT_EQ(image->data[0], 0x7F);

    // A short block (too few pixels) leaves its pixels as they were.
    auto few = cat({0x00, 0x10, 0x00, 0x10}, sized_block(video_test::zlib_compress(std::vector<uint8_t>(30, 9))));
    image = decode_screen_video(few, nullptr);
    ASSERT_TRUE(image);
    // 30 bytes would fill 10 of the 256 pixels, yet not even those are written: a block is applied
    // whole or not at all.
    EXPECT_EQ(image->data, std::vector<uint8_t>(16 * 16 * 4, 0));

    // v2 hybrid data that ends inside a 15-bit colour.
    auto hybrid = cat({0x10}, video_test::zlib_compress({0x85}));
    // 0x10 selects colour depth 2, and the set top bit of 0x85 opens a two-byte colour whose
    // second byte is missing. The frame must still come back.
    EXPECT_TRUE(decode_screen_video_v2(cat({0x00, 0x10, 0x00, 0x10, 0x00}, sized_block(hybrid)), nullptr));
}

TEST(ScreenVideoHostile, DeclaredSizesNeverDriveAllocation) {
    auto cap = std::make_shared<lib::log::CaptureSink>();
    lib::log::ScopedSink guard(cap);
    // A placeholder for a record of 65535 x 65535 would be 16 GiB.
    VideoStreamRecord huge{.id = 2, .num_frames = 1, .width = 65535, .height = 65535, .codec = 4};
    std::vector<uint8_t> data = {1};
    // Refused on the record's size alone, before a buffer is made.
    EXPECT_FALSE(VideoDecoder::decode_frame(data, huge, nullptr));
    EXPECT_TRUE(cap->contains("[VideoDecoder] Video stream id=2 is too large: 65535x65535"));

    // A 4-byte header claiming 4095 x 4095 against a 16 x 16 stream is refused before decoding.
    VideoStreamRecord small{.id = 3, .num_frames = 1, .width = 16, .height = 16, .codec = 3};
    // 0x0FFF means blocks of 16 and a size of 4095, the largest that 12 bits can hold. As RGBA
    // this would be about 67 MB.
    std::vector<uint8_t> big = {0x0F, 0xFF, 0x0F, 0xFF};
    EXPECT_FALSE(VideoDecoder::decode_frame(big, small, nullptr));
    small.codec = 6;
    // Version 2 has a flags byte after the sizes, so its header needs one byte more to be
    // complete.
    big.push_back(0);
    EXPECT_FALSE(VideoDecoder::decode_frame(big, small, nullptr));
    EXPECT_TRUE(cap->contains("Frame size 4095x4095 differs from stream id=3 (16x16)"));
}

// Mutated FFmpeg-made packets, decoded in sequence as a stream would be: never a crash.
TEST(ScreenVideoHostile, MutatedPacketsNeverCrash) {
    kavri_test::TempDir dir;
    auto cap = std::make_shared<lib::log::CaptureSink>(lib::log::Level::Error);
    lib::log::ScopedSink guard(cap);
    for (auto [codec, id] : {std::pair{"flashsv", 3}, std::pair{"flashsv2", 6}}) {
        auto flv = dir / (std::string(codec) + ".flv");
        // "-g 3" puts a key frame at every third place, which gives the mutations both key and
        // delta frames to work on.
        video_test::testsrc(flv, codec, "48x40", "0.6", "-g 3");
        // A failed ASSERT inside the helper leaves only the helper, so the test has to stop by
        // itself.
        if (HasFatalFailure()) return;
        auto packets = video_test::flv_video_packets(flv);
        ASSERT_FALSE(packets.empty());
        // The seed is fixed per codec, so a failing round can be repeated.
        std::mt19937 rng(id);
        for (int round = 0; round < 300; ++round) {
            std::optional<VideoImage> last;
            for (const auto& pk : packets) {
                std::vector<uint8_t> data = pk.data;
                // 0 to 3 edits. Untouched packets are wanted too: they supply good images for
                // damaged deltas to build on.
                int edits = int(rng() % 4);
                for (int e = 0; e < edits && !data.empty(); ++e) {
                    switch (rng() % 3) {
                        case 0: data[rng() % data.size()] ^= uint8_t(1u << (rng() % 8)); break;
                        // Always shortens, possibly to nothing. The loop therefore checks for
                        // empty data, as the remainder by a size of 0 would be undefined.
                        case 1: data.resize(rng() % data.size()); break;
                        default: data[rng() % data.size()] = uint8_t(rng()); break;
                    }
                }
                VideoStreamRecord stream{.id = 1, .num_frames = 6, .width = 48, .height = 40, .codec = uint8_t(id)};
                // After a refused packet the last good image stays in use, so later deltas can
                // meet a previous image they were not made for.
                auto image = VideoDecoder::decode_frame(data, stream, last ? &*last : nullptr);
                if (image) {
                    // Whatever the damage, a returned image must have a buffer that fits its own
                    // width and height at 4 bytes per pixel.
                    ASSERT_EQ(image->data.size(), size_t(image->width) * image->height * 4);
                    last = std::move(image);
                }
            }
        }
    }
}
