// Sending one packet with the address handshake, and the time-out of a silent unit.
#pragma once

#include "core/terminal_state.h"
#include "link/codec.h"

namespace kl {

inline constexpr int kAckAttempts = 10;
inline constexpr float kAckWindowSeconds = kAddressAckWait;

void sendNextPacket(TerminalState& ts);

// Whether the send position moves back to the first packet when a send ends. A time-out leaves
// it where the unit fell silent; every other end rewinds it.
enum class SendPosition { keep, rewind };
// End the message being sent: no packet waits for its status and none is left to send. The
// screen is the caller's to clear.
void endSend(TerminalState& ts, SendPosition position = SendPosition::rewind);
// A restart of the screen empties the packet slots and discards a status reply waiting, so a
// message still being sent could only go on with empty packets or wait for ever: it ends here,
// and with it the incoming message, as on ESC. Nothing changes while no message is being sent.
void endSendBeforeRestart(TerminalState& ts);

}  // namespace kl
