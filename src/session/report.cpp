/*
 * Reads session logs back into one SessionReport per session and turns those into the text or JSON
 * report, the comparison table, the chart, the map and the CSV. runReport leads: it checks the
 * output paths, has readSessionLog read each log, then fills standard output and writes the files
 * asked for. While a log is read, takeLine passes each parsed line on to the statistics, the
 * placed outcomes and, where wanted, the map, chart and CSV of the current session. The figures
 * are computed from that state only after reading, because late lines such as the summary or a
 * status without its time change how earlier ones count. A log that cannot be read ends the
 * report, while an output that cannot be made sets the exit status and lets the others go on.
 */
#include "session/report.h"

#include <algorithm>

#include "cli/exit_status.h"
#include "device/files.h"
#include "device/line_file.h"
#include "device/record_files.h"
#include "record/chart.h"
#include "record/json_lines.h"
#include "record/session_record.h"

namespace kl {

namespace {

// Labels longer than this are cut by fitted; the longest one in use, "farthest delivered", has 18
// characters.
constexpr size_t kLabelWidth = 19;
// Just holds a start time cut to the second, which comparisonRows shortens to 19 characters.
constexpr size_t kColumnWidth = 19;
// With one space before each column, a full line is 19 + 3 * (1 + 19) = 79 characters.
constexpr size_t kColumnsPerBlock = 3;
// Counted in bytes, not characters, so the cut in shownLine can fall inside a UTF-8 character.
constexpr size_t kShownLineBytes = 60;
constexpr std::string_view kMissing = "-";

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so the two bytes of "é" count
// as one. Padding by size() would leave columns with such text too narrow.
size_t codePoints(std::string_view text) {
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

// The first `width` characters of `text` (an ellipsis for the rest), padded to `width`.
std::string fitted(std::string_view text, size_t width) {
  // `width` must be at least 1, since `width - 1` below is unsigned and would wrap at 0.
  if (codePoints(text) > width) {
    size_t kept = 0;
    size_t end = 0;
    // Stops one character short to leave room for the ellipsis: 25 characters at width 19 become
    // 18 and the ellipsis.
    while (end < text.size() && kept < width - 1) {
      // Steps over a character's first byte; the inner loop then takes its continuation bytes, so
      // `end` rests between two characters.
      ++end;
      while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      ++kept;
    }
    return std::string{text.substr(0, end)} + "\xE2\x80\xA6";
  }
  // The subtraction cannot wrap: text longer than `width` has returned above.
  return std::string{text} + std::string(width - codePoints(text), ' ');
}

// A line as an error message shows it: cut short, control characters as '?'.
std::string shownLine(std::string_view line) {
  std::string shown;
  for (size_t i = 0; i < line.size() && i < kShownLineBytes; ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable in the message.
    shown += byte < 0x20 || byte == 0x7F ? '?' : line[i];
  }
  if (line.size() > kShownLineBytes) {
    // Never end in the middle of a character.
    while (!shown.empty() && (static_cast<unsigned char>(shown.back()) & 0xC0) == 0x80) {
      // Removes the continuation bytes at the cut; the line after the loop then removes the lead
      // byte they belonged to. A multi-byte character at the cut therefore goes as a whole, even
      // if all its bytes had fitted: 60 bytes ending in "é" leave 58 and the ellipsis. An ASCII
      // character at the cut stays.
      shown.pop_back();
    }
    if (!shown.empty() && static_cast<unsigned char>(shown.back()) >= 0xC0) shown.pop_back();
    shown += "\xE2\x80\xA6";
  }
  return shown;
}

// The packet's outcome where it came: delivered or not; none for an event that is no outcome of
// a packet that counts for the delivery.
std::optional<bool> deliveryOutcome(const LinkEvent& event) {
  // Each event type has its own handler and there is no catch-all, so a type added to LinkEvent
  // does not compile until someone decides here whether it is an outcome.
  return std::visit(Overloaded{
                        [](const StatusReceived& e) -> std::optional<bool> {
                          const auto kind = statusKindOf(e.text);
                          // A status text that statusKindOf does not know counts neither as
                          // delivered nor as failed, and so does a status for a broadcast or
                          // telemetry packet.
                          if (!kind || e.place.broadcast || e.place.telemetry) return std::nullopt;
                          return isDelivered(*kind);
                        },
                        [](const TimedOut& e) -> std::optional<bool> {
                          if (e.place.broadcast || e.place.telemetry) return std::nullopt;
                          // Running out of time counts as a failed delivery, so the packet still
                          // weighs in the percentage.
                          return false;
                        },
                        [](const NoStatus& e) -> std::optional<bool> {
                          if (e.place.broadcast || e.place.telemetry) return std::nullopt;
                          return false;
                        },
                        // The rest are no packet's outcome.
                        [](const SessionStarted&) -> std::optional<bool> { return std::nullopt; },
                        [](const PortEvent&) -> std::optional<bool> { return std::nullopt; },
                        [](const UnitAddressFound&) -> std::optional<bool> { return std::nullopt; },
                        [](const MessageStarted&) -> std::optional<bool> { return std::nullopt; },
                        [](const PacketSent&) -> std::optional<bool> { return std::nullopt; },
                        [](const MessageReceived&) -> std::optional<bool> { return std::nullopt; },
                        [](const PacketLost&) -> std::optional<bool> { return std::nullopt; },
                        [](const UnitTestEnded&) -> std::optional<bool> { return std::nullopt; },
                        [](const ResetSent&) -> std::optional<bool> { return std::nullopt; },
                        [](const NodeAddressSet&) -> std::optional<bool> { return std::nullopt; },
                        [](const ModeChanged&) -> std::optional<bool> { return std::nullopt; },
                        [](const EchoChecked&) -> std::optional<bool> { return std::nullopt; },
                        [](const NotEchoed&) -> std::optional<bool> { return std::nullopt; },
                        [](const Outage&) -> std::optional<bool> { return std::nullopt; },
                        [](const GpsEvent&) -> std::optional<bool> { return std::nullopt; },
                        [](const SessionEnded&) -> std::optional<bool> { return std::nullopt; },
                    },
                    event);
}

// Keeps the outcomes in the order they came, so that an echo checked later can be tied to its
// packet by index. The index is the number of outcomes before it, whether they are held in
// `placed` or, before the first position, only counted in `unplacedBeforeFirstPosition`. Both
// forms must go on giving the same numbers.
void placeOutcome(SessionReport& session, const LogLine& line) {
  if (const auto* echo = std::get_if<EchoChecked>(&*line.event)) {
    // Set even when the echo finds no outcome below, because it tells the distance figures that
    // this session checked echoes at all.
    session.echoes = true;
    // Finds the index that joinOutcome stored in the same `placedEchoes` when the packet's outcome
    // came.
    const std::optional<size_t> index = outcomeOfEcho(session.placedEchoes, *echo);
    // An outcome before the first position has no place of its own.
    if (index && *index < session.placed.size()) {
      session.placed[*index].intactEcho = joinedEcho(*echo).result == EchoResult::intact;
    }
    return;
  }
  if (std::holds_alternative<SessionStarted>(*line.event)) startEchoJoin(session.placedEchoes);
  // Events that are no outcome stop here and take no index.
  const std::optional<bool> delivered = deliveryOutcome(*line.event);
  if (!delivered) return;
  // std::visit needs a result for every event type, hence the branch that gives 0 for types
  // without a message number. The events that get this far are those deliveryOutcome gave a value
  // for.
  const int message = std::visit(
      [](const auto& e) -> int {
        if constexpr (requires { e.place.message; }) {
          return e.place.message;
        } else {
          return 0;
        }
      },
      *line.event);
  // Its place among the outcomes: those before the first position are held by their count alone.
  joinOutcome(session.placedEchoes, message,
              session.placed.empty() ? static_cast<size_t>(session.unplacedBeforeFirstPosition)
                                     : session.placed.size());
  // As long as no position has come, outcomes are only counted. In a log without positions
  // `placed` thus stays empty, which is how distanceFiguresOf and addPositionRows recognise it.
  if (!line.position && session.placed.empty()) {
    session.unplacedBeforeFirstPosition += 1;
    return;
  }
  // At the first position the counted outcomes get default entries, which keeps the indexes
  // already joined valid. After three outcomes without a position, the fourth was joined as index
  // 3; `placed` grows to 3 entries and the push below puts it at 3.
  if (session.placed.empty()) {
    session.placed.resize(static_cast<size_t>(session.unplacedBeforeFirstPosition));
  }
  // Once `placed` has entries, an outcome without a position is added too, with no distance;
  // leaving it out would shift the index of each later one.
  session.placed.push_back(
      PlacedOutcome{.distanceMetres = line.position ? line.position->distanceMetres : std::nullopt,
                    .delivered = *delivered,
                    .intactEcho = false});
}

// Takes one line into the session's state. The map and the summary are dealt with before the test
// for an event, because lines that carry no link event matter to them as well.
void takeLine(SessionReport& session, const LogLine& line) {
  // One status without its time is enough to mark the whole session, and nothing here sets the
  // flag back.
  if (line.statusTimeMissing) session.statusTimesKnown = false;
  if (line.name == "summary") {
    // Kept as raw JSON: the distance settings, and whether the session logged outages, are looked
    // up in it once the log is read. A later summary line in the same session replaces it.
    session.loggedSummary = line.summaryJson;
    session.statistics.loggedAvailablePercent = loggedAvailability(line.summaryJson);
  }
  // A "gps" line counts even when it brings no position, so a session that never had a fix still
  // gets its distance summary from summaryDistanceOf.
  if (line.name == "gps" || line.position) session.positions = true;
  if (session.map) placeLoggedLine(*session.map, line);
  if (!line.event) return;
  placeOutcome(session, line);
  countEvent(session.statistics, *line.event);
  if (session.chartWanted) session.chart.record(*line.event);
  if (session.csvWanted) {
    addCsvEvent(session.csv, *line.event,
                CsvStamp{.time = line.time,
                         .position = line.position,
                         .statusTimeKnown = !line.statusTimeMissing});
  }
  // The one place that sets the flag, so a log that stops before its end event is reported as not
  // cleanly ended.
  if (std::holds_alternative<SessionEnded>(*line.event)) session.endedCleanly = true;
}

struct Totals {
  int messages = 0;
  int packets = 0;
  // Index n stands for ON n + 1, so retried[0] holds the packets delivered on the first retry.
  std::array<int, 9> retried{};  // RX OK ON 1 .. 9
  std::vector<double> statusMilliseconds;
};

// Adds up all destinations of a session for the reports that show one figure per session.
Totals totalsOf(const LinkStatistics& statistics) {
  Totals totals;
  for (const DestinationStatistics& destination : statistics.destinations) {
    totals.messages += destination.messages;
    totals.packets += destination.packetsSent;
    for (size_t n = 0; n < totals.retried.size(); ++n) {
      // Relies on the kinds for ON 1 to ON 9 standing one after another in StatusKind: n = 2 reads
      // the count of ON 3. Reordering that enum would mix up the retries without any error here.
      totals.retried[n] += destination.statuses[static_cast<size_t>(StatusKind::rxOkOn1) + n];
    }
    // The single times are pooled, not their figures, because the median or p95 of several
    // destinations cannot be had from the medians or p95s of each.
    totals.statusMilliseconds.insert(totals.statusMilliseconds.end(),
                                     destination.statusMilliseconds.begin(),
                                     destination.statusMilliseconds.end());
  }
  return totals;
}

std::optional<StatusTimeFigures> statusTimesOf(const SessionReport& session, const Totals& totals) {
  // Without this test, times from a log that lacks some of them would give figures for only a part
  // of the statuses.
  if (!session.statusTimesKnown) return std::nullopt;
  return statusTimeFigures(totals.statusMilliseconds);
}

std::string millisecondsShown(std::optional<double> milliseconds) {
  return milliseconds ? decimalText(*milliseconds) : std::string{kMissing};
}

// "3 (ON 1-4)": the packets delivered on a retry and the fewest and most retries they took.
std::string retrySpread(const Totals& totals) {
  // Counts of 2 for ON 1 and 1 for ON 4 give count 3, fewest 1 and most 4, the text in the example
  // above.
  int count = 0;
  int fewest = 0;
  int most = 0;
  for (size_t n = 0; n < totals.retried.size(); ++n) {
    if (totals.retried[n] == 0) continue;
    count += totals.retried[n];
    // 0 means not set yet, which no retry number can be since they begin at 1. `most` is simply
    // overwritten, as n rises.
    if (fewest == 0) fewest = static_cast<int>(n) + 1;
    most = static_cast<int>(n) + 1;
  }
  if (count == 0) return "0";
  // When all retries took the same number, one number is shown: five packets on ON 2 give "5 (ON
  // 2)".
  const std::string spread =
      fewest == most ? std::to_string(most) : std::to_string(fewest) + "-" + std::to_string(most);
  return std::to_string(count) + " (ON " + spread + ")";
}

// Delivery by distance, with the bands and the percentage the session uses by default; none for a
// log without positions.
std::optional<DistanceFigures> distanceFiguresOf(const SessionReport& session) {
  // Uses the default settings whatever the log's summary says, so that the columns of sessions run
  // with different bands or percentages can be compared. The session's own settings are applied in
  // summaryDistanceOf.
  if (session.placed.empty()) return std::nullopt;
  return distanceFigures(session.placed, kDefaultBandMetres, kDefaultRangeAtPercent,
                         session.echoes);
}

// Delivery by distance as the session's summary gave it: in its own bands and range percentage,
// from its base, also for a session that asked for positions and never had a fix; none for a log
// without positions.
std::optional<DistanceFigures> summaryDistanceOf(const SessionReport& session) {
  const LoggedDistanceSettings settings = loggedDistanceSettings(session.loggedSummary);
  if (!session.positions && !settings.logged) return std::nullopt;
  const int bandMetres = settings.bandMetres.value_or(kDefaultBandMetres);
  // The width comes from the log and may be anything; one outside 1 to kMostBandMetres gives no
  // distance part instead of being used for the bands.
  if (bandMetres < 1 || bandMetres > kMostBandMetres) return std::nullopt;
  // A copy, since the session is const and a session without a position needs the entries added
  // below.
  std::vector<PlacedOutcome> placed = session.placed;
  // Outcomes that were only counted become entries without a position, so the figures still cover
  // their number.
  if (placed.empty()) placed.resize(static_cast<size_t>(session.unplacedBeforeFirstPosition));
  DistanceFigures figures = distanceFigures(
      placed, bandMetres, settings.rangeAtPercent.value_or(kDefaultRangeAtPercent), session.echoes);
  figures.base = settings.base;
  return figures;
}

// The session's outages; none for an older log, whose summary shows it kept none.
std::optional<OutageFigures> outagesOf(const SessionReport& session) {
  // A session that was cut off has no summary to look in, and its outages are then taken from the
  // events it did log.
  if (!session.loggedSummary.empty() && !loggedSummaryHas(session.loggedSummary, "outages")) {
    return std::nullopt;
  }
  return outageFigures(session.statistics);
}

std::optional<StatusTimeFigures> roundTripsOf(const SessionReport& session) {
  // Echo round trips use the same median and percentile code as the status times.
  return statusTimeFigures(session.statistics.echoes.roundTripMilliseconds);
}

// Holds one value per session, in the order of the sessions. comparisonText reads `values` by
// session number, so whoever adds a row must push a value for each session, kMissing where there
// is none.
struct ComparisonRow {
  std::string label;
  std::vector<std::string> values;
};

// Rows of figures that only some logs hold, where one of them does.
void addEchoRows(std::vector<ComparisonRow>& rows, const std::vector<SessionReport>& sessions) {
  // With no echo in any session both rows are left out; if one session has some, the others show
  // kMissing.
  if (std::none_of(sessions.begin(), sessions.end(),
                   [](const SessionReport& s) { return s.statistics.echoes.messages() > 0; })) {
    return;
  }
  ComparisonRow rate{"echo rate", {}};
  ComparisonRow roundTrip{"round trip median", {}};
  for (const SessionReport& session : sessions) {
    const EchoStatistics& echoes = session.statistics.echoes;
    const std::optional<double> percent = echoes.percent();
    rate.values.push_back(percent ? percentText(*percent) + " (" + std::to_string(echoes.intact) +
                                        "/" + std::to_string(echoes.messages()) + ")"
                                  : std::string{kMissing});
    const std::optional<StatusTimeFigures> times = roundTripsOf(session);
    roundTrip.values.push_back(times ? roundTripText(times->median) : std::string{kMissing});
  }
  rows.push_back(std::move(rate));
  rows.push_back(std::move(roundTrip));
}

void addOutageRows(std::vector<ComparisonRow>& rows, const std::vector<SessionReport>& sessions) {
  // The rows appear once any session had an outage. A session without one then shows "0", while
  // one whose summary has no outages entry shows kMissing.
  if (std::all_of(sessions.begin(), sessions.end(),
                  [](const SessionReport& s) { return s.statistics.outages.empty(); })) {
    return;
  }
  ComparisonRow outages{"outages", {}};
  ComparisonRow available{"availability", {}};
  for (const SessionReport& session : sessions) {
    const std::optional<OutageFigures> figures = outagesOf(session);
    std::string counted{kMissing};
    if (figures) {
      counted = std::to_string(figures->count);
      if (figures->count > 0)
        counted += ", " + outageSecondsText(figures->totalSeconds) + " in all";
    }
    outages.values.push_back(counted);
    // Availability can be missing even where outages were counted, so it is tested on its own.
    available.values.push_back(figures && figures->availablePercent
                                   ? percentText(*figures->availablePercent)
                                   : std::string{kMissing});
  }
  rows.push_back(std::move(outages));
  rows.push_back(std::move(available));
}

void addPositionRows(std::vector<ComparisonRow>& rows, const std::vector<SessionReport>& sessions) {
  if (std::all_of(sessions.begin(), sessions.end(),
                  [](const SessionReport& s) { return s.placed.empty(); })) {
    return;
  }
  ComparisonRow farthest{"farthest delivered", {}};
  // The 90 is fixed text, while the figure is computed with kDefaultRangeAtPercent; a change to
  // that constant calls for a change here.
  ComparisonRow range{"range (90%)", {}};
  for (const SessionReport& session : sessions) {
    const std::optional<DistanceFigures> figures = distanceFiguresOf(session);
    const auto metres = [](std::optional<double> value) {
      return value ? decimalText(*value) + " m" : std::string{kMissing};
    };
    farthest.values.push_back(metres(figures ? figures->farthestDeliveredMetres : std::nullopt));
    // Converted to an optional double so that the same lambda formats both figures.
    range.values.push_back(metres(figures && figures->rangeMetres
                                      ? std::optional<double>{*figures->rangeMetres}
                                      : std::nullopt));
  }
  rows.push_back(std::move(farthest));
  rows.push_back(std::move(range));
}

// Builds the table by rows while going through the sessions, which fill one column each. Rows that
// only some logs can fill are added after the fixed ones, as whole rows.
std::vector<ComparisonRow> comparisonRows(const std::vector<SessionReport>& sessions) {
  // These twelve labels pair by position with the twelve entries of `values` below. A row added to
  // one list needs its counterpart at the same place in the other, or the figures land under the
  // wrong label or past the end of `rows`.
  std::vector<ComparisonRow> rows{
      {"log", {}},        {"started", {}},          {"mode", {}},          {"port, baud", {}},
      {"TO address", {}}, {"messages", {}},         {"packets", {}},       {"delivery", {}},
      {"RX OK ON n", {}}, {"status median ms", {}}, {"status p95 ms", {}}, {"status max ms", {}}};
  // Last, after the rows only some logs have.
  ComparisonRow ended{"ended cleanly", {}};
  for (const SessionReport& session : sessions) {
    const Totals totals = totalsOf(session.statistics);
    const auto times = statusTimesOf(session, totals);
    const Delivery delivery = overallDelivery(session.statistics);
    const auto& settings = session.settings;
    std::string started = session.started.empty() ? std::string{kMissing} : session.started;
    // A start of the form YYYY-MM-DDThh:mm:ss with more behind it is cut to the second, and its
    // separator at index 10 becomes a space. Shorter text is shown as it is.
    if (started.size() >= 19) {
      started.resize(19);
      started[10] = ' ';
    }
    std::string destination{kMissing};
    // Broadcast is tested first, so an address that is also set does not show for a broadcast
    // session.
    if (settings && settings->broadcast) {
      destination = "broadcast";
    } else if (settings && settings->toAddress) {
      destination = std::to_string(*settings->toAddress);
    }
    std::string delivered{kMissing};
    if (const auto percent = delivery.percent()) {
      delivered = percentText(*percent) + " (" + std::to_string(delivery.delivered) + "/" +
                  std::to_string(delivery.sent) + ")";
    }
    const std::vector<std::string> values{
        sessionName(session),
        started,
        settings && !settings->mode.empty() ? settings->mode : std::string{kMissing},
        settings ? settings->port + " " + settings->baud : std::string{kMissing},
        destination,
        std::to_string(totals.messages),
        std::to_string(totals.packets),
        delivered,
        retrySpread(totals),
        millisecondsShown(times ? std::optional{times->median} : std::nullopt),
        millisecondsShown(times ? std::optional{times->p95} : std::nullopt),
        millisecondsShown(times ? std::optional{times->max} : std::nullopt),
    };
    // Puts this session's value at the end of each fixed row; the row index is the index in
    // `values`.
    for (size_t i = 0; i < values.size(); ++i) rows[i].values.push_back(values[i]);
    ended.values.push_back(session.endedCleanly ? "yes" : "no");
  }
  addEchoRows(rows, sessions);
  addOutageRows(rows, sessions);
  addPositionRows(rows, sessions);
  rows.push_back(std::move(ended));
  return rows;
}

std::string statusTimesJsonOf(const std::optional<StatusTimeFigures>& times) {
  if (!times) return "null";
  return JsonObject{}
      .add("median", times->median)
      .add("p95", times->p95)
      .add("max", times->max)
      .str();
}

// Writes the same keys for each session, with null where the text table shows kMissing, so a
// reader of the JSON need not test whether a key is there.
std::string sessionJson(const SessionReport& session) {
  const Totals totals = totalsOf(session.statistics);
  const Delivery delivery = overallDelivery(session.statistics);
  JsonObject object;
  object.add("log", session.log).add("session", session.number);
  const auto textOrNull = [&object](std::string_view name, const std::string& text) {
    if (text.empty()) {
      object.addNull(name);
    } else {
      object.add(name, text);
    }
  };
  // The start time goes out in full here, not cut as in the table.
  textOrNull("started", session.started);
  const auto& settings = session.settings;
  // A session without settings passes through the same path as one with an empty mode, and both
  // give null.
  textOrNull("mode", settings ? settings->mode : std::string{});
  textOrNull("port", settings ? settings->port : std::string{});
  textOrNull("baud", settings ? settings->baud : std::string{});
  if (settings && settings->toAddress) {
    object.add("to", *settings->toAddress);
  } else {
    object.addNull("to");
  }
  object.add("broadcast", settings && settings->broadcast)
      .add("messages", totals.messages)
      .add("packets", totals.packets)
      .add("delivered", delivery.delivered);
  if (const auto percent = delivery.percent()) {
    object.add("delivery", *percent);
  } else {
    object.addNull("delivery");
  }
  JsonObject retried;
  for (size_t n = 0; n < totals.retried.size(); ++n) {
    // All nine keys, "1" to "9", are written, those with a count of 0 as well.
    retried.add(std::to_string(n + 1), totals.retried[n]);
  }
  object.addRaw("retried", retried.str())
      .addRaw("status_ms", statusTimesJsonOf(statusTimesOf(session, totals)));
  // Default bands and percentage, as in the comparison, so these values can be set side by side
  // between sessions.
  const std::optional<DistanceFigures> distance = distanceFiguresOf(session);
  if (distance && distance->farthestDeliveredMetres) {
    object.add("farthest_delivered_m", *distance->farthestDeliveredMetres);
  } else {
    object.addNull("farthest_delivered_m");
  }
  if (distance && distance->rangeMetres) {
    object.add("range_m", *distance->rangeMetres);
  } else {
    object.addNull("range_m");
  }
  const EchoStatistics& echoes = session.statistics.echoes;
  // The echo object exists only with a percentage; inside it the round trip can still be null.
  if (const std::optional<double> percent = echoes.percent()) {
    JsonObject echo;
    echo.add("messages", echoes.messages()).add("intact", echoes.intact).add("percent", *percent);
    if (const std::optional<StatusTimeFigures> times = roundTripsOf(session)) {
      echo.add("round_trip_median_ms", times->median);
    } else {
      echo.addNull("round_trip_median_ms");
    }
    object.addRaw("echo", echo.str());
  } else {
    object.addNull("echo");
  }
  const std::optional<OutageFigures> outages = outagesOf(session);
  if (outages) {
    object.addRaw("outages", JsonObject{}
                                 .add("count", outages->count)
                                 .add("port", outages->port)
                                 .add("unit", outages->unit)
                                 .add("seconds", outages->totalSeconds)
                                 .add("longest", outages->longestSeconds)
                                 .str());
  } else {
    object.addNull("outages");
  }
  if (outages && outages->availablePercent) {
    object.add("available", *outages->availablePercent);
  } else {
    object.addNull("available");
  }
  object.add("ended_cleanly", session.endedCleanly);
  return object.str();
}

// A failure is recorded in the outcome but does not stop the report: the callers here ignore the
// result, so a chart that cannot be written does not keep the CSV from being made.
bool writeOutput(const std::string& path, std::string_view what, std::string_view bytes,
                 ReportOutcome& outcome) {
  if (const FileResult written = replaceFileContents(path, bytes); !written) {
    outcome.standardError += "kltest: the " + std::string{what} + " " + path +
                             " could not be written: " + fileReason(written.error) + "\n";
    outcome.exitStatus = kExitUsageError;
    return false;
  }
  return true;
}

// The session's map is placed as the session placed it, from the positions its lines carry.
void startReportMap(SessionReport& session, const std::string& mapPath) {
  // Without a map path `session.map` stays null, which is what takeLine tests before placing a
  // line.
  if (mapPath.empty()) return;
  session.map = std::make_unique<PositionRecord>();
  // The base, band width and range percentage are only a start: drawReportMap replaces them after
  // reading, when the session's summary is known.
  startPositions(*session.map, PositionOptions{.enabled = true,
                                               .gpsd = {},
                                               .base = std::nullopt,
                                               .bandMetres = kDefaultBandMetres,
                                               .rangeAtPercent = kDefaultRangeAtPercent,
                                               .mapPath = mapPath});
}

bool holdsPositions(const DriveMap& map) {
  // Either source will do: a track point, or a single packet that has a position.
  return !map.track.empty() || std::any_of(map.packets.begin(), map.packets.end(),
                                           [](const MapPacket& p) { return p.position; });
}

// What the session drew: its bands, its range and its base as its summary gives them (the
// defaults, and no base, for a session that ended without one), and the same title.
void drawReportMap(const ReportRequest& request, std::vector<SessionReport>& sessions,
                   ReportOutcome& outcome) {
  // The count covers the sessions of all logs, so two logs with one session each are refused as
  // well.
  if (sessions.size() > 1) {
    outcome.standardError += "kltest: --map draws one session, and " + request.logs.front() +
                             " holds " + std::to_string(sessions.size()) + "\n";
    outcome.exitStatus = kExitUsageError;
    return;
  }
  // Needs at least one session, and its map: readSessionLog starts one for each session when a map
  // path is given.
  SessionReport& session = sessions.front();
  DriveMap& map = session.map->map;
  const LoggedDistanceSettings settings = loggedDistanceSettings(session.loggedSummary);
  map.bandMetres = settings.bandMetres.value_or(kDefaultBandMetres);
  map.rangeAtPercent = settings.rangeAtPercent.value_or(kDefaultRangeAtPercent);
  map.base = settings.base;
  // Only a note: the map is still written and the exit status stays as it was.
  if (!holdsPositions(map)) {
    outcome.standardError += "kltest: " + request.logs.front() +
                             " holds no positions (its session ran without --gps, or had no "
                             "fix): the map " +
                             request.mapPath + " shows none\n";
  }
  writeOutput(request.mapPath, "map", mapContents(*session.map, summaryText(session.statistics)),
              outcome);
}

}  // namespace

// Appends the sessions of one log to `sessions`. On failure only those added by this call are
// taken off again, so sessions from earlier logs stay. `notes` receives what does not stop the
// reading, `error` the reason for returning false.
bool readSessionLog(const std::string& path, std::vector<SessionReport>& sessions,
                    std::string& notes, std::string& error, const LogReadOptions& options) {
  LineFile file;
  int openError = 0;
  if (!file.open(path, openError)) {
    error = "kltest: cannot read the log " + path + ": " + systemReason(openError);
    return false;
  }
  const size_t first = sessions.size();
  // Tells whether the current session has had its session line, and so whether the next such line
  // belongs to it or begins another.
  bool sessionLineSeen = false;
  LogReading reading;
  std::string text;
  bool ended = false;
  int readError = 0;
  long long number = 0;
  while (file.next(text, ended, readError)) {
    ++number;
    std::string why;
    const std::optional<LogLine> line = readLogLine(reading, text, why);
    if (!line) {
      // An unreadable line without its line end is taken as one cut off while being written: it is
      // skipped and the sessions before it are kept. The same text with a line end makes the whole
      // log refused. If the cut line was the only one, no session exists and the test for an empty
      // log below refuses it.
      if (!ended) {
        notes += "kltest: " + path + ":" + std::to_string(number) +
                 ": the last line is cut short; it is skipped\n";
        break;
      }
      error = "kltest: " + path + ":" + std::to_string(number) +
              ": not a kltest log line: " + shownLine(text);
      sessions.resize(first);
      return false;
    }
    // A log that several sessions were appended to: each session line starts the next.
    const bool startsSession = line->name == "session";
    // The first line opens a session whatever its kind. If a "gps" line comes before the first
    // "session" line, both belong to session 1; the next "session" line finds the flag set and
    // opens session 2.
    if (sessions.size() == first || (startsSession && sessionLineSeen)) {
      sessions.emplace_back();
      sessions.back().log = fileNameOf(path);
      // Counted from 1 within this log: with two sessions already there, the first added here has
      // 3 - 2 = 1.
      sessions.back().number = static_cast<int>(sessions.size() - first);
      // Must follow the two assignments above, since sessionName reads the log's name and the
      // number.
      sessions.back().csv.session = sessionName(sessions.back());
      sessions.back().chartWanted = options.chart;
      sessions.back().csvWanted = options.csv;
      startReportMap(sessions.back(), options.mapPath);
      sessionLineSeen = false;
    }
    // The next session's packets belong to messages of its own; the line that starts it names
    // none, so nothing of it is lost here.
    if (startsSession) reading = LogReading{};
    // Taken only after a possible emplace_back, which can move the sessions and would leave an
    // earlier reference dangling.
    SessionReport& session = sessions.back();
    // Set by each line, so it ends as the time of the last one, with which runReport closes the
    // CSV's open message.
    session.lastTime = line->time;
    if (startsSession) {
      sessionLineSeen = true;
      session.started = line->time;
      session.settings = line->session;
    }
    takeLine(session, *line);
  }
  // The loop ends in the same way at the end of the file and on a failed read; only `readError`
  // tells them apart.
  if (readError != 0) {
    error = "kltest: cannot read the log " + path + ": " + systemReason(readError);
    sessions.resize(first);
    return false;
  }
  if (sessions.size() == first) {
    error = "kltest: " + path + ": not a kltest log: it holds no line";
    return false;
  }
  // An older log's statuses without their times: no figure is made of times it does not hold.
  for (size_t i = first; i < sessions.size(); ++i) {
    if (sessions[i].statusTimesKnown) continue;
    for (DestinationStatistics& destination : sessions[i].statistics.destinations) {
      destination.statusMilliseconds.clear();
    }
    for (PacketMark& mark : sessions[i].chart.marks) mark.milliseconds.reset();
  }
  return true;
}

std::string sessionName(const SessionReport& session) {
  return loggedSessionName(session.log, session.number);
}

std::string sessionReportText(const SessionReport& session) {
  std::string out = "== " + sessionName(session);
  if (session.settings) {
    out +=
        ": " + (session.settings->mode.empty() ? std::string{"session"} : session.settings->mode);
  }
  if (!session.started.empty()) out += ", started " + session.started;
  out += "\n";
  const std::string summary = summaryText(session.statistics);
  out += summary.empty() ? "(nothing sent or received)\n" : summary;
  // Uses the bands, percentage and base the session itself logged, unlike the comparison further
  // down in the same report.
  if (const std::optional<DistanceFigures> distance = summaryDistanceOf(session)) {
    out += distanceSummaryText(*distance);
  }
  if (!session.statusTimesKnown) {
    out += "(this log is older: its statuses carry no status time)\n";
  }
  if (!session.endedCleanly) out += "(session did not end cleanly)\n";
  return out;
}

std::string recomputedSummaryJson(const SessionReport& session) {
  const std::optional<DistanceFigures> distance = summaryDistanceOf(session);
  // Gets a default WallTime instead of one from the log: the figures are what is computed again,
  // not the moment of the summary.
  return summaryLine(session.statistics, WallTime{}, distance ? distanceJson(*distance) : "");
}

// Lays the sessions out in blocks of three columns with all labels repeated. Five sessions give a
// block with columns 0 to 2, an empty line, and a block with 3 and 4.
std::string comparisonText(const std::vector<SessionReport>& sessions) {
  const std::vector<ComparisonRow> rows = comparisonRows(sessions);
  std::string out;
  for (size_t from = 0; from < sessions.size(); from += kColumnsPerBlock) {
    if (from > 0) out += "\n";
    const size_t to = std::min(sessions.size(), from + kColumnsPerBlock);
    for (const ComparisonRow& row : rows) {
      std::string line = fitted(row.label, kLabelWidth);
      for (size_t column = from; column < to; ++column) {
        line += " " + fitted(row.values[column], kColumnWidth);
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line + "\n";
    }
  }
  return out;
}

std::string comparisonJson(const std::vector<SessionReport>& sessions) {
  std::string logs = "[";
  for (const SessionReport& session : sessions) {
    // Anything longer than the opening bracket means an element is already there, so the first
    // gets no comma before it.
    if (logs.size() > 1) logs += ",";
    logs += sessionJson(session);
  }
  logs += "]";
  return JsonObject{}.addRaw("logs", logs).str() + "\n";
}

ReportOutcome runReport(const ReportRequest& request) {
  ReportOutcome outcome;
  // A log is never written over by what is made from it.
  for (const std::string& log : request.logs) {
    // Each output is compared with each log before any is read, so a refusal leaves all files as
    // they were.
    for (const std::string* output : {&request.chartPath, &request.csvPath, &request.mapPath}) {
      if (output->empty() || !sameFile(log, *output)) continue;
      outcome.standardError +=
          "kltest: " + *output + " is the log " + log + ": nothing is written over it\n";
      outcome.exitStatus = kExitUsageError;
      return outcome;
    }
  }
  // Otherwise the file written second would replace the first under the same name.
  if (!request.mapPath.empty() &&
      (request.mapPath == request.chartPath || request.mapPath == request.csvPath)) {
    outcome.standardError += "kltest: --map and --" +
                             std::string{request.mapPath == request.chartPath ? "chart" : "csv"} +
                             " name the same file " + request.mapPath + "\n";
    outcome.exitStatus = kExitUsageError;
    return outcome;
  }
  std::vector<SessionReport> sessions;
  for (const std::string& path : request.logs) {
    std::string error;
    // Chart, CSV and map data are gathered only for outputs that were asked for.
    const LogReadOptions wanted{.chart = !request.chartPath.empty(),
                                .csv = !request.csvPath.empty(),
                                .mapPath = request.mapPath};
    // The first log that fails ends the report with nothing on standard output and no file
    // written. Notes about logs read before it stay on standard error.
    if (!readSessionLog(path, sessions, outcome.standardError, error, wanted)) {
      outcome.standardError += error + "\n";
      outcome.exitStatus = kExitUsageError;
      return outcome;
    }
  }
  // Standard output is complete before any file is written, so a chart or map that fails still
  // leaves the report.
  if (request.json) {
    outcome.standardOutput = comparisonJson(sessions);
  } else {
    for (size_t i = 0; i < sessions.size(); ++i) {
      if (i > 0) outcome.standardOutput += "\n";
      outcome.standardOutput += sessionReportText(sessions[i]);
    }
    // A single session has nothing to be compared with; the JSON form lists its sessions the same
    // way for one or many.
    if (sessions.size() > 1) outcome.standardOutput += "\n" + comparisonText(sessions);
  }
  if (!request.chartPath.empty() && sessions.size() > 1) {
    outcome.standardError += "kltest: --chart draws one session, and " + request.logs.front() +
                             " holds " + std::to_string(sessions.size()) + "\n";
    // Sets the status without returning: the map and CSV that follow are still tried.
    outcome.exitStatus = kExitUsageError;
  } else if (!request.chartPath.empty()) {
    // What the session drew: the same picture from the same figures.
    const SessionReport& session = sessions.front();
    writeOutput(request.chartPath, "chart",
                chartSvg(session.chart, summaryText(session.statistics)), outcome);
  }
  if (!request.mapPath.empty()) drawReportMap(request, sessions, outcome);
  // Unlike the chart and the map, the CSV takes any number of sessions, under one header.
  if (!request.csvPath.empty()) {
    std::string csv{kPacketCsvHeader};
    for (SessionReport& session : sessions) {
      // A message is still open when the log stops, with no later event to end it, so it is closed
      // with the time of the last line. This must come before the rows are made and changes the
      // session, hence the non-const loop.
      endCsvMessage(session.csv, session.lastTime);
      csv += packetCsvRows(session.csv);
    }
    writeOutput(request.csvPath, "CSV", csv, outcome);
  }
  return outcome;
}

}  // namespace kl
