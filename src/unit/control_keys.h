// Mode, address and control keys.
#pragma once

#include "core/terminal_state.h"

namespace kl {

void toggleBroadcast(TerminalState& ts);               // ALT+B
void toggleTelemetry(TerminalState& ts);               // CTRL+T
void stepToAddress(TerminalState& ts, int step);       // ALT+I (+1), ALT+D (-1)
[[noreturn]] void readUnitAddress(TerminalState& ts);  // ALT+A
[[noreturn]] void clearTerminal(TerminalState& ts);    // ALT+C
void confirmExit(TerminalState& ts);                   // ALT+X; throws ProgramExit on Y
[[noreturn]] void openSetup(TerminalState& ts);        // ALT+S

}  // namespace kl
