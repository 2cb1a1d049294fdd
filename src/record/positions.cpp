/*
 * Writes a fix and the changes of the GPS connection as JSON members, with degrees as fixed text
 * so that equal positions read alike wherever they are written.
 */
#include "record/positions.h"

#include <cmath>
#include <cstdio>

namespace kl {

std::string degreesText(double degrees) {
  char text[32];
  // NaN and infinity are written as 0, since JSON has no number for them.
  std::snprintf(text, sizeof text, "%.7f", std::isfinite(degrees) ? degrees : 0.0);
  std::string shown = text;
  // A tiny negative such as -0.00000001 rounds to a zero with a minus sign, which is dropped here.
  if (shown == "-0.0000000") shown = "0.0000000";
  return shown;
}

double distanceFromBase(PositionBase& base, const GpsFix& fix) {
  if (!base.point) base.point = pointOf(fix);
  return distanceMetres(*base.point, pointOf(fix));
}

JsonObject positionJson(const GpsFix& fix, std::optional<double> distanceMetres) {
  JsonObject pos;
  pos.addRaw("lat", degreesText(fix.lat)).addRaw("lon", degreesText(fix.lon));
  // A 2D fix leaves the altitude out even when the report holds one.
  if (fix.mode == FixMode::threeD && fix.altitude) pos.add("alt", *fix.altitude);
  pos.add("fix", fixModeName(fix.mode));
  if (distanceMetres) pos.add("distance_m", *distanceMetres);
  return pos;
}

JsonObject& addPosition(JsonObject& line, const GpsFix& fix, std::optional<double> distanceMetres) {
  return line.addRaw("pos", positionJson(fix, distanceMetres).str());
}

std::string_view gpsChangeName(GpsChangeKind kind) {
  switch (kind) {
    case GpsChangeKind::connected:
      return "connected";
    case GpsChangeKind::fix:
      return "fix";
    case GpsChangeKind::noFix:
      return "no fix";
    case GpsChangeKind::lost:
      break;
  }
  // Stands after the switch so that a value outside the enumeration also returns a name.
  return "lost";
}

JsonObject& addGpsChange(JsonObject& line, const GpsChange& change) {
  line.add("state", gpsChangeName(change.kind));
  if (change.kind == GpsChangeKind::connected) {
    line.add("version", change.version).add("device", change.device);
  }
  if (change.kind == GpsChangeKind::fix) line.add("fix", fixModeName(change.mode));
  return line;
}

}  // namespace kl
