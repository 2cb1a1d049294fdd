#include "device/clock.h"

#include <cmath>

namespace kl {

double tickFloor(double seconds) {
  return std::floor(seconds / kTickSeconds) * kTickSeconds;
}

double nextTickAfter(double seconds) {
  double next = (std::floor(seconds / kTickSeconds) + 1.0) * kTickSeconds;
  // A reading that lies on a tick up to rounding must still move on by a whole tick.
  if (next - seconds < kTickSeconds * 1e-6) next += kTickSeconds;
  return next;
}

}  // namespace kl
