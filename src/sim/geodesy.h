// The little geodesy klsim needs to move its local units: points on the sphere that distances at
// radio ranges are measured on, a straight drive along a great circle, and the distance and
// bearing between two points.
#pragma once

namespace kl::sim {

// The WGS84 ellipsoid's mean radius: the sphere kltest measures distances on, so that a drive of
// SPEED m/s for T seconds is SPEED x T metres from its start there too.
inline constexpr double kEarthRadius = 6371008.8;

struct GeoPoint {
  double lat = 0;  // degrees, north positive
  double lon = 0;  // degrees, east positive, -180..180
};

// Metres along the great circle (haversine).
double distanceMetres(GeoPoint from, GeoPoint to);
// Initial bearing from `from` to `to`, degrees clockwise from north, 0..360.
double bearingDegrees(GeoPoint from, GeoPoint to);
// The point `metres` from `start` along the great circle leaving it at `bearing` degrees.
GeoPoint destinationPoint(GeoPoint start, double bearing, double metres);

}  // namespace kl::sim
