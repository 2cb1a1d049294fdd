// Sending one packet with the address handshake, and the time-out of a silent unit.
#pragma once

#include "core/terminal_state.h"

namespace kl {

inline constexpr int kAckAttempts = 10;
inline constexpr float kAckWindowSeconds = 0.5f;

void sendNextPacket(TerminalState& ts);

}  // namespace kl
