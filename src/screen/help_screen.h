// The help page of ALT+H.
#pragma once

#include "core/terminal_state.h"

namespace kl {

[[noreturn]] void showHelp(TerminalState& ts);

}  // namespace kl
