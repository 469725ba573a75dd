/*
 * Keeps a per-thread list of held ranked locks and aborts when a new one does not rank above them
 * all; RankedLock records before locking, so a wrong order is reported instead of deadlocking.
 */
#include "platform/lock_order.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

namespace kavriconverter_lib::platform::lock_order {

namespace {

// The ranked locks the calling thread holds, in the order it took them.
thread_local std::vector<LockRank> t_held;

}  // namespace

void note_acquire(const LockRank& lock) {
    for (const LockRank& held : t_held) {
        if (held.rank >= lock.rank) {
            std::fprintf(stderr, "lock order violation: taking `%s` while holding `%s`\n", lock.name, held.name);
            std::fflush(stderr);
            std::abort();
        }
    }
    t_held.push_back(lock);
}

void note_release(const LockRank& lock) {
    auto latest = std::find_if(t_held.rbegin(), t_held.rend(),
                               [&](const LockRank& held) { return held.rank == lock.rank && std::string_view(held.name) == lock.name; });
    // `base()` of a reverse iterator points one element past it, so stepping on first gives the
    // matched record itself.
    if (latest != t_held.rend()) t_held.erase(std::next(latest).base());
}

}  // namespace kavriconverter_lib::platform::lock_order
