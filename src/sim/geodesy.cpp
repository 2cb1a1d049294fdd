#include "sim/geodesy.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace kl::sim {

namespace {

constexpr double kRadiansPerDegree = std::numbers::pi / 180;

double radians(double degrees) {
  return degrees * kRadiansPerDegree;
}

double degrees(double radians) {
  return radians / kRadiansPerDegree;
}

}  // namespace

double distanceMetres(GeoPoint from, GeoPoint to) {
  const double dLat = radians(to.lat - from.lat);
  const double dLon = radians(to.lon - from.lon);
  const double a = std::sin(dLat / 2) * std::sin(dLat / 2) +
                   std::cos(radians(from.lat)) * std::cos(radians(to.lat)) * std::sin(dLon / 2) *
                       std::sin(dLon / 2);
  return 2 * kEarthRadius * std::asin(std::min(1.0, std::sqrt(a)));
}

double bearingDegrees(GeoPoint from, GeoPoint to) {
  const double lat1 = radians(from.lat);
  const double lat2 = radians(to.lat);
  const double dLon = radians(to.lon - from.lon);
  const double y = std::sin(dLon) * std::cos(lat2);
  const double x =
      std::cos(lat1) * std::sin(lat2) - std::sin(lat1) * std::cos(lat2) * std::cos(dLon);
  const double bearing = std::fmod(degrees(std::atan2(y, x)) + 360, 360);
  return bearing;
}

GeoPoint destinationPoint(GeoPoint start, double bearing, double metres) {
  const double angle = metres / kEarthRadius;
  const double lat1 = radians(start.lat);
  const double theta = radians(bearing);
  const double lat2 = std::asin(std::sin(lat1) * std::cos(angle) +
                                std::cos(lat1) * std::sin(angle) * std::cos(theta));
  const double lon2 =
      radians(start.lon) + std::atan2(std::sin(theta) * std::sin(angle) * std::cos(lat1),
                                      std::cos(angle) - std::sin(lat1) * std::sin(lat2));
  // Back into -180..180.
  const double lon = std::fmod(degrees(lon2) + 540, 360) - 180;
  return GeoPoint{degrees(lat2), lon};
}

}  // namespace kl::sim
