// Positions on a session's records: the fresh fix on every log line, gpsd's changes as gps
// events, delivery by distance in the summary, and the map written at the end, with a fix source
// the test controls.
#include "record/position_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/services.h"
#include "json_reader.h"
#include "link/codec.h"
#include "record/session_record.h"
#include "session/range_test.h"
#include "support/log_lines.h"
#include "support/rig.h"
#include "support/scratch_directory.h"
#include "support/scripted_unit.h"

namespace kl {
namespace {

using test::JsonValue;

// The tests move due north from here, so longitude stays 7.0 and the distance follows from the
// latitude alone.
constexpr GeoPoint kBase{.lat = 45.0, .lon = 7.0};
// One metre of latitude in degrees on the mean sphere.
constexpr double kDegreesPerMetre = 180.0 / (3.14159265358979323846 * kMeanEarthRadiusMetres);

// Ties a rig with a scripted unit to a SessionRecord whose clock and position the test sets. A
// test calls start, then moves with standAt and sends messages, then calls close, and reads the
// log, the map and the summary after that.
class PositionRecordTest : public test::TempDirTest {
 protected:
  // The clock and the fix source are set after startRecording and before the port is opened, so
  // the events of the session already use them. A failed ASSERT here leaves this function but not
  // the test that called it.
  void start(RecordOptions options) {
    options.version = "9.9";
    std::string error;
    ASSERT_TRUE(startRecording(record, options, error)) << error;
    // A constant time, so nothing written depends on when the test runs.
    record.wallClock = [] { return WallTime{1709243999999, 0}; };
    // Reads the member anew at each call, so a test moves the receiver or changes its fix between
    // two events just by changing `fix`.
    record.positions.fixNow = [this]() -> std::optional<GpsFix> { return fix; };
    rig.ts.events = &record;
    rig.dev.onPortChange = [this](const PortChange& change) { record.record(change); };
    openSerial(rig.ts, serialSpec(rig.ts), kStartupRecordLength);
    rig.ts.myAddress = 5;
    rig.runMainLoop();
  }
  // With a base given, distances count from kBase and not from the first fix. The band width and
  // the range percentage keep their defaults, which the summary test sees as 100 m and 90%.
  static RecordOptions positionsTo(std::string log, std::string map = {}) {
    RecordOptions options;
    options.logPath = std::move(log);
    options.positions.enabled = true;
    options.positions.base = kBase;
    options.positions.mapPath = std::move(map);
    return options;
  }
  // The receiver is `metres` north of the base, with a 3D fix.
  void standAt(double metres) {
    // Turns metres into degrees of latitude: 250 m is about 0.00225 degrees, so the receiver
    // stands near 45.00225.
    fix = GpsFix{.lat = kBase.lat + metres * kDegreesPerMetre,
                 .lon = kBase.lon,
                 .altitude = 240.26,
                 .mode = FixMode::threeD,
                 .at = rig.dev.monotonicSeconds()};
    // The track is fed here, apart from fixNow, which places the events. Each call is one track
    // point, as the map test counts.
    takeTrackFix(record.positions, *fix, record.wallClock());
  }
  void send(const std::string& text) {
    rig.type(text);
    rig.press(keys::kEnter);
  }
  // Ends the recording in two steps, the first inside the rig because closeRecording needs the
  // terminal's state. The files are read only after this.
  void close() {
    rig.run([this](TerminalState& ts) { closeRecording(record, ts, 0); });
    endRecording(record, 0);
  }

  // Must stay ahead of `unit`, which is built on rig.dev: members are constructed in the order of
  // their declaration.
  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  SessionRecord record;
  // Empty until the first standAt, which is how a test sends a message without a position.
  std::optional<GpsFix> fix;
};

TEST_F(PositionRecordTest, EveryEventWrittenWhileAFixIsFreshCarriesItsPositionAndNoneWithout) {
  start(positionsTo("drive.jsonl"));
  send("NOWHERE");
  standAt(250);
  send("NORTH");
  // Changes the fix in place and not through standAt, so the receiver stays at 250 m and only the
  // kind of fix and the height differ for the third message.
  fix->mode = FixMode::twoD;
  fix->altitude.reset();
  send("FLAT");
  close();

  // Also tells whether the fix has come yet: lines without a position are accepted while this is
  // 0, and the first one after a placed line fails the test.
  int withPosition = 0;
  for (const JsonValue& line : test::logLinesOf("drive.jsonl")) {
    const std::string event = line.str("event");
    const JsonValue* pos = line.find("pos");
    // These two are left out of the check, with or without a position.
    if (event == "summary" || event == "end") continue;
    if (event == "message" && pos == nullptr) {
      EXPECT_EQ(withPosition, 0) << "only the first message was sent without a fix";
      continue;
    }
    if (pos == nullptr) {
      EXPECT_EQ(withPosition, 0) << event << " after the fix came has no position";
      continue;
    }
    ++withPosition;
    EXPECT_NEAR(pos->num("distance_m"), 250, 0.05) << event;
    EXPECT_NEAR(pos->num("lat"), kBase.lat + 250 * kDegreesPerMetre, 1e-7);
    EXPECT_EQ(pos->num("lon"), 7.0);
    if (pos->str("fix") == "3d") {
      // 240.26 from standAt, rounded to one decimal.
      EXPECT_EQ(pos->num("alt"), 240.3) << "metres to one decimal";
    } else {
      EXPECT_EQ(pos->str("fix"), "2d");
      EXPECT_EQ(pos->find("alt"), nullptr) << "no altitude without a 3D fix";
    }
  }
  // Two of the three messages had a fix, and each gives three lines: 2 x 3 = 6. An extra placed
  // line of another kind would show up here too.
  EXPECT_EQ(withPosition, 6) << "message, packet and status, twice";
}

TEST_F(PositionRecordTest, GpsChangesAreEventsOfTheirOwnThatTheStatisticsIgnore) {
  start(positionsTo("changes.jsonl"));
  const std::vector<GpsChange> changes{
      {GpsChangeKind::connected, "3.22", "/dev/ttyACM0", FixMode::none},
      {GpsChangeKind::fix, "", "", FixMode::threeD},
      {GpsChangeKind::noFix, "", "", FixMode::none},
      {GpsChangeKind::lost, "", "", FixMode::none}};
  for (const GpsChange& change : changes) record.record(GpsEvent{.change = change});
  // Asked before any message is sent, so a gps event that was counted would be enough to make this
  // fail.
  EXPECT_TRUE(isEmpty(record.statistics));
  close();
  std::vector<std::string> states;
  for (const JsonValue& line : test::logLinesOf("changes.jsonl")) {
    if (line.str("event") != "gps") continue;
    states.push_back(line.str("state"));
    if (line.str("state") == "connected") {
      EXPECT_EQ(line.str("version"), "3.22");
      EXPECT_EQ(line.str("device"), "/dev/ttyACM0");
    }
    if (line.str("state") == "fix") {
      EXPECT_EQ(line.str("fix"), "3d");
    }
  }
  // Compares the whole list, so the order of the changes and the spelling "no fix" are checked as
  // well as their number.
  EXPECT_EQ(states, (std::vector<std::string>{"connected", "fix", "no fix", "lost"}));
}

// Delivered near the base, failing farther out, and one packet without a position.
TEST_F(PositionRecordTest, TheSummaryCountsDeliveryByDistanceInTheTextAndTheEvent) {
  // Four messages give four packets: one with no position, then one each at 50, 150 and 260 m,
  // which fall into the bands 0-100, 100-200 and 200-300. The first two bands deliver 1 of 1 and
  // the third 0 of 1. The farthest delivery is therefore the packet's own distance, 150 m, while
  // the range at 90% is a band's edge, 200 m, where delivery drops from 100% to 0%.
  start(positionsTo("bands.jsonl"));
  send("NO FIX");
  standAt(50);
  send("NEAR");
  standAt(150);
  send("MIDDLE");
  // Stays set for what follows, so it comes after the three messages that must be delivered.
  unit.statusCode = kStatusLinkFault;
  standAt(260);
  send("FAR");
  close();

  const std::string summary = recordEnding(record, 0).standardOutput;
  // The line break after the second band and the four spaces after it are part of the text
  // expected.
  EXPECT_NE(summary.find("by distance: 0-100 m 1/1 (100.0%), 100-200 m 1/1 (100.0%),\n"
                         "    200-300 m 0/1 (0.0%)\n"
                         "farthest delivered: 150 m\n"
                         "range at 90%: 200 m\n"
                         "no position: 1 packet\n"),
            std::string::npos)
      << summary;

  const std::vector<JsonValue> lines = test::logLinesOf("bands.jsonl");
  // Points into `lines`, which must therefore outlive it and stay unchanged.
  const JsonValue* distance = nullptr;
  for (const JsonValue& line : lines) {
    if (line.str("event") == "summary") distance = line.find("distance");
  }
  ASSERT_NE(distance, nullptr);
  EXPECT_EQ(distance->num("band_m"), 100);
  EXPECT_EQ(distance->num("range_m"), 200);
  EXPECT_EQ(distance->num("range_at"), 90);
  EXPECT_EQ(distance->num("no_position"), 1);
  EXPECT_NEAR(distance->num("farthest_delivered_m"), 150, 0.05);
  const JsonValue* bands = distance->find("bands");
  // Fatal, because items[2] is read below.
  ASSERT_TRUE(bands && bands->items.size() == 3);
  EXPECT_EQ(bands->items[2].num("from_m"), 200);
  EXPECT_EQ(bands->items[2].num("packets"), 1);
  EXPECT_EQ(bands->items[2].num("delivered"), 0);
}

// Three messages are sent but two points expected: the first went out before there was a fix, so
// it has no place on the map.
TEST_F(PositionRecordTest, TheMapHasTheBaseTheTrackAndOnePointForEachPacketWithAPosition) {
  start(positionsTo("map.jsonl", "drive.geojson"));
  send("BEFORE THE FIX");
  standAt(10);
  send("ONE");
  standAt(20);
  unit.statusCode.reset();  // the status never comes: the packet ends without one
  send("TWO");
  close();

  const nlohmann::json map = nlohmann::json::parse(readFile("drive.geojson"));
  ASSERT_EQ(map.at("type"), "FeatureCollection");
  std::vector<std::string> outcomes;
  int bases = 0;
  size_t trackPoints = 0;
  for (const auto& feature : map.at("features")) {
    const auto& geometry = feature.at("geometry");
    if (geometry.at("type") == "LineString") trackPoints = geometry.at("coordinates").size();
    // The base is a Point as well, so it is told apart by its role before the packets' points are
    // gathered. The default "" lets features without a role pass through.
    if (feature.at("properties").value("role", "") == "base") {
      ++bases;
      // GeoJSON puts longitude before latitude, so the base reads 7, 45.
      EXPECT_EQ(geometry.at("coordinates"), nlohmann::json::array({7.0, 45.0}));
    } else if (geometry.at("type") == "Point") {
      outcomes.push_back(feature.at("properties").at("outcome"));
    }
  }
  EXPECT_EQ(bases, 1);
  // One point for each call of standAt, at 10 m and at 20 m.
  EXPECT_EQ(trackPoints, 2u);
  EXPECT_EQ(outcomes, (std::vector<std::string>{"delivered", "no status"}));
}

// Calls startRecording directly, since the fixture's start expects success. The first path
// collides with the log, the second with the chart, and both must give the same message.
TEST_F(PositionRecordTest, AMapOnTheLogsOrTheChartsFileIsRefusedAtTheStart) {
  for (const char* path : {"same.jsonl", "same.svg"}) {
    SessionRecord fresh;
    RecordOptions options = positionsTo("same.jsonl", path);
    options.chartPath = "same.svg";
    std::string error;
    EXPECT_FALSE(startRecording(fresh, options, error)) << path;
    EXPECT_NE(error.find("--map names the same file"), std::string::npos) << error;
  }
  SessionRecord unwritable;
  std::string error;
  // With no log asked for, the map's path is the only thing that can fail. It must do so at the
  // start, not when the map would be written after a whole session.
  EXPECT_FALSE(startRecording(unwritable, positionsTo("", "no/such/dir/map.kml"), error));
  EXPECT_EQ(error, "kltest: cannot write the map no/such/dir/map.kml: No such file or directory");
}

// Each packet's end, as the operations report it, becomes one placed outcome with its attempts.
TEST(PlaceEvent, EachPacketsEndIsOnePlacedOutcomeWithItsAttempts) {
  PositionRecord record;
  startPositions(record, {.enabled = true,
                          .gpsd = {},
                          .base = kBase,
                          .bandMetres = 100,
                          .rangeAtPercent = 90,
                          .mapPath = {}});
  std::optional<GpsFix> fix = GpsFix{.lat = kBase.lat + 120 * kDegreesPerMetre,
                                     .lon = kBase.lon,
                                     .altitude = std::nullopt,
                                     .mode = FixMode::twoD,
                                     .at = 0};
  // Captured by reference, so that fix.reset() near the end takes the position away from the
  // record too.
  record.fixNow = [&fix] { return fix; };
  const MessagePlace toTwo{.message = 1, .packets = 5, .toAddress = 2};
  const MessagePlace broadcast{.message = 2, .packets = 1, .broadcast = true};
  const WallTime time{1709243999999, 0};
  // Statuses and NoStatus carry no attempts, so the number must be kept from the packet's
  // PacketSent: packet 5 ends with the 4 given there. TimedOut brings its own, 3 for packet 4,
  // which has no PacketSent at all. The unknown code 0x42 must leave packet 2 in flight with its
  // attempts, so that 0xE3 can still settle it as retried.
  const std::vector<LinkEvent> events{
      PacketSent{.place = toTwo,
                 .packet = 1,
                 .number = 1,
                 .attempts = 2,
                 .firstLeadAt = 0,
                 .unansweredSince = std::nullopt},
      StatusReceived{.place = toTwo, .packet = 1, .code = 0xEE, .text = "RX OK"},
      PacketSent{.place = toTwo,
                 .packet = 2,
                 .number = 2,
                 .attempts = 1,
                 .firstLeadAt = 0,
                 .unansweredSince = std::nullopt},
      StatusReceived{.place = toTwo, .packet = 2, .code = 0x42, .text = ""},  // still in flight
      StatusReceived{.place = toTwo, .packet = 2, .code = 0xE3, .text = "RX OK ON 3"},
      PacketSent{.place = toTwo,
                 .packet = 3,
                 .number = 3,
                 .attempts = 1,
                 .firstLeadAt = 0,
                 .unansweredSince = std::nullopt},
      StatusReceived{.place = toTwo, .packet = 3, .code = 0xDD, .text = "RF LINK FAULT"},
      TimedOut{.place = toTwo, .packet = 4, .attempts = 3},
      PacketSent{.place = toTwo,
                 .packet = 5,
                 .number = 5,
                 .attempts = 4,
                 .firstLeadAt = 0,
                 .unansweredSince = std::nullopt},
      NoStatus{.place = toTwo, .packet = 5, .reason = NoStatusReason::esc},
      PacketSent{.place = broadcast,
                 .packet = 1,
                 .number = 6,
                 .attempts = 1,
                 .firstLeadAt = 0,
                 .unansweredSince = std::nullopt},
      StatusReceived{.place = broadcast, .packet = 1, .code = 0xDD, .text = "BROADCAST FINISHED"},
  };
  for (const LinkEvent& event : events) {
    // The position is returned for every event while the fix is fresh, also for those that settle
    // no packet and for the broadcast.
    const std::string pos = placeEvent(record, event, time);
    EXPECT_NE(pos.find("\"distance_m\":120"), std::string::npos) << pos;
  }
  struct Expected {
    int packet;
    MapOutcome outcome;
    std::string status;
    int attempts;
  };
  const std::vector<Expected> expected{
      {1, MapOutcome::delivered, "RX OK", 2},      {2, MapOutcome::retried, "RX OK ON 3", 1},
      {3, MapOutcome::failed, "RF LINK FAULT", 1}, {4, MapOutcome::timeout, "time-out", 3},
      {5, MapOutcome::noStatus, "no status", 4},
  };
  // Twelve events leave five outcomes. Fatal on a mismatch, because the loop below indexes both
  // lists.
  ASSERT_EQ(record.map.packets.size(), expected.size()) << "the broadcast is not counted";
  for (size_t i = 0; i < expected.size(); ++i) {
    const MapPacket& packet = record.map.packets[i];
    EXPECT_EQ(packet.packet, expected[i].packet);
    EXPECT_EQ(packet.outcome, expected[i].outcome) << expected[i].status;
    EXPECT_EQ(packet.status, expected[i].status);
    EXPECT_EQ(packet.attempts, expected[i].attempts) << expected[i].status;
    // A missing distance becomes -1 and fails the comparison, where reading an empty optional
    // would be undefined.
    EXPECT_NEAR(packet.distanceMetres.value_or(-1), 120, 0.05);
  }
  // The broadcast's entry must be gone too, although it gave no outcome.
  EXPECT_TRUE(record.attempts.empty()) << "nothing is left in flight";

  fix.reset();
  // Without a fix the packet is still recorded, but with no position, and it is counted under
  // noPosition.
  EXPECT_EQ(placeEvent(record, TimedOut{.place = toTwo, .packet = 1, .attempts = 1}, time), "");
  EXPECT_FALSE(record.map.packets.back().position) << "no position without a fresh fix";
  EXPECT_EQ(positionFigures(record).noPosition, 1);
}

TEST_F(PositionRecordTest, WithoutPositionsTheLinesAndTheSummaryAreAsBefore) {
  RecordOptions options = positionsTo("plain.jsonl");
  // Resets the position options as a whole, so they are no longer enabled although fixNow and
  // standAt still supply a fix. Nothing of it may reach the log, the summary, the map's packets or
  // the track.
  options.positions = {};
  start(options);
  standAt(50);  // a fix the record was not asked to use
  send("PLAIN");
  close();
  for (const JsonValue& line : test::logLinesOf("plain.jsonl")) {
    EXPECT_EQ(line.find("pos"), nullptr) << line.str("event");
    EXPECT_EQ(line.find("distance"), nullptr) << line.str("event");
  }
  EXPECT_EQ(recordEnding(record, 0).standardOutput.find("distance"), std::string::npos);
  EXPECT_TRUE(record.positions.map.packets.empty());
  EXPECT_TRUE(record.positions.map.track.empty());
}

}  // namespace
}  // namespace kl
