// Reassembling the messages that remote units send into the received window.
#pragma once

#include <cstddef>

#include "core/terminal_state.h"

namespace kl {

inline constexpr size_t kShownMessageLimit = 79;
// rxMessageText keeps at most this many bytes; the oldest go first.
inline constexpr size_t kRxMessageLimit = 4096;
// How long a report of a broken sequence stands before the screen starts afresh.
inline constexpr float kLostReportSeconds = 0.5f;

void handleIncomingPacket(TerminalState& ts);

}  // namespace kl
