/*
 * Pins down lookup, byte accounting and eviction of a bitmap cache with a budget in MiB. The tests
 * pass frame numbers by hand to insert and get; the entry with the lowest last-used frame is
 * evicted first. Sizes come from the buffers, not from the key's width and height, so a 4x4 key
 * can carry a quarter MiB.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/render/bitmap_cache.hpp"

using namespace kavriconverter_lib::engine;

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

BitmapKey key(uint64_t hash, uint16_t id = 1, uint32_t w = 4, uint32_t h = 4) { return BitmapKey{hash, w, h, id}; }

SharedRgba bytes(uint64_t n, uint8_t fill = 7) { return std::make_shared<const std::vector<uint8_t>>(n, fill); }

}  // namespace

TEST(BitmapCache, HitsMissesAndKeys) {
    BitmapCache cache;
    EXPECT_EQ(cache.budget_mb(), 256u);
    EXPECT_EQ(cache.budget_bytes(), 268435456u);
    EXPECT_FALSE(cache.get(key(1), 0));

    cache.insert(key(1, 5), bytes(64, 1), 3);
    // Same bytes under another character id, and the other key fields: distinct entries.
    for (const BitmapKey& other : {key(1, 6), key(2, 5), key(1, 5, 8, 2), key(1, 5, 4, 5)}) {
        // The key with 8x2 has as many pixels as 4x4 and must still miss.
        EXPECT_FALSE(cache.get(other, 4));
    }
    cache.insert(key(1, 6), bytes(64, 2), 4);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.total_bytes(), 128u);

    const SharedRgba stored = bytes(64, 3);
    cache.insert(key(1, 7), stored, 5);
    auto hit = cache.get(key(1, 7), 9);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->rgba, stored);  // shared, not copied
    EXPECT_EQ(hit->last_used_frame, 9u);
    // Fill 1 shows that the later insert under id 6 did not overwrite this entry.
    EXPECT_EQ(cache.get(key(1, 5), 9)->rgba->front(), 1);
}

TEST(BitmapCache, EvictsLeastRecentlyUsedFirst) {
    BitmapCache cache(1);  // 1 MiB
    const uint64_t quarter = kMiB / 4;
    // Frames 3, 1, 2 differ from the insertion order, so evicting by insertion order would fail
    // below.
    cache.insert(key(1), bytes(quarter), 3);
    cache.insert(key(2), bytes(quarter), 1);
    cache.insert(key(3), bytes(quarter), 2);
    // Needed = budget exactly: nothing goes.
    cache.insert(key(4), bytes(quarter), 4);
    EXPECT_EQ(cache.size(), 4u);
    EXPECT_EQ(cache.total_bytes(), kMiB);

    // One more byte: the entry of frame 1 goes, and nothing else.
    cache.insert(key(5), bytes(1), 5);
    EXPECT_FALSE(cache.contains(key(2)));
    EXPECT_TRUE(cache.contains(key(1)) && cache.contains(key(3)) && cache.contains(key(4)));
    EXPECT_EQ(cache.total_bytes(), 3 * quarter + 1);

    // Half the budget: frame 2 goes first, then frame 3.
    cache.insert(key(6), bytes(2 * quarter), 6);
    EXPECT_FALSE(cache.contains(key(3)));
    EXPECT_FALSE(cache.contains(key(1)));
    EXPECT_TRUE(cache.contains(key(4)) && cache.contains(key(5)) && cache.contains(key(6)));
    EXPECT_EQ(cache.total_bytes(), 3 * quarter + 1);
}

TEST(BitmapCache, HitProtectsAnOlderEntry) {
    BitmapCache cache(1);
    cache.insert(key(1), bytes(kMiB / 2), 0);
    cache.insert(key(2), bytes(kMiB / 2), 5);
    // The hit lifts key 1 from frame 0 to 10, past key 2 at frame 5.
    ASSERT_TRUE(cache.get(key(1), 10));
    cache.insert(key(3), bytes(16), 11);
    EXPECT_TRUE(cache.contains(key(1)));
    EXPECT_FALSE(cache.contains(key(2)));
}

TEST(BitmapCache, OversizedEntryIsStoredThenEvictedFirst) {
    BitmapCache cache(1);
    cache.insert(key(1), bytes(100), 0);
    // Larger than the whole budget: key 1 is evicted, yet the entry is kept and the total stays
    // over budget.
    cache.insert(key(2), bytes(kMiB + 10), 1);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_TRUE(cache.contains(key(2)));
    EXPECT_EQ(cache.total_bytes(), kMiB + 10);

    // A single byte is enough to push the oversized entry out.
    cache.insert(key(3), bytes(1), 2);
    EXPECT_FALSE(cache.contains(key(2)));
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.total_bytes(), 1u);
}
