// kltest's exit statuses: one table for every way the program runs (the full-screen terminal,
// the range test, the port listing, help and version).
#pragma once

namespace kl {

// Ended as asked: the exit question answered, help, version or the port listing shown, a range
// test run to its end.
inline constexpr int kExitOk = 0;
// The terminal cannot be used (an unknown type or one that cannot address the cursor, a window
// too small and the operator gave up).
inline constexpr int kExitTerminalUnusable = 1;
// The range test delivered fewer packets than --min-delivery asks for.
inline constexpr int kExitBelowMinDelivery = 1;
// The command line is wrong, or an output file cannot be written (checked at the start).
inline constexpr int kExitUsageError = 2;
// The range test cannot use the unit or the port.
inline constexpr int kExitUnitUnusable = 3;
// Everything else went as asked, but an output failed: standard output (a closed pipe, a full
// disk), the chart at the end, or the log, which then stopped before its end.
inline constexpr int kExitOutputFailed = 4;

// Ended by signal `signal`, as a shell reports it.
constexpr int exitStatusForSignal(int signal) {
  return 128 + signal;
}

}  // namespace kl
