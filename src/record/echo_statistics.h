// Both ends of a round trip: which message an echo names and what became of it (the range
// test's side), and what the responder sent back or left (the far end's side). Both are made
// from link events, so the log, the summary and the chart agree.
#pragma once

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "record/link_event.h"

namespace kl {

// The echoes of the messages the range test sent, by outcome, and the round trips of the
// intact ones in milliseconds, in the order they came.
struct EchoStatistics {
  int intact = 0;
  int corrupted = 0;
  int late = 0;
  int missing = 0;
  std::vector<double> roundTripMilliseconds;
  std::optional<EchoChecked> latest;

  int messages() const { return intact + corrupted + late + missing; }
  // Intact of the messages with an outcome; none before the first.
  std::optional<double> percent() const;
};

// What the responder did with the messages addressed to it.
struct ResponderStatistics {
  int heard = 0;                // whole messages addressed to this unit
  int echoed = 0;               // sent back
  std::map<int, int> echoedTo;  // by the address they went back to
  std::map<NotEchoedReason, int> notEchoed;
};

void countEcho(EchoStatistics& statistics, const EchoChecked& event);
// A responder's session: every message it sends is an echo, and what is addressed to its unit
// is what it was asked to send back.
inline bool isResponder(const SessionStarted& event) {
  return event.mode == SessionMode::responder;
}
void countEchoSent(ResponderStatistics& statistics, const MessageStarted& event);
void countHeard(ResponderStatistics& statistics, const MessageReceived& event);
void countNotEchoed(ResponderStatistics& statistics, const NotEchoed& event);

// "echoes: 18 of 20 intact (90.0%), 1 corrupted, 1 missing; round trip median 1.92 s, p95
// 2.41 s, max 2.60 s" with its line end; empty before the first outcome.
std::string echoSummaryLine(const EchoStatistics& statistics);
// "responder: echoed 12 of 13 messages (12 to 2); not echoed: 1 own echo" with its line end;
// empty when nothing was addressed to the unit.
std::string responderSummaryLine(const ResponderStatistics& statistics);
// "1.92 s": a round trip in milliseconds as the summary shows it.
std::string roundTripText(double milliseconds);
// "intact", "corrupted", "late", "missing".
std::string_view echoResultText(EchoResult result);
// "intact 0.56 s", "late 7.10 s", "missing", "corrupted".
std::string echoOutcomeText(const EchoChecked& event);
// "queue full", "own echo" ...
std::string_view notEchoedReasonText(NotEchoedReason reason);

// The range test's side: the message whose echo is awaited, and the earlier ones whose echo
// never came in time, which a late echo may still name.
struct EchoTracker {
  struct Sent {
    int message = 0;
    std::string text;
    double startedAt = 0;  // its first lead byte
  };
  std::optional<Sent> awaited;
  std::deque<Sent> missing;          // the most recent kMissingKept
  std::deque<std::string> answered;  // texts of earlier messages with their outcome, as many
};
inline constexpr size_t kMissingKept = 1000;

// Message `message` with `text` starts at `at`: its echo is awaited from now on.
void awaitEcho(EchoTracker& tracker, int message, std::string text, double at);
// A message came from the TO address at `at`: the outcome it gives, if it gives one (a copy of
// an earlier message that has its outcome gives none, and so does any message heard while no
// echo is awaited and none is missing).
std::optional<EchoChecked> hearEcho(EchoTracker& tracker, const std::string& text, double at);
// The awaited echo has not come in time.
std::optional<EchoChecked> giveUpOnEcho(EchoTracker& tracker, double at);

}  // namespace kl
