// The polling main loop: its three entries, one pass, the key dispatch and the reset of sending.
#pragma once

#include "core/loop_control.h"
#include "core/terminal_state.h"

namespace kl {

// The steps of an entry up to the start of a pass: restartScreen redraws and discards waiting
// bytes, then restartIdle empties the packet slots and parks the cursor on the entry line.
void enterLoop(TerminalState& ts, LoopEntry entry);
// One ordinary pass, from nextPass. Returns at its end; may throw ContinueAt.
void runPass(TerminalState& ts);
// Whether the loop may give the processor away after a pass: nothing is ready to send, no
// telemetry break is due and no whole frame is held.
bool loopIsIdle(const TerminalState& ts);
// Runs the loop for ever from `entry`; leaves only by ProgramExit or TerminationRequested.
[[noreturn]] void runMainLoop(TerminalState& ts, LoopEntry entry);

// Dispatch `key` through the key table in its fixed order.
void dispatchKey(TerminalState& ts);

// ESC: abandon the message being sent and clear the sent window and entry area.
[[noreturn]] void resetSending(TerminalState& ts);

}  // namespace kl
