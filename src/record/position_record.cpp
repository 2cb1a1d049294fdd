#include "record/position_record.h"

#include "record/json_lines.h"
#include "record/link_statistics.h"

namespace kl {

namespace {

MapOutcome statusOutcome(std::string_view text) {
  const std::optional<StatusKind> kind = statusKindOf(text);
  if (!kind || !isDelivered(*kind)) return MapOutcome::failed;
  return *kind == StatusKind::rxOk ? MapOutcome::delivered : MapOutcome::retried;
}

}  // namespace

void startPositions(PositionRecord& record, const PositionOptions& options) {
  record.options = options;
  record.base.point = options.base;
  record.map.base = options.base;
  record.map.bandMetres = options.bandMetres;
  record.map.rangeAtPercent = options.rangeAtPercent;
}

std::string placeEvent(PositionRecord& record, const LinkEvent& event, const WallTime& time) {
  if (!record.options.enabled) return {};
  const std::optional<GpsFix> fix = record.fixNow ? record.fixNow() : std::nullopt;
  std::optional<double> distance;
  if (fix) {
    distance = distanceFromBase(record.base, *fix);
    record.map.base = record.base.point;
  }

  const auto outcome = [&](const MessagePlace& place, int packet, MapOutcome result,
                           std::string status, std::optional<double> milliseconds,
                           std::optional<int> attempts) {
    const auto key = std::make_pair(place.message, packet);
    const auto sent = record.attempts.find(key);
    int tries = attempts.value_or(sent != record.attempts.end() ? sent->second : 1);
    if (sent != record.attempts.end()) record.attempts.erase(sent);
    if (!destinationOf(place).countsForDelivery()) return;
    MapPacket placed{.time = isoLocalTime(time),
                     .message = place.message,
                     .packet = packet,
                     .outcome = result,
                     .status = std::move(status),
                     .statusMilliseconds = milliseconds,
                     .attempts = tries,
                     .position = fix ? std::optional<GeoPoint>(pointOf(*fix)) : std::nullopt,
                     .distanceMetres = distance,
                     .echo = std::nullopt,
                     .roundTripMilliseconds = std::nullopt};
    record.map.packets.push_back(std::move(placed));
  };
  std::visit(
      Overloaded{
          [&](const PacketSent& e) {
            record.attempts[std::make_pair(e.place.message, e.packet)] = e.attempts;
          },
          [&](const StatusReceived& e) {
            // An unknown code leaves the packet in flight.
            if (e.text.empty()) return;
            outcome(e.place, e.packet, statusOutcome(e.text), e.text, e.milliseconds, std::nullopt);
          },
          [&](const TimedOut& e) {
            outcome(e.place, e.packet, MapOutcome::timeout, "time-out", std::nullopt, e.attempts);
          },
          [&](const NoStatus& e) {
            outcome(e.place, e.packet, MapOutcome::noStatus, "no status", std::nullopt,
                    std::nullopt);
          },
          [](const auto&) {},
      },
      event);
  if (!fix) return {};
  return positionJson(*fix, distance).str();
}

void takeTrackFix(PositionRecord& record, const GpsFix& fix, const WallTime& time) {
  if (!record.options.enabled) return;
  if (!record.base.point) record.base.point = pointOf(fix);
  record.map.base = record.base.point;
  if (record.options.mapPath.empty()) return;
  if (record.lastTrackFixAt && *record.lastTrackFixAt == fix.at) return;
  record.lastTrackFixAt = fix.at;
  record.map.track.push_back({.time = isoLocalTime(time), .where = pointOf(fix)});
}

DistanceFigures positionFigures(const PositionRecord& record) {
  return mapDistanceFigures(record.map);
}

std::string mapContents(PositionRecord& record, std::string_view title) {
  record.map.title = title;
  const std::optional<MapFormat> format = mapFormatFor(record.options.mapPath);
  return mapDocument(record.map, format.value_or(MapFormat::geoJson));
}

}  // namespace kl
