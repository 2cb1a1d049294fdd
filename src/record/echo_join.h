// Where a message's echo shows beside its packets' outcomes: on the outcome of the packet that
// completed the message (its last outcome), the earlier packets of the message without one. A late
// echo takes the place of the missing one it follows. Message numbers count within one session, so
// a new session starts the join afresh. The CSV, the map and the bands all join by this one rule.
#pragma once

#include <cstddef>
#include <optional>
#include <unordered_map>

#include "record/link_event.h"

namespace kl {

struct EchoJoin {
  // Each message's last outcome so far: its index among the outcomes the caller keeps.
  std::unordered_map<int, size_t> lastOutcome;
};

// What an outcome row shows of its message's echo.
struct JoinedEcho {
  EchoResult result = EchoResult::missing;
  std::optional<double> roundTripMilliseconds;  // intact and late
};

void startEchoJoin(EchoJoin& join);
// Message `message` had an outcome, kept at `index`.
void joinOutcome(EchoJoin& join, int message, size_t index);
// The index of the outcome that `echo` belongs to; none when its message had no outcome kept.
std::optional<size_t> outcomeOfEcho(const EchoJoin& join, const EchoChecked& echo);
JoinedEcho joinedEcho(const EchoChecked& echo);

}  // namespace kl
