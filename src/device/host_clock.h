// The host's time of day: seconds since local midnight, carried forward by the monotonic clock so
// that waits keep their length whatever happens to the wall clock, and quantized to PC timer
// ticks.
#pragma once

#include <optional>

#include "device/clock.h"

namespace kl {

class HostClock {
 public:
  HostClock();

  // Seconds since local midnight, on the last tick at or before now.
  double secondsSinceMidnight();
  // The same, not quantized: 0 <= reading < 86400.
  double exactSecondsSinceMidnight();
  // A reading that only ever grows, for deadlines that must not wrap at midnight.
  static double monotonicSeconds();

 private:
  void anchor(double monotonic);

  double anchorMonotonic_ = 0;
  double anchorTimeOfDay_ = 0;
};

// Local time of day from the wall clock.
double wallSecondsSinceMidnight();

// How long a nap may last, in seconds (nullopt: no limit): until the clock's next tick when
// `untilTick`, and no later than `keyDeadline` (a reading of the key clock, compared with
// `keyClockNow`). The next tick after the last one of the day is midnight.
std::optional<double> napTimeout(bool untilTick, double timeOfDay,
                                 std::optional<double> keyDeadline, double keyClockNow);

}  // namespace kl
