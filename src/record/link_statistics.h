// Link statistics, made from the link events of one session: per destination the messages and
// packets sent, the statuses by kind, time-outs, packets that ended without a status and the
// status times; messages received per source address; lost-packet reports; and for the chart
// the outcome of every packet and the delivery of every message.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/event_sink.h"

namespace kl {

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

// The outcome of one packet, for the chart.
enum class PacketOutcome : uint8_t { delivered, deliveredOnRetry, fault, noStatus };
struct PacketMark {
  double seconds = 0;  // from the start of the session
  int message = 0;
  int packet = 0;
  PacketOutcome outcome = PacketOutcome::noStatus;
  std::optional<double> milliseconds;  // the status time; none for a time-out or no status
  int retries = 0;                     // n of "RX OK ON n"
  std::string text;                    // the status, or "time-out" / "no status"
};

// The packets of one message that count for the delivery.
struct MessageDelivery {
  int message = 0;
  double seconds = 0;  // when its last packet's outcome came
  int sent = 0;
  int delivered = 0;
};

struct LinkStatistics {
  std::optional<double> startedAt;                  // the first event's clock reading
  std::vector<DestinationStatistics> destinations;  // in the order they were first used
  std::map<int, int> receivedFrom;                  // source address: messages
  std::array<int, 3> lostReports{};                 // kinds 1, 2, 3
  // For the chart only: without one, a long log is read without keeping a mark a packet.
  bool keepsChartFigures = true;
  std::vector<PacketMark> marks;
  std::vector<MessageDelivery> deliveries;

  // The destination of each message, as its message event said.
  std::map<int, Destination> messageDestinations;
};

void countEvent(LinkStatistics& statistics, const LinkEvent& event);
// With the chart's time of the event, `chartSeconds`, apart from its clock reading: a session
// gives the time its log line is stamped with, so that a chart drawn again from the log is the
// same picture.
void countEvent(LinkStatistics& statistics, const LinkEvent& event, double chartSeconds);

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
// The delivery of the last `window` messages that count for it, after each of them.
struct DeliveryPoint {
  double seconds = 0;
  double percent = 0;
};
std::vector<DeliveryPoint> slidingDelivery(const LinkStatistics& statistics, size_t window = 10);

// "95.0%": a percentage as the summary shows it.
std::string percentText(double percent);
// "1 packet", "3 packets".
std::string counted(int count, std::string_view one, std::string_view many);

// A few lines like ping's closing lines; empty for a session that sent and received nothing.
std::string summaryText(const LinkStatistics& statistics);

}  // namespace kl
