/*
 * Checks that now_unix reads a Clock and turns its time point into whole seconds since 1970. The
 * fractional part is dropped, and any instant before the epoch reads as zero. The real system
 * clock is also checked against std::time.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <ctime>

namespace quorvel {
namespace {

using namespace std::chrono_literals;

// A Clock that always returns the same instant, given as an offset from the epoch, so each case
// reads a known time.
Clock clock_at(std::chrono::system_clock::duration since_epoch) {
  return [since_epoch] { return std::chrono::system_clock::time_point(since_epoch); };
}

TEST(NowUnix, WholeSecondsSince1970AndZeroBefore) {
  struct Case {
    std::chrono::system_clock::duration since_epoch;
    int64_t expected;
  };
  // 1900ms gives 1 because the fraction is dropped, and 1700000000s + 999ms gives 1700000000. Both
  // -500ms and a year before the epoch give 0, not a negative count, so pre-epoch readings are
  // clamped.
  const Case cases[] = {
      {0s, 0}, {1900ms, 1}, {1700000000s + 999ms, 1700000000}, {-500ms, 0}, {-86400s * 365, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(now_unix(clock_at(c.since_epoch)), c.expected) << c.since_epoch.count();
  }
  EXPECT_EQ(now_unix(fixed_clock(42)), 42);
  EXPECT_EQ(now_unix(fixed_clock(-42)), 0);
}

TEST(NowUnix, TheSystemClockReadsTheTimeOfDay) {
  // The system reading must fall between two std::time calls taken around it.
  int64_t before = std::time(nullptr);
  int64_t now = now_unix(system_clock());
  EXPECT_GE(now, before);
  EXPECT_LE(now, std::time(nullptr));
}

}  // namespace
}  // namespace quorvel
