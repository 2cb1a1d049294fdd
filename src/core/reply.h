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
// The main loop's reader: gather what waits as readReply does, then hand out in replyText the
// first whole frame held, cut by what frames say about themselves (bytes in front of it are
// noise and dropped), and keep the rest held. A frame still incomplete stays held to be
// completed by the bytes that come next; when those have settled and it is still incomplete,
// its first byte is dropped and the search goes on. Held bytes with no frame in them are handed
// out in blocks of at most 35, as readReply does.
void readNextFrame(TerminalState& ts);
// Whether the bytes held contain a whole frame, to be handed out without waiting for new bytes.
bool holdsWholeFrame(const TerminalState& ts);
// Turn the 3-byte status reply in replyText into the status text of the packet in flight.
void decodeStatusReply(TerminalState& ts);

}  // namespace kl
