// Hostile SWF input for loading, file information and analysis: clear errors or results,
// never a crash, a hang or an over-read.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "engine/document/swf_analyzer.hpp"
#include "engine/document/swf_runtime.hpp"
#include "support/test_env.hpp"
#include "swf_fixtures.hpp"

namespace {

using namespace kavriconverter_lib::engine;
using namespace swf_load_test;

TEST(SwfLoadHostile, DeepSpriteNestingIsBounded) {
    Bytes nested = show_frame();
    // Each round wraps everything built so far in one more sprite, so the innermost has id 1 and
    // the outermost id 200.
    for (int level = 0; level < 200; ++level) nested = define_sprite(static_cast<std::uint16_t>(level + 1), nested);
    const Bytes bytes = swf_file(concat({nested, end_tag()}));
    auto analysis = analyze_bytes(bytes);
    ASSERT_TRUE(analysis) << analysis.error();
    // The depth has only an upper limit, which leaves the analyser free to stop descending before
    // level 200.
    EXPECT_LE(analysis->stats.max_sprite_depth, 200u);
    EXPECT_TRUE(analysis->stats.has_nested_sprites);
    EXPECT_TRUE(load_swf_bytes(bytes));
}

TEST(SwfLoadHostile, GarbageAndTruncatedFilesGiveErrorsOrResults) {
    kavri_test::TempDir dir;
    // The starting movie is already irregular: its action record announces five bytes of data, but
    // only the closing zero follows.
    const Bytes good = swf_file(concat({define_shape(1, 1, 1), do_action({0x96, 0x05, 0x00}), define_sound(2),
                                        define_sprite(3, do_abc(50)), show_frame(), end_tag()}));
    // The fixed seed repeats the same damage on every run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (Packing packing : {Packing::Fws, Packing::Cws, Packing::Zws}) {
        // The damage is done after packing, so it hits the compressed stream itself.
        const Bytes packed = pack(good, packing);
        for (int round = 0; round < 60; ++round) {
            Bytes bytes = packed;
            if (round % 2 == 0) {
                // The first 8 bytes always survive, so signature and length stay intact and the
                // damage reaches the later stages. For 100 bytes the new size is 8 to 99, so
                // something is always cut off.
                bytes.resize(8 + rng() % (bytes.size() - 8));
            } else {
                for (int i = 0; i < 6; ++i) bytes[8 + rng() % (bytes.size() - 8)] = static_cast<std::uint8_t>(rng());
            }
            (void)load_swf_bytes(bytes);
            (void)analyze_bytes(bytes);
            // One path is reused and truncated each round. The temporary stream closes at the end
            // of its statement, so the bytes are on disk before the file is read.
            const auto path = dir / "h.swf";
            std::ofstream(path, std::ios::binary | std::ios::trunc)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            (void)read_swf_info(path);
        }
    }
    // A header declaring a 4 GiB body that is not there.
    Bytes huge = {'C', 'W', 'S', 10, 0xFF, 0xFF, 0xFF, 0xFF, 0x78, 0x9C};
    // Only two bytes of zlib data follow the header, so both calls must report an error.
    EXPECT_FALSE(load_swf_bytes(huge));
    EXPECT_FALSE(analyze_bytes(huge));
}

}  // namespace
