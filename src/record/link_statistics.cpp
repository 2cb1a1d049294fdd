/*
 * Counts link events into totals per destination and turns the totals into figures and the closing
 * summary text. countEvent is the way in: it picks a handler by the event's type, and the handlers
 * raise the counters of the destination's entry, made on first use. The figure functions only read
 * LinkStatistics, so they can be called in mid-session as well as at its end. summaryText puts
 * their results together, leaving out lines that have nothing to say.
 */
#include "record/link_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "link/codec.h"
#include "record/json_lines.h"

namespace kl {

namespace {

constexpr size_t kSummaryWidth = 78;

// Searches in order and appends what it does not find, so the summary lists destinations by first
// use. The reference points into a vector: a later call that adds another destination can move the
// entries and leave it dangling, so finish with it first.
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
  // The kind is found from the shown text, not from event.code.
  const std::optional<StatusKind> kind = statusKindOf(event.text);
  // A code the decoder does not know leaves the packet in flight: no outcome yet.
  if (!kind) return;
  DestinationStatistics& destination = destinationFor(statistics, destinationOf(event.place));
  destination.statuses[static_cast<size_t>(*kind)] += 1;
  // Counted to the 0.1 ms the log writes, so that a report made from the log has the figures
  // the session had, to the last digit.
  const double milliseconds = std::strtod(decimalText(event.milliseconds).c_str(), nullptr);
  destination.statusMilliseconds.push_back(milliseconds);
  // This looks up the same destination again; as its entry already exists, nothing is added and
  // the reference above stays good.
  countOutcome(statistics, event.place, LastOutcome{event.text, milliseconds});
}

void countNoStatus(LinkStatistics& statistics, const NoStatus& event) {
  DestinationStatistics& destination = destinationFor(statistics, destinationOf(event.place));
  // Packets never written and packets cut off by a stop request stay out of packetsSent, so they
  // do not lower the delivery percentage. The other reasons go through countOutcome and do count
  // as sent. Each branch sets lastOutcome.
  switch (event.reason) {
    case NoStatusReason::portNotOpen:
      destination.notSent += 1;
      statistics.lastOutcome = LastOutcome{"port not open", std::nullopt};
      return;
    case NoStatusReason::interrupted:
      destination.interrupted += 1;
      statistics.lastOutcome = LastOutcome{"interrupted", std::nullopt};
      return;
    default:
      destination.noStatus += 1;
      countOutcome(statistics, event.place, LastOutcome{"no status", std::nullopt});
  }
}

void noteWritten(LinkStatistics& statistics, double firstLeadAt) {
  // Keeps the smallest time seen, not the first to arrive, so the order in which events are
  // counted does not matter.
  if (!statistics.firstWrittenAt || firstLeadAt < *statistics.firstWrittenAt) {
    statistics.firstWrittenAt = firstLeadAt;
  }
}

}  // namespace

std::string outageSecondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", seconds);
  return text;
}

std::string percentText(double percent) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", percent);
  return text;
}

// Rounded to whole milliseconds: 249.6 is shown as "250". The caller adds the unit, once for all
// three figures.
std::string millisecondsText(double milliseconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", milliseconds);
  return text;
}

// Only exactly 1 takes the singular, so zero reads "0 packets".
std::string counted(int count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string{count == 1 ? one : many};
}

namespace {

void describeDestination(std::string& out, const DestinationStatistics& stats) {
  out += destinationName(stats.destination) + ": " +
         counted(stats.messages, "message", "messages") + ", " +
         counted(stats.packetsSent, "packet", "packets") + " sent";
  // Broadcast and telemetry destinations get no delivered count, and the percentage is left out
  // while no packet has been sent.
  if (stats.destination.countsForDelivery()) {
    const Delivery delivery = destinationDelivery(stats);
    out += ", " + std::to_string(delivery.delivered) + " delivered";
    if (const auto percent = delivery.percent()) out += " (" + percentText(*percent) + ")";
  }
  // Trouble counts appear only when they are above zero, which keeps the line of a clean run
  // short.
  if (stats.timeouts > 0) out += ", " + counted(stats.timeouts, "time-out", "time-outs");
  if (stats.noStatus > 0) out += ", " + std::to_string(stats.noStatus) + " without status";
  if (stats.notSent > 0) out += ", " + std::to_string(stats.notSent) + " not sent (port not open)";
  if (stats.interrupted > 0) out += ", " + std::to_string(stats.interrupted) + " interrupted";
  out += "\n";

  // The statuses wrap to lines of at most 78 characters, as a terminal shows them.
  std::string line = "  statuses:";
  bool any = false;
  for (int kind = 0; kind < kStatusKinds; ++kind) {
    const int count = stats.statuses[static_cast<size_t>(kind)];
    if (count == 0) continue;
    const std::string item =
        std::to_string(count) + " " + std::string{statusKindText(static_cast<StatusKind>(kind))};
    // The 2 is the ", " the item would need: with 70 characters on the line and an item of 7, 79
    // is over 78 and the item opens a new, indented line. Testing any first keeps the heading from
    // being left alone on its line.
    if (any && line.size() + 2 + item.size() > kSummaryWidth) {
      out += line + ",\n";
      line = "    " + item;
    } else {
      line += (any ? ", " : " ") + item;
    }
    any = true;
  }
  // Without a single status the heading is dropped too.
  if (any) out += line + "\n";
  if (const auto times = statusTimeFigures(stats.statusMilliseconds)) {
    out += "  status time median/p95/max = " + millisecondsText(times->median) + "/" +
           millisecondsText(times->p95) + "/" + millisecondsText(times->max) + " ms\n";
  }
}

}  // namespace

// The match is exact, so padding or different case gives no kind. The loop runs over 13 values, 0
// to 12; those from 2 to 9 have no enumerator of their own but are valid, since the enum has a
// fixed underlying type.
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
      // rxOk is 0 and the nine kinds after it are 1 to 9, so rxOkOn1 + 8 asks for text 9, "RX OK
      // ON 9".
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

// Adds up kinds 0 to 9, the RX OK ones; both link faults and the finished broadcast are left out
// by isDelivered.
int DestinationStatistics::delivered() const {
  int count = 0;
  for (int kind = 0; kind < kStatusKinds; ++kind) {
    if (isDelivered(static_cast<StatusKind>(kind))) count += statuses[static_cast<size_t>(kind)];
  }
  return count;
}

// Takes its own copy because it sorts: the stored list keeps the order in which the times came.
std::optional<StatusTimeFigures> statusTimeFigures(std::vector<double> milliseconds) {
  if (milliseconds.empty()) return std::nullopt;
  std::sort(milliseconds.begin(), milliseconds.end());
  const size_t n = milliseconds.size();
  StatusTimeFigures figures;
  // The times 10, 20, 30 and 40 give (20 + 30) / 2 = 25; of three times, index 1 is the middle
  // one.
  figures.median =
      n % 2 == 1 ? milliseconds[n / 2] : (milliseconds[n / 2 - 1] + milliseconds[n / 2]) / 2;
  // Nearest rank: the smallest time that at least 95 % of the times do not exceed.
  const auto rank = static_cast<size_t>(wholeAtOrAbove(0.95 * static_cast<double>(n)));
  // Ranks count from 1 and indexes from 0. For 30 times, 28.5 goes up to rank 29, index 28, the
  // second largest; for 10 times, 9.5 goes up to rank 10, the largest. The max keeps the
  // subtraction from passing below zero.
  figures.p95 = milliseconds[std::max<size_t>(rank, 1) - 1];
  figures.max = milliseconds.back();
  return figures;
}

void countEvent(LinkStatistics& statistics, const LinkEvent& event) {
  // Never moves back, even when an event carries an earlier time than the one before it.
  statistics.lastEventAt = std::max(statistics.lastEventAt, eventTime(event));
  // Types that count for nothing still have their own empty handler, with no catch-all, so a new
  // event type must be given a place here before this compiles.
  std::visit(Overloaded{
                 [&](const MessageStarted& e) {
                   destinationFor(statistics, destinationOf(e.place)).messages += 1;
                   // The flag comes from SessionStarted, so that event has to be counted before
                   // the session's messages for them to be taken as echoes.
                   if (statistics.responder) countEchoSent(statistics.responderEchoes, e);
                 },
                 [&](const StatusReceived& e) { countStatus(statistics, e); },
                 [&](const TimedOut& e) {
                   // A packet that timed out still put a lead byte on the line, so it too can
                   // begin the span for the availability.
                   noteWritten(statistics, e.firstLeadAt);
                   destinationFor(statistics, destinationOf(e.place)).timeouts += 1;
                   countOutcome(statistics, e.place, LastOutcome{"time-out", std::nullopt});
                 },
                 [&](const NoStatus& e) { countNoStatus(statistics, e); },
                 [&](const PacketSent& e) { noteWritten(statistics, e.firstLeadAt); },
                 [&](const Outage& e) { statistics.outages.push_back(e); },
                 [&](const MessageReceived& e) {
                   statistics.receivedFrom[e.from] += 1;
                   if (statistics.responder) countHeard(statistics.responderEchoes, e);
                 },
                 [&](const EchoChecked& e) { countEcho(statistics.echoes, e); },
                 [&](const NotEchoed& e) { countNotEchoed(statistics.responderEchoes, e); },
                 [&](const SessionStarted& e) { statistics.responder = isResponder(e); },
                 [&](const PacketLost& e) {
                   // Kinds 1 to 3 map to indexes 0 to 2. Anything else, such as 0 for a report
                   // without a digit, would fall outside the array and is not counted.
                   if (e.kind >= 1 && e.kind <= 3) {
                     statistics.lostReports[static_cast<size_t>(e.kind - 1)] += 1;
                   }
                 },
                 // The rest say nothing the statistics count.
                 [](const PortEvent&) {},
                 [](const UnitAddressFound&) {},
                 [](const UnitTestEnded&) {},
                 [](const ResetSent&) {},
                 [](const NodeAddressSet&) {},
                 [](const ModeChanged&) {},
                 [](const GpsEvent&) {},
                 [](const SessionEnded&) {},
             },
             event);
}

// An entry in the list does not prove traffic, as destinationFor makes one even for a packet that
// was not sent; hence the look at the counters. An outage alone is enough to make the statistics
// worth showing.
bool isEmpty(const LinkStatistics& statistics) {
  for (const DestinationStatistics& destination : statistics.destinations) {
    if (destination.messages > 0 || destination.packetsSent > 0) return false;
  }
  return messagesReceived(statistics) == 0 && lostReports(statistics) == 0 &&
         statistics.echoes.messages() == 0 && statistics.outages.empty();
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
  // No percentage, rather than a division by zero or a misleading 0 %.
  if (sent == 0) return std::nullopt;
  return 100.0 * delivered / sent;
}

Delivery destinationDelivery(const DestinationStatistics& destination) {
  // The zeros let overallDelivery add up all destinations without a test of its own.
  if (!destination.destination.countsForDelivery()) return {};
  return Delivery{.sent = destination.packetsSent, .delivered = destination.delivered()};
}

// Adds packets instead of averaging percentages, so busy destinations weigh more: 9 of 10 and 10
// of 30 make 19 of 40, which is 47.5 %.
Delivery overallDelivery(const LinkStatistics& statistics) {
  Delivery total;
  for (const DestinationStatistics& destination : statistics.destinations) {
    const Delivery one = destinationDelivery(destination);
    total.sent += one.sent;
    total.delivered += one.delivered;
  }
  return total;
}

OutageFigures outageFigures(const LinkStatistics& statistics) {
  OutageFigures figures;
  // A session still running has no endedAt, and its latest event stands in for the end.
  const double end = statistics.endedAt.value_or(statistics.lastEventAt);
  double outageSeconds = 0;
  for (const Outage& outage : statistics.outages) {
    figures.count += 1;
    (outage.kind == OutageKind::port ? figures.port : figures.unit) += 1;
    figures.longestSeconds = std::max(figures.longestSeconds, outage.seconds);
    figures.totalSeconds += outage.seconds;
    if (statistics.firstWrittenAt) {
      // Only the part within the test counts against it.
      const double from = std::max(outage.start, *statistics.firstWrittenAt);
      const double to = std::min(outage.start + outage.seconds, end);
      // An outage wholly outside the span gives a negative difference and counts as 0.
      outageSeconds += std::max(0.0, to - from);
    }
  }
  if (statistics.loggedAvailablePercent) {
    // Read from a log: the session's own figure, which needs the first lead byte's time.
    figures.availablePercent = statistics.loggedAvailablePercent;
  } else if (statistics.firstWrittenAt && end > *statistics.firstWrittenAt) {
    const double span = end - *statistics.firstWrittenAt;
    // Outages that overlap can add up to more than the span, so the share is held at 0. The test
    // above ensures that the span is greater than zero.
    figures.availablePercent = 100.0 * std::max(0.0, 1 - outageSeconds / span);
  }
  return figures;
}

std::string summaryText(const LinkStatistics& statistics) {
  // An empty text tells the caller that there is nothing to print, not even the heading.
  if (isEmpty(statistics)) return {};
  std::string out = "--- kltest link statistics ---\n";
  for (const DestinationStatistics& destination : statistics.destinations) {
    describeDestination(out, destination);
  }
  const Delivery delivery = overallDelivery(statistics);
  // Missing when only broadcast or telemetry packets were sent, or none at all; the line is then
  // left out.
  if (const auto percent = delivery.percent()) {
    out += "delivery: " + std::to_string(delivery.delivered) + " of " +
           counted(delivery.sent, "packet", "packets") + " (" + percentText(*percent) + ")\n";
  }
  const OutageFigures outages = outageFigures(statistics);
  if (outages.count > 0) {
    out += "outages: " + std::to_string(outages.count) + " (port " + std::to_string(outages.port) +
           ", unit " + std::to_string(outages.unit) + "), longest " +
           outageSecondsText(outages.longestSeconds);
    // The outages are listed even when no share can be given, as when no packet was ever written.
    if (outages.availablePercent) {
      out += "; link available " + percentText(*outages.availablePercent) + " of the test";
    }
    out += "\n";
  }
  const int received = messagesReceived(statistics);
  const int lost = lostReports(statistics);
  // Either count brings the line, and each bracket needs its own count above zero: "received: 3
  // messages (2 from 1, 1 from 4); lost-packet reports: 1 (1 @ 2)".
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
        // The array index is one below the kind, so index 1 is shown as "@ 2".
        kinds += std::to_string(statistics.lostReports[kind]) + " @ " + std::to_string(kind + 1);
      }
      out += " (" + kinds + ")";
    }
    out += "\n";
  }
  out += echoSummaryLine(statistics.echoes);
  out += responderSummaryLine(statistics.responderEchoes);
  return out;
}

}  // namespace kl
