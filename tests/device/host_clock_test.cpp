// The host clock: local time of day carried by the monotonic clock, in PC timer ticks.
#include "device/host_clock.h"

#include <cmath>
#include <optional>

#include <gtest/gtest.h>

#include "device/clock.h"

namespace kl {
namespace {

// The difference of two times of day, across midnight the short way round.
double dayDifference(double a, double b) {
  // std::remainder takes the nearest whole number of days away, so the result stays within half a
  // day either way: 0.0 against a reading 0.03 s before midnight gives 0.03, not almost minus a
  // day.
  return std::remainder(a - b, kSecondsPerDay);
}

TEST(HostClockTest, ReadingsAreLocalTimeOfDayOnTickBoundaries) {
  HostClock clock;
  for (int i = 0; i < 20; ++i) {
    const double reading = clock.secondsSinceMidnight();
    ASSERT_GE(reading, 0.0);
    ASSERT_LT(reading, kSecondsPerDay);
    // A reading on a tick divides into a whole number, but for floating-point error.
    const double ticks = reading / kTickSeconds;
    EXPECT_NEAR(ticks, std::round(ticks), 1e-6) << reading << " is not on a tick";
    // The wall clock runs on between ticks, so it may differ by up to one tick; the 0.05 s allows
    // for delay between the two reads.
    EXPECT_LT(std::fabs(dayDifference(wallSecondsSinceMidnight(), reading)), kTickSeconds + 0.05);
  }
}

TEST(HostClockTest, TheReadingAdvancesOneTickAtATime) {
  HostClock clock;
  double previous = clock.secondsSinceMidnight();
  int steps = 0;
  const double start = HostClock::monotonicSeconds();
  // About four ticks; bounded by the monotonic clock should the reading never move.
  while (steps < 4 && HostClock::monotonicSeconds() - start < 2.0) {
    const double reading = clock.secondsSinceMidnight();
    // Polls without sleeping; continue goes back through the loop condition, so the time limit
    // still holds.
    if (reading == previous) continue;
    const double step = dayDifference(reading, previous);
    // Midnight ends the day's last, shorter tick.
    if (reading != 0.0) {
      EXPECT_NEAR(step, kTickSeconds, 1e-6);
    }
    previous = reading;
    ++steps;
  }
  EXPECT_EQ(steps, 4);
  const double elapsed = HostClock::monotonicSeconds() - start;
  // The first step may come right after start, partway through a tick, so four steps span only
  // three intervals between them.
  EXPECT_GT(elapsed, 3 * kTickSeconds);
}

TEST(HostClockTest, TheMonotonicReadingNeverGoesBack) {
  double previous = HostClock::monotonicSeconds();
  for (int i = 0; i < 1000; ++i) {
    const double now = HostClock::monotonicSeconds();
    // Equal readings pass, as two calls may fall within the clock's resolution.
    ASSERT_GE(now, previous);
    previous = now;
  }
}

TEST(NapTimeoutTest, ANapLastsUntilTheNextTickOrTheKeyDeadlineWhicheverComesFirst) {
  const double t = 1000 * kTickSeconds;  // on a tick
  struct Case {
    const char* what;
    bool untilTick;
    double timeOfDay;
    // On the scale of the 100.0 passed as the current time, not of timeOfDay: 100.025 is 0.025 s
    // away, and 99.0 gives 0.0 rather than -1.
    std::optional<double> keyDeadline;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {"nothing timed: no limit", false, t + 0.01, std::nullopt, std::nullopt},
      {"on a tick: a whole tick", true, t, std::nullopt, kTickSeconds},
      {"within a tick: the rest of it", true, t + 0.02, std::nullopt, kTickSeconds - 0.02},
      {"the day's last tick ends at midnight", true, kSecondsPerDay - 0.01, std::nullopt, 0.01},
      {"a lone ESC before the tick", true, t, 100.025, 0.025},
      {"a lone ESC after the tick", true, t, 100.5, kTickSeconds},
      {"a lone ESC without a tick", false, t, 100.3, 0.3},
      {"a deadline already passed", false, t, 99.0, 0.0},
  };
  for (const Case& c : cases) {
    const std::optional<double> timeout =
        napTimeout(c.untilTick, c.timeOfDay, c.keyDeadline, 100.0);
    // Stops here on a mismatch, so the dereference below has a value.
    ASSERT_EQ(timeout.has_value(), c.expected.has_value()) << c.what;
    if (c.expected) {
      EXPECT_NEAR(*timeout, *c.expected, 1e-9) << c.what;
    }
  }
}

}  // namespace
}  // namespace kl
