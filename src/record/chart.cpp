/*
 * Gathers link events into packet marks, message deliveries, round trips and outages, and draws
 * them as one SVG text. record() takes the first event's time as zero, and the times it stores are
 * seconds from there. chartSvg scans the record for the latest time and the slowest reply, fixes
 * the axis ends in a Plot, and then appends one layer after another, so a later layer covers an
 * earlier one. The sliding rates are worked out from the record at each drawing.
 */
#include "record/chart.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "record/echo_statistics.h"
#include "record/json_lines.h"

namespace kl {

namespace {

constexpr double kWidth = 1000;
constexpr double kHeight = 640;
constexpr double kLeft = 80;
// The plot runs from 80 to 920, which leaves 840 units for the time axis and equal margins for the
// labels of both vertical scales.
constexpr double kRight = kWidth - 80;
constexpr double kTitleTop = 24;
constexpr double kLineHeight = 16;
// Holds the tick labels (18 below the plot), the axis caption (36) and the legend, which starts at
// 56 and has its delivery line at 92. Further legend rows need more height, which chartSvg adds.
constexpr double kBottomSpace = 100;
constexpr double kMarkRadius = 4;
constexpr double kLegendColumn = 420;
// A band at the top of the plot for the packets without a status time, above both scales.
constexpr double kTopBand = 14;
// The axis caption and the legend spell out "10" in their texts, so they have to change together
// with this value.
constexpr size_t kDeliveryWindow = 10;
constexpr std::string_view kDeliveryColor = "#1f5fbf";
constexpr std::string_view kEchoColor = "#8e3ca8";  // purple
constexpr double kLegendRow = 18;
constexpr std::string_view kOutageColor = "#e08080";

std::string number(double value) {
  return decimalText(value);
}

// The parts are views, often of temporary strings such as number(x). Those live until the end of
// the calling expression, so the views must be used up here and not kept.
void put(std::string& out, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) out += part;
}

std::string escaped(std::string_view text) {
  std::string out;
  for (char character : text) {
    switch (character) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      // The cast matters where char is signed: a byte of a UTF-8 sequence would otherwise be
      // negative, compare below 0x20 and turn into '?'.
      default:
        // XML takes no control characters but tab and line ends.
        out += static_cast<uint8_t>(character) < 0x20 && character != '\t' && character != '\n'
                   ? '?'
                   : character;
    }
  }
  return out;
}

// A closing line end adds no empty line: "a\nb\n" gives "a" and "b". Blank lines in the middle are
// kept, and an empty text gives no lines at all.
std::vector<std::string> linesOf(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The largest power of ten at or below `value` (1e-324 .. 1e308), in steps of ten: std::pow and
// std::log10 are calls into the maths library, which the terminal would load for nothing else.
double powerOfTenAtOrBelow(double value) {
  // For 250 the first loop climbs to 100. For 0.03 it stays at 1 and the second loop raises
  // inverse to 100, giving 0.01. Dividing once by a power of ten avoids the error that repeated
  // multiplication by 0.1 would build up. The step cap ends the first loop for an infinite value,
  // where its comparison would stay true.
  constexpr int kMostSteps = 324;
  double power = 1;
  for (int step = 0; step < kMostSteps && power * 10 <= value; ++step) power *= 10;
  double inverse = 1;
  for (int step = 0; step < kMostSteps && 1 / inverse > value; ++step) inverse *= 10;
  return inverse > 1 ? 1 / inverse : power;
}

// The whole number nearest to `value` (not negative), halves up.
int nearestCount(double value) {
  // The cast cuts toward zero, so the value must not be negative and must fit an int. A quotient
  // of 5.9999999 from dividing an axis end by its step still counts as 6 ticks.
  const auto whole = static_cast<int>(value);
  return value - whole >= 0.5 ? whole + 1 : whole;
}

// A round step for about `ticks` intervals over [0, top].
double tickStep(double top, int ticks) {
  // The step is rounded up to 1, 2, 5 or 10 times a power of ten, so there are no more intervals
  // than asked for. With top 36 and 10 ticks, raw is 3.6, the power is 1 and the step becomes 5.
  const double raw = top / ticks;
  const double power = powerOfTenAtOrBelow(raw);
  for (double factor : {1.0, 2.0, 5.0, 10.0}) {
    if (raw <= factor * power) return factor * power;
  }
  // The factor 10 already covers a raw value lying between power and ten times power; this line
  // only gives a result for anything outside that.
  return 10 * power;
}

// The axis end: a whole number of steps at or above `top`.
double axisEnd(double top, int ticks, double& step) {
  // The lower bound keeps the step above zero for a top of 0. Taking 1e-9 off the quotient stops a
  // rounding error just above a whole number from adding an empty interval. With top 36 and step
  // 5, 7.2 goes up to 8 and the axis ends at 40.
  step = tickStep(std::max(top, 1e-9), ticks);
  return std::max(step, wholeAtOrAbove(top / step - 1e-9) * step);
}

// These names become part of the class attribute of the marks, so a style or script that selects
// marks depends on them. The final return covers a value outside the enumerators.
std::string_view outcomeClass(PacketOutcome outcome) {
  switch (outcome) {
    case PacketOutcome::delivered:
      return "delivered";
    case PacketOutcome::deliveredOnRetry:
      return "retry";
    case PacketOutcome::fault:
      return "fault";
    case PacketOutcome::noStatus:
      return "none";
  }
  return "none";
}

// Maps times and percentages to SVG coordinates. SVG's y grows downwards, so larger values are
// subtracted from bottom. x() and yTime() divide by the axis ends, which must therefore not be
// zero; chartSvg sets them through axisEnd before anything is drawn.
struct Plot {
  double top = 0;
  double bottom = 0;
  double seconds = 1;       // x axis end
  double milliseconds = 1;  // left axis end
  double x(double s) const { return kLeft + (kRight - kLeft) * s / seconds; }
  // With top 88, bottom 540 and an axis end of 400 ms, 200 ms lies at 540 - 438 / 2 = 321. The
  // axis end itself lies at 102, still 14 below the edge where packets without a time stand.
  double yTime(double ms) const { return bottom - (bottom - top - kTopBand) * ms / milliseconds; }
  double yPercent(double percent) const {
    return bottom - (bottom - top - kTopBand) * percent / 100;
  }
};

void drawAxes(std::string& svg, const ChartRecord& chart, const Plot& plot, double secondsStep,
              double msStep) {
  svg += "<g class=\"axes\" stroke=\"#444\" stroke-width=\"1\" fill=\"none\">\n";
  svg += "<rect x=\"" + number(kLeft) + "\" y=\"" + number(plot.top) + "\" width=\"" +
         number(kRight - kLeft) + "\" height=\"" + number(plot.bottom - plot.top) + "\"/>\n";
  svg += "</g>\n<g class=\"ticks\" font-family=\"sans-serif\" font-size=\"11\" fill=\"#333\">\n";
  const auto secondsTicks = nearestCount(plot.seconds / secondsStep);
  for (int tick = 0; tick <= secondsTicks; ++tick) {
    // Multiplying by the tick number, not adding the step each time, keeps rounding errors from
    // growing along the axis.
    const double s = tick * secondsStep;
    const std::string x = number(plot.x(s));
    put(svg, {"<line x1=\"", x, "\" y1=\"", number(plot.bottom), "\" x2=\"", x, "\" y2=\"",
              number(plot.bottom + 5), "\" stroke=\"#444\"/>"});
    put(svg, {"<text x=\"", x, "\" y=\"", number(plot.bottom + 18), "\" text-anchor=\"middle\">",
              number(s), "</text>\n"});
  }
  const auto msTicks = nearestCount(plot.milliseconds / msStep);
  for (int tick = 0; tick <= msTicks; ++tick) {
    const double ms = tick * msStep;
    const std::string y = number(plot.yTime(ms));
    put(svg, {"<line x1=\"", number(kLeft - 5), "\" y1=\"", y, "\" x2=\"", number(kLeft),
              "\" y2=\"", y, "\" stroke=\"#444\"/>"});
    // The pale grid line belongs to the time scale alone; the percent ticks on the right get none.
    // Because the axes are the first layer over the background, the data covers these lines.
    put(svg, {"<line x1=\"", number(kLeft), "\" y1=\"", y, "\" x2=\"", number(kRight), "\" y2=\"",
              y, "\" stroke=\"#ddd\"/>"});
    put(svg, {"<text x=\"", number(kLeft - 8), "\" y=\"", number(plot.yTime(ms) + 4),
              "\" text-anchor=\"end\">", number(ms), "</text>\n"});
  }
  for (int percent = 0; percent <= 100; percent += 20) {
    const std::string y = number(plot.yPercent(percent));
    put(svg, {"<line x1=\"", number(kRight), "\" y1=\"", y, "\" x2=\"", number(kRight + 5),
              "\" y2=\"", y, "\" stroke=\"", kDeliveryColor, "\"/>"});
    svg += "<text x=\"" + number(kRight + 8) + "\" y=\"" + number(plot.yPercent(percent) + 4) +
           "\" fill=\"" + std::string{kDeliveryColor} + "\">" + std::to_string(percent) +
           "</text>\n";
  }
  const double middle = (plot.top + plot.bottom) / 2;
  svg += "<text x=\"" + number((kLeft + kRight) / 2) + "\" y=\"" + number(plot.bottom + 36) +
         "\" text-anchor=\"middle\">time from the start (s)</text>\n";
  // The rotation turns around the text's own anchor point. With another centre the caption would
  // swing away from its place beside the axis.
  svg += "<text x=\"20\" y=\"" + number(middle) +
         "\" text-anchor=\"middle\" transform=\"rotate(-90 20 " + number(middle) + ")\">" +
         (chart.roundTrips.empty() ? "status time (ms)" : "status time, round trip (ms)") +
         "</text>\n";
  svg += "<text x=\"" + number(kWidth - 20) + "\" y=\"" + number(middle) +
         "\" text-anchor=\"middle\" fill=\"" + std::string{kDeliveryColor} +
         "\" transform=\"rotate(90 " + number(kWidth - 20) + " " + number(middle) +
         ")\">delivery, last 10 messages (%)</text>\n";
  svg += "</g>\n";
}

void drawMarks(std::string& svg, const ChartRecord& chart, const Plot& plot) {
  svg += "<g class=\"marks\">\n";
  for (const PacketMark& mark : chart.marks) {
    const double x = plot.x(mark.seconds);
    // Without a status time a packet stands at the top edge.
    const double y = mark.milliseconds ? plot.yTime(*mark.milliseconds) : plot.top;
    // The tip becomes the circle's title element, which viewers commonly show on hovering. It is
    // escaped as a whole because the status text is part of it.
    std::string tip = "message " + std::to_string(mark.message) + " packet " +
                      std::to_string(mark.packet) + ": " + mark.text;
    if (mark.milliseconds) tip += ", " + number(*mark.milliseconds) + " ms";
    tip += ", at " + number(mark.seconds) + " s";
    svg += "<circle class=\"mark " + std::string{outcomeClass(mark.outcome)} + "\" cx=\"" +
           number(x) + "\" cy=\"" + number(y) + "\" r=\"" + number(kMarkRadius) + "\" fill=\"" +
           std::string{outcomeColor(mark.outcome)} + "\"><title>" + escaped(tip) +
           "</title></circle>\n";
    if (mark.outcome == PacketOutcome::deliveredOnRetry) {
      // The number of retries stands 6 units above the centre, just clear of a circle of radius 4.
      svg += "<text class=\"retries\" x=\"" + number(x) + "\" y=\"" + number(y - kMarkRadius - 2) +
             "\" text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"10\" fill=\"" +
             std::string{outcomeColor(mark.outcome)} + "\">" + std::to_string(mark.retries) +
             "</text>\n";
    }
  }
  svg += "</g>\n";
}

void drawOutages(std::string& svg, const ChartRecord& chart, const Plot& plot) {
  if (chart.outages.empty()) return;
  svg += "<g class=\"outages\">\n";
  for (const OutageBand& band : chart.outages) {
    const std::string_view kind = band.kind == OutageKind::port ? "port" : "unit";
    const double x = plot.x(band.fromSeconds);
    // A short outage on a long axis would all but vanish: 1 s on a 1000 s axis is 0.84 units wide,
    // so it is drawn 1 unit wide.
    const double width = std::max(1.0, plot.x(band.toSeconds) - x);
    // The explicit std::string is needed because the conditional yields a plain character pointer,
    // and two pointers cannot be joined with +. The length given is that of the band as stored,
    // whose start is never before zero.
    const std::string tip = (band.kind == OutageKind::port ? "port lost" : "unit silent") +
                            std::string{" from "} + number(band.fromSeconds) + " s for " +
                            number(band.toSeconds - band.fromSeconds) + " s";
    put(svg,
        {"<rect class=\"outage ", kind, "\" x=\"", number(x), "\" y=\"", number(plot.top),
         "\" width=\"", number(width), "\" height=\"", number(plot.bottom - plot.top), "\" fill=\"",
         kOutageColor, "\" fill-opacity=\"0.35\"><title>", escaped(tip), "</title></rect>\n"});
  }
  svg += "</g>\n";
}

void drawDelivery(std::string& svg, const ChartRecord& chart, const Plot& plot) {
  const std::vector<DeliveryPoint> points = slidingDelivery(chart, kDeliveryWindow);
  if (points.empty()) return;
  // Each run gets its own polyline, so no line is drawn across an outage as if delivery had been
  // measured during it.
  for (const std::vector<DeliveryPoint>& run : deliveryRuns(points, chart.outages)) {
    std::string coordinates;
    for (const DeliveryPoint& point : run) {
      if (!coordinates.empty()) coordinates += ' ';
      coordinates += number(plot.x(point.seconds)) + "," + number(plot.yPercent(point.percent));
    }
    svg += "<polyline class=\"delivery\" fill=\"none\" stroke=\"" + std::string{kDeliveryColor} +
           "\" stroke-width=\"2\" points=\"" + coordinates + "\"/>\n";
  }
  // A run of one point has no segment to stroke, so the dots are what shows it.
  for (const DeliveryPoint& point : points) {
    svg += "<circle class=\"delivery-point\" cx=\"" + number(plot.x(point.seconds)) + "\" cy=\"" +
           number(plot.yPercent(point.percent)) + "\" r=\"1.5\" fill=\"" +
           std::string{kDeliveryColor} + "\"/>\n";
  }
}

// A diamond around (x, y): the round trips' own marker.
std::string diamond(double x, double y, bool filled) {
  // The tag is left open on purpose: drawRoundTrips adds a class and a title before closing it,
  // while the legend closes it at once with "/>".
  const double r = kMarkRadius + 1;
  return "<polygon points=\"" + number(x) + "," + number(y - r) + " " + number(x + r) + "," +
         number(y) + " " + number(x) + "," + number(y + r) + " " + number(x - r) + "," + number(y) +
         "\" fill=\"" + (filled ? std::string{kEchoColor} : std::string{"white"}) + "\" stroke=\"" +
         std::string{kEchoColor} + "\" stroke-width=\"1.5\"";
}

void drawRoundTrips(std::string& svg, const ChartRecord& chart, const Plot& plot) {
  if (chart.roundTrips.empty()) return;
  // There is one rate point for each round trip mark, so the list is not empty here. Unlike the
  // delivery line, this one is not broken at outages.
  const std::vector<DeliveryPoint> rate = slidingEchoRate(chart, kDeliveryWindow);
  std::string coordinates;
  for (const DeliveryPoint& point : rate) {
    if (!coordinates.empty()) coordinates += ' ';
    coordinates += number(plot.x(point.seconds)) + "," + number(plot.yPercent(point.percent));
  }
  svg += "<polyline class=\"echo-rate\" fill=\"none\" stroke=\"" + std::string{kEchoColor} +
         "\" stroke-width=\"2\" stroke-dasharray=\"6 3\" points=\"" + coordinates + "\"/>\n";
  svg += "<g class=\"round-trips\">\n";
  for (const RoundTripMark& mark : chart.roundTrips) {
    const double x = plot.x(mark.seconds);
    // Without a round trip the echo stands at the top edge, hollow.
    const double y = mark.milliseconds ? plot.yTime(*mark.milliseconds) : plot.top;
    std::string tip = "message " + std::to_string(mark.message) + " echo " +
                      std::string{echoResultText(mark.result)};
    if (mark.milliseconds) tip += ", round trip " + number(*mark.milliseconds) + " ms";
    tip += ", at " + number(mark.seconds) + " s";
    // Only an intact echo is filled. The height follows from the time alone, and the result's text
    // serves both in the tip and as a class name.
    svg += diamond(x, y, mark.result == EchoResult::intact) + " class=\"round-trip " +
           std::string{echoResultText(mark.result)} + "\"><title>" + escaped(tip) +
           "</title></polygon>\n";
  }
  svg += "</g>\n";
}

// `top` is the text baseline of the first row. The rows below it are 18 apart: two rows of packet
// colours, the delivery line at 36, then the round trips at 54 if there are echoes.
void drawLegend(std::string& svg, double top, bool echoes, bool outages) {
  struct Entry {
    std::string_view color;
    std::string_view text;
  };
  const Entry entries[] = {
      {outcomeColor(PacketOutcome::delivered), "RX OK (also BROADCAST FINISHED)"},
      {outcomeColor(PacketOutcome::deliveredOnRetry), "RX OK ON n, marked with n"},
      {outcomeColor(PacketOutcome::fault), "RF LINK FAULT, RF LINK FAULT (REMOTE)"},
      {outcomeColor(PacketOutcome::noStatus), "time-out or no status, at the top edge"},
  };
  svg += "<g class=\"legend\" font-family=\"sans-serif\" font-size=\"12\" fill=\"#333\">\n";
  // Two entries a row.
  for (size_t i = 0; i < std::size(entries); ++i) {
    // Even entries go to the left column at 80 and odd ones to the right at 500, so entry 3 lands
    // on the right of the second row.
    const double x = kLeft + (i % 2 == 0 ? 0 : kLegendColumn);
    const size_t row = i / 2;
    const double y = top + 18 * static_cast<double>(row);
    // A text's y is its baseline, so the symbols are raised by 4 to sit level with the middle of
    // the letters.
    svg += "<circle cx=\"" + number(x + 5) + "\" cy=\"" + number(y - 4) + "\" r=\"" +
           number(kMarkRadius) + "\" fill=\"" + std::string{entries[i].color} + "\"/>";
    svg += "<text x=\"" + number(x + 14) + "\" y=\"" + number(y) + "\">" +
           escaped(entries[i].text) + "</text>\n";
  }
  // The 36 stands for exactly two rows of entries. A fifth entry would fall on this line's row
  // unless the offset grew with it.
  const double lineY = top + 36;
  svg += "<line x1=\"" + number(kLeft) + "\" y1=\"" + number(lineY - 4) + "\" x2=\"" +
         number(kLeft + 10) + "\" y2=\"" + number(lineY - 4) + "\" stroke=\"" +
         std::string{kDeliveryColor} + "\" stroke-width=\"2\"/>";
  svg += "<text x=\"" + number(kLeft + 14) + "\" y=\"" + number(lineY) +
         "\">delivery over the last 10 messages (right axis)</text>\n";
  if (echoes) {
    const double echoX = kLeft + kLegendColumn;
    svg += "<line x1=\"" + number(echoX) + "\" y1=\"" + number(lineY - 4) + "\" x2=\"" +
           number(echoX + 10) + "\" y2=\"" + number(lineY - 4) + "\" stroke=\"" +
           std::string{kEchoColor} + "\" stroke-width=\"2\" stroke-dasharray=\"6 3\"/>";
    svg += "<text x=\"" + number(echoX + 14) + "\" y=\"" + number(lineY) +
           "\">echo rate over the last 10 messages (right axis)</text>\n";
    const double markY = lineY + kLegendRow;
    svg += diamond(kLeft + 5, markY - 4, true) + "/>";
    svg += "<text x=\"" + number(kLeft + 14) + "\" y=\"" + number(markY) +
           "\">round trip of an intact echo (hollow at the top edge: late, corrupted or "
           "missing)</text>\n";
  }
  if (outages) {
    // Beside the delivery line, or on a row of its own below the round trips'.
    const double x = echoes ? kLeft : kLeft + kLegendColumn;
    // With echoes this is 72 below the legend's top, which needs the second extra row that
    // chartSvg adds to the height in the same case.
    const double y = echoes ? lineY + 2 * kLegendRow : lineY;
    svg += "<rect x=\"" + number(x) + "\" y=\"" + number(y - 10) +
           "\" width=\"10\" height=\"10\" fill=\"" + std::string{kOutageColor} +
           "\" fill-opacity=\"0.35\"/>";
    svg += "<text x=\"" + number(x + 14) + "\" y=\"" + number(y) +
           "\">outage: the port lost or the unit silent</text>\n";
  }
  svg += "</g>\n";
}

PacketMark markWithText(std::string_view text) {
  // Only the text is set. The time-out and no-status callers pass the mark on as it is, so their
  // outcome is the default that PacketMark declares.
  PacketMark mark;
  mark.text = text;
  return mark;
}

// One packet has its outcome at `at`: a mark, and a place in its message's delivery.
void addOutcome(ChartRecord& chart, double at, const MessagePlace& place, int packet,
                PacketMark mark) {
  // record() has set startedAt before it gets here; without a start the mark would stand at 0.
  mark.seconds = at - chart.startedAt.value_or(at);
  mark.message = place.message;
  mark.packet = packet;
  if (destinationOf(place).countsForDelivery()) {
    // Only the last entry is compared, so the outcomes of one message must come in a row. If
    // another counted message came in between, the rest would open a second entry.
    if (chart.deliveries.empty() || chart.deliveries.back().message != place.message) {
      chart.deliveries.emplace_back();
      chart.deliveries.back().message = place.message;
    }
    MessageDelivery& delivery = chart.deliveries.back();
    // The entry takes the time of its latest packet. A message of three packets with one fault
    // ends as sent 3, delivered 2.
    delivery.seconds = mark.seconds;
    delivery.sent += 1;
    const bool delivered =
        mark.outcome == PacketOutcome::delivered || mark.outcome == PacketOutcome::deliveredOnRetry;
    if (delivered) delivery.delivered += 1;
  }
  chart.marks.push_back(std::move(mark));
}

void addStatus(ChartRecord& chart, const StatusReceived& event) {
  const std::optional<StatusKind> kind = statusKindOf(event.text);
  // A code the decoder does not know leaves the packet in flight: no outcome yet.
  if (!kind) return;
  PacketMark mark = markWithText(event.text);
  // To the 0.1 ms the log holds, so that a chart drawn again from the log is the same.
  mark.milliseconds = std::strtod(decimalText(event.milliseconds).c_str(), nullptr);
  if (*kind == StatusKind::rxOk || *kind == StatusKind::broadcastFinished) {
    mark.outcome = PacketOutcome::delivered;
  } else if (isDelivered(*kind)) {
    mark.outcome = PacketOutcome::deliveredOnRetry;
    // Relies on the "RX OK ON n" kinds being declared consecutively: the third of them is 2 above
    // rxOkOn1, which gives 3 retries.
    mark.retries = static_cast<int>(*kind) - static_cast<int>(StatusKind::rxOkOn1) + 1;
  } else {
    mark.outcome = PacketOutcome::fault;
  }
  addOutcome(chart, event.at, event.place, event.packet, std::move(mark));
}

void addRoundTrip(ChartRecord& chart, const EchoChecked& event) {
  if (event.result == EchoResult::late) {
    // It takes the place of the message's missing echo, which keeps its time.
    for (RoundTripMark& mark : chart.roundTrips) {
      // Replacing the mark in place keeps one entry per late message, so the echo rate does not
      // count that message twice. If no mark for the message exists, the late echo is appended
      // below like the others.
      if (mark.message == event.message) {
        mark.result = EchoResult::late;
        mark.milliseconds = event.milliseconds;
        return;
      }
    }
  }
  chart.roundTrips.push_back(RoundTripMark{.seconds = event.at - chart.startedAt.value_or(event.at),
                                           .message = event.message,
                                           .result = event.result,
                                           .milliseconds = event.milliseconds});
}

}  // namespace

void ChartRecord::record(const LinkEvent& event) {
  // Whatever kind of event comes first sets the zero, even one that draws nothing. It must be set
  // before the visit, as the handlers measure from it.
  if (!startedAt) startedAt = eventTime(event);
  // std::visit needs a handler for each type of event, so a newly added type does not compile
  // until it has a line here, even an empty one.
  std::visit(
      Overloaded{
          [&](const StatusReceived& e) { addStatus(*this, e); },
          [&](const TimedOut& e) {
            addOutcome(*this, e.at, e.place, e.packet, markWithText("time-out"));
          },
          [&](const NoStatus& e) {
            addOutcome(*this, e.at, e.place, e.packet, markWithText("no status"));
          },
          [&](const Outage& e) {
            // As its log line holds it (the start to the millisecond, the length to the
            // tenth of a second), so that a chart drawn again from the log is the same.
            const double logged = std::round(e.start * 1000) / 1000;
            const double start = logged - startedAt.value_or(logged);
            const double seconds = std::strtod(decimalText(e.seconds).c_str(), nullptr);
            // An outage may have begun before the first event. Only the drawn start is held at
            // zero, while the end is reckoned from the true start: a start of -2 s with a length
            // of 5 s gives a band from 0 to 3.
            outages.push_back(OutageBand{
                .fromSeconds = std::max(0.0, start), .toSeconds = start + seconds, .kind = e.kind});
          },
          // The rest give no packet an outcome.
          [](const SessionStarted&) {},
          [](const PortEvent&) {},
          [](const UnitAddressFound&) {},
          [](const MessageStarted&) {},
          [](const PacketSent&) {},
          [](const MessageReceived&) {},
          [](const PacketLost&) {},
          [](const UnitTestEnded&) {},
          [](const ResetSent&) {},
          [](const NodeAddressSet&) {},
          [](const ModeChanged&) {},
          [](const NotEchoed&) {},
          [](const GpsEvent&) {},
          [](const SessionEnded&) {},
          [&](const EchoChecked& e) { addRoundTrip(*this, e); },
      },
      event);
}

std::vector<DeliveryPoint> slidingEchoRate(const ChartRecord& chart, size_t window) {
  std::vector<DeliveryPoint> points;
  const std::vector<RoundTripMark>& echoes = chart.roundTrips;
  for (size_t last = 0; last < echoes.size(); ++last) {
    // The comparison comes before the subtraction because size_t cannot go below zero. With window
    // 10, index 12 starts at 3 and covers ten marks, while index 4 starts at 0 and covers five.
    const size_t first = last + 1 >= window ? last + 1 - window : 0;
    int intact = 0;
    for (size_t i = first; i <= last; ++i) {
      if (echoes[i].result == EchoResult::intact) intact += 1;
    }
    // Early points divide by the marks there are, not by the window: 3 intact out of the first 4
    // is 75. The window must be at least 1, or the divisor would be 0.
    points.push_back(
        {echoes[last].seconds, 100.0 * intact / static_cast<double>(last - first + 1)});
  }
  return points;
}

std::vector<DeliveryPoint> slidingDelivery(const ChartRecord& chart, size_t window) {
  std::vector<DeliveryPoint> points;
  const std::vector<MessageDelivery>& messages = chart.deliveries;
  for (size_t last = 0; last < messages.size(); ++last) {
    const size_t first = last + 1 >= window ? last + 1 - window : 0;
    int sent = 0;
    int delivered = 0;
    // Packets are summed, not the percentages of messages, so long messages weigh more. One packet
    // of 1 and one of 3 delivered make 2 of 4, which is 50 percent.
    for (size_t i = first; i <= last; ++i) {
      sent += messages[i].sent;
      delivered += messages[i].delivered;
    }
    if (sent > 0) points.push_back({messages[last].seconds, 100.0 * delivered / sent});
  }
  return points;
}

std::vector<std::vector<DeliveryPoint>> deliveryRuns(const std::vector<DeliveryPoint>& points,
                                                     const std::vector<OutageBand>& outages) {
  std::vector<std::vector<DeliveryPoint>> runs;
  for (size_t i = 0; i < points.size(); ++i) {
    // A band cuts the line if it overlaps the time between two neighbouring points. Between points
    // at 10 s and 30 s, a band from 12 to 20 cuts, and so does one from 15 to 40, but one from 5
    // to 10 only touches and does not. The points are expected in order of time.
    const bool acrossOutage =
        i > 0 && std::any_of(outages.begin(), outages.end(), [&](const OutageBand& band) {
          return band.toSeconds > points[i - 1].seconds && band.fromSeconds < points[i].seconds;
        });
    // The first point opens a run, so runs.back() exists below.
    if (i == 0 || acrossOutage) runs.emplace_back();
    runs.back().push_back(points[i]);
  }
  return runs;
}

// The marks, their retry numbers and the legend all take their colours from here, so a change
// keeps them matching.
std::string_view outcomeColor(PacketOutcome outcome) {
  switch (outcome) {
    case PacketOutcome::delivered:
      return "#2e9e3e";  // green
    case PacketOutcome::deliveredOnRetry:
      return "#f0a000";  // amber
    case PacketOutcome::fault:
      return "#d62020";  // red
    case PacketOutcome::noStatus:
      return "#8c8c8c";  // grey
  }
  return "#8c8c8c";
}

std::string chartSvg(const ChartRecord& chart, std::string_view title) {
  const std::vector<std::string> titleLines = linesOf(title);

  double lastSecond = 0;
  double slowest = 0;
  for (const PacketMark& mark : chart.marks) {
    lastSecond = std::max(lastSecond, mark.seconds);
    if (mark.milliseconds) slowest = std::max(slowest, *mark.milliseconds);
  }
  // An outage may end after the last mark, and the time axis has to reach that far or its band
  // would run out of the plot.
  for (const OutageBand& band : chart.outages) lastSecond = std::max(lastSecond, band.toSeconds);
  for (const RoundTripMark& mark : chart.roundTrips) {
    lastSecond = std::max(lastSecond, mark.seconds);
    if (mark.milliseconds) slowest = std::max(slowest, *mark.milliseconds);
  }
  const bool echoes = !chart.roundTrips.empty();
  // The round trips' legend takes a row more.
  const bool outages = !chart.outages.empty();
  // The height is 640 without echoes, 658 with them and 676 with echoes and outages. Outages alone
  // add nothing, as their entry then shares the row of the delivery line.
  const double height = kHeight + (echoes ? kLegendRow : 0) + (echoes && outages ? kLegendRow : 0);
  Plot plot;
  // Three title lines put the top at 24 + 48 + 16 = 88. The bottom does not move with the title,
  // so a longer title makes the plot lower.
  plot.top = kTitleTop + kLineHeight * static_cast<double>(titleLines.size()) + 16;
  plot.bottom = height - kBottomSpace;
  double secondsStep = 1;
  double msStep = 1;
  // The minimum of 1 s, like that of 10 ms below, gives an empty record usable axes.
  plot.seconds = axisEnd(std::max(lastSecond, 1.0), 10, secondsStep);
  // A tenth is added so that the slowest reply stays clear of the top of the scale: 400 ms becomes
  // 440, the step 100 and the axis end 500.
  plot.milliseconds = axisEnd(std::max(slowest * 1.1, 10.0), 8, msStep);

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"" + number(kWidth) +
         "\" height=\"" + number(height) + "\" viewBox=\"0 0 " + number(kWidth) + " " +
         number(height) + "\">\n";
  svg += "<title>" + escaped(title) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<g class=\"title\" font-family=\"monospace\" font-size=\"13\" fill=\"#111\">\n";
  for (size_t i = 0; i < titleLines.size(); ++i) {
    // Without xml:space="preserve" runs of spaces would collapse, and columns lined up in the
    // monospace title would shift.
    svg += "<text x=\"" + number(kLeft) + "\" y=\"" +
           number(kTitleTop + kLineHeight * static_cast<double>(i)) + "\" xml:space=\"preserve\">" +
           escaped(titleLines[i]) + "</text>\n";
  }
  svg += "</g>\n";
  drawAxes(svg, chart, plot, secondsStep, msStep);
  // The order of these calls is the order of painting: the outage bands lie under the lines, and
  // the packet marks come last over the plot so that nothing hides them.
  drawOutages(svg, chart, plot);
  drawDelivery(svg, chart, plot);
  drawRoundTrips(svg, chart, plot);
  drawMarks(svg, chart, plot);
  drawLegend(svg, plot.bottom + 56, echoes, outages);
  svg += "</svg>\n";
  return svg;
}

// The helpers above have internal linkage; this function and the two after it make them callable
// from other sources with the same results as in the chart.
std::string xmlEscaped(std::string_view text) {
  return escaped(text);
}
std::string shortNumber(double value) {
  return number(value);
}
std::vector<std::string> textLines(std::string_view text) {
  return linesOf(text);
}

}  // namespace kl
