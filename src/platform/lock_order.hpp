// Ranked locks: each lock that takes part in a fixed lock order has a rank, and a thread may
// take a ranked lock only while every ranked lock it holds has a lower rank. A leaf lock has the
// highest rank: nothing ranked is taken while it is held. Builds with KAVRI_LOCK_ORDER_CHECK
// (Debug and sanitizer builds) check every RankedLock and abort on a wrong order, naming both
// locks; other builds only lock.
#pragma once

#include <mutex>

namespace kavriconverter_lib::platform {

#ifdef KAVRI_LOCK_ORDER_CHECK
inline constexpr bool kLockOrderChecks = true;
#else
inline constexpr bool kLockOrderChecks = false;
#endif

inline constexpr int kLeafRank = 1 << 30;

struct LockRank {
    int rank;
    const char* name;
};

namespace lock_order {

// Records that the calling thread is about to take `lock`. When it already holds a ranked lock
// of the same or a higher rank, writes "lock order violation: taking `a` while holding `b`" to
// standard error and aborts.
void note_acquire(const LockRank& lock);
// Records that the calling thread released `lock` (the latest record of it).
void note_release(const LockRank& lock);

}  // namespace lock_order

// A held std::mutex with a rank; released when the object goes away.
class RankedLock {
public:
    RankedLock(std::mutex& mutex, const LockRank& rank) : rank_(rank) {
        if constexpr (kLockOrderChecks) lock_order::note_acquire(rank_);
        lock_ = std::unique_lock(mutex);
    }
    ~RankedLock() {
        lock_.unlock();
        if constexpr (kLockOrderChecks) lock_order::note_release(rank_);
    }
    RankedLock(const RankedLock&) = delete;
    RankedLock& operator=(const RankedLock&) = delete;

private:
    LockRank rank_;
    std::unique_lock<std::mutex> lock_;
};

}  // namespace kavriconverter_lib::platform
