#include "sim/geodesy.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

namespace kl::sim {
namespace {

constexpr double kDegree = std::numbers::pi / 180;
using Vector = std::array<double, 3>;

// Computed another way than the code under test: points as unit vectors from the earth's
// centre, a great circle as a turn in the plane of the start and the direction of travel.
Vector toVector(GeoPoint p) {
  return {std::cos(p.lat * kDegree) * std::cos(p.lon * kDegree),
          std::cos(p.lat * kDegree) * std::sin(p.lon * kDegree), std::sin(p.lat * kDegree)};
}

GeoPoint fromVector(const Vector& v) {
  return {std::atan2(v[2], std::hypot(v[0], v[1])) / kDegree, std::atan2(v[1], v[0]) / kDegree};
}

GeoPoint destinationByVectors(GeoPoint start, double bearing, double metres) {
  const Vector a = toVector(start);
  const double lat = start.lat * kDegree;
  const double lon = start.lon * kDegree;
  const Vector east{-std::sin(lon), std::cos(lon), 0};
  const Vector north{-std::sin(lat) * std::cos(lon), -std::sin(lat) * std::sin(lon), std::cos(lat)};
  const double b = bearing * kDegree;
  const double angle = metres / kEarthRadius;
  Vector p{};
  for (int i = 0; i < 3; ++i) {
    const double direction = north[i] * std::cos(b) + east[i] * std::sin(b);
    p[i] = a[i] * std::cos(angle) + direction * std::sin(angle);
  }
  return fromVector(p);
}

double distanceByVectors(GeoPoint from, GeoPoint to) {
  const Vector a = toVector(from);
  const Vector b = toVector(to);
  const Vector cross{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2],
                     a[0] * b[1] - a[1] * b[0]};
  const double dot = a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  return kEarthRadius * std::atan2(std::hypot(cross[0], cross[1], cross[2]), dot);
}

// Metres between two points, measured on the ground near them.
double gap(GeoPoint a, GeoPoint b) {
  return distanceByVectors(a, b);
}

TEST(Geodesy, DistancesOnTheMeanSphere) {
  struct Case {
    GeoPoint from;
    GeoPoint to;
    double metres;
  };
  const double degree = kEarthRadius * kDegree;  // 111 195.08 m
  const Case cases[] = {
      {{0, 0}, {0, 1}, degree},
      {{0, 0}, {1, 0}, degree},
      {{90, 0}, {-90, 0}, kEarthRadius * std::numbers::pi},
      {{0, 179.5}, {0, -179.5}, degree},  // across the date line
      {{10, 20}, {12.5, 20}, 2.5 * degree},
      {{52.2053, 0.1218}, {52.2053, 0.1218}, 0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(distanceMetres(c.from, c.to), c.metres, 0.1) << c.from.lat << "," << c.from.lon;
    EXPECT_NEAR(distanceMetres(c.from, c.to), distanceByVectors(c.from, c.to), 1e-3);
  }
}

TEST(Geodesy, BearingsPointTheWayToGo) {
  struct Case {
    GeoPoint to;
    double bearing;
  };
  const Case cases[] = {{{1, 0}, 0}, {{0, 1}, 90}, {{-1, 0}, 180}, {{0, -1}, 270}};
  for (const auto& c : cases) {
    EXPECT_NEAR(bearingDegrees({0, 0}, c.to), c.bearing, 1e-9) << c.bearing;
  }
  EXPECT_NEAR(bearingDegrees({52.2053, 0.1218}, destinationPoint({52.2053, 0.1218}, 123.4, 5000)),
              123.4, 1e-6);
}

TEST(Geodesy, ADestinationAgreesWithTheGreatCircleComputedAnotherWay) {
  struct Case {
    GeoPoint start;
    double bearing;
    double metres;
  };
  const Case cases[] = {
      {{52.2053, 0.1218}, 45, 10 * 600},  // ten minutes at 10 m/s
      {{-33.8688, 151.2093}, 200, 2500},  // south of the equator
      {{40.7128, -74.006}, 315, 12000},   // west of Greenwich
      {{0, 179.99}, 90, 5000},            // over the date line
      {{78.2232, 15.6267}, 0, 1500000},   // far north, far
      {{10, 20}, 0, 0},
  };
  for (const auto& c : cases) {
    const GeoPoint got = destinationPoint(c.start, c.bearing, c.metres);
    EXPECT_LT(gap(got, destinationByVectors(c.start, c.bearing, c.metres)), 0.01)
        << c.start.lat << "," << c.start.lon << " " << c.bearing;
    EXPECT_NEAR(distanceMetres(c.start, got), c.metres, 0.01);
    EXPECT_GE(got.lon, -180);
    EXPECT_LE(got.lon, 180);
  }
}

// The published example of the destination on a great circle: 53 19 14 N, 001 43 47 W,
// bearing 096 01 18, 124.8 km gives 53 11 18 N, 000 08 00 E, to the second.
TEST(Geodesy, ThePublishedDestinationExampleToTheSecond) {
  const auto dms = [](double d, double m, double s) { return d + m / 60 + s / 3600; };
  const GeoPoint got = destinationPoint({dms(53, 19, 14), -dms(1, 43, 47)}, dms(96, 1, 18), 124800);
  EXPECT_NEAR(got.lat, dms(53, 11, 18), 1.0 / 3600);
  EXPECT_NEAR(got.lon, dms(0, 8, 0), 1.0 / 3600);
}

}  // namespace
}  // namespace kl::sim
