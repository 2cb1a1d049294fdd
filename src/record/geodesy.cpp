/*
 * Turns typed coordinates into points, and pairs of points into metres. parseGeoPoint splits the
 * text at a comma, has each half read as a plain decimal and then checks the ranges. planOffset
 * takes its length from distanceMetres and its direction from the starting bearing, so the two
 * agree on how far away a point lies. No state is kept between calls.
 */
#include "record/geodesy.h"

#include <charconv>
#include <cmath>
#include <numbers>

namespace kl {

namespace {

double radians(double degrees) {
  return degrees * std::numbers::pi / 180;
}

// A decimal number with nothing around it: no spaces, no hex, no exponent, no inf or nan.
std::optional<double> decimalDegrees(std::string_view text) {
  // front() below needs at least one character.
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (!(c >= '0' && c <= '9') && c != '.' && c != '-' && c != '+') return std::nullopt;
  }
  // from_chars takes a leading minus but no plus, so the plus is dropped here. The second test
  // keeps "+-5" from then being read as -5.
  if (text.front() == '+') {
    text.remove_prefix(1);
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  double value = 0;
  const auto [end, error] =
      std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::fixed);
  // The whole text must be used up: "1.2.3" stops at its second point and is refused.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace

double distanceMetres(const GeoPoint& from, const GeoPoint& to) {
  const double lat1 = radians(from.lat);
  const double lat2 = radians(to.lat);
  const double sinHalfLat = std::sin((lat2 - lat1) / 2);
  const double sinHalfLon = std::sin(radians(to.lon - from.lon) / 2);
  const double h =
      sinHalfLat * sinHalfLat + std::cos(lat1) * std::cos(lat2) * sinHalfLon * sinHalfLon;
  // Rounding can take h a hair past 1 for antipodal points.
  return 2 * kMeanEarthRadiusMetres * std::asin(std::sqrt(std::fmin(1.0, h)));
}

PlanOffset planOffset(const GeoPoint& base, const GeoPoint& point) {
  const double lat1 = radians(base.lat);
  const double lat2 = radians(point.lat);
  const double dLon = radians(point.lon - base.lon);
  // The angle runs clockwise from north, so its sine gives east and its cosine north.
  const double bearing = std::atan2(
      std::sin(dLon) * std::cos(lat2),
      std::cos(lat1) * std::sin(lat2) - std::sin(lat1) * std::cos(lat2) * std::cos(dLon));
  const double distance = distanceMetres(base, point);
  return {.east = distance * std::sin(bearing), .north = distance * std::cos(bearing)};
}

std::optional<GeoPoint> parseGeoPoint(std::string_view text, std::string& why) {
  // A second comma stays in the longitude half, where decimalDegrees refuses it.
  const size_t comma = text.find(',');
  const std::optional<double> lat =
      comma == std::string_view::npos ? std::nullopt : decimalDegrees(text.substr(0, comma));
  const std::optional<double> lon =
      comma == std::string_view::npos ? std::nullopt : decimalDegrees(text.substr(comma + 1));
  if (!lat || !lon) {
    why = "expected LAT,LON in decimal degrees, such as 51.4779,-0.0015";
    return std::nullopt;
  }
  if (*lat < -90 || *lat > 90) {
    why = "expected a latitude from -90 to 90";
    return std::nullopt;
  }
  if (*lon < -180 || *lon > 180) {
    why = "expected a longitude from -180 to 180";
    return std::nullopt;
  }
  return GeoPoint{.lat = *lat, .lon = *lon};
}

}  // namespace kl
