#include "device/host_clock.h"

#include <time.h>

#include <algorithm>
#include <cmath>

#include "device/clock.h"

namespace kl {

namespace {

// A wall clock that disagrees with the carried-forward reading by more than this has been set
// (by hand, by NTP stepping it, or by a change of summer time): follow it.
constexpr double kResyncSeconds = 1.0;

// Plain arithmetic rather than fmod/remainder: the terminal then needs no maths library pages.
double wrapDay(double seconds) {
  return seconds - std::floor(seconds / kSecondsPerDay) * kSecondsPerDay;
}

// The difference of two times of day, taken the short way round midnight.
double dayDifference(double seconds) {
  return seconds - std::floor(seconds / kSecondsPerDay + 0.5) * kSecondsPerDay;
}

}  // namespace

double wallSecondsSinceMidnight() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  localtime_r(&now.tv_sec, &local);
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + std::min(local.tm_sec, 59) +
         static_cast<double>(now.tv_nsec) / 1e9;
}

HostClock::HostClock() {
  anchor(monotonicSeconds());
}

void HostClock::anchor(double monotonic) {
  anchorMonotonic_ = monotonic;
  anchorTimeOfDay_ = wallSecondsSinceMidnight();
}

double HostClock::monotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double HostClock::exactSecondsSinceMidnight() {
  const double monotonic = monotonicSeconds();
  double reading = wrapDay(anchorTimeOfDay_ + (monotonic - anchorMonotonic_));
  const double drift = dayDifference(wallSecondsSinceMidnight() - reading);
  if (std::fabs(drift) > kResyncSeconds) {
    anchor(monotonic);
    reading = anchorTimeOfDay_;
  }
  return reading;
}

double HostClock::secondsSinceMidnight() {
  return tickFloor(exactSecondsSinceMidnight());
}

std::optional<double> napTimeout(bool untilTick, double timeOfDay,
                                 std::optional<double> keyDeadline, double keyClockNow) {
  std::optional<double> timeout;
  if (untilTick) {
    timeout = std::min(nextTickAfter(timeOfDay), kSecondsPerDay) - timeOfDay;
  }
  if (keyDeadline) {
    const double untilKey = std::max(0.0, *keyDeadline - keyClockNow);
    timeout = timeout ? std::min(*timeout, untilKey) : untilKey;
  }
  if (timeout) timeout = std::max(0.0, *timeout);
  return timeout;
}

}  // namespace kl
