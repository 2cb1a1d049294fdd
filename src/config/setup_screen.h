// The set-up page for TO address, port and baud rate, and the save question.
#pragma once

#include "core/terminal_state.h"

namespace kl {

void runSetupScreen(TerminalState& ts);

}  // namespace kl
