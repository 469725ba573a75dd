/*
 * Checks that ranked locks are taken in rising order, with the leaf rank last. note_acquire and
 * note_release work on ranks alone, so the order tests need no mutex, while RankedLock ties a rank
 * to a real one for a scope.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "platform/lock_order.hpp"

namespace {

using namespace kavriconverter_lib::platform;

constexpr LockRank kFirst{1, "first"};
constexpr LockRank kSecond{2, "second"};
constexpr LockRank kLeaf{kLeafRank, "leaf"};

TEST(LockOrder, RanksInOrderAndReleasesOutOfOrderPass) {
    lock_order::note_acquire(kFirst);
    lock_order::note_acquire(kSecond);
    lock_order::note_acquire(kLeaf);
    // Only taking is checked for order. Dropping the lowest rank first, with higher ones held,
    // must neither abort nor leave an entry behind.
    lock_order::note_release(kFirst);
    lock_order::note_release(kLeaf);
    lock_order::note_release(kSecond);
    // Nothing is held any more, so any order starts afresh.
    lock_order::note_acquire(kSecond);
    lock_order::note_release(kSecond);
    lock_order::note_acquire(kFirst);
    lock_order::note_release(kFirst);
}

TEST(LockOrderDeathTest, WrongOrderAbortsNamingBothLocks) {
    EXPECT_DEATH(
        {
            lock_order::note_acquire(kSecond);
            lock_order::note_acquire(kFirst);
        },
        "lock order violation: taking `first` while holding `second`");
    // An equal rank is refused as well, which catches a thread about to block on a lock it already
    // holds.
    EXPECT_DEATH(
        {
            lock_order::note_acquire(kFirst);
            lock_order::note_acquire(kFirst);
        },
        "taking `first` while holding `first`");
    EXPECT_DEATH(
        {
            lock_order::note_acquire(kLeaf);
            lock_order::note_acquire(kSecond);
        },
        "taking `second` while holding `leaf`");
}

TEST(LockOrder, RankedLockHoldsTheMutex) {
    std::mutex mutex;
    {
        RankedLock lock(mutex, kFirst);
        EXPECT_FALSE(mutex.try_lock());
    }
    EXPECT_TRUE(mutex.try_lock());
    // The successful try_lock above took the mutex, and destroying a locked one is undefined.
    mutex.unlock();
}

}  // namespace
