// Time and pauses, handed in so tests can fix the one and skip the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace quorvel {

using Clock = std::function<std::chrono::system_clock::time_point()>;
using Sleeper = std::function<void(std::chrono::milliseconds)>;

Clock system_clock();
Sleeper real_sleeper();

// Whole seconds since 1970-01-01 UTC, fractions dropped; 0 for a clock set before 1970.
int64_t now_unix(const Clock& clock);

// A clock that always reads `seconds` after the epoch (negative reads before it).
Clock fixed_clock(int64_t seconds);

}  // namespace quorvel
