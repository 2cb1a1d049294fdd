// The help page of ALT+H. The caller ends a message being sent first: the redraw afterwards
// empties the packet slots.
#pragma once

#include "core/terminal_state.h"

namespace kl {

[[noreturn]] void showHelp(TerminalState& ts);

}  // namespace kl
