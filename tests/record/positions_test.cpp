/*
 * Checks the pieces from which positions on log lines are built: the JSON object of a fix, its
 * place as "pos" on a line, the fields of a gps event, and the distance from the base. Most checks
 * compare the exact text, so the order of the fields and the number of decimals count as well as
 * the values. The base is the one part with state: it can be filled in by the first fix measured
 * against it.
 */
#include "record/positions.h"

#include <gtest/gtest.h>

#include <string>

#include "json_reader.h"

namespace kl {
namespace {

using test::JsonReader;

// Degrees keep all seven decimals, while metres are rounded to one and lose a trailing zero:
// -12.04 becomes -12. A tiny negative longitude, -0.00000004, must come out as 0.0000000 without a
// minus sign. The height needs both a 3D fix and a value, and an unknown distance leaves its field
// out.
TEST(PositionObject, DegreesToSevenDecimalsMetresToOneAltitudeOnlyIn3D) {
  struct Case {
    const char* name;
    GpsFix fix;
    std::optional<double> distance;
    std::string json;
  };
  const Case cases[] = {
      {"3D fix with its height",
       {.lat = 51.47793215,
        .lon = -0.00153149,
        .altitude = 46.27,
        .mode = FixMode::threeD,
        .at = 1},
       205.26,
       R"({"lat":51.4779322,"lon":-0.0015315,"alt":46.3,"fix":"3d","distance_m":205.3})"},
      {"2D fix: no height even when gpsd gave one",
       {.lat = -33.8568, .lon = 151.2153, .altitude = 12.0, .mode = FixMode::twoD, .at = 1},
       0.0,
       R"({"lat":-33.8568000,"lon":151.2153000,"fix":"2d","distance_m":0})"},
      {"3D fix without a height, base not yet known",
       {.lat = 0.00000004,
        .lon = -0.00000004,
        .altitude = std::nullopt,
        .mode = FixMode::threeD,
        .at = 1},
       std::nullopt,
       R"({"lat":0.0000000,"lon":0.0000000,"fix":"3d"})"},
      {"the antimeridian and a pole",
       {.lat = 90, .lon = -180, .altitude = -12.04, .mode = FixMode::threeD, .at = 1},
       10007557.22,
       R"({"lat":90.0000000,"lon":-180.0000000,"alt":-12,"fix":"3d","distance_m":10007557.2})"},
  };
  for (const Case& c : cases) {
    const std::string json = positionJson(c.fix, c.distance).str();
    EXPECT_EQ(json, c.json) << c.name;
    // Checks that the text parses as JSON, apart from matching what is expected.
    EXPECT_TRUE(JsonReader::parse(json)) << c.name;
  }
}

TEST(PositionObject, GoesOnALogLineAsPos) {
  JsonObject line;
  line.add("event", "status");
  // addPosition returns the line and not the inner object, so "ms" lands beside "pos", as the list
  // of names below confirms.
  addPosition(line, {.lat = 1.5, .lon = 2.25, .altitude = 3, .mode = FixMode::threeD, .at = 0}, 10)
      .add("ms", 40);
  const auto parsed = JsonReader::parse(line.str());
  ASSERT_TRUE(parsed) << line.str();
  EXPECT_EQ(parsed->names(), (std::vector<std::string>{"event", "pos", "ms"}));
  const auto* pos = parsed->find("pos");
  ASSERT_TRUE(pos);
  EXPECT_EQ(pos->num("lat"), 1.5);
  EXPECT_EQ(pos->num("lon"), 2.25);
  EXPECT_EQ(pos->num("alt"), 3);
  EXPECT_EQ(pos->str("fix"), "3d");
  EXPECT_EQ(pos->num("distance_m"), 10);
}

// The version and device belong to "connected" and the mode to "fix"; the other two kinds write
// just their state.
TEST(GpsEvent, EachChangeWithWhatItKnows) {
  struct Case {
    GpsChange change;
    std::string json;
  };
  const Case cases[] = {
      {{.kind = GpsChangeKind::connected,
        .version = "3.22",
        .device = "/dev/ttyACM0",
        .mode = FixMode::none},
       R"({"event":"gps","state":"connected","version":"3.22","device":"/dev/ttyACM0"})"},
      {{.kind = GpsChangeKind::fix, .version = {}, .device = {}, .mode = FixMode::twoD},
       R"({"event":"gps","state":"fix","fix":"2d"})"},
      {{.kind = GpsChangeKind::fix, .version = {}, .device = {}, .mode = FixMode::threeD},
       R"({"event":"gps","state":"fix","fix":"3d"})"},
      {{.kind = GpsChangeKind::noFix, .version = {}, .device = {}, .mode = FixMode::none},
       R"({"event":"gps","state":"no fix"})"},
      {{.kind = GpsChangeKind::lost, .version = {}, .device = {}, .mode = FixMode::none},
       R"({"event":"gps","state":"lost"})"},
  };
  for (const Case& c : cases) {
    JsonObject line;
    line.add("event", "gps");
    EXPECT_EQ(addGpsChange(line, c.change).str(), c.json);
  }
}

TEST(PositionBase, DistancesFromTheGivenBaseOrElseFromTheFirstFix) {
  const GpsFix first{.lat = 45.0, .lon = 7.0, .altitude = {}, .mode = FixMode::twoD, .at = 0};
  const GpsFix north{.lat = 45.001, .lon = 7.0, .altitude = {}, .mode = FixMode::twoD, .at = 1};

  PositionBase given{.point = GeoPoint{.lat = 44.999, .lon = 7.0}};
  // 0.001 degrees of latitude are about 111.195 m. The base lies at 44.999, so the fix at 45.0 is
  // one such step away and the one at 45.001 two.
  EXPECT_NEAR(distanceFromBase(given, first), 111.195, 0.001);
  EXPECT_NEAR(distanceFromBase(given, north), 222.390, 0.001);
  EXPECT_EQ(given.point, (GeoPoint{.lat = 44.999, .lon = 7.0})) << "a given base stays";

  PositionBase unset;
  // Measuring changes the base: the first fix is stored as the base and is thus 0 m from itself.
  // The order of the calls matters, since the second fix is then measured from the first.
  EXPECT_EQ(distanceFromBase(unset, first), 0);
  EXPECT_EQ(unset.point, pointOf(first));
  EXPECT_NEAR(distanceFromBase(unset, north), 111.195, 0.001);
  EXPECT_EQ(unset.point, pointOf(first)) << "only the first fix becomes the base";
}

}  // namespace
}  // namespace kl
