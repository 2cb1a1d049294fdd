// Start-up: load the configuration, open the port, poll the unit, greet, enter the main loop.
#pragma once

#include "core/terminal_state.h"

namespace kl {

// The whole run of the terminal on `ts`; returns the exit status when the operator confirms exit.
int runTerminal(TerminalState& ts);

}  // namespace kl
