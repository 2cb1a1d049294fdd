// Decoding the status replies that the line reader (core/line_reader.h) hands out.
#pragma once

#include "core/line_reader.h"
#include "core/terminal_state.h"

namespace kl {

// Turn the 3-byte status reply in replyText into the status text of the packet in flight.
void decodeStatusReply(TerminalState& ts);

}  // namespace kl
