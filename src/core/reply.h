// Reading the local unit's reply bursts and decoding status replies.
#pragma once

#include <cstddef>

#include "core/terminal_state.h"

namespace kl {

// The largest data packet is the longest block the reader hands out.
inline constexpr size_t kReplyBlockLength = kLongestDataPacket;
// Bytes held in rxPending beyond this are dropped, oldest first.
inline constexpr size_t kRxPendingLimit = 4096;

// Gather a burst (until the line has been quiet up to the next clock tick) and hand out at most
// 35 characters in replyText; the rest waits in rxPending.
void readReply(TerminalState& ts);
// Turn the 3-byte status reply in replyText into the status text of the packet in flight.
void decodeStatusReply(TerminalState& ts);

}  // namespace kl
