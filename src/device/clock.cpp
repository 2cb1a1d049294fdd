#include "device/clock.h"

#include <cmath>

namespace kl {

double tickFloor(double seconds) { return std::floor(seconds / kTickSeconds) * kTickSeconds; }

double nextTickAfter(double seconds) {
  return (std::floor(seconds / kTickSeconds) + 1.0) * kTickSeconds;
}

}  // namespace kl
