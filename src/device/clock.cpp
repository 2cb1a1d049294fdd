#include "device/clock.h"

#include <cmath>

namespace kl {

namespace {
// The tick a time falls in; a time that lies on a tick up to rounding counts as that tick.
double tickNumber(double seconds) {
  return std::floor(seconds / kTickSeconds + 1e-6);
}
}  // namespace

double tickFloor(double seconds) {
  return tickNumber(seconds) * kTickSeconds;
}

double nextTickAfter(double seconds) {
  return (tickNumber(seconds) + 1.0) * kTickSeconds;
}

}  // namespace kl
