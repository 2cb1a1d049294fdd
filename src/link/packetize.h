// Cutting the message line into packet texts and listing them in the sent window.
#pragma once

#include "core/terminal_state.h"
#include "link/codec.h"

namespace kl {

// Cut messageLine into the packet slots, list them in the sent window and show that sending has
// begun.
void packetizeMessage(TerminalState& ts);

}  // namespace kl
