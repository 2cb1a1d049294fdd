#include "sim/track.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace kl::sim {
namespace {

SimOptions driving(double lat, double lon, double bearing, double speed) {
  SimOptions o;
  o.drive = Drive{{lat, lon}, bearing, speed};
  return o;
}

// Due north, a drive gains exactly speed x t / R radians of latitude; due east along the
// equator, the same of longitude: destinations known without the formula under test.
TEST(Track, ADriveIsSpeedTimesTimeAlongItsBearingFromTheStart) {
  struct Case {
    SimOptions options;
    double seconds;
    GeoPoint expected;
  };
  const double degreesPerMetre = 180 / (M_PI * kEarthRadius);
  const Case cases[] = {
      {driving(52.2053, 0.1218, 0, 10), 600, {52.2053 + 6000 * degreesPerMetre, 0.1218}},
      {driving(0, 10, 90, 25), 120, {0, 10 + 3000 * degreesPerMetre}},
      {driving(-45, 170, 180, 30), 60.5, {-45 - 1815 * degreesPerMetre, 170}},
      {driving(0, 179.99, 90, 100), 100, {0, 179.99 + 10000 * degreesPerMetre - 360}},
      {driving(10, 20, 33, 0), 3600, {10, 20}},
  };
  for (const auto& c : cases) {
    const GeoPoint got = positionAt(c.options, c.seconds);
    EXPECT_LT(distanceMetres(got, c.expected), 1.0) << c.options.drive->bearing;
  }
  // Any bearing: the distance from the start is the way driven.
  const SimOptions northEast = driving(52.2053, 0.1218, 45, 10);
  for (const double t : {0.0, 1.0, 7.5, 100.0, 1000.0}) {
    EXPECT_NEAR(distanceMetres(basePoint(northEast), positionAt(northEast, t)), 10 * t, 1e-3);
  }
}

TEST(Track, ARouteTellsOnePointASecondAndStartsAgainAfterTheLast) {
  SimOptions o;
  o.route = {{52.0, 0.1}, {52.001, 0.1}, {52.002, 0.1}};
  const struct {
    double t;
    size_t point;
  } cases[] = {{0, 0}, {0.99, 0}, {1, 1}, {2.5, 2}, {3, 0}, {4, 1}, {301, 1}};
  for (const auto& c : cases) {
    const GeoPoint got = positionAt(o, c.t);
    EXPECT_DOUBLE_EQ(got.lat, o.route[c.point].lat) << c.t;
    EXPECT_DOUBLE_EQ(got.lon, o.route[c.point].lon) << c.t;
  }
  EXPECT_DOUBLE_EQ(basePoint(o).lat, 52.0);
  // The fix's speed and course are those to the next second's point.
  const Fix fix = fixAt(o, 1);
  EXPECT_NEAR(fix.speed, distanceMetres(o.route[1], o.route[2]), 1e-9);
  EXPECT_NEAR(fix.course, 0, 1e-6);
  EXPECT_NEAR(fixAt(o, 2).course, 180, 1e-6) << "back to the first point";
}

TEST(Track, RangeLossIsNoneToSevenTenthsAndAllFromThirteenTenths) {
  const struct {
    double distance;
    double percent;
  } cases[] = {{0, 0},     {700, 0},    {760, 10},   {850, 25},  {1000, 50},
               {1150, 75}, {1300, 100}, {1301, 100}, {5000, 100}};
  for (const auto& c : cases) {
    EXPECT_NEAR(rangeLossPercent(c.distance, 1000), c.percent, 1e-9) << c.distance;
  }
  EXPECT_EQ(rangeLossPercent(1e9, 0), 0) << "no range: distance costs nothing";
}

TEST(Track, DrivesAndRoutesAreReadOrRefusedWithTheRule) {
  Drive drive;
  std::string why;
  ASSERT_TRUE(parseDrive("52.2053,-0.1218,45.5,12", drive, why)) << why;
  EXPECT_DOUBLE_EQ(drive.start.lat, 52.2053);
  EXPECT_DOUBLE_EQ(drive.start.lon, -0.1218);
  EXPECT_DOUBLE_EQ(drive.bearing, 45.5);
  EXPECT_DOUBLE_EQ(drive.speed, 12);
  for (const char* bad : {"52,0,45", "91,0,45,10", "0,181,45,10", "0,0,360,10", "0,0,-1,10",
                          "0,0,45,-3", "0,0,45,1001", "a,b,c,d", "0,0,45,10,1"}) {
    EXPECT_FALSE(parseDrive(bad, drive, why)) << bad;
    EXPECT_NE(why.find("expected LAT,LON,BEARING,SPEED"), std::string::npos) << why;
  }

  std::vector<GeoPoint> points;
  ASSERT_TRUE(parseRoute("lat,lon\n# the yard\n52.1,0.2\r\n\n 52.2 , -0.3 \n", points, why)) << why;
  ASSERT_EQ(points.size(), 2u);
  EXPECT_DOUBLE_EQ(points[1].lat, 52.2);
  EXPECT_DOUBLE_EQ(points[1].lon, -0.3);
  const struct {
    const char* text;
    const char* why;
  } refused[] = {
      {"52.1,0.2\n52.2\n", "line 2: expected lat,lon"},
      {"52.1,0.2\n95,0\n", "line 2: expected lat,lon"},
      {"x,y\n", "line 1: expected lat,lon"},
      {"", "no points"},
      {"# nothing\n\n", "no points"},
  };
  for (const auto& r : refused) {
    EXPECT_FALSE(parseRoute(r.text, points, why)) << r.text;
    EXPECT_NE(why.find(r.why), std::string::npos) << why;
  }
}

}  // namespace
}  // namespace kl::sim
