// Cutting the message line into packet texts and listing them in the sent window.
#pragma once

#include "core/terminal_state.h"

namespace kl {

inline constexpr int kPacketTextLimit = 32;

void packetizeMessage(TerminalState& ts);

}  // namespace kl
