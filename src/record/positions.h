// Positions on the log's lines: the "pos" member that every event written while a fix is fresh
// carries.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "device/gpsd_reports.h"
#include "record/geodesy.h"
#include "record/json_lines.h"

namespace kl {

// Degrees with 7 decimals (about 1 cm), as the log and the maps write them.
std::string degreesText(double degrees);

inline GeoPoint pointOf(const GpsFix& fix) {
  return {.lat = fix.lat, .lon = fix.lon};
}

// Where distances are measured from: the base given on the command line, or else the first fix
// of the session.
struct PositionBase {
  std::optional<GeoPoint> point;
};
// The fix's distance from the base in metres; the first fix without a base becomes the base.
double distanceFromBase(PositionBase& base, const GpsFix& fix);

// {"lat":…,"lon":…,"alt":…,"fix":"2d"|"3d","distance_m":…}: "alt" only with a 3D fix that has
// one, "distance_m" only when the base is known.
JsonObject positionJson(const GpsFix& fix, std::optional<double> distanceMetres);
// Adds that object to `line` as "pos".
JsonObject& addPosition(JsonObject& line, const GpsFix& fix, std::optional<double> distanceMetres);

// "connected", "fix", "no fix", "lost".
std::string_view gpsChangeName(GpsChangeKind kind);
// The members of a gps event after its time and name: "state", and gpsd's version and the
// receiver's device when connected, the fix's "2d" or "3d" for a fix.
JsonObject& addGpsChange(JsonObject& line, const GpsChange& change);

}  // namespace kl
