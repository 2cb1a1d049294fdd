// The PC timer tick: the clock advances in steps of 65536 / 1193182 s (about 1/18.2 s).
#pragma once

namespace kl {

inline constexpr double kTickSeconds = 65536.0 / 1193182.0;
inline constexpr double kSecondsPerDay = 86400.0;

// A reading quantized to the last tick at or before `seconds`.
double tickFloor(double seconds);
// The time of the first tick after `seconds`.
double nextTickAfter(double seconds);

}  // namespace kl
