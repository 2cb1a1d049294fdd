// How an operation leaves the pass that called it: it continues the main loop at one of the
// loop's entries, or ends the program. Includes nothing, so that any folder may use it.
#pragma once

namespace kl {

enum class LoopEntry { restartScreen, restartIdle, nextPass };

// Thrown by an operation that continues the main loop at one of its entries instead of returning;
// the loop catches it and goes on there. Nothing else catches it.
struct ContinueAt {
  LoopEntry entry;
};

// Thrown by the exit question when the operator confirms it.
struct ProgramExit {
  int status = 0;
};

// End the current pass and continue the main loop at `entry`.
[[noreturn]] inline void continueAt(LoopEntry entry) {
  throw ContinueAt{entry};
}

}  // namespace kl
