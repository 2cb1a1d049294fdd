// Commands for the local unit: node address, battery test, self test, warm reset.
#pragma once

#include "core/terminal_state.h"

namespace kl {

void setNodeAddress(TerminalState& ts);  // CTRL+N; leaves key = ALT+A
void testBattery(TerminalState& ts);     // ALT+V
void runSelfTest(TerminalState& ts);     // ALT+T
void resetUnit(TerminalState& ts);       // ALT+R

}  // namespace kl
