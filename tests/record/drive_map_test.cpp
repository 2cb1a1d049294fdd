/*
 * Builds one drive in memory and checks what each map writer makes of it and which distance
 * figures come out. The fixture walkNorth supplies a base, a track, five placed packets and one
 * without a position. Each written document goes to a scratch file, a Python script parses it, and
 * the script's JSON report is compared with the fixture. A writer is thus judged by what an
 * independent parser reads, not by its exact text. The last test skips the files and checks the
 * figures computed from the same packets.
 */
#include "record/drive_map.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cmath>
#include <string>
#include <vector>

#include "json_reader.h"
#include "record/chart.h"
#include "support/scratch_directory.h"
#include "support/shell_run.h"

namespace kl {
namespace {

using test::JsonReader;
using test::JsonValue;

constexpr GeoPoint kBase{51.5, -0.1};

// A point `metres` due north of the base.
GeoPoint north(double metres) {
  // One degree of latitude is the radius times pi / 180 metres, about 111195 m, so 100 m north
  // adds about 0.0009 degrees. Longitude stays as it is, which is why the plan view can expect
  // every point straight above the base.
  return {kBase.lat + metres / (kMeanEarthRadiusMetres * 3.14159265358979 / 180), kBase.lon};
}

// A walk due north from the base, one packet of each outcome on the way (the third at a point
// named with XML's special characters), and a packet sent while no position was fresh.
DriveMap walkNorth() {
  // Packets stand at 50, 150, 250, 350 and 450 m, each in the middle of its own 100 m band, so a
  // small rounding error cannot move one into the next band. The track has six points, from 0 to
  // 500 m, and so reaches farther than the last packet.
  DriveMap map;
  map.base = kBase;
  map.title = "--- kltest link statistics ---\nto 2 & 3: <walk north>";
  map.bandMetres = 100;
  map.rangeAtPercent = 90;
  for (int i = 0; i <= 5; ++i) {
    map.track.push_back(
        {"2024-05-01T12:00:0" + std::to_string(i) + ".000+02:00", north(i * 100.0)});
  }
  const MapOutcome outcomes[] = {MapOutcome::delivered, MapOutcome::retried, MapOutcome::failed,
                                 MapOutcome::timeout, MapOutcome::noStatus};
  const char* statuses[] = {"RX OK", "RX OK ON 3", "RF LINK FAULT", "time-out", "no status"};
  for (int i = 0; i < 5; ++i) {
    MapPacket packet;
    packet.time = "2024-05-01T12:00:0" + std::to_string(i) + ".500+02:00";
    packet.message = i + 1;
    packet.packet = 1;
    packet.outcome = outcomes[i];
    packet.status = statuses[i];
    // Only the first three packets get a status time (40, 41 and 42 ms). The time-out and the
    // packet with no status leave it unset, and the GeoJSON test expects null there.
    if (i < 3) packet.statusMilliseconds = 40.0 + i;
    packet.attempts = i == 1 ? 3 : 1;
    packet.position = north(50 + i * 100.0);
    packet.distanceMetres = 50 + i * 100.0;
    map.packets.push_back(packet);
  }
  // Only this packet carries an echo and a round trip, so the others show what a writer does when
  // there is none.
  map.packets[0].echo = "intact";
  map.packets[0].roundTripMilliseconds = 1830;
  map.packets[2].status = "RF LINK FAULT <&>";
  // It counts as delivered but has neither position nor distance. The writers must leave it off
  // the map, while the distance figures must still report it under noPosition.
  MapPacket unplaced;
  unplaced.message = 6;
  unplaced.packet = 1;
  unplaced.outcome = MapOutcome::delivered;
  unplaced.status = "RX OK";
  map.packets.push_back(unplaced);
  return map;
}

// What Python's json or xml.etree reads from the file, as tests/record/read_map.py reports it.
std::optional<JsonValue> readBack(const std::string& document, const std::string& extension,
                                  std::string& error) {
  // Every failure returns nullopt with the reason in error: the file could not be written, the
  // script ended with a non-zero status, or its output was not JSON. Callers assert on the result
  // before they read from it.
  test::ScratchDirectory scratch;
  // The script is given nothing but this path, so the file's extension is the only sign of the
  // format it gets.
  const std::string path = (scratch.path() / ("map." + extension)).string();
  if (!test::writeWholeFile(path, document)) {
    error = "cannot write " + path;
    return std::nullopt;
  }
  const test::ShellRun read = test::runPythonReader("read_map.py", path);
  if (read.status != 0) {
    error = "the reader refused it: " + read.output;
    return std::nullopt;
  }
  return JsonReader::parse(read.output, &error);
}

// Index 0 is longitude and 1 latitude in the geographic formats; in the plan view they are x and
// y. The index is checked by at(), so a pair that is too short throws instead of reading past its
// end.
double coordinate(const JsonValue& pair, size_t index) {
  return pair.items.at(index).number;
}

// The extension is what follows the last dot of the file name alone: a.b/drive.svg is SVG, but the
// dot in maps.svg/drive belongs to a directory and gives no format. Upper case is accepted, and an
// unknown, empty or absent extension gives nullopt.
TEST(MapFormat, FollowsTheExtension) {
  struct Case {
    const char* path;
    std::optional<MapFormat> format;
  };
  const Case cases[] = {
      {"drive.geojson", MapFormat::geoJson},
      {"drive.json", MapFormat::geoJson},
      {"out/drive.KML", MapFormat::kml},
      {"drive.gpx", MapFormat::gpx},
      {"a.b/drive.svg", MapFormat::svg},
      {"drive.png", std::nullopt},
      {"drive", std::nullopt},
      {"maps.svg/drive", std::nullopt},
      {"drive.", std::nullopt},
      {"drive.svg.txt", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(mapFormatFor(c.path), c.format) << c.path;
}

// The same map from every writer that keeps degrees: the base, the track in its order
// (longitude first) and one point per packet that had a position, each with its outcome.
TEST(MapWriters, EachGeographicFormatHoldsTheBaseTrackAndOnePointPerPlacedPacket) {
  const DriveMap map = walkNorth();
  const char* expectedOutcomes[] = {"delivered", "retried", "failed", "time-out", "no status"};
  // SVG is not in this list because its plan view holds page coordinates instead of degrees; the
  // PlanView tests cover it.
  for (const char* extension : {"geojson", "kml", "gpx"}) {
    SCOPED_TRACE(extension);
    std::string error;
    const auto read =
        readBack(mapDocument(map, *mapFormatFor(std::string{"m."} + extension)), extension, error);
    ASSERT_TRUE(read) << error;
    const JsonValue* base = read->find("base");
    ASSERT_TRUE(base && base->items.size() == 2);
    // The tolerance of 1e-7 degrees is about 1 cm on the ground, which leaves room for coordinates
    // written with a limited number of decimals.
    EXPECT_NEAR(coordinate(*base, 0), kBase.lon, 1e-7);
    EXPECT_NEAR(coordinate(*base, 1), kBase.lat, 1e-7);
    const JsonValue* track = read->find("track");
    ASSERT_TRUE(track);
    // The sizes must agree before the loop, since it indexes both lists with the same i.
    ASSERT_EQ(track->items.size(), map.track.size());
    for (size_t i = 0; i < map.track.size(); ++i) {
      EXPECT_NEAR(coordinate(track->items[i], 0), map.track[i].where.lon, 1e-7) << i;
      EXPECT_NEAR(coordinate(track->items[i], 1), map.track[i].where.lat, 1e-7) << i;
    }
    const JsonValue* points = read->find("points");
    ASSERT_TRUE(points);
    ASSERT_EQ(points->items.size(), 5u) << "the packet without a position is left off";
    for (size_t i = 0; i < 5; ++i) {
      const JsonValue& point = points->items[i];
      EXPECT_NEAR(point.num("lat"), map.packets[i].position->lat, 1e-7) << i;
      EXPECT_NEAR(point.num("lon"), map.packets[i].position->lon, 1e-7) << i;
      EXPECT_EQ(point.str("outcome"), expectedOutcomes[i]) << i;
      EXPECT_EQ(point.str("time"), map.packets[i].time) << i;
    }
  }
}

TEST(MapWriters, GeoJsonPropertiesSayWhatHappenedToEachPacket) {
  std::string error;
  const auto read = readBack(geoJsonMap(walkNorth()), "geojson", error);
  ASSERT_TRUE(read) << error;
  const auto& points = read->find("points")->items;
  ASSERT_EQ(points.size(), 5u);
  EXPECT_EQ(points[0].str("role"), "packet");
  EXPECT_EQ(points[0].num("message"), 1);
  EXPECT_EQ(points[0].num("packet"), 1);
  EXPECT_EQ(points[0].str("status"), "RX OK");
  EXPECT_EQ(points[0].num("status_ms"), 40);
  EXPECT_EQ(points[0].num("distance_m"), 50);
  EXPECT_EQ(points[0].str("echo"), "intact");
  EXPECT_EQ(points[0].num("round_trip_ms"), 1830);
  EXPECT_EQ(points[1].num("attempts"), 3);
  // The raw characters come back, so the writer escaped them in a way that the parser undoes.
  EXPECT_EQ(points[2].str("status"), "RF LINK FAULT <&>");
  // A missing status time keeps its key with the value null, while a missing echo or round trip
  // drops the key altogether.
  EXPECT_EQ(points[3].find("status_ms")->type, JsonValue::Type::null) << "a time-out has no time";
  EXPECT_FALSE(points[3].find("echo")) << "no echo where there was none";
  EXPECT_FALSE(points[3].find("round_trip_ms"));
}

TEST(MapWriters, KmlStylesEachOutcomeInTheChartsColour) {
  std::string error;
  const auto read = readBack(kmlMap(walkNorth()), "kml", error);
  ASSERT_TRUE(read) << error;
  const auto& points = read->find("points")->items;
  ASSERT_EQ(points.size(), 5u);
  // The chart has no colour of its own for a time-out, so the fourth and fifth packets both take
  // the one for no status, though their outcomes differ.
  const PacketOutcome colours[] = {PacketOutcome::delivered, PacketOutcome::deliveredOnRetry,
                                   PacketOutcome::fault, PacketOutcome::noStatus,
                                   PacketOutcome::noStatus};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(points[i].str("colour"), outcomeColor(colours[i])) << i;
    EXPECT_EQ(points[i].str("name"), "message " + std::to_string(i + 1) + " packet 1");
  }
  EXPECT_EQ(points[0].str("echo"), "intact");
  EXPECT_EQ(points[0].str("round_trip_ms"), "1830");
  // The report on a KML file has the echo key for each packet and sets it to null when there was
  // none, unlike the GeoJSON report, where the key is absent.
  ASSERT_NE(points[3].find("echo"), nullptr);
  EXPECT_EQ(points[3].find("echo")->type, JsonValue::Type::null) << "no echo where there was none";
}

TEST(MapWriters, AMapWithoutPositionsIsStillAFileTheReadersTake) {
  DriveMap empty;
  // A default packet has no position, so the map is not without packets, yet there is nothing to
  // place.
  empty.packets.push_back({});
  for (const char* extension : {"geojson", "kml", "gpx", "svg"}) {
    std::string error;
    const auto read = readBack(mapDocument(empty, *mapFormatFor(std::string{"m."} + extension)),
                               extension, error);
    ASSERT_TRUE(read) << extension << ": " << error;
    EXPECT_TRUE(read->find("points")->items.empty()) << extension;
  }
}

TEST(PlanView, PointsStandAtTheirMetresFromTheBaseInsideTheirRings) {
  const DriveMap map = walkNorth();
  std::string error;
  const auto read = readBack(planViewSvg(map), "svg", error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->str("title"), map.title);
  const JsonValue* base = read->find("base");
  ASSERT_TRUE(base && base->items.size() == 2);
  const double baseX = coordinate(*base, 0);
  const double baseY = coordinate(*base, 1);

  // Rings every 100 m out to the farthest point (the track's end at 500 m).
  const auto& rings = read->find("rings")->items;
  ASSERT_EQ(rings.size(), 5u);
  // The scale is taken from the drawing itself: the first ring stands for 100 m, so its radius /
  // 100 is the pixels per metre. The checks below therefore hold whatever size the page has.
  const double pixelsPerMetre = rings[0].number / 100;
  for (size_t i = 0; i < rings.size(); ++i) {
    EXPECT_NEAR(rings[i].number, pixelsPerMetre * 100 * static_cast<double>(i + 1), 0.2) << i;
  }
  const auto& points = read->find("points")->items;
  ASSERT_EQ(points.size(), 5u);
  // The plan view uses one class, none, for both the time-out and the packet without a status,
  // where the geographic formats name them apart.
  const char* classes[] = {"delivered", "retried", "failed", "none", "none"};
  const PacketOutcome colours[] = {PacketOutcome::delivered, PacketOutcome::deliveredOnRetry,
                                   PacketOutcome::fault, PacketOutcome::noStatus,
                                   PacketOutcome::noStatus};
  for (size_t i = 0; i < 5; ++i) {
    // Due north: straight above the base, up the page.
    EXPECT_NEAR(points[i].num("x"), baseX, 0.2) << i;
    // In SVG y grows downwards, so a point to the north has the smaller y and the base comes first
    // in the subtraction. The packet at 150 m must stand 1.5 times the first ring's radius above
    // the base.
    EXPECT_NEAR(baseY - points[i].num("y"), pixelsPerMetre * *map.packets[i].distanceMetres, 0.3)
        << i;
    EXPECT_EQ(points[i].str("outcome"), classes[i]) << i;
    EXPECT_EQ(points[i].str("colour"), outcomeColor(colours[i])) << i;
  }
  // Delivered in 0-100 and 100-200, a fault in 200-300: the range at 90 % is 200 m.
  const JsonValue* range = read->find("range");
  ASSERT_TRUE(range && range->type == JsonValue::Type::number);
  EXPECT_NEAR(range->number, pixelsPerMetre * 200, 0.2);
  EXPECT_EQ(read->find("track")->items.size(), map.track.size());
}

TEST(PlanView, ManyBandsGetFewerRingsEachAWholeNumberOfBands) {
  DriveMap map = walkNorth();
  // With 1 m bands, one ring per band out to 500 m would need 500 rings. The writer must widen the
  // step to stay within 40 and keep the rings evenly spaced from the base.
  map.bandMetres = 1;
  std::string error;
  const auto read = readBack(planViewSvg(map), "svg", error);
  ASSERT_TRUE(read) << error;
  const auto& rings = read->find("rings")->items;
  ASSERT_FALSE(rings.empty());
  EXPECT_LE(rings.size(), 40u);
  const double step = rings[0].number;
  for (size_t i = 0; i < rings.size(); ++i) {
    EXPECT_NEAR(rings[i].number, step * static_cast<double>(i + 1), 0.2) << i;
  }
}

TEST(MapDistance, FiguresFromThePlacedPackets) {
  DriveMap map = walkNorth();
  // Its position is 450 m from the base, so it must still land in the fifth band, which starts at
  // 400 m.
  map.packets[4].distanceMetres.reset();  // measured from its position instead
  const DistanceFigures figures = mapDistanceFigures(map);
  ASSERT_EQ(figures.bands.size(), 5u);
  EXPECT_EQ(figures.bands[4].fromMetres, 400);
  EXPECT_EQ(figures.noPosition, 1);
  EXPECT_EQ(figures.rangeMetres, 200);
  // The packet at 150 m arrived only on a retry and still counts as delivered; the one at 250 m
  // failed.
  EXPECT_EQ(figures.farthestDeliveredMetres, 150);
  EXPECT_TRUE(figures.echo);
  EXPECT_EQ(figures.bands[0].intactEchoes, 1);
}

}  // namespace
}  // namespace kl
