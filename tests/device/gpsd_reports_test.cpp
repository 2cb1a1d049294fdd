/*
 * These tests cover how gpsd's JSON lines become typed reports, and how a stream of bytes becomes
 * changes and a current fix. Single lines go through the parser first. The stream tests then feed
 * bytes with a time attached; the stream keeps the unfinished line, what it knows of the
 * connection and the last fix between calls. No socket or clock is involved, so line breaks and
 * ages can be placed exactly.
 */
#include "device/gpsd_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kl {
namespace {

// Lines as gpsd 3.22 writes them.
constexpr const char* kVersion =
    R"({"class":"VERSION","release":"3.22","rev":"3.22","proto_major":3,"proto_minor":14})";
constexpr const char* kDevices =
    R"({"class":"DEVICES","devices":[{"class":"DEVICE","path":"/dev/ttyUSB0","driver":"NMEA0183","activated":"2024-05-01T12:00:00.000Z","flags":1,"native":0,"bps":4800}]})";
constexpr const char* kWatch =
    R"({"class":"WATCH","enable":true,"json":true,"nmea":false,"raw":0,"scaled":false})";
// The two heights differ, 92.1 above the ellipsoid and 46.3 above sea level, so a test can tell
// which one was read.
constexpr const char* kTpv3d =
    R"({"class":"TPV","device":"/dev/ttyUSB0","mode":3,"time":"2024-05-01T12:00:01.000Z","ept":0.005,"lat":51.477928333,"lon":-0.001545000,"altHAE":92.1,"altMSL":46.3,"alt":46.3,"epx":10.0,"speed":1.2})";
// Carries a height on purpose: a 2D fix must not pass it on.
constexpr const char* kTpv2d =
    R"({"class":"TPV","device":"/dev/ttyUSB0","mode":2,"lat":51.478,"lon":-0.0016,"alt":46.3})";
constexpr const char* kTpvNoFix = R"({"class":"TPV","device":"/dev/ttyUSB0","mode":1})";
constexpr const char* kSky = R"({"class":"SKY","device":"/dev/ttyUSB0","satellites":[]})";

TEST(GpsdReports, ReadsVersionDevicesAndPositions) {
  const auto version = parseGpsdReport(kVersion);
  ASSERT_TRUE(version && std::holds_alternative<GpsdVersion>(*version));
  EXPECT_EQ(std::get<GpsdVersion>(*version).release, "3.22");

  const auto devices = parseGpsdReport(kDevices);
  ASSERT_TRUE(devices && std::holds_alternative<GpsdDevices>(*devices));
  EXPECT_EQ(std::get<GpsdDevices>(*devices).paths, std::vector<std::string>{"/dev/ttyUSB0"});

  struct Case {
    const char* name;
    const char* line;
    FixMode mode;
    double lat;
    double lon;
    std::optional<double> altitude;
  };
  // Anything short of a usable fix is reduced to mode none with zero coordinates and no height,
  // even when the line holds numbers. Mode 0 with lat 1 and lon 2, for example, gives 0 and 0.
  const Case cases[] = {
      {"3D fix: height above sea level", kTpv3d, FixMode::threeD, 51.477928333, -0.001545, 46.3},
      {"3D fix from an older gpsd", R"({"class":"TPV","mode":3,"lat":1,"lon":2,"alt":7.5})",
       FixMode::threeD, 1, 2, 7.5},
      {"3D fix without any height", R"({"class":"TPV","mode":3,"lat":1,"lon":2})", FixMode::threeD,
       1, 2, std::nullopt},
      {"2D fix keeps no height", kTpv2d, FixMode::twoD, 51.478, -0.0016, std::nullopt},
      {"no fix", kTpvNoFix, FixMode::none, 0, 0, std::nullopt},
      {"mode unknown", R"({"class":"TPV","mode":0,"lat":1,"lon":2})", FixMode::none, 0, 0,
       std::nullopt},
      {"a fix without lon is none", R"({"class":"TPV","mode":3,"lat":1})", FixMode::none, 0, 0,
       std::nullopt},
      {"a fix with a text for lat is none", R"({"class":"TPV","mode":2,"lat":"1","lon":2})",
       FixMode::none, 0, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto report = parseGpsdReport(c.line);
    // A line without a fix is still a position report. It must not be refused like a broken line,
    // because it is what tells the stream that the fix has ended.
    ASSERT_TRUE(report && std::holds_alternative<GpsdPosition>(*report)) << c.name;
    const auto& position = std::get<GpsdPosition>(*report);
    EXPECT_EQ(position.mode, c.mode) << c.name;
    EXPECT_DOUBLE_EQ(position.lat, c.lat) << c.name;
    EXPECT_DOUBLE_EQ(position.lon, c.lon) << c.name;
    EXPECT_EQ(position.altitude, c.altitude) << c.name;
  }
}

TEST(GpsdReports, OtherClassesAndBrokenLinesAreNone) {
  // The first two are well-formed lines of classes that are not used here. The others are empty,
  // cut off, not an object, without a text as class, or spoilt by a trailing comma.
  for (const char* line : {kWatch, kSky, "", "{", "[1,2]", "\"TPV\"", R"({"class":3})",
                           R"({"mode":3,"lat":1,"lon":2})", "{\"class\":\"TPV\",\"mode\":3,}"}) {
    EXPECT_FALSE(parseGpsdReport(line)) << line;
  }
}

// Gives each call its own list of changes while the stream carries its state on, so a test sees
// just what these bytes caused.
std::vector<GpsChange> take(GpsdStream& stream, const std::string& bytes, double now) {
  std::vector<GpsChange> changes;
  takeGpsdBytes(stream, bytes, now, changes);
  return changes;
}

TEST(GpsdStream, MarksConnectedOnceWithVersionAndDeviceThenEachChangeOfFix) {
  GpsdStream stream;
  std::vector<GpsChange> changes =
      take(stream, std::string{kVersion} + "\n" + kDevices + "\n" + kWatch + "\n", 0);
  // Three lines, one change: it waits for both the release and a receiver, and the WATCH line adds
  // nothing.
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].kind, GpsChangeKind::connected);
  EXPECT_EQ(changes[0].version, "3.22");
  EXPECT_EQ(changes[0].device, "/dev/ttyUSB0");
  EXPECT_TRUE(take(stream, std::string{kDevices} + "\n", 0.5).empty()) << "connected twice";

  struct Step {
    const char* line;
    std::optional<GpsChangeKind> change;
    FixMode mode;
  };
  // The order matters, since each step is compared with the mode the one before it left. The first
  // report without a fix is news and its repeat is not; going from 2D to 3D is a change even
  // though there was a fix already; a SKY line leaves the state alone.
  const Step steps[] = {
      {kTpvNoFix, GpsChangeKind::noFix, FixMode::none},
      {kTpvNoFix, std::nullopt, FixMode::none},
      {kTpv2d, GpsChangeKind::fix, FixMode::twoD},
      {kTpv3d, GpsChangeKind::fix, FixMode::threeD},
      {kTpv3d, std::nullopt, FixMode::threeD},
      {kSky, std::nullopt, FixMode::threeD},
      {kTpvNoFix, GpsChangeKind::noFix, FixMode::none},
  };
  double now = 1;
  for (const Step& step : steps) {
    changes = take(stream, std::string{step.line} + "\n", now);
    if (step.change) {
      ASSERT_EQ(changes.size(), 1u) << step.line;
      EXPECT_EQ(changes[0].kind, *step.change) << step.line;
      EXPECT_EQ(changes[0].mode, step.mode) << step.line;
    } else {
      EXPECT_TRUE(changes.empty()) << step.line;
    }
    now += 1;
  }
}

TEST(GpsdStream, WithoutAReceiverYetConnectedWaitsForOneToBeNamed) {
  struct Case {
    const char* name;
    std::string later;
    std::string device;
  };
  const Case cases[] = {
      {"a receiver found",
       R"({"class":"DEVICE","path":"/dev/pts/3","driver":"NMEA0183","activated":"2024-05-01T12:00:00.000Z"})",
       "/dev/pts/3"},
      {"a report from it", kTpv2d, "/dev/ttyUSB0"},
  };
  for (const Case& c : cases) {
    GpsdStream stream;
    // Neither the empty device list nor a device with "activated":0 counts as a receiver, so the
    // connection is not announced yet.
    const std::string start = std::string{kVersion} + "\n" + R"({"class":"DEVICES","devices":[]})" +
                              "\n" + kWatch + "\n" +
                              R"({"class":"DEVICE","path":"/dev/pts/9","activated":0})" + "\n";
    EXPECT_TRUE(take(stream, start, 0).empty()) << c.name;
    const std::vector<GpsChange> changes = take(stream, c.later + "\n", 1);
    // The position report yields two changes, connected and then fix, so only a minimum is
    // checked; connected has to come first.
    ASSERT_GE(changes.size(), 1u) << c.name;
    EXPECT_EQ(changes[0].kind, GpsChangeKind::connected) << c.name;
    EXPECT_EQ(changes[0].version, "3.22") << c.name;
    // In the second case the name comes from the position report's own "device" field.
    EXPECT_EQ(changes[0].device, c.device) << c.name;
  }
}

TEST(GpsdStream, LinesSplitAnywhereAreJoined) {
  const std::string bytes = std::string{kVersion} + "\n" + kDevices + "\n" + kTpv3d + "\n";
  // Cuts after 1, 8, 15 bytes and so on, which falls in all three lines. Wherever the cut is, the
  // result must be the same two changes, connected and fix.
  for (size_t cut = 1; cut < bytes.size(); cut += 7) {
    GpsdStream stream;
    std::vector<GpsChange> changes;
    takeGpsdBytes(stream, bytes.substr(0, cut), 0, changes);
    takeGpsdBytes(stream, bytes.substr(cut), 0, changes);
    ASSERT_EQ(changes.size(), 2u) << "cut at " << cut;
    EXPECT_EQ(changes[1].kind, GpsChangeKind::fix);
    ASSERT_TRUE(freshFix(stream, 0)) << "cut at " << cut;
    EXPECT_DOUBLE_EQ(freshFix(stream, 0)->lat, 51.477928333);
  }
}

TEST(GpsdStream, ALineTooLongIsDroppedAndTheNextOneRead) {
  GpsdStream stream;
  std::vector<GpsChange> changes;
  // 200000 bytes without a newline, well past the 65536 checked below.
  const std::string huge = R"({"class":"SKY","x":")" + std::string(200000, 'a');
  takeGpsdBytes(stream, huge, 0, changes);
  // Still the same line: joined to its start it would be a complete object with a TPV class, so
  // dropping has to go on until the newline and not just until the next call.
  takeGpsdBytes(stream, R"(","class":"TPV","mode":2,"lat":1,"lon":2})", 0, changes);
  // Capacity rather than size, because a cleared string may keep its memory.
  EXPECT_LE(stream.pending.capacity(), 64u * 1024) << "a line without end is not kept";
  EXPECT_TRUE(changes.empty()) << "nothing read from the dropped line";
  // The newline ends the dropped line, and reading starts again right behind it.
  takeGpsdBytes(stream, std::string{"\n"} + kTpv2d + "\n", 0, changes);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().kind, GpsChangeKind::fix);
  EXPECT_EQ(changes.back().mode, FixMode::twoD);
  EXPECT_DOUBLE_EQ(freshFix(stream, 0)->lat, 51.478);
}

TEST(GpsdStream, AFixIsFreshForTwoSecondsAfterItsReport) {
  GpsdStream stream;
  // A position is kept even though no version or device line came before it.
  take(stream, std::string{kTpv3d} + "\n", 10);
  struct Case {
    double now;
    bool fresh;
  };
  // The limit is inclusive: a fix from 10 is still given at 12, exactly 2 s later, and gone at
  // 12.001.
  for (const Case c :
       {Case{10, true}, Case{11.5, true}, Case{12, true}, Case{12.001, false}, Case{30, false}}) {
    EXPECT_EQ(freshFix(stream, c.now).has_value(), c.fresh) << c.now;
  }
  ASSERT_TRUE(freshFix(stream, 10));
  EXPECT_EQ(freshFix(stream, 10)->at, 10);
  EXPECT_EQ(freshFix(stream, 10)->altitude, 46.3);
  // A later report renews it; a report of no fix ends it at once.
  take(stream, std::string{kTpv2d} + "\n", 20);
  // Counted from the later report at 20, this is 1.9 s; counted from the first it would be long
  // stale.
  EXPECT_TRUE(freshFix(stream, 21.9));
  take(stream, std::string{kTpvNoFix} + "\n", 21);
  // The last fix is only 1 s old here, so it is the report of no fix that ends it, not its age.
  EXPECT_FALSE(freshFix(stream, 21));
}

}  // namespace
}  // namespace kl
