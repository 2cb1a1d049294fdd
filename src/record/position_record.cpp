/*
 * Gathers each packet's outcome, with the place it was learned at, into the map that the distance
 * figures and the map document are made from. Events arrive either live through placeEvent or from
 * a log through placeLoggedLine, and both end in placeAt, which fills the packets and the track.
 * Live numbers first go through their log text and back, so both ways hold the same values.
 * startPositions has to come first, because the later calls read the options, the base and the map
 * settings it stores. Between events the record carries the attempts of packets in flight and the
 * state that joins echoes to outcomes.
 */
#include "record/position_record.h"

#include <charconv>

#include "record/echo_statistics.h"
#include "record/json_lines.h"
#include "record/link_statistics.h"

namespace kl {

namespace {

// A text that names no known status counts as failed, as does a known one that means no delivery.
// Of the delivered kinds only rxOk is a plain delivery, the rest are retried.
MapOutcome statusOutcome(std::string_view text) {
  const std::optional<StatusKind> kind = statusKindOf(text);
  if (!kind || !isDelivered(*kind)) return MapOutcome::failed;
  return *kind == StatusKind::rxOk ? MapOutcome::delivered : MapOutcome::retried;
}

// A number as the log's text of it reads back, so that the map drawn in the session is the one
// drawn again from the log.
double readBack(const std::string& text) {
  // Stays 0 when the text does not parse, since from_chars then leaves it alone and its result is
  // not looked at.
  double value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

// Rounds to the log's 7 decimals: a latitude of 52.12345678 is written as 52.1234568, and that is
// the number kept.
GeoPoint asWritten(const GeoPoint& point) {
  return {.lat = readBack(degreesText(point.lat)), .lon = readBack(degreesText(point.lon))};
}

std::optional<GeoPoint> asWritten(const std::optional<GeoPoint>& point) {
  if (!point) return std::nullopt;
  return asWritten(*point);
}

// Where an event's line says the unit was.
struct LinePosition {
  GeoPoint point;
  // None when a log line gives a position without a distance.
  std::optional<double> distanceMetres;
};

// Adds a point only when it differs from the last one, so a unit standing still leaves one point,
// stamped with the first event there. Coming back to an earlier place later does add a point.
// Exact comparison of doubles works for live points because both were rounded the same way.
void takeTrackPoint(PositionRecord& record, const std::string& time, const LinePosition& where) {
  // Only the track depends on a map path; the packets are kept without one, for the distance
  // figures.
  if (record.options.mapPath.empty()) return;
  std::vector<TrackPoint>& track = record.map.track;
  if (!track.empty() && track.back().where.lat == where.point.lat &&
      track.back().where.lon == where.point.lon) {
    return;
  }
  track.push_back({.time = time, .where = where.point});
}

// One event whose line is stamped `time` and carries `where`: the packet's outcome kept there,
// and a message's echo joined to its packets' outcome.
void placeAt(PositionRecord& record, const LinkEvent& event, const std::string& time,
             const std::optional<LinePosition>& where) {
  // The common end of a packet for a status, a time-out and a missing status. What an event does
  // not carry is passed as nullopt.
  const auto outcome = [&](const MessagePlace& place, int packet, MapOutcome result,
                           std::string status, std::optional<double> milliseconds,
                           std::optional<int> attempts) {
    const auto key = std::make_pair(place.message, packet);
    const auto sent = record.attempts.find(key);
    // The event's own count comes first, then the one PacketSent left for this message and packet,
    // and 1 when neither is there.
    int tries = attempts.value_or(sent != record.attempts.end() ? sent->second : 1);
    // Erased before the destination is checked, so that a packet that does not count for delivery
    // leaves no entry behind either.
    if (sent != record.attempts.end()) record.attempts.erase(sent);
    if (!destinationOf(place).countsForDelivery()) return;
    MapPacket placed{.time = time,
                     .message = place.message,
                     .packet = packet,
                     .outcome = result,
                     .status = std::move(status),
                     .statusMilliseconds = milliseconds,
                     .attempts = tries,
                     .position = where ? std::optional<GeoPoint>(where->point) : std::nullopt,
                     .distanceMetres = where ? where->distanceMetres : std::nullopt,
                     .echo = std::nullopt,
                     .roundTripMilliseconds = std::nullopt};
    record.map.packets.push_back(std::move(placed));
    // The echo join gets the index of the packet just added, because a reference could dangle when
    // a later packet makes the list grow.
    joinOutcome(record.echoes, place.message, record.map.packets.size() - 1);
  };
  std::visit(Overloaded{
                 [&](const SessionStarted&) { startEchoJoin(record.echoes); },
                 [&](const PacketSent& e) {
                   // Assigning replaces the count of an earlier packet with the same message and
                   // packet numbers that had no outcome yet.
                   record.attempts[std::make_pair(e.place.message, e.packet)] = e.attempts;
                 },
                 [&](const StatusReceived& e) {
                   // An unknown code leaves the packet in flight.
                   if (e.text.empty()) return;
                   outcome(e.place, e.packet, statusOutcome(e.text), e.text,
                           readBack(decimalText(e.milliseconds)), std::nullopt);
                 },
                 [&](const TimedOut& e) {
                   // This event brings its own attempts, so the stored count is only erased.
                   outcome(e.place, e.packet, MapOutcome::timeout, "time-out", std::nullopt,
                           e.attempts);
                 },
                 [&](const NoStatus& e) {
                   outcome(e.place, e.packet, MapOutcome::noStatus, "no status", std::nullopt,
                           std::nullopt);
                 },
                 [&](const EchoChecked& e) {
                   // Set before the lookup, so an echo check that finds no outcome still marks the
                   // map as one with echoes.
                   record.map.echo = true;
                   const std::optional<size_t> index = outcomeOfEcho(record.echoes, e);
                   if (!index) return;
                   const JoinedEcho joined = joinedEcho(e);
                   MapPacket& packet = record.map.packets[*index];
                   packet.echo = std::string{echoResultText(joined.result)};
                   packet.roundTripMilliseconds =
                       joined.roundTripMilliseconds
                           ? std::optional{readBack(decimalText(*joined.roundTripMilliseconds))}
                           : std::nullopt;
                 },
                 [](const auto&) {},
             },
             event);
  // Runs for every kind of event with a position, not just those that end a packet.
  if (where) takeTrackPoint(record, time, *where);
}

}  // namespace

// The base is held twice: record.base unrounded, to measure from, and the map's rounded as the log
// writes it.
void startPositions(PositionRecord& record, const PositionOptions& options) {
  record.options = options;
  record.base.point = options.base;
  record.map.base = asWritten(options.base);
  record.map.bandMetres = options.bandMetres;
  record.map.rangeAtPercent = options.rangeAtPercent;
}

std::string placeEvent(PositionRecord& record, const LinkEvent& event, const WallTime& time) {
  // Cleared before the early return, so that takeEvent cannot give this event's CSV row the
  // position of the one before.
  record.linePosition.reset();
  if (!record.options.enabled) return {};
  const std::optional<GpsFix> fix = record.fixNow ? record.fixNow() : std::nullopt;
  std::optional<double> distance;
  std::optional<LinePosition> where;
  if (fix) {
    // Without a given base the first fix becomes the base inside this call, so the map's base is
    // copied only afterwards.
    distance = distanceFromBase(record.base, *fix);
    record.map.base = asWritten(record.base.point);
    // As the line writes it.
    where = LinePosition{.point = asWritten(pointOf(*fix)),
                         .distanceMetres = readBack(decimalText(*distance))};
  }
  // Called without a fix too: the outcome is then kept with no position and no distance.
  placeAt(record, event, isoLocalTime(time), where);
  record.linePosition.reset();
  if (where) {
    record.linePosition = LoggedPosition{
        .lat = where->point.lat, .lon = where->point.lon, .distanceMetres = where->distanceMetres};
  }
  if (!fix) return {};
  return positionJson(*fix, distance).str();
}

void placeLoggedLine(PositionRecord& record, const LogLine& line) {
  std::optional<LinePosition> where;
  if (line.position) {
    where = LinePosition{.point = {.lat = line.position->lat, .lon = line.position->lon},
                         .distanceMetres = line.position->distanceMetres};
  }
  // placeAt already adds the event's position to the track, so only a line without an event needs
  // the branch below.
  if (line.event) {
    placeAt(record, *line.event, line.time, where);
  } else if (where) {
    takeTrackPoint(record, line.time, *where);
  }
}

// Only settles the base and adds no track point. Once a base is set, later fixes leave it as it
// is.
void takeTrackFix(PositionRecord& record, const GpsFix& fix, const WallTime&) {
  if (!record.options.enabled) return;
  if (!record.base.point) record.base.point = pointOf(fix);
  record.map.base = asWritten(record.base.point);
}

DistanceFigures positionFigures(const PositionRecord& record) {
  return mapDistanceFigures(record.map);
}

std::string mapContents(PositionRecord& record, std::string_view title) {
  record.map.title = title;
  const std::optional<MapFormat> format = mapFormatFor(record.options.mapPath);
  // A path whose format is not recognised, an empty one included, gives GeoJSON.
  return mapDocument(record.map, format.value_or(MapFormat::geoJson));
}

}  // namespace kl
