// Waits for a state, never for a fixed time. The ceilings only end a hung run: they lie far
// beyond what an honest wait takes on a loaded machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

namespace kavri_test {

inline constexpr std::chrono::milliseconds kHungRunCeiling = std::chrono::minutes(3);

// Polls `done` until it holds; false when the ceiling passes first.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds ceiling = kHungRunCeiling);

// Polls `count` until it has kept one value for `interval`, and returns that value; nullopt when
// it is still moving at the ceiling.
std::optional<std::uint64_t> held_still(const std::function<std::uint64_t()>& count,
                                        std::chrono::milliseconds interval,
                                        std::chrono::milliseconds ceiling = kHungRunCeiling);

}  // namespace kavri_test
