// A drive test with echoes on the virtual devices, recorded whole, then reported from its log:
// each message's echo beside the outcome of the packet that completed it in the CSV, on the map
// and in the bands, and the map and the CSV drawn again from the log byte for byte.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "record/position_record.h"
#include "record/session_record.h"
#include "session/range_test.h"
#include "session/report.h"
#include "support/recorded_range_test.h"
#include "support/rig.h"
#include "support/scratch_directory.h"
#include "support/scripted_unit.h"
#include "support/shell_run.h"

namespace kl {
namespace {

using nlohmann::json;

// Records a simulated drive and checks that a report made from its log agrees with what the
// session itself wrote. The helper driveRun() plays the drive on virtual devices and leaves the
// log, the CSV and the map in the scratch directory, returning the printed summary. The far end's
// script decides which echo each message gets, and a computed fix moves north with virtual time. A
// test then runs the report on the log and compares files or text, or reads single values from the
// outputs. Drives append to the same log, so a test that needs one session removes it in between.
constexpr const char* kLog = "drive.jsonl";
constexpr GeoPoint kBase{.lat = 45.0712345, .lon = 7.6869876};
// At this speed a distance band of 50 m is crossed in about 2.1 s, so a drive of several messages
// reaches more than one band.
constexpr double kMetresPerSecond = 23.7;
// One metre of latitude in degrees on the mean sphere.
constexpr double kDegreesPerMetre = 180.0 / (3.14159265358979323846 * kMeanEarthRadiusMetres);

// The far end's answer to each message, by its number: what comes back and how long after.
struct FarEnd {
  std::set<int> corrupted;       // sent back with its number changed
  std::set<int> silent;          // not sent back
  std::map<int, double> delays;  // seconds; 0.3 for the others
};

// The defaults are a full drive with echoes, positions and a given base; a test names just what it
// changes, through driveWith().
struct DriveRun {
  int messages = 8;
  std::string mapPath = "session.geojson";
  std::optional<GeoPoint> base = kBase;
  bool echo = true;
  bool gps = true;
};

// A range test driving north from the base at kMetresPerSecond, without a fix for its first
// second; every record asked for. Returns what it printed at the end.
std::string driveRun(const DriveRun& run, const FarEnd& farEnd) {
  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  RangeTestPlan plan;
  plan.count = run.messages;
  plan.intervalSeconds = 0.5;
  plan.statusTimeoutSeconds = 0.4;
  plan.echo = run.echo;
  plan.echoTimeoutSeconds = 1;
  if (run.echo) unit.echoFrom = 2;
  // Counts the calls of alterEcho. It equals the message number as long as a message fits into one
  // packet and is offered for echoing once, as the short default text does.
  int message = 0;
  unit.alterEcho = [&](const std::string& text) {
    ++message;
    // The delay is chosen inside the callback, so it takes effect for this echo only if the unit
    // reads echoDelay after calling alterEcho.
    unit.echoDelay = farEnd.delays.count(message) ? farEnd.delays.at(message) : 0.3;
    // An empty string keeps the unit from sending anything back.
    if (farEnd.silent.count(message)) return std::string{};
    std::string echo = text;
    // The offset 5 steps over "TEST " to the number, so "RANGE TEST 2" comes back as "RANGE TEST
    // ?".
    if (farEnd.corrupted.count(message)) echo[echo.rfind("TEST ") + 5] = '?';
    return echo;
  };
  RecordOptions options;
  options.logPath = kLog;
  options.summary = true;
  options.csvPath = "session.csv";
  options.version = "9.9";
  // Without positions the map path is left empty as well, whatever the run's mapPath says, so no
  // map is asked for.
  options.positions = {.enabled = run.gps,
                       .gpsd = {},
                       .base = run.base,
                       .bandMetres = 50,
                       .rangeAtPercent = 80,
                       .mapPath = run.gps ? run.mapPath : std::string{}};
  SessionRecord record;
  std::string error;
  EXPECT_TRUE(startRecording(record, options, error)) << error;
  // Wall time follows the virtual clock, so the recorded times agree with the simulated ones and
  // do not depend on when the test runs.
  record.wallClock = test::virtualWallClock(rig.dev);
  const double start = rig.dev.now();
  record.positions.fixNow = [&rig, start]() -> std::optional<GpsFix> {
    const double t = rig.dev.now() - start;
    // Message 1 goes out in this first second, so it has an outcome and an echo but no position;
    // the counts of 7 in the tests below come from here.
    if (t < 1) return std::nullopt;
    // The position is worked out from the time since the start: after 10 s the fix lies 237 m
    // north of the base. The drift in longitude is far below a metre and does not change the
    // distance noticeably.
    return GpsFix{.lat = kBase.lat + kMetresPerSecond * t * kDegreesPerMetre,
                  .lon = kBase.lon + 1e-9 * t,
                  .altitude = 240.26,
                  .mode = FixMode::threeD,
                  .at = std::floor(t)};
  };
  return test::runRecordedRangeTest(rig, record, plan);
}

DriveRun driveWith(const std::function<void(DriveRun&)>& change) {
  DriveRun run;
  change(run);
  return run;
}

// Every kind of echo: intact, corrupted, late (after its missing), missing.
FarEnd everyKindOfEcho() {
  // Message 3's echo takes 1.6 s against a wait of 1 s, so it is missing first and turns late
  // while message 4 waits. Message 4 gets nothing back and stays missing. The others use the
  // default 0.3 s and are intact.
  return {.corrupted = {2}, .silent = {4}, .delays = {{3, 1.6}}};
}

json readWithPython(const std::string& path) {
  // Parsing without exceptions gives a discarded value when the reader's output is not JSON, so
  // the caller's is_object() check reports the failure.
  return json::parse(test::runPythonReader("read_csv.py", path).output, nullptr, false);
}

// The log's summary event.
json loggedSummary(const std::string& log) {
  json summary;
  for (size_t start = 0; start < log.size();) {
    const size_t end = log.find('\n', start);
    const json line = json::parse(log.substr(start, end - start), nullptr, false);
    // A later summary replaces an earlier one, so the last session in the log counts. Lines that
    // are not JSON objects are passed over, and without any summary the result is null.
    if (line.is_object() && line.value("event", "") == "summary") summary = line;
    start = end + 1;
  }
  return summary;
}

class ReportMap : public test::TempDirTest {};

TEST_F(ReportMap, TheCsvGivesEachMessagesEchoOnItsPacketsRowAndTheReportWritesTheSame) {
  driveRun({}, everyKindOfEcho());
  const ReportOutcome report = runReport(
      {.logs = {kLog}, .json = false, .chartPath = {}, .csvPath = "report.csv", .mapPath = {}});
  ASSERT_EQ(report.exitStatus, 0) << report.standardError;
  // The report has only the log to work from, so equal bytes show that the log holds everything
  // the CSV needs, in the same precision.
  EXPECT_EQ(readFile("report.csv"), readFile("session.csv"));

  const json read = readWithPython("session.csv");
  ASSERT_TRUE(read.is_object());
  ASSERT_EQ(read["rows"].size(), 8u);
  const std::vector<std::string> echoes{"intact", "corrupted", "late",   "missing",
                                        "intact", "intact",    "intact", "intact"};
  for (size_t i = 0; i < echoes.size(); ++i) {
    const json& row = read["rows"][i];
    SCOPED_TRACE(row.dump());
    // Columns are read by position: 2 is the message number, 11 the echo and 12 the round trip.
    EXPECT_EQ(row[2], std::to_string(i + 1));
    EXPECT_EQ(row[11], echoes[i]);
    const std::string roundTrip = row[12];
    if (echoes[i] == "intact" || echoes[i] == "late") {
      // The far end's delay after the packet, and the lead byte's handshake before it.
      const double expected = echoes[i] == "late" ? 1600 : 300;
      EXPECT_GT(std::stod(roundTrip), expected) << "in the log's precision: " << roundTrip;
      // The 200 ms on top leave room for the handshake and the clock ticks, yet keep the late
      // echo's 1600 ms well apart from the 300 ms of the intact ones.
      EXPECT_LT(std::stod(roundTrip), expected + 200);
      if (roundTrip.find('.') != std::string::npos) {
        // The point and one digit make two characters: in "310.5" the point is at index 3 of 5. A
        // whole number has no point and is not checked.
        EXPECT_EQ(roundTrip.size() - roundTrip.find('.'), 2u) << "to 0.1 ms: " << roundTrip;
      }
    } else {
      EXPECT_EQ(roundTrip, "");
    }
  }
}

TEST_F(ReportMap, TheReportPrintsTheSessionsOwnSummaryWithItsDeliveryByDistance) {
  const std::string printed = driveRun({}, everyKindOfEcho());
  ASSERT_NE(printed.find("by distance:"), std::string::npos) << printed;
  const ReportOutcome report =
      runReport({.logs = {kLog}, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  ASSERT_EQ(report.exitStatus, 0) << report.standardError;
  const std::string heading = report.standardOutput.substr(0, report.standardOutput.find('\n') + 1);
  // Searching backwards from position 0 can match at the start only, so this asks whether the
  // heading begins with these words.
  EXPECT_EQ(heading.rfind("== drive.jsonl: range test, started ", 0), 0u) << heading;
  // Apart from its one heading line, the report must repeat the session's summary character for
  // character.
  EXPECT_EQ(report.standardOutput, heading + printed);
}

TEST_F(ReportMap, EachBandCountsItsIntactEchoesWhereTheSessionWatchedThem) {
  const std::string printed = driveRun({}, everyKindOfEcho());
  const json summary = loggedSummary(readFile(kLog));
  ASSERT_TRUE(summary.contains("distance")) << summary.dump();
  int intact = 0;
  int packets = 0;
  for (const json& band : summary["distance"]["bands"]) {
    ASSERT_TRUE(band.contains("intact_echoes")) << band.dump();
    intact += band["intact_echoes"].get<int>();
    packets += band["packets"].get<int>();
  }
  // The first message went out before the first fix.
  EXPECT_EQ(packets, 7);
  // Messages 5 to 8 are intact and have a position. Message 1 is intact too but has no distance,
  // and the late echo of message 3 does not count as intact.
  EXPECT_EQ(intact, 4) << summary["distance"].dump();
  EXPECT_EQ(summary["distance"]["base"], json::parse(R"({"lat":45.0712345,"lon":7.6869876})"));
  EXPECT_NE(printed.find("by distance: "), std::string::npos) << printed;
  EXPECT_NE(printed.find(" intact echo"), std::string::npos) << printed;

  // Without --echo neither the member nor the words.
  std::remove(kLog);
  // The far end's script is left empty, as no echo is asked for. The search for "echo" in the
  // printed text then covers all of it, not just the bands.
  const std::string plain = driveRun(driveWith([](DriveRun& r) { r.echo = false; }), {});
  const json plainSummary = loggedSummary(readFile(kLog));
  ASSERT_TRUE(plainSummary.contains("distance"));
  for (const json& band : plainSummary["distance"]["bands"]) {
    EXPECT_FALSE(band.contains("intact_echoes")) << band.dump();
  }
  EXPECT_EQ(plain.find("echo"), std::string::npos) << plain;
}

TEST_F(ReportMap, TheMapFromTheLogIsTheSessionsOwnInEveryFormat) {
  const struct {
    const char* what;
    std::string path;
    // Without a given base the first fix takes its place. The report has to find the same point
    // from the log, or the two maps would differ.
    std::optional<GeoPoint> base;
  } cases[] = {
      {"GeoJSON, the base given", "session.geojson", kBase},
      {"KML, the base given", "session.kml", kBase},
      {"GPX, the base the first fix", "session.gpx", std::nullopt},
      {"SVG, the base given", "session.svg", kBase},
      {"SVG, the base the first fix", "session.svg", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is appended to and a map draws one session, so the previous case's log has to go
    // first.
    std::remove(kLog);
    driveRun(driveWith([&c](DriveRun& r) {
               r.mapPath = c.path;
               r.base = c.base;
             }),
             everyKindOfEcho());
    // The extension is carried over because the path is the only thing that tells the report which
    // format to draw.
    const std::string drawn = "report" + c.path.substr(c.path.find('.'));
    const ReportOutcome report = runReport(
        {.logs = {kLog}, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = drawn});
    ASSERT_EQ(report.exitStatus, 0) << report.standardError;
    EXPECT_EQ(report.standardError, "");
    const std::string map = readFile(c.path);
    EXPECT_EQ(readFile(drawn), map);
    EXPECT_NE(map.find("late"), std::string::npos) << "the echoes are on the map";
  }
}

TEST_F(ReportMap, EachPointOfTheMapCarriesItsMessagesEcho) {
  driveRun({}, everyKindOfEcho());
  const json map = json::parse(readFile("session.geojson"));
  std::map<int, std::string> echoes;
  size_t track = 0;
  for (const json& feature : map["features"]) {
    const json& properties = feature["properties"];
    if (properties.value("role", "") == "track") track = feature["geometry"]["coordinates"].size();
    if (properties.value("role", "") != "packet") continue;
    const int message = properties["message"];
    echoes[message] = properties.value("echo", "none");
    const bool timed = echoes[message] == "intact" || echoes[message] == "late";
    // A round trip belongs to an echo that came back as sent, in time or late; a missing or
    // corrupted one must not carry the member at all.
    EXPECT_EQ(properties.contains("round_trip_ms"), timed) << properties.dump();
  }
  const std::map<int, std::string> expected{{2, "corrupted"}, {3, "late"},   {4, "missing"},
                                            {5, "intact"},    {6, "intact"}, {7, "intact"},
                                            {8, "intact"}};
  EXPECT_EQ(echoes, expected) << "message 1 had no position";
  // Messages 2 to 8 give seven positions; the track may hold more, as other lines of the log can
  // carry one too.
  EXPECT_GE(track, 7u) << "the track runs through the positions the lines carry";
}

TEST_F(ReportMap, AMapFromALogOfSeveralSessionsOrWithoutPositionsSaysWhy) {
  driveRun(driveWith([](DriveRun& r) { r.gps = false; }), {});
  // The first session's bytes are kept to show at the end that the log was only added to.
  const std::string first = readFile(kLog);
  const ReportOutcome none = runReport(
      {.logs = {kLog}, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = "none.geojson"});
  EXPECT_EQ(none.exitStatus, 0) << "as a chart of a log without packets";
  EXPECT_EQ(none.standardError,
            "kltest: drive.jsonl holds no positions (its session ran without --gps, or had no "
            "fix): the map none.geojson shows none\n");
  const json empty = json::parse(readFile("none.geojson"));
  // The map is still written as valid GeoJSON, with an empty list of features.
  EXPECT_TRUE(empty["features"].empty()) << empty.dump();

  driveRun({}, {});  // appended
  const ReportOutcome both = runReport(
      {.logs = {kLog}, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = "both.geojson"});
  EXPECT_EQ(both.exitStatus, 2);
  EXPECT_EQ(both.standardError, "kltest: --map draws one session, and drive.jsonl holds 2\n");

  const ReportOutcome over =
      runReport({.logs = {kLog}, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = kLog});
  EXPECT_EQ(over.exitStatus, 2);
  // Naming the log itself as the map is refused with status 2, and the log must still begin with
  // the first session.
  EXPECT_EQ(readFile(kLog).substr(0, first.size()), first);
}

TEST_F(ReportMap, EverySessionAppendedToALogIsNamedInTheCsvAsTheReportNamesIt) {
  driveRun(driveWith([](DriveRun& r) { r.messages = 2; }), {});
  // The next drive writes session.csv anew, so each one is read before the following drive starts.
  const std::string firstCsv = readFile("session.csv");
  driveRun(driveWith([](DriveRun& r) { r.messages = 3; }), {});
  const std::string secondCsv = readFile("session.csv");
  driveRun(driveWith([](DriveRun& r) { r.messages = 1; }), {});
  const std::string thirdCsv = readFile("session.csv");
  const ReportOutcome report = runReport(
      {.logs = {kLog}, .json = false, .chartPath = {}, .csvPath = "all.csv", .mapPath = {}});
  ASSERT_EQ(report.exitStatus, 0) << report.standardError;
  const std::string header = firstCsv.substr(0, firstCsv.find('\n') + 1);
  // The header is cut off by its length, which relies on the three files having the same header
  // line.
  const auto rowsOf = [&header](const std::string& csv) { return csv.substr(header.size()); };
  // The sessions come in the order of the log under a single header. The rows match only if the
  // second and third session already named themselves "#2" and "#3" in their own CSV.
  EXPECT_EQ(readFile("all.csv"), header + rowsOf(firstCsv) + rowsOf(secondCsv) + rowsOf(thirdCsv));

  std::map<std::string, int> rowsBySession;
  const json read = readWithPython("all.csv");
  // Column 1 is the session's name, so the map counts the rows for each: 2, 3 and 1, as many as
  // the drives had messages.
  for (const json& row : read["rows"]) rowsBySession[row[1]] += 1;
  const std::map<std::string, int> expected{
      {"drive.jsonl", 2}, {"drive.jsonl #2", 3}, {"drive.jsonl #3", 1}};
  EXPECT_EQ(rowsBySession, expected);
  EXPECT_NE(report.standardOutput.find("== drive.jsonl #3: range test"), std::string::npos);
}

}  // namespace
}  // namespace kl
