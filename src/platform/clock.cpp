/*
 * Supplies the real clock and sleeper, a frozen clock, and a reader turning any clock into whole
 * Unix seconds.
 */
#include "platform/clock.h"

#include <thread>

namespace quorvel {

Clock system_clock() {
  return [] { return std::chrono::system_clock::now(); };
}

Sleeper real_sleeper() {
  return [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
}

int64_t now_unix(const Clock& clock) {
  auto since_epoch = clock().time_since_epoch();
  // A clock before the epoch reads 0 rather than a negative count.
  if (since_epoch.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
}

Clock fixed_clock(int64_t seconds) {
  return [seconds] { return std::chrono::system_clock::time_point(std::chrono::seconds(seconds)); };
}

}  // namespace quorvel
