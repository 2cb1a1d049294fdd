/*
 * Decides what became of each sent message's echo, and turns counts of such outcomes into lines of
 * text. A message goes from awaitEcho to either hearEcho or giveUpOnEcho, which move its text out
 * of the awaited slot into the answered or the missing list of the tracker. The outcomes they
 * return are what countEcho tallies, and echoSummaryLine reads that tally. The responder's counts
 * are kept apart and have their own summary line.
 */
#include "record/echo_statistics.h"

#include <algorithm>
#include <cstdio>

#include "record/link_statistics.h"

namespace kl {

std::optional<double> EchoStatistics::percent() const {
  // Without this check the first call would divide zero by zero.
  if (messages() == 0) return std::nullopt;
  return 100.0 * intact / messages();
}

// Every result but late adds one message to the total; a late one moves a message already counted
// as missing, so 3 missing and 0 late become 2 and 1 and messages() stays the same.
void countEcho(EchoStatistics& statistics, const EchoChecked& event) {
  statistics.latest = event;
  switch (event.result) {
    case EchoResult::intact:
      statistics.intact += 1;
      if (event.milliseconds) statistics.roundTripMilliseconds.push_back(*event.milliseconds);
      return;
    case EchoResult::corrupted:
      statistics.corrupted += 1;
      return;
    case EchoResult::late:
      // It takes the place of the message's missing echo.
      if (statistics.missing > 0) statistics.missing -= 1;
      // The round trip is not added to the list here, so a slow late echo does not shift the
      // median or p95 of the intact ones.
      statistics.late += 1;
      return;
    case EchoResult::missing:
      statistics.missing += 1;
      return;
  }
}

void countEchoSent(ResponderStatistics& statistics, const MessageStarted& event) {
  statistics.echoed += 1;
  statistics.echoedTo[event.place.toAddress] += 1;
}

void countHeard(ResponderStatistics& statistics, const MessageReceived& event) {
  // Broadcasts are not addressed to the unit.
  if (event.toAddress != 0) statistics.heard += 1;
}

void countNotEchoed(ResponderStatistics& statistics, const NotEchoed& event) {
  statistics.notEchoed[event.reason] += 1;
}

std::string roundTripText(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", milliseconds / 1000);
  return text;
}

std::string echoSummaryLine(const EchoStatistics& statistics) {
  const auto percent = statistics.percent();
  if (!percent) return {};
  std::string line = "echoes: " + std::to_string(statistics.intact) + " of " +
                     std::to_string(statistics.messages()) + " intact (" + percentText(*percent) +
                     ")";
  const std::pair<int, const char*> others[] = {{statistics.corrupted, "corrupted"},
                                                {statistics.late, "late"},
                                                {statistics.missing, "missing"}};
  for (const auto& [count, name] : others) {
    if (count > 0) line += ", " + std::to_string(count) + " " + name;
  }
  // With no figures to show, the line ends after the counts.
  if (const auto figures = statusTimeFigures(statistics.roundTripMilliseconds)) {
    line += "; round trip median " + roundTripText(figures->median) + ", p95 " +
            roundTripText(figures->p95) + ", max " + roundTripText(figures->max);
  }
  return line + "\n";
}

std::string_view echoResultText(EchoResult result) {
  switch (result) {
    case EchoResult::intact:
      return "intact";
    case EchoResult::corrupted:
      return "corrupted";
    case EchoResult::late:
      return "late";
    case EchoResult::missing:
      return "missing";
  }
  // Reached only by a value outside the enumerators; the switch returns for each named one.
  return "missing";
}

std::string echoOutcomeText(const EchoChecked& event) {
  std::string text{echoResultText(event.result)};
  if (event.milliseconds) text += " " + roundTripText(*event.milliseconds);
  return text;
}

std::string_view notEchoedReasonText(NotEchoedReason reason) {
  switch (reason) {
    case NotEchoedReason::queueFull:
      return "queue full";
    case NotEchoedReason::ownEcho:
      return "own echo";
    case NotEchoedReason::empty:
      return "empty";
    case NotEchoedReason::tooLong:
      return "too long";
  }
  return "queue full";
}

std::string responderSummaryLine(const ResponderStatistics& statistics) {
  // Either count alone is enough for a line, so echoes sent while nothing was heard are still
  // reported.
  if (statistics.heard == 0 && statistics.echoed == 0) return {};
  std::string line = "responder: echoed " + std::to_string(statistics.echoed) + " of " +
                     std::to_string(statistics.heard) +
                     (statistics.heard == 1 ? " message" : " messages");
  if (!statistics.echoedTo.empty()) {
    std::string to;
    // The map is ordered, so the addresses come out ascending, as in "3 to 2, 1 to 7".
    for (const auto& [address, count] : statistics.echoedTo) {
      if (!to.empty()) to += ", ";
      to += std::to_string(count) + " to " + std::to_string(address);
    }
    line += " (" + to + ")";
  }
  if (!statistics.notEchoed.empty()) {
    std::string reasons;
    for (const auto& [reason, count] : statistics.notEchoed) {
      if (!reasons.empty()) reasons += ", ";
      reasons += std::to_string(count) + " " + std::string{notEchoedReasonText(reason)};
    }
    line += "; not echoed: " + reasons;
  }
  return line + "\n";
}

namespace {

// Holds the texts that already gave an outcome, dropping the oldest beyond kMissingKept, so memory
// stays bounded in a long session.
void rememberAnswered(EchoTracker& tracker, std::string text) {
  tracker.answered.push_back(std::move(text));
  if (tracker.answered.size() > kMissingKept) tracker.answered.pop_front();
}

}  // namespace

// Replaces whatever was awaited without giving it an outcome, so giveUpOnEcho has to run first if
// the previous message is to count as missing.
void awaitEcho(EchoTracker& tracker, int message, std::string text, double at) {
  tracker.awaited = EchoTracker::Sent{.message = message, .text = std::move(text), .startedAt = at};
}

// Matches by text alone, in a fixed order: the awaited message, then the missing ones, then the
// answered ones. Only a text that fits none of them while an echo is awaited counts as a corrupted
// echo.
std::optional<EchoChecked> hearEcho(EchoTracker& tracker, const std::string& text, double at) {
  const auto since = [at](const EchoTracker::Sent& sent) {
    // Times are in seconds and the result in milliseconds: sent at 10.0 and heard at 12.5 gives
    // 2500. A clock reading before the start gives 0 rather than a negative trip.
    return std::max(0.0, (at - sent.startedAt) * 1000);
  };
  if (tracker.awaited && tracker.awaited->text == text) {
    const EchoChecked intact{.at = at,
                             .message = tracker.awaited->message,
                             .result = EchoResult::intact,
                             .milliseconds = since(*tracker.awaited),
                             .text = {}};
    // The text is moved out only after the event has been filled from the same entry, and before
    // reset destroys it.
    rememberAnswered(tracker, std::move(tracker.awaited->text));
    tracker.awaited.reset();
    return intact;
  }
  // The search runs from the oldest entry, so of two missing messages with equal text the earlier
  // one is matched first. The awaited message stays awaited.
  const auto late = std::find_if(tracker.missing.begin(), tracker.missing.end(),
                                 [&](const EchoTracker::Sent& sent) { return sent.text == text; });
  if (late != tracker.missing.end()) {
    const EchoChecked event{.at = at,
                            .message = late->message,
                            .result = EchoResult::late,
                            .milliseconds = since(*late),
                            .text = {}};
    rememberAnswered(tracker, std::move(late->text));
    // Erasing the entry lets a message turn late only once; a second copy of its text is then
    // found among the answered ones.
    tracker.missing.erase(late);
    return event;
  }
  if (!tracker.awaited) return std::nullopt;
  // A repeated copy of an earlier echo must not use up the awaited one: if A was answered and B is
  // awaited, another A gives nothing and B can still come back intact.
  if (std::find(tracker.answered.begin(), tracker.answered.end(), text) != tracker.answered.end()) {
    return std::nullopt;
  }
  const EchoChecked corrupted{.at = at,
                              .message = tracker.awaited->message,
                              .result = EchoResult::corrupted,
                              .milliseconds = std::nullopt,
                              .text = text};
  // What is remembered is the text that was sent, not the damaged one heard, so a good copy
  // arriving later is not taken for a corrupted echo of the next message.
  rememberAnswered(tracker, std::move(tracker.awaited->text));
  tracker.awaited.reset();
  return corrupted;
}

std::optional<EchoChecked> giveUpOnEcho(EchoTracker& tracker, double at) {
  if (!tracker.awaited) return std::nullopt;
  const EchoChecked missing{.at = at,
                            .message = tracker.awaited->message,
                            .result = EchoResult::missing,
                            .milliseconds = std::nullopt,
                            .text = {}};
  // The entry keeps its start time, so a late echo's round trip is measured from the original
  // sending. Past kMissingKept the oldest entry is dropped and its echo can no longer be matched
  // as late.
  tracker.missing.push_back(std::move(*tracker.awaited));
  if (tracker.missing.size() > kMissingKept) tracker.missing.pop_front();
  tracker.awaited.reset();
  return missing;
}

}  // namespace kl
