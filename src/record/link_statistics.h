// Link statistics, made from the link events of one session: per destination the messages and
// packets sent, the statuses by kind, time-outs, packets that ended without a status and the
// status times; messages received per source address; lost-packet reports.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/echo_statistics.h"
#include "record/event_sink.h"

namespace kl {

// The smallest whole number at or above `value` (|value| < 2^63), as std::ceil gives it: std::ceil
// is a call into the maths library, which the terminal would then load for nothing else.
inline double wholeAtOrAbove(double value) {
  const auto whole = static_cast<double>(static_cast<long long>(value));
  return whole < value ? whole + 1 : whole;
}

// The statuses a unit reports, in the order they are listed.
enum class StatusKind : uint8_t {
  rxOk,
  rxOkOn1,  // .. rxOkOn1 + 8 for "RX OK ON 9"
  linkFault = rxOkOn1 + 9,
  remoteLinkFault,
  broadcastFinished,
};
inline constexpr int kStatusKinds = static_cast<int>(StatusKind::broadcastFinished) + 1;
// The kind of a shown status text; none for a text that is not a status.
std::optional<StatusKind> statusKindOf(std::string_view text);
std::string_view statusKindText(StatusKind kind);
inline bool isDelivered(StatusKind kind) {
  return kind <= static_cast<StatusKind>(static_cast<int>(StatusKind::rxOkOn1) + 8);
}

// Where the messages went: the TO address, or every unit; telemetry messages apart.
struct Destination {
  int toAddress = 0;
  bool broadcast = false;
  bool telemetry = false;
  bool operator==(const Destination&) const = default;
  // Broadcast and telemetry packets are left out of the delivery.
  bool countsForDelivery() const { return !broadcast && !telemetry; }
};
// Where the message of `place` went.
Destination destinationOf(const MessagePlace& place);
// "to 2", "broadcast", "telemetry to 2", "telemetry broadcast".
std::string destinationName(const Destination& destination);

struct DestinationStatistics {
  Destination destination;
  int messages = 0;
  // Packets whose lead byte went out at least once; each ends in one status, the time-out or
  // no status.
  int packetsSent = 0;
  std::array<int, kStatusKinds> statuses{};
  int timeouts = 0;
  int noStatus = 0;
  // Packets that are not among those sent: none of their lead bytes could be written (the port
  // was not open), or the range test was asked to stop while they were in flight.
  int notSent = 0;
  int interrupted = 0;
  std::vector<double> statusMilliseconds;  // in the order they came

  int delivered() const;
};

// Status times of one destination: median (of an even count, the mean of the two middle ones),
// 95th percentile (nearest rank) and maximum.
struct StatusTimeFigures {
  double median = 0;
  double p95 = 0;
  double max = 0;
};
std::optional<StatusTimeFigures> statusTimeFigures(std::vector<double> milliseconds);

// The outcome of the latest packet that had one: the status shown, or "time-out" or "no status".
struct LastOutcome {
  std::string text;
  std::optional<double> milliseconds;  // the status time; none without a status
};

struct LinkStatistics {
  std::optional<LastOutcome> lastOutcome;
  std::vector<DestinationStatistics> destinations;  // in the order they were first used
  std::map<int, int> receivedFrom;                  // source address: messages
  std::array<int, 3> lostReports{};                 // kinds 1, 2, 3

  // The destination of each message, as its message event said.
  std::map<int, Destination> messageDestinations;

  EchoStatistics echoes;
  // The session is the responder's: every message it sends is an echo.
  bool responder = false;
  ResponderStatistics responderEchoes;
  std::vector<Outage> outages;  // in the order they ended
  // The first lead byte the port took, and the end of the session (the clock of its last event
  // until endedAt is set): the span that the link's availability is taken over.
  std::optional<double> firstWrittenAt;
  std::optional<double> endedAt;
  // A log's own availability figure, which a report cannot make again: the log does not hold the
  // time of the first lead byte.
  std::optional<double> loggedAvailablePercent;
  double lastEventAt = 0;
};

void countEvent(LinkStatistics& statistics, const LinkEvent& event);

// The statistics as an event sink of their own.
struct StatisticsSink final : EventSink {
  explicit StatisticsSink(LinkStatistics& statistics) : statistics(statistics) {}
  void record(const LinkEvent& event) override { countEvent(statistics, event); }
  LinkStatistics& statistics;
};

// Nothing sent and nothing received: there is nothing to report.
bool isEmpty(const LinkStatistics& statistics);
int messagesReceived(const LinkStatistics& statistics);
int lostReports(const LinkStatistics& statistics);
// Over the destinations that count for it.
struct Delivery {
  int sent = 0;
  int delivered = 0;
  std::optional<double> percent() const;
};
Delivery overallDelivery(const LinkStatistics& statistics);
Delivery destinationDelivery(const DestinationStatistics& destination);

// "95.0%": a percentage as the summary shows it.
std::string percentText(double percent);
// "6.7 s": an outage's seconds as the summary shows them.
std::string outageSecondsText(double seconds);
// "1 packet", "3 packets".
std::string counted(int count, std::string_view one, std::string_view many);
// The outages of a session: how many of each kind, the longest, and the share of the time from
// the first packet written to the end that the link was available (none before a packet was
// written).
struct OutageFigures {
  int count = 0;
  int port = 0;
  int unit = 0;
  double longestSeconds = 0;
  double totalSeconds = 0;
  std::optional<double> availablePercent;
};
OutageFigures outageFigures(const LinkStatistics& statistics);

// A few lines like ping's closing lines; empty for a session that sent and received nothing.
std::string summaryText(const LinkStatistics& statistics);

}  // namespace kl
