/*
 * Checks the distance between two points, the east and north offset of a point from a base, and
 * the reading of a position from text. Each test runs a table of cases and names the failing one
 * in its message. The offset test also uses the distance function as its reference, so an error
 * there can show up in both.
 */
#include "record/geodesy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace kl {
namespace {

// Each case has its own tolerance because the figures range from zero to half the globe, and the
// reference values are not all known equally well.
struct DistanceCase {
  const char* name;
  GeoPoint from;
  GeoPoint to;
  double metres;
  double tolerance;
};

// Exact figures of the mean sphere (a degree of a meridian or of the equator is R pi / 180), and
// a published haversine reference (Nashville BNA to Los Angeles LAX, 2887.26 km on a sphere of
// 6372.8 km, scaled to the mean radius), and short hops at radio ranges.
TEST(Distance, MatchesPublishedDistances) {
  const DistanceCase cases[] = {
      {"same point", {51.4779, -0.0015}, {51.4779, -0.0015}, 0, 1e-9},
      {"a degree of latitude", {0, 0}, {1, 0}, 111195.0802, 0.001},
      {"a degree of longitude on the equator", {0, 10}, {0, 11}, 111195.0802, 0.001},
      {"equator to pole", {0, 0}, {90, 0}, 10007557.221, 0.01},
      {"antipodes", {0, 0}, {0, 180}, 20015114.442, 0.01},
      {"across the antimeridian", {0, 179.5}, {0, -179.5}, 111195.0802, 0.001},
      {"BNA to LAX", {36.12, -86.67}, {33.94, -118.40}, 2886448.43, 1},
      {"a thousandth of a degree north", {48.0, 11.0}, {48.001, 11.0}, 111.1951, 0.0001},
      // At 60 degrees a degree of longitude is half as long.
      {"a thousandth of a degree east at 60 N", {60.0, 5.0}, {60.0, 5.001}, 55.5975, 0.001},
  };
  // Each pair is measured in both directions, since distance must not depend on the order. For the
  // pair across the antimeridian the longitudes differ by 359 degrees as numbers, yet the answer
  // must be that of one degree.
  for (const DistanceCase& c : cases) {
    EXPECT_NEAR(distanceMetres(c.from, c.to), c.metres, c.tolerance) << c.name;
    EXPECT_NEAR(distanceMetres(c.to, c.from), c.metres, c.tolerance) << c.name << ", reversed";
  }
}

TEST(PlanOffset, PointsLieAtTheirBearingAndTrueDistance) {
  const GeoPoint base{45.0, 7.0};
  struct Case {
    const char* name;
    GeoPoint point;
    double east;
    double north;
  };
  // At 45 degrees north a degree of longitude shrinks by cos 45, so 0.001 degrees east is 111.195
  // * 0.7071 = 78.626 m, while the same step north keeps its full 111.195 m. West and south are
  // negative.
  const Case cases[] = {
      {"the base itself", base, 0, 0},       {"north", {45.001, 7.0}, 0, 111.195},
      {"south", {44.999, 7.0}, 0, -111.195}, {"east", {45.0, 7.001}, 78.626, 0},
      {"west", {45.0, 6.999}, -78.626, 0},   {"north-east", {45.001, 7.001}, 78.626, 111.195},
  };
  for (const Case& c : cases) {
    const PlanOffset at = planOffset(base, c.point);
    EXPECT_NEAR(at.east, c.east, 0.01) << c.name;
    EXPECT_NEAR(at.north, c.north, 0.01) << c.name;
    // The offset's length must equal the distance to within a micrometre, far tighter than the 1
    // cm allowed for each component. A flat approximation that is close in direction but not in
    // length would fail here.
    EXPECT_NEAR(std::hypot(at.east, at.north), distanceMetres(base, c.point), 1e-6) << c.name;
  }
}

TEST(GeoPointText, ReadsDecimalDegreesInRange) {
  struct Case {
    const char* text;
    double lat;
    double lon;
  };
  // The limits themselves are valid positions. A leading plus sign and a missing zero before the
  // point are accepted too.
  const Case cases[] = {
      {"51.4779,-0.0015", 51.4779, -0.0015},
      {"-33.8568,151.2153", -33.8568, 151.2153},
      {"90,180", 90, 180},
      {"-90,-180", -90, -180},
      {"+1.5,2", 1.5, 2},
      {"0,0", 0, 0},
      {".5,-.25", 0.5, -0.25},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto point = parseGeoPoint(c.text, why);
    ASSERT_TRUE(point) << c.text << ": " << why;
    // Compared exactly, because the parsed value should be the same double that the compiler makes
    // of the literal.
    EXPECT_EQ(point->lat, c.lat) << c.text;
    EXPECT_EQ(point->lon, c.lon) << c.text;
  }
}

TEST(GeoPointText, RefusesWhatIsNotAPositionAndSaysWhy) {
  struct Case {
    const char* text;
    const char* why;
  };
  const char* kSyntax = "expected LAT,LON in decimal degrees, such as 51.4779,-0.0015";
  // The form is checked before the range. 1e1 would be 10, a valid latitude, and is refused for
  // its notation alone. Refusing nan by its form matters as well, since nan compares false with
  // both limits and would slip through a plain range check.
  const Case cases[] = {
      {"", kSyntax},
      {"51.5", kSyntax},
      {"51.5,", kSyntax},
      {",0.1", kSyntax},
      {"51.5;0.1", kSyntax},
      {"51.5, 0.1", kSyntax},
      {"51.5,0.1,3", kSyntax},
      {"1e1,2", kSyntax},
      {"nan,0", kSyntax},
      {"inf,0", kSyntax},
      {"0x10,0", kSyntax},
      {"1.2.3,0", kSyntax},
      {"+-1,0", kSyntax},
      {"51N,0", kSyntax},
      {"90.0001,0", "expected a latitude from -90 to 90"},
      {"-91,0", "expected a latitude from -90 to 90"},
      {"0,180.5", "expected a longitude from -180 to 180"},
      {"0,-181", "expected a longitude from -180 to 180"},
  };
  for (const Case& c : cases) {
    // Starts empty for each case, so the text compared below can only come from this call.
    std::string why;
    EXPECT_FALSE(parseGeoPoint(c.text, why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
  }
}

}  // namespace
}  // namespace kl
