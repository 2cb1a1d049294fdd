// A length of time in seconds as the timespec that ppoll and nanosleep take.
#pragma once

#include <time.h>

#include <cmath>

namespace kl {

// Negative lengths count as none.
inline timespec toTimespec(double seconds) {
  seconds = seconds > 0 ? seconds : 0.0;
  const double whole = std::floor(seconds);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = static_cast<long>((seconds - whole) * 1e9);
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace kl
