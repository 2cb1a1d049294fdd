// A picture of a run as a self-contained SVG file that a browser opens: the status time of every
// packet over the run, one mark per packet coloured by its outcome, and the delivery over a
// sliding window of ten messages on an axis of its own, and a shaded band for each outage.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/event_sink.h"
#include "record/link_statistics.h"

namespace kl {

// The outcome of one packet.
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

// What came back of one message the range test sent (with --echo): a late echo takes the place
// of the message's missing one.
struct RoundTripMark {
  double seconds = 0;  // when its outcome came
  int message = 0;
  EchoResult result = EchoResult::missing;
  std::optional<double> milliseconds;  // intact and late
};

// A time the link was out, from the start of the session.
struct OutageBand {
  double fromSeconds = 0;
  double toSeconds = 0;
  OutageKind kind = OutageKind::port;
};

// What the chart draws, gathered from the events: the outcome of every packet and the delivery
// of every message. A session keeps it only when a chart is asked for.
struct ChartRecord final : EventSink {
  void record(const LinkEvent& event) override;

  std::optional<double> startedAt;  // the first event's clock reading
  std::vector<PacketMark> marks;
  std::vector<MessageDelivery> deliveries;
  std::vector<RoundTripMark> roundTrips;
  std::vector<OutageBand> outages;
};

// The delivery of the last `window` messages that count for it, after each of them.
struct DeliveryPoint {
  double seconds = 0;
  double percent = 0;
};
std::vector<DeliveryPoint> slidingDelivery(const ChartRecord& chart, size_t window = 10);
// The share of intact echoes among the last `window` messages' echoes, after each of them.
std::vector<DeliveryPoint> slidingEchoRate(const ChartRecord& chart, size_t window = 10);
// The points cut into the runs that the line joins: it never runs across an outage.
std::vector<std::vector<DeliveryPoint>> deliveryRuns(const std::vector<DeliveryPoint>& points,
                                                     const std::vector<OutageBand>& outages);

// The colour of each outcome, as the marks and the legend use it.
std::string_view outcomeColor(PacketOutcome outcome);

// The whole SVG document; `title` (a few lines, the summary) heads it and is its title.
std::string chartSvg(const ChartRecord& chart, std::string_view title);

// For the other SVG and XML writers: `text` with XML's special characters as entities; a number
// to 0.1 without a trailing ".0"; the lines of a text.
std::string xmlEscaped(std::string_view text);
std::string shortNumber(double value);
std::vector<std::string> textLines(std::string_view text);

}  // namespace kl
