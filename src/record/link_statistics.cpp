#include "record/link_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "link/codec.h"

namespace kl {

namespace {

constexpr size_t kSummaryWidth = 78;

DestinationStatistics& destinationFor(LinkStatistics& statistics, const Destination& destination) {
  for (DestinationStatistics& known : statistics.destinations) {
    if (known.destination == destination) return known;
  }
  statistics.destinations.emplace_back();
  statistics.destinations.back().destination = destination;
  return statistics.destinations.back();
}

// One packet has its outcome: it counts as sent.
void countOutcome(LinkStatistics& statistics, const MessagePlace& place, LastOutcome outcome) {
  destinationFor(statistics, destinationOf(place)).packetsSent += 1;
  statistics.lastOutcome = std::move(outcome);
}

void countStatus(LinkStatistics& statistics, const StatusReceived& event) {
  const std::optional<StatusKind> kind = statusKindOf(event.text);
  // A code the decoder does not know leaves the packet in flight: no outcome yet.
  if (!kind) return;
  DestinationStatistics& destination = destinationFor(statistics, destinationOf(event.place));
  destination.statuses[static_cast<size_t>(*kind)] += 1;
  destination.statusMilliseconds.push_back(event.milliseconds);
  countOutcome(statistics, event.place, LastOutcome{event.text, event.milliseconds});
}

}  // namespace

std::string percentText(double percent) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", percent);
  return text;
}

std::string millisecondsText(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", milliseconds);
  return text;
}

std::string counted(int count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string{count == 1 ? one : many};
}

namespace {

void describeDestination(std::string& out, const DestinationStatistics& stats) {
  out += destinationName(stats.destination) + ": " +
         counted(stats.messages, "message", "messages") + ", " +
         counted(stats.packetsSent, "packet", "packets") + " sent";
  if (stats.destination.countsForDelivery()) {
    const Delivery delivery = destinationDelivery(stats);
    out += ", " + std::to_string(delivery.delivered) + " delivered";
    if (const auto percent = delivery.percent()) out += " (" + percentText(*percent) + ")";
  }
  if (stats.timeouts > 0) out += ", " + counted(stats.timeouts, "time-out", "time-outs");
  if (stats.noStatus > 0) out += ", " + std::to_string(stats.noStatus) + " without status";
  out += "\n";

  // The statuses wrap to lines of at most 78 characters, as a terminal shows them.
  std::string line = "  statuses:";
  bool any = false;
  for (int kind = 0; kind < kStatusKinds; ++kind) {
    const int count = stats.statuses[static_cast<size_t>(kind)];
    if (count == 0) continue;
    const std::string item =
        std::to_string(count) + " " + std::string{statusKindText(static_cast<StatusKind>(kind))};
    if (any && line.size() + 2 + item.size() > kSummaryWidth) {
      out += line + ",\n";
      line = "    " + item;
    } else {
      line += (any ? ", " : " ") + item;
    }
    any = true;
  }
  if (any) out += line + "\n";
  if (const auto times = statusTimeFigures(stats.statusMilliseconds)) {
    out += "  status time median/p95/max = " + millisecondsText(times->median) + "/" +
           millisecondsText(times->p95) + "/" + millisecondsText(times->max) + " ms\n";
  }
}

}  // namespace

std::optional<StatusKind> statusKindOf(std::string_view text) {
  for (int kind = 0; kind < kStatusKinds; ++kind) {
    if (statusKindText(static_cast<StatusKind>(kind)) == text) return static_cast<StatusKind>(kind);
  }
  return std::nullopt;
}

// The texts are the codec's, so that a status is counted by the text the terminal shows.
std::string_view statusKindText(StatusKind kind) {
  switch (kind) {
    case StatusKind::linkFault:
      return kLinkFaultText;
    case StatusKind::remoteLinkFault:
      return kRemoteFaultText;
    case StatusKind::broadcastFinished:
      return kBroadcastFinishedText;
    default:
      return rxOkText(static_cast<int>(kind) - static_cast<int>(StatusKind::rxOk));
  }
}

Destination destinationOf(const MessagePlace& place) {
  return Destination{
      .toAddress = place.toAddress, .broadcast = place.broadcast, .telemetry = place.telemetry};
}

std::string destinationName(const Destination& destination) {
  std::string name = destination.telemetry ? "telemetry " : "";
  if (destination.broadcast) return name + "broadcast";
  return name + "to " + std::to_string(destination.toAddress);
}

int DestinationStatistics::delivered() const {
  int count = 0;
  for (int kind = 0; kind < kStatusKinds; ++kind) {
    if (isDelivered(static_cast<StatusKind>(kind))) count += statuses[static_cast<size_t>(kind)];
  }
  return count;
}

std::optional<StatusTimeFigures> statusTimeFigures(std::vector<double> milliseconds) {
  if (milliseconds.empty()) return std::nullopt;
  std::sort(milliseconds.begin(), milliseconds.end());
  const size_t n = milliseconds.size();
  StatusTimeFigures figures;
  figures.median =
      n % 2 == 1 ? milliseconds[n / 2] : (milliseconds[n / 2 - 1] + milliseconds[n / 2]) / 2;
  // Nearest rank: the smallest time that at least 95 % of the times do not exceed.
  const auto rank = static_cast<size_t>(wholeAtOrAbove(0.95 * static_cast<double>(n)));
  figures.p95 = milliseconds[std::max<size_t>(rank, 1) - 1];
  figures.max = milliseconds.back();
  return figures;
}

void countEvent(LinkStatistics& statistics, const LinkEvent& event) {
  std::visit(Overloaded{
                 [&](const MessageStarted& e) {
                   destinationFor(statistics, destinationOf(e.place)).messages += 1;
                 },
                 [&](const StatusReceived& e) { countStatus(statistics, e); },
                 [&](const TimedOut& e) {
                   destinationFor(statistics, destinationOf(e.place)).timeouts += 1;
                   countOutcome(statistics, e.place, LastOutcome{"time-out", std::nullopt});
                 },
                 [&](const NoStatus& e) {
                   destinationFor(statistics, destinationOf(e.place)).noStatus += 1;
                   countOutcome(statistics, e.place, LastOutcome{"no status", std::nullopt});
                 },
                 [&](const MessageReceived& e) { statistics.receivedFrom[e.from] += 1; },
                 [&](const PacketLost& e) {
                   if (e.kind >= 1 && e.kind <= 3) {
                     statistics.lostReports[static_cast<size_t>(e.kind - 1)] += 1;
                   }
                 },
                 // The rest say nothing the statistics count.
                 [](const SessionStarted&) {},
                 [](const PortEvent&) {},
                 [](const UnitAddressFound&) {},
                 [](const PacketSent&) {},
                 [](const UnitTestEnded&) {},
                 [](const ResetSent&) {},
                 [](const NodeAddressSet&) {},
                 [](const ModeChanged&) {},
                 [](const GpsEvent&) {},
                 [](const SessionEnded&) {},
             },
             event);
}

bool isEmpty(const LinkStatistics& statistics) {
  for (const DestinationStatistics& destination : statistics.destinations) {
    if (destination.messages > 0 || destination.packetsSent > 0) return false;
  }
  return messagesReceived(statistics) == 0 && lostReports(statistics) == 0;
}

int messagesReceived(const LinkStatistics& statistics) {
  int count = 0;
  for (const auto& [from, messages] : statistics.receivedFrom) count += messages;
  return count;
}

int lostReports(const LinkStatistics& statistics) {
  return statistics.lostReports[0] + statistics.lostReports[1] + statistics.lostReports[2];
}

std::optional<double> Delivery::percent() const {
  if (sent == 0) return std::nullopt;
  return 100.0 * delivered / sent;
}

Delivery destinationDelivery(const DestinationStatistics& destination) {
  if (!destination.destination.countsForDelivery()) return {};
  return Delivery{.sent = destination.packetsSent, .delivered = destination.delivered()};
}

Delivery overallDelivery(const LinkStatistics& statistics) {
  Delivery total;
  for (const DestinationStatistics& destination : statistics.destinations) {
    const Delivery one = destinationDelivery(destination);
    total.sent += one.sent;
    total.delivered += one.delivered;
  }
  return total;
}

std::string summaryText(const LinkStatistics& statistics) {
  if (isEmpty(statistics)) return {};
  std::string out = "--- kltest link statistics ---\n";
  for (const DestinationStatistics& destination : statistics.destinations) {
    describeDestination(out, destination);
  }
  const Delivery delivery = overallDelivery(statistics);
  if (const auto percent = delivery.percent()) {
    out += "delivery: " + std::to_string(delivery.delivered) + " of " +
           counted(delivery.sent, "packet", "packets") + " (" + percentText(*percent) + ")\n";
  }
  const int received = messagesReceived(statistics);
  const int lost = lostReports(statistics);
  if (received > 0 || lost > 0) {
    out += "received: " + counted(received, "message", "messages");
    if (received > 0) {
      std::string sources;
      for (const auto& [from, messages] : statistics.receivedFrom) {
        if (!sources.empty()) sources += ", ";
        sources += std::to_string(messages) + " from " + std::to_string(from);
      }
      out += " (" + sources + ")";
    }
    out += "; lost-packet reports: " + std::to_string(lost);
    if (lost > 0) {
      std::string kinds;
      for (size_t kind = 0; kind < 3; ++kind) {
        if (statistics.lostReports[kind] == 0) continue;
        if (!kinds.empty()) kinds += ", ";
        kinds += std::to_string(statistics.lostReports[kind]) + " @ " + std::to_string(kind + 1);
      }
      out += " (" + kinds + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace kl
