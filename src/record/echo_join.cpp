/*
 * Keeps the index of each message's latest outcome, so that an echo arriving afterwards leads back
 * to that row.
 */
#include "record/echo_join.h"

namespace kl {

void startEchoJoin(EchoJoin& join) {
  join.lastOutcome.clear();
}

void joinOutcome(EchoJoin& join, int message, size_t index) {
  // Overwrites the earlier index: after outcomes at 4 and 5 for one message, its echo finds 5.
  join.lastOutcome[message] = index;
}

std::optional<size_t> outcomeOfEcho(const EchoJoin& join, const EchoChecked& echo) {
  const auto found = join.lastOutcome.find(echo.message);
  if (found == join.lastOutcome.end()) return std::nullopt;
  return found->second;
}

JoinedEcho joinedEcho(const EchoChecked& echo) {
  const bool timed = echo.result == EchoResult::intact || echo.result == EchoResult::late;
  return {.result = echo.result, .roundTripMilliseconds = timed ? echo.milliseconds : std::nullopt};
}

}  // namespace kl
