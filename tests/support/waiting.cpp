/*
 * Polls a caller's callback against a steady-clock deadline, sleeping briefly between calls, until
 * a condition holds or a counter stops moving.
 */
#include "support/waiting.hpp"

#include <thread>

namespace kavri_test {

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::chrono::milliseconds kPoll{2};

}  // namespace

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds ceiling) {
    const auto deadline = Clock::now() + ceiling;
    while (Clock::now() < deadline) {
        if (done()) return true;
        std::this_thread::sleep_for(kPoll);
    }
    // One last check after the deadline: a zero ceiling still calls done once, and a state reached
    // during the final sleep counts.
    return done();
}

std::optional<std::uint64_t> held_still(const std::function<std::uint64_t()>& count,
                                        std::chrono::milliseconds interval, std::chrono::milliseconds ceiling) {
    const auto deadline = Clock::now() + ceiling;
    std::uint64_t value = count();
    auto since = Clock::now();
    while (Clock::now() < deadline) {
        std::this_thread::sleep_for(kPoll);
        const std::uint64_t now = count();
        if (now != value) {
            value = now;
            // Every change restarts the quiet period, so the interval is measured for the returned
            // value alone.
            since = Clock::now();
        } else if (Clock::now() - since >= interval) {
            return value;
        }
    }
    return std::nullopt;
}

}  // namespace kavri_test
