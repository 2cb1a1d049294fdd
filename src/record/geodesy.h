// Positions on the Earth for a drive test: the distance between two points on the mean sphere
// (haversine), the base point of the command line, and a point's metres east and north of the
// base for a plan view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kl {

// The mean radius of the WGS84 ellipsoid: within 0.5 % of the ellipsoid's distances, which is
// enough at radio ranges.
inline constexpr double kMeanEarthRadiusMetres = 6371008.8;

// Decimal degrees, WGS84.
struct GeoPoint {
  double lat = 0;
  double lon = 0;
  bool operator==(const GeoPoint&) const = default;
};

// The great-circle distance in metres.
double distanceMetres(const GeoPoint& from, const GeoPoint& to);

// Where `point` lies from `base` in metres: east and north along the bearing from the base, at
// its true distance, so that a range ring drawn around the base holds the points within it.
struct PlanOffset {
  double east = 0;
  double north = 0;
};
PlanOffset planOffset(const GeoPoint& base, const GeoPoint& point);

// "LAT,LON" in decimal degrees (latitude -90..90, longitude -180..180); none with `why` set to
// what was expected.
std::optional<GeoPoint> parseGeoPoint(std::string_view text, std::string& why);

}  // namespace kl
