// Reports of session logs: for a log of every kind of session, the figures recomputed from its
// events are those of the session's own summary event, and the chart and the CSV are those the
// session wrote; the comparison of several runs, bad input and older logs.
#include "session/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "core/services.h"
#include "record/json_lines.h"
#include "record/session_record.h"
#include "session/range_test.h"
#include "session/responder.h"
#include "support/recorded_range_test.h"
#include "support/rig.h"
#include "support/scratch_directory.h"
#include "support/scripted_unit.h"
#include "support/shell_run.h"
#include "support/terminal_fixture.h"

namespace kl {
namespace {

using nlohmann::json;

// Every recorded session here writes to this one name, relative to the current directory. A test
// that records twice therefore reads or copies the log and removes it before the next run.
constexpr const char* kLog = "run.jsonl";

// A summary line without its time, as the reader keeps the log's own summary.
std::string withoutTime(const std::string& line) {
  // Parsing with exceptions off turns bad text into a discarded value, which is not an object, so
  // a malformed line gives an empty string instead of a throw. The JSON library keeps an object's
  // keys sorted, so two summaries compare equal whatever order their fields were written in.
  json object = json::parse(line, nullptr, false);
  if (!object.is_object()) return {};
  object.erase("time");
  return object.dump();
}

// The chart and the CSV of the session are named session.* so that a report on the same log can
// write report.* beside them and the two pairs can be compared.
RecordOptions everyRecord() {
  RecordOptions options;
  options.logPath = kLog;
  options.chartPath = "session.svg";
  options.csvPath = "session.csv";
  options.version = "9.9";
  return options;
}

constexpr GeoPoint kBase{.lat = 45.0, .lon = 7.0};

// Driving north from the base at 40 m/s from the start, on the virtual clock.
void driveNorth(SessionRecord& record, const VirtualDevices& dev) {
  // The start is copied when driveNorth is called, while the devices are held by reference and
  // must outlive the record's use of this function. The position depends on the virtual time
  // alone: 2.5 s after the call the fix is 40 * 2.5 = 100 m out, however often it was asked for
  // before.
  record.positions.fixNow = [&dev, start = dev.now()]() -> std::optional<GpsFix> {
    // Degrees of latitude for one metre along a meridian, half a circle being 180 degrees over pi
    // times the radius. The drive is due north, so the longitude stays as it is and needs no
    // scaling by the latitude.
    const double degreesPerMetre = 180.0 / (3.14159265358979323846 * kMeanEarthRadiusMetres);
    return GpsFix{.lat = kBase.lat + 40 * (dev.now() - start) * degreesPerMetre,
                  .lon = kBase.lon,
                  .altitude = 240.5,
                  .mode = FixMode::threeD,
                  .at = dev.now()};
  };
}

// What one range test changes from the defaults of rangeTestRun. Either function may be left empty
// and is then skipped; when both are set, unitAndPlan is called before devices.
struct RangeTestSetUp {
  std::function<void(test::ScriptedUnit&, RangeTestPlan&)> unitAndPlan;
  // Switches on both halves at once: the record's position options and the simulated drive that
  // supplies the fixes.
  bool positions = false;
  // Before the test starts: what happens to the devices meanwhile.
  std::function<void(VirtualDevices&)> devices;
  int bandMetres = kDefaultBandMetres;
  double rangeAtPercent = kDefaultRangeAtPercent;
};

// A range test on the virtual devices with every record asked for; returns what it printed.
std::string rangeTestRun(const RangeTestSetUp& setUp) {
  // The rig is declared first and so destroyed last, since the unit, the record's clock and the
  // position function all work on its devices.
  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  RangeTestPlan plan;
  // These values are set before the callback runs, so a case overrides only what it needs. The
  // wait for a status, 0.4 s, is shorter than the 0.5 s between messages.
  plan.count = 6;
  plan.intervalSeconds = 0.5;
  plan.statusTimeoutSeconds = 0.4;
  // Calling an empty std::function throws, so both are tested first; one test passes neither.
  if (setUp.unitAndPlan) setUp.unitAndPlan(unit, plan);
  if (setUp.devices) setUp.devices(rig.dev);
  SessionRecord record;
  std::string error;
  RecordOptions options = everyRecord();
  options.positions.enabled = setUp.positions;
  options.positions.base = kBase;
  options.positions.bandMetres = setUp.bandMetres;
  options.positions.rangeAtPercent = setUp.rangeAtPercent;
  EXPECT_TRUE(startRecording(record, options, error)) << error;
  // The log's times have to follow the virtual clock that drives the devices. With the real clock
  // the whole run would take next to no logged time, and times recomputed from the events would
  // not match the session's.
  record.wallClock = test::virtualWallClock(rig.dev);
  if (setUp.positions) driveNorth(record, rig.dev);
  return test::runRecordedRangeTest(rig, record, plan);
}

// Takes a plain lambda, also a generic one with auto& parameters. The other overload cannot be
// picked for it, because a lambda does not convert to the aggregate RangeTestSetUp; the band width
// and the percentage keep their defaults.
std::string rangeTestRun(const std::function<void(test::ScriptedUnit&, RangeTestPlan&)>& setUp) {
  return rangeTestRun(RangeTestSetUp{.unitAndPlan = setUp, .positions = false, .devices = {}});
}

// A responder on the virtual devices with every record asked for, echoing `count` of the messages
// that `arrive` delivers; returns what it printed.
std::string responderRun(long long count, const std::function<void(test::ScriptedUnit&)>& arrive) {
  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  // The messages are scheduled before the responder starts, and the run ends when `count` of them
  // have been echoed. A case must therefore deliver at least that many that qualify, or
  // rig.finished() below fails.
  arrive(unit);
  SessionRecord record;
  std::string error;
  EXPECT_TRUE(startRecording(record, everyRecord(), error)) << error;
  record.wallClock = test::virtualWallClock(rig.dev);
  FanOutSink events;
  // Port changes go through the same sink that the responder is handed, so the record receives
  // both kinds of event by one path.
  events.sinks = {&record};
  rig.dev.onPortChange = [&events](const PortChange& change) { events.record(change); };
  RangeTestResult result;
  rig.run([&](TerminalState&) {
    result = runResponder(rig.dev, ResponderPlan{.count = count, .statusTimeoutSeconds = 5}, record,
                          events, ProgressStyle::none);
  });
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(result.exitStatus, 0) << result.standardError;
  endRecording(record, 0);
  return recordEnding(record, 0).standardOutput;
}

// Unit 2 sends unit 5 `text` at `at` seconds.
void arriveFromTwo(test::ScriptedUnit& unit, const std::string& text, double at) {
  // The recipient comes before the sender in incomingFrames: 5 is the unit addressed and 2 the one
  // that sends. The broadcast further down uses 0 as its recipient.
  unit.dev.deliver(test::incomingFrames(text, 5, 2), at);
}

// An interactive session whose packets have every outcome and status times that differ.
std::string interactiveRun() {
  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  SessionRecord record;
  std::string error;
  EXPECT_TRUE(startRecording(record, everyRecord(), error)) << error;
  record.wallClock = test::virtualWallClock(rig.dev);
  rig.ts.events = &record;
  rig.dev.onPortChange = [&record](const PortChange& change) { record.record(change); };
  // The file must exist before loadConfiguration runs below. Its port and speed are the ones
  // opened, and they end up in the log.
  EXPECT_TRUE(test::writeWholeFile("RFTST.CFG", "\"COM2:\"\"4800\"\"2\"\r\n"));
  rig.run([](TerminalState& ts) {
    loadConfiguration(ts);
    openConfiguredPort(ts);
  });
  rig.runMainLoop();
  rig.press(keys::kAltA);
  const auto send = [&rig](const std::string& text) {
    rig.type(text);
    rig.press(keys::kEnter);
  };
  const struct {
    uint8_t code;
    double delay;
  } answers[] = {{0xEE, 0.0525}, {0xE3, 0.4186}, {0xEE, 0.071}, {0xE1, 0.2},
                 {0xDD, 0.09},   {0xE9, 0.9},    {0xEE, 0.0604}};
  for (const auto& answer : answers) {
    unit.statusCode = answer.code;
    unit.statusDelay = answer.delay;
    send("MESSAGE");
  }
  unit.statusCode = 0xEE;
  // Sent with 0xEE, the code of a plain delivery, so these three packets join the three 0xEE
  // answers above: six delivered in all.
  send(std::string(70, 'x'));  // three packets
  // Two different failures follow. Without an acknowledgement the packet times out by itself; with
  // one but no status code the session goes on waiting until Esc ends it. The acknowledgement has
  // to be switched back on in between, or STUCK would be a second time-out.
  unit.acknowledge = false;
  send("GONE");  // a time-out
  unit.acknowledge = true;
  unit.statusCode.reset();
  send("STUCK");
  rig.press(keys::kEsc);  // no status
  // The closing step needs the terminal state, so it runs inside the rig; the ending and its
  // printed text come after it. That text is what the report on the log has to reproduce.
  rig.run([&record](TerminalState& ts) { closeRecording(record, ts, 0); });
  endRecording(record, 0);
  return recordEnding(record, 0).standardOutput;
}

// One scenario for the comparison of a session with its log.
struct LogCase {
  const char* what;
  std::function<std::string()> run;
  // Without this check a scenario that failed to happen, such as an outage that never began, would
  // still pass: the figures of an uneventful run also agree with its log.
  std::string shows;  // in what the session printed: the case is what it says
};

// Each run is a function and not a finished result, because all of them write to the same log
// name; the test runs one and checks it before it starts the next.
std::vector<LogCase> everyKindOfLog() {
  return {
      {"interactive, every outcome", interactiveRun, "1 time-out, 1 without status\n"},
      {"range test, every packet delivered", [] { return rangeTestRun([](auto&, auto&) {}); },
       "delivery: 6 of 6 packets (100.0%)"},
      {"range test, delivered on retries and slow",
       [] {
         return rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan&) {
           unit.statusCode = 0xE3;
           // The report sees only the logged 242.5, so the session's own figures must come from
           // the same rounded value. Taken from 242.54 the whole number would be 243, while 242.5
           // is a tie that rounding to even takes down to 242.
           unit.statusDelay = 0.24254;  // 242.54 ms: the log holds 242.5
         });
       },
       "6 RX OK ON 3"},
      {"range test, remote faults",
       [] {
         // The same code reads differently by the kind of sending: to one unit 0xDD is a link
         // fault, while in the broadcast case below it reports the broadcast as finished.
         return rangeTestRun(
             [](test::ScriptedUnit& unit, RangeTestPlan&) { unit.statusCode = 0xDD; });
       },
       "6 RF LINK FAULT"},
      {"range test, statuses that never come",
       [] {
         // The unit still acknowledges, so each packet runs into the 0.4 s status limit and counts
         // as without status. The case after this one withholds the acknowledgement itself, which
         // counts as a time-out instead.
         return rangeTestRun(
             [](test::ScriptedUnit& unit, RangeTestPlan&) { unit.statusCode.reset(); });
       },
       "6 without status"},
      {"range test, a unit that never echoes",
       [] {
         return rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
           unit.acknowledge = false;
           plan.count = 2;
         });
       },
       "2 time-outs"},
      {"range test, broadcast",
       [] {
         return rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
           unit.statusCode = 0xDD;
           plan.broadcast = true;
         });
       },
       "6 BROADCAST FINISHED"},
      {"range test, three packets a message",
       [] {
         return rangeTestRun([](test::ScriptedUnit&, RangeTestPlan& plan) {
           // The text is over 70 characters, which takes three packets, so 6 messages give the 18
           // packets expected. Packets and messages must be counted apart here.
           plan.text = std::string(70, 'r') + " {n}";
         });
       },
       "18 packets sent"},
      {"range test with echoes, intact, corrupted and missing",
       [] {
         return rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
           unit.echoFrom = 2;
           unit.echoDelay = 0.25;
           unit.alterEcho = [](std::string text) -> std::string {
             // Index 5 of "TEST 2" is its digit, so the echo comes back as "TEST ?" with its
             // length unchanged and counts as corrupted. The empty text returned for message 4
             // means no echo at all, which leaves 6 - 1 - 1 = 4 intact, or 66.7%.
             if (text.find("TEST 2") != std::string::npos) text[text.find("TEST 2") + 5] = '?';
             if (text.find("TEST 4") != std::string::npos) return {};
             return text;
           };
           plan.echo = true;
           plan.echoTimeoutSeconds = 1;
         });
       },
       "echoes: 4 of 6 intact (66.7%), 1 corrupted, 1 missing; round trip"},
      {"range test with echoes that come late",
       [] {
         return rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
           unit.echoFrom = 2;
           // Each echo takes 1.5 s against a limit of 1 s. The echoes of the first two messages
           // still arrive while the test goes on and are counted late; the third would come after
           // the last wait is over, so it is missing.
           unit.echoDelay = 1.5;
           plan.echo = true;
           plan.echoTimeoutSeconds = 1;
           plan.count = 3;
         });
       },
       "echoes: 0 of 3 intact (0.0%), 2 late, 1 missing\n"},
      {"range test, the port lost for a while and back",
       [] {
         return rangeTestRun(
             RangeTestSetUp{.unitAndPlan = [](auto&, RangeTestPlan& plan) { plan.count = 8; },
                            .positions = false,
                            .devices =
                                [](VirtualDevices& dev) {
                                  // The port is away from 1.2 s to 2.9 s, the 1.7 s expected as
                                  // the longest outage.
                                  dev.schedule(1.2, [&dev] { dev.losePort(); });
                                  dev.schedule(2.9, [&dev] { dev.restorePort(); });
                                }});
       },
       "outages: 1 (port 1, unit 0), longest 1.7 s; link available"},
      {"range test, the unit silent for a while",
       [] {
         return rangeTestRun(
             RangeTestSetUp{.unitAndPlan =
                                [](test::ScriptedUnit& unit, RangeTestPlan&) {
                                  // Acknowledgements stop for only 1.2 s, yet the outage expected
                                  // is 2.2 s. The session learns that the unit is back from a
                                  // later packet that gets its acknowledgement, not at the moment
                                  // the flag changes.
                                  unit.dev.schedule(1.0, [&unit] { unit.acknowledge = false; });
                                  unit.dev.schedule(2.2, [&unit] { unit.acknowledge = true; });
                                },
                            .positions = false,
                            .devices = {}});
       },
       "outages: 1 (port 0, unit 1), longest 2.2 s; link available"},
      {"range test with positions, driving away",
       [] {
         return rangeTestRun(RangeTestSetUp{.unitAndPlan =
                                                [](test::ScriptedUnit& unit, RangeTestPlan& plan) {
                                                  // Driving at 40 m/s, the change at 4.0 s falls about
                                                  // 160 m out. The middle band thus holds both
                                                  // outcomes, 3 delivered of 5, and the outer one only
                                                  // faults; 4 + 5 + 3 accounts for all 12 packets.
                                                  plan.count = 12;
                                                  // Further out, faults.
                                                  unit.dev.schedule(
                                                      4.0, [&unit] { unit.statusCode = 0xDD; });
                                                },
                                            .positions = true,
                                            .devices = {}});
       },
       "by distance: 0-100 m 4/4 (100.0%), 100-200 m 3/5 (60.0%), 200-300 m 0/3"},
      {"range test with positions in bands of 50 m, the range at 75%",
       [] {
         return rangeTestRun(RangeTestSetUp{.unitAndPlan =
                                                [](test::ScriptedUnit& unit, RangeTestPlan& plan) {
                                                  // The same drive as above in narrower bands. The
                                                  // last delivery is at 146 m, so 100-150 m is the
                                                  // last band to reach 75%, and the range given is
                                                  // that band's far edge, 150 m, not the distance of
                                                  // the packet.
                                                  plan.count = 12;
                                                  unit.dev.schedule(
                                                      4.0, [&unit] { unit.statusCode = 0xDD; });
                                                },
                                            .positions = true,
                                            .devices = {},
                                            .bandMetres = 50,
                                            .rangeAtPercent = 75});
       },
       "200-250 m 0/3 (0.0%)\nfarthest delivered: 146 m\nrange at 75%: 150 m\n"},
      {"range test with echoes and positions",
       [] {
         // The expected text runs over a line break, so it also fixes the order: the line by
         // distance comes directly after the echo line.
         return rangeTestRun(RangeTestSetUp{.unitAndPlan =
                                                [](test::ScriptedUnit& unit, RangeTestPlan& plan) {
                                                  unit.echoFrom = 2;
                                                  plan.echo = true;
                                                  plan.echoTimeoutSeconds = 1;
                                                },
                                            .positions = true,
                                            .devices = {}});
       },
       "echoes: 6 of 6 intact (100.0%); round trip median 0.31 s, p95 0.31 s, max 0.31 s\nby "
       "distance: "},
      {"responder, every message echoed",
       [] {
         return responderRun(3, [](test::ScriptedUnit& unit) {
           arriveFromTwo(unit, "ONE", 0.5);
           // Three packets that make one message: the responder's count of 3 is of whole messages,
           // and it must put this one together before echoing it.
           arriveFromTwo(unit, "TWO " + std::string(70, 'w'), 1.5);  // three packets
           arriveFromTwo(unit, "THREE", 4.0);
         });
       },
       "responder: echoed 3 of 3 messages (3 to 2)\n"},
      {"responder, its own echo, a full queue, a broadcast and faults",
       [] {
         return responderRun(17, [](test::ScriptedUnit& unit) {
           // FIRST arrives at 0.5 s and its echo is still waiting for a status at 2.5 s. All 17
           // WAIT messages, from 0.65 s to 1.45 s, fall into that time. One is refused as queue
           // full, so 16 wait, and with FIRST they make the 17 echoes that end the run.
           unit.statusDelay = 2.0;  // the others come while the first goes back
           unit.statusCode = 0xDD;
           arriveFromTwo(unit, "FIRST", 0.5);
           for (int i = 1; i <= 17; ++i) {
             arriveFromTwo(unit, "WAIT " + std::to_string(i), 0.6 + 0.05 * i);
           }
           // Neither the broadcast nor the returning FIRST may be echoed. Only the second is
           // listed, as the responder's own echo; if it were answered, two responders could send
           // one message back and forth without end.
           unit.dev.deliver(test::incomingFrames("TO ALL", 0, 2), 1.8);
           arriveFromTwo(unit, "FIRST", 2.0);  // what it sent, coming back
         });
       },
       "not echoed: 1 queue full, 1 own echo\n"},
  };
}

// The free functions above use relative names, so they rely on this fixture having made its
// temporary directory the current one.
class Report : public test::TempDirTest {};

// Checks each scenario in two ways: the figures recomputed from the events against the logged
// summary and the printed text, then the files that a report writes against those of the live
// session.
TEST_F(Report, TheFiguresOfEveryKindOfLogAreTheSessionsOwnAndSoAreItsChartAndCsv) {
  for (const LogCase& c : everyKindOfLog()) {
    SCOPED_TRACE(c.what);
    // All the cases share one directory. A log left from the case before could put a second
    // session in the file, and exactly one is expected below.
    std::remove(kLog);
    const std::string printed = c.run();
    ASSERT_FALSE(printed.empty());
    EXPECT_NE(printed.find(c.shows), std::string::npos) << printed;

    std::vector<SessionReport> sessions;
    std::string notes;
    std::string error;
    ASSERT_TRUE(readSessionLog(kLog, sessions, notes, error)) << error;
    EXPECT_EQ(notes, "");
    ASSERT_EQ(sessions.size(), 1u);
    const SessionReport& session = sessions[0];
    EXPECT_TRUE(session.endedCleanly);
    // An absent summary must stop the case here, before it is used as the value to compare with.
    ASSERT_FALSE(session.loggedSummary.empty());
    EXPECT_EQ(withoutTime(recomputedSummaryJson(session)), session.loggedSummary);
    // Apart from the heading line, the report has to repeat the session's printed ending character
    // for character, so a change of wording in one has to be made in the other.
    EXPECT_EQ(sessionReportText(session), "== run.jsonl: " + session.settings->mode + ", started " +
                                              session.started + "\n" + printed);

    const ReportOutcome report = runReport({.logs = {kLog},
                                            .json = false,
                                            .chartPath = "report.svg",
                                            .csvPath = "report.csv",
                                            .mapPath = {}});
    EXPECT_EQ(report.exitStatus, 0) << report.standardError;
    // The live session drew its files from what it held in memory, the report from the log alone.
    // Equal bytes mean that everything the chart and the CSV show is also in the log, and with the
    // same rounding.
    EXPECT_EQ(readFile("report.svg"), readFile("session.svg"));
    EXPECT_EQ(readFile("report.csv"), readFile("session.csv"));
  }
}

TEST_F(Report, TheFixtureOfEveryKindOfEventGivesItsOwnSummary) {
  const std::string fixture =
      std::string{KL_SOURCE_DIR} + "/tests/session/fixtures/every_event.jsonl";
  std::vector<SessionReport> sessions;
  std::string notes;
  std::string error;
  ASSERT_TRUE(readSessionLog(fixture, sessions, notes, error)) << error;
  ASSERT_EQ(sessions.size(), 1u);
  // The time given here is only a placeholder, since withoutTime takes it out before the
  // comparison.
  EXPECT_EQ(withoutTime(summaryLine(sessions[0].statistics, WallTime{})),
            sessions[0].loggedSummary);
  EXPECT_EQ(sessions[0].settings->port, "COM2:");
  EXPECT_EQ(sessions[0].settings->baud, "4800");
}

// The log's lines without those whose event is `name`.
std::string withoutEvents(const std::string& log, const std::vector<std::string>& names) {
  std::string kept;
  // The text must end with a newline. At a last line without one, find gives npos, end + 1 wraps
  // round to 0 and the loop would start again from the top.
  for (size_t start = 0; start < log.size();) {
    const size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end + 1 - start);
    bool drop = false;
    for (const std::string& name : names) {
      // A match on the raw text, which depends on the log being written without spaces round its
      // colons. The closing quote keeps one event name from matching a longer one that begins with
      // it.
      drop = drop || line.find("\"event\":\"" + name + "\"") != std::string::npos;
    }
    if (!drop) kept += line;
    start = end + 1;
  }
  return kept;
}

TEST_F(Report, ASessionThatDidNotEndStillGetsItsSummaryMarkedSo) {
  const std::string printed =
      rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan&) { unit.statusCode = 0xE3; });
  const std::string log = readFile(kLog);
  // Killed before the summary: the last line half written.
  const std::string killed = withoutEvents(log, {"summary", "end"});
  // The half line has no newline, and that is what tells a write that was cut off from a bad line.
  // It is skipped with a note and the exit status stays 0, whereas a complete line that cannot be
  // read stops the report.
  writeFile("killed.jsonl", killed + "{\"time\":\"2024-03-01T11:00:09.000+01:00\",\"event\":\"pa");
  const ReportOutcome report = runReport(
      {.logs = {"killed.jsonl"}, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  EXPECT_EQ(report.exitStatus, 0);
  // The half line comes after every complete one, so its number is the count of newlines plus one.
  EXPECT_EQ(
      report.standardError,
      "kltest: killed.jsonl:" + std::to_string(std::count(killed.begin(), killed.end(), '\n') + 1) +
          ": the last line is cut short; it is skipped\n");
  // The figures must be the very text that the session printed when it ended, although neither its
  // summary nor its end event is in this log.
  EXPECT_NE(report.standardOutput.find(printed + "(session did not end cleanly)\n"),
            std::string::npos)
      << report.standardOutput;

  const ReportOutcome clean =
      runReport({.logs = {kLog}, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  EXPECT_EQ(clean.standardOutput.find("did not end cleanly"), std::string::npos);
}

struct BadInputCase {
  const char* what;
  std::string log;  // written to "bad.jsonl" unless empty
  std::string path;
  std::string error;
};

TEST_F(Report, BadInputStopsTheReportWithTheFileTheLineAndTheReason) {
  const std::string good = R"({"time":"2024-03-01T11:00:00.000+01:00","event":"reset"})"
                           "\n";
  ASSERT_EQ(::mkdir("folder.jsonl", 0755), 0);
  // Line numbers start at 1, so two good lines put the bad one at 3. In the long case the quoted
  // part is cut to 60 characters: 6 of opening JSON, 5 from the control sequence with its escape
  // byte shown as a question mark, and 49 letters, followed by an ellipsis.
  const BadInputCase cases[] = {
      {"a line that is not JSON", good + good + "hello\n" + good, "bad.jsonl",
       "kltest: bad.jsonl:3: not a kltest log line: hello\n"},
      {"a JSON line that is no event", good + "{\"time\":1}\n", "bad.jsonl",
       "kltest: bad.jsonl:2: not a kltest log line: {\"time\":1}\n"},
      {"a long line with a control byte, cut short",
       "{\"x\":\"\x1b[31m" + std::string(80, 'a') + "\"}\n", "bad.jsonl",
       "kltest: bad.jsonl:1: not a kltest log line: {\"x\":\"?[31m" + std::string(49, 'a') +
           "\xE2\x80\xA6\n"},
      {"an empty file", "", "empty.jsonl",
       "kltest: empty.jsonl: not a kltest log: it holds no line\n"},
      {"a file that is not there", "", "missing.jsonl",
       "kltest: cannot read the log missing.jsonl: No such file or directory\n"},
      {"a folder", "", "folder.jsonl",
       "kltest: cannot read the log folder.jsonl: Is a directory\n"},
  };
  // Written separately, because the loop takes an empty log text to mean that it should create
  // nothing; the missing file depends on that.
  writeFile("empty.jsonl", "");
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.log.empty()) writeFile(c.path, c.log);
    const ReportOutcome report = runReport(
        {.logs = {c.path}, .json = false, .chartPath = {}, .csvPath = "out.csv", .mapPath = {}});
    EXPECT_EQ(report.exitStatus, 2);
    EXPECT_EQ(report.standardError, c.error);
    EXPECT_EQ(report.standardOutput, "");
    // The CSV is asked for in every case, so this holds the order of work: all the logs are read
    // before the first output file is opened.
    EXPECT_FALSE(entries().count("out.csv")) << "nothing is written from a bad log";
  }
}

TEST_F(Report, NothingIsWrittenOverALog) {
  rangeTestRun([](auto&, auto&) {});
  const std::string log = readFile(kLog);
  // A link and a path with a leading "./" name the same file in other words, so comparing the path
  // strings would not find them. The message repeats the path as it was given.
  ASSERT_EQ(::symlink(kLog, "link.jsonl"), 0);
  const struct {
    std::string chart;
    std::string csv;
    std::string named;
  } cases[] = {
      {"", kLog, kLog}, {"link.jsonl", "", "link.jsonl"}, {"", "./run.jsonl", "./run.jsonl"}};
  for (const auto& c : cases) {
    const ReportOutcome report = runReport(
        {.logs = {kLog}, .json = false, .chartPath = c.chart, .csvPath = c.csv, .mapPath = {}});
    EXPECT_EQ(report.exitStatus, 2);
    EXPECT_EQ(report.standardError,
              "kltest: " + c.named + " is the log run.jsonl: nothing is written over it\n");
    // An error message alone would not do: a file opened for writing may already be emptied by the
    // time the clash is reported.
    EXPECT_EQ(readFile(kLog), log);
  }
}

TEST_F(Report, AnIdleSessionIsReportedAsOneAndACsvThatCannotBeWrittenSaysWhy) {
  writeFile(
      "idle.jsonl",
      R"({"time":"2024-03-01T11:00:00.000+01:00","event":"session","version":"9.9","mode":"interactive","port":"COM1:","device":"","baud":"9600","to":4,"broadcast":false,"telemetry":false,"settings":"RFTST.CFG"})"
      "\n"
      R"({"time":"2024-03-01T11:05:00.000+01:00","event":"end","status":0})"
      "\n");
  // The folder for the CSV does not exist. The report is still printed in full, and the failed
  // file then shows only in the error text and in exit status 2.
  const ReportOutcome report = runReport({.logs = {"idle.jsonl"},
                                          .json = false,
                                          .chartPath = {},
                                          .csvPath = "no-folder/x.csv",
                                          .mapPath = {}});
  EXPECT_EQ(report.standardOutput,
            "== idle.jsonl: interactive, started 2024-03-01T11:00:00.000+01:00\n"
            "(nothing sent or received)\n");
  EXPECT_EQ(report.exitStatus, 2);
  EXPECT_EQ(report.standardError,
            "kltest: the CSV no-folder/x.csv could not be written: No such file or directory\n");
}

TEST_F(Report, ALogWithoutItsSessionLineCountsItsPacketsWhereTheirMessageWent) {
  // The message announces two packets but only one has a status, and one packet sent is what gets
  // counted: the packet events decide, not the announced number. The status line names no
  // recipient either, so unit 3 has to be found through the message number.
  writeFile(
      "headless.jsonl",
      R"({"time":"2024-03-01T11:00:00.000+01:00","event":"message","message":1,"to":3,"telemetry":false,"text":"X","hex":"58","packets":2})"
      "\n"
      R"({"time":"2024-03-01T11:00:00.100+01:00","event":"status","message":1,"packet":1,"of":2,"code":238,"status":"RX OK","ms":40})"
      "\n");
  const ReportOutcome report = runReport(
      {.logs = {"headless.jsonl"}, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  EXPECT_EQ(report.exitStatus, 0) << report.standardError;
  // Without the session line the heading has neither mode nor start time, and without an end event
  // the session counts as not ended cleanly.
  EXPECT_EQ(report.standardOutput,
            "== headless.jsonl\n"
            "--- kltest link statistics ---\n"
            "to 3: 1 message, 1 packet sent, 1 delivered (100.0%)\n"
            "  statuses: 1 RX OK\n"
            "  status time median/p95/max = 40/40/40 ms\n"
            "delivery: 1 of 1 packet (100.0%)\n"
            "(session did not end cleanly)\n");
}

TEST_F(Report, AnOlderLogWithoutStatusTimesShowsThoseFiguresAsMissing) {
  rangeTestRun([](auto&, auto&) {});
  std::string log = readFile(kLog);
  // An older version's status lines: no "ms".
  std::string older;
  for (size_t start = 0; start < log.size();) {
    const size_t end = log.find('\n', start);
    std::string line = log.substr(start, end + 1 - start);
    if (line.find("\"event\":\"status\"") != std::string::npos) {
      // Cuts from the ms field up to the next closing brace. This works because the run has no
      // positions: a position object follows ms on the line, and the cut would run into it.
      line.replace(line.find(",\"ms\":"),
                   line.find('}', line.find(",\"ms\":")) - line.find(",\"ms\":"), "");
    }
    older += line;
    start = end + 1;
  }
  // Makes sure the edit took hold; otherwise the checks below would be run on an ordinary log.
  ASSERT_EQ(older.find("\"ms\""), std::string::npos);
  writeFile("older.jsonl", older);
  const ReportOutcome report = runReport({.logs = {"older.jsonl", kLog},
                                          .json = false,
                                          .chartPath = {},
                                          .csvPath = {},
                                          .mapPath = {}});
  EXPECT_EQ(report.exitStatus, 0) << report.standardError;
  const std::string& out = report.standardOutput;
  EXPECT_NE(out.find("(this log is older: its statuses carry no status time)"), std::string::npos);
  // A missing time is a dash in the table, null in the JSON and an empty field in the CSV, never
  // 0, which would read as a measured value. The second run keeps its 50 ms.
  EXPECT_NE(out.find("status median ms    -                   50\n"), std::string::npos) << out;
  EXPECT_NE(out.find("status max ms       -                   50\n"), std::string::npos) << out;

  const ReportOutcome asJson = runReport({.logs = {"older.jsonl"},
                                          .json = true,
                                          .chartPath = {},
                                          .csvPath = "older.csv",
                                          .mapPath = {}});
  const json figures = json::parse(asJson.standardOutput);
  EXPECT_TRUE(figures["logs"][0]["status_ms"].is_null());
  EXPECT_EQ(figures["logs"][0]["delivery"], 100.0);
  EXPECT_EQ(readFile("older.csv").find(",RX OK,50,"), std::string::npos);
  EXPECT_NE(readFile("older.csv").find(",RX OK,,"), std::string::npos);
}

TEST_F(Report, SessionsAppendedToOneLogAreReportedApart) {
  const std::string first = rangeTestRun([](auto&, auto&) {});
  const std::string firstLog = readFile(kLog);
  std::remove(kLog);
  const std::string second = rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
    unit.statusCode = 0xDD;
    plan.count = 3;
  });
  // Two complete logs one after the other; the second session line is where the reader has to
  // begin a new session.
  writeFile("both.jsonl", firstLog + readFile(kLog));
  std::vector<SessionReport> sessions;
  std::string notes;
  std::string error;
  ASSERT_TRUE(readSessionLog("both.jsonl", sessions, notes, error)) << error;
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessionName(sessions[0]), "both.jsonl");
  // The first session keeps the plain file name, and the number is added from the second on.
  EXPECT_EQ(sessionName(sessions[1]), "both.jsonl #2");
  for (const SessionReport& session : sessions) {
    EXPECT_EQ(withoutTime(recomputedSummaryJson(session)), session.loggedSummary);
  }
  const ReportOutcome chart = runReport({.logs = {"both.jsonl"},
                                         .json = false,
                                         .chartPath = "both.svg",
                                         .csvPath = {},
                                         .mapPath = {}});
  EXPECT_EQ(chart.exitStatus, 2);
  EXPECT_EQ(chart.standardError, "kltest: --chart draws one session, and both.jsonl holds 2\n");
}

// The display columns of a line: UTF-8 characters, each one column here.
size_t columnsOf(const std::string& line) {
  size_t columns = 0;
  // UTF-8 continuation bytes have 10 as their top two bits and are not counted. The ellipsis E2 80
  // A6 is three bytes but one column, so counting bytes would make a shortened heading look too
  // wide.
  for (const char c : line) columns += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return columns;
}

TEST_F(Report, RunsSideBySideFitEightyColumnsThreeToABlock) {
  rangeTestRun([](auto&, auto&) {});
  writeFile("a.jsonl", readFile(kLog));
  std::remove(kLog);
  rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
    unit.statusCode = 0xE3;
    plan.count = 4;
  });
  writeFile("b-with-a-name-far-too-long.jsonl", readFile(kLog));
  // Four runs, one more than a block holds: the labels and each run take 20 columns, so 20 + 3 *
  // 20 = 80. The long name is cut to 18 characters and an ellipsis, which leaves one space before
  // the next column.
  const std::vector<std::string> logs{"a.jsonl", "b-with-a-name-far-too-long.jsonl", "a.jsonl",
                                      "a.jsonl"};
  const ReportOutcome report =
      runReport({.logs = logs, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  ASSERT_EQ(report.exitStatus, 0) << report.standardError;
  const std::string& out = report.standardOutput;
  // The table is taken from the line break before its heading, so that each row, the first one
  // too, can be looked up with a newline in front. The loop starts at 1 to step over that break.
  const std::string table = out.substr(out.find("\nlog "));
  for (size_t start = 1; start < table.size();) {
    const size_t end = table.find('\n', start);
    EXPECT_LE(columnsOf(table.substr(start, end - start)), 80u) << table.substr(start, end - start);
    start = end + 1;
  }
  EXPECT_NE(table.find("\nlog                 a.jsonl             b-with-a-name-far-"
                       "\xE2\x80\xA6 a.jsonl\n"),
            std::string::npos)
      << table;
  EXPECT_NE(
      table.find("\ndelivery            100.0% (6/6)        100.0% (4/4)        100.0% (6/6)\n"),
      std::string::npos)
      << table;
  // Not just a count: where packets needed retries, the cell also says on which, here all four on
  // the third.
  EXPECT_NE(table.find("\nRX OK ON n          0                   4 (ON 3)            0\n"),
            std::string::npos)
      << table;
  // The fourth run in a block of its own.
  EXPECT_NE(table.find("\n\nlog                 a.jsonl\n"), std::string::npos) << table;
  EXPECT_NE(table.find("\nmessages            6\n"), std::string::npos) << table;
}

// The logs of the comparison's rows that only some runs have: plain, with echoes, with an
// outage, an older version's (no outages kept) and one killed before its summary.
void writeComparisonLogs() {
  // Makes five logs from three runs. The killed and the older log are both edited from the outage
  // run, so the three can be compared figure by figure.
  rangeTestRun([](auto&, auto&) {});
  EXPECT_TRUE(test::writeWholeFile("plain.jsonl", test::readWholeFile(kLog)));
  std::remove(kLog);
  rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
    unit.echoFrom = 2;
    unit.echoDelay = 0.25;
    unit.alterEcho = [](std::string text) -> std::string {
      // Only the echo of message 4 is withheld, which gives the 5 of 6, or 83.3%, that the tests
      // expect.
      return text.find("TEST 4") != std::string::npos ? std::string{} : text;
    };
    plan.echo = true;
    plan.echoTimeoutSeconds = 1;
  });
  EXPECT_TRUE(test::writeWholeFile("echo.jsonl", test::readWholeFile(kLog)));
  std::remove(kLog);
  rangeTestRun(RangeTestSetUp{.unitAndPlan = [](auto&, RangeTestPlan& plan) { plan.count = 8; },
                              .positions = false,
                              .devices =
                                  [](VirtualDevices& dev) {
                                    dev.schedule(1.2, [&dev] { dev.losePort(); });
                                    dev.schedule(2.9, [&dev] { dev.restorePort(); });
                                  }});
  const std::string outage = test::readWholeFile(kLog);
  EXPECT_TRUE(test::writeWholeFile("outage.jsonl", outage));
  // The outage events stay in, so the outages can still be recomputed without a summary.
  EXPECT_TRUE(test::writeWholeFile("killed.jsonl", withoutEvents(outage, {"summary", "end"})));
  // An older version: no outage events, and a summary without them.
  std::string older;
  for (size_t start = 0; start < outage.size();) {
    const size_t end = outage.find('\n', start);
    std::string line = outage.substr(start, end + 1 - start);
    // Moves on before the continue below, or a dropped outage line would be read again for ever.
    start = end + 1;
    if (line.find("\"event\":\"outage\"") != std::string::npos) continue;
    if (line.find("\"event\":\"summary\"") != std::string::npos) {
      json summary = json::parse(line);
      // The outages stand in two places, the events and the summary, and both have to go. An
      // outage event left over would still let them be counted.
      summary.erase("outages");
      line = summary.dump() + "\n";
    }
    older += line;
  }
  EXPECT_TRUE(test::writeWholeFile("older.jsonl", older));
}

struct ComparisonCase {
  const char* what;
  std::vector<std::string> logs;
  // Looked up between two newlines, so a row must match from its first column to its last. An
  // entry with a line break in it also checks that its rows follow one another.
  std::vector<std::string> lines;   // in the comparison, each whole
  std::vector<std::string> absent;  // labels of rows that are not there
};

TEST_F(Report, EchoAndOutageRowsAreThereWhenALogHoldsThemWithADashForTheOthers) {
  writeComparisonLogs();
  // A dash and a zero mean different things: the plain run kept outages and had none, so it shows
  // 0 and 100.0%, while the older log cannot tell and shows dashes. The 68.4% comes from 1.7 s
  // lost out of a session of about 5.4 s.
  const ComparisonCase cases[] = {
      {"a run with echoes beside one without",
       {"plain.jsonl", "echo.jsonl"},
       {"echo rate           -                   83.3% (5/6)",
        "round trip median   -                   0.26 s"},
       {"outages", "availability"}},
      {"a run with an outage beside one without",
       {"plain.jsonl", "outage.jsonl"},
       {"outages             0                   1, 1.7 s in all",
        "availability        100.0%              68.4%"},
       {"echo rate", "round trip median"}},
      {"an older log keeps no outages; a killed one has them from its events",
       {"outage.jsonl", "older.jsonl", "killed.jsonl"},
       {"outages             1, 1.7 s in all     -                   1, 1.7 s in all",
        "availability        68.4%               -                   68.4%",
        "ended cleanly       yes                 yes                 no"},
       {"echo rate"}},
      {"every row, and the last one after them",
       {"echo.jsonl", "outage.jsonl"},
       {"echo rate           83.3% (5/6)         -",
        "outages             0                   1, 1.7 s in all\navailability        100.0%"
        "              68.4%\nended cleanly       yes                 yes"},
       {}},
      {"runs without either", {"plain.jsonl", "plain.jsonl"}, {}, {"echo rate", "outages"}},
  };
  for (const ComparisonCase& c : cases) {
    SCOPED_TRACE(c.what);
    ReportRequest request;
    request.logs = c.logs;
    const ReportOutcome report = runReport(request);
    ASSERT_EQ(report.exitStatus, 0) << report.standardError;
    const std::string& out = report.standardOutput;
    const std::string table = out.substr(out.find("\nlog "));
    for (const std::string& line : c.lines) {
      EXPECT_NE(table.find("\n" + line + "\n"), std::string::npos) << line << "\n" << table;
    }
    for (const std::string& label : c.absent) {
      // The label is searched for with a newline before it and a space after it, so it matches
      // only at the start of a row.
      EXPECT_EQ(table.find("\n" + label + " "), std::string::npos) << label << "\n" << table;
    }
    for (size_t start = 1; start < table.size();) {
      const size_t end = table.find('\n', start);
      EXPECT_LE(columnsOf(table.substr(start, end - start)), 80u)
          << table.substr(start, end - start);
      start = end + 1;
    }
  }
}

TEST_F(Report, TheJsonComparisonHoldsTheEchoesTheOutagesAndTheAvailabilityOrNull) {
  writeComparisonLogs();
  ReportRequest request;
  request.logs = {"echo.jsonl", "outage.jsonl", "older.jsonl", "killed.jsonl"};
  request.json = true;
  const ReportOutcome report = runReport(request);
  ASSERT_EQ(report.exitStatus, 0) << report.standardError;
  const json logs = json::parse(report.standardOutput)["logs"];
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0]["echo"]["messages"], 6);
  EXPECT_EQ(logs[0]["echo"]["intact"], 5);
  EXPECT_EQ(logs[0]["echo"]["percent"], 83.3);
  // The unit waits 250 ms before it echoes, and the time on the line comes on top, hence a value
  // near 260 with some room.
  EXPECT_NEAR(logs[0]["echo"]["round_trip_median_ms"].get<double>(), 260, 10);
  EXPECT_EQ(logs[0]["outages"]["count"], 0);
  EXPECT_EQ(logs[0]["available"], 100.0);
  EXPECT_TRUE(logs[1]["echo"].is_null());
  EXPECT_EQ(logs[1]["outages"]["count"], 1);
  EXPECT_EQ(logs[1]["outages"]["port"], 1);
  EXPECT_EQ(logs[1]["outages"]["unit"], 0);
  EXPECT_NEAR(logs[1]["outages"]["seconds"].get<double>(), 1.7, 0.05);
  // With a single outage the total and the longest are the same number.
  EXPECT_EQ(logs[1]["outages"]["seconds"], logs[1]["outages"]["longest"]);
  EXPECT_NEAR(logs[1]["available"].get<double>(), 68.4, 0.05);
  EXPECT_TRUE(logs[2]["outages"].is_null()) << "an older log kept none";
  EXPECT_TRUE(logs[2]["available"].is_null());
  EXPECT_EQ(logs[3]["outages"], logs[1]["outages"]) << "recomputed from the events";
  // Without the summary, taken from the first packet's line rather than its first lead byte.
  EXPECT_NEAR(logs[3]["available"].get<double>(), 68.4, 0.5);
}

TEST_F(Report, TheComparisonAsJsonHoldsTheSameFigures) {
  rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
    unit.statusCode = 0xE3;
    unit.statusDelay = 0.2;
    plan.count = 3;
  });
  const ReportOutcome report = runReport(
      {.logs = {kLog, kLog}, .json = true, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  ASSERT_EQ(report.exitStatus, 0) << report.standardError;
  const json figures = json::parse(report.standardOutput);
  ASSERT_EQ(figures["logs"].size(), 2u);
  const json& run = figures["logs"][0];
  EXPECT_EQ(run["log"], "run.jsonl");
  EXPECT_EQ(run["mode"], "range test");
  EXPECT_EQ(run["port"], "COM2:");
  EXPECT_EQ(run["baud"], "4800");
  EXPECT_EQ(run["to"], 2);
  EXPECT_EQ(run["messages"], 3);
  EXPECT_EQ(run["packets"], 3);
  EXPECT_EQ(run["delivered"], 3);
  // The keys are the retry on which a packet got through, written as text. A retry that never
  // happened is there with 0, so readers need not test for the key.
  EXPECT_EQ(run["retried"]["3"], 3);
  EXPECT_EQ(run["retried"]["1"], 0);
  EXPECT_EQ(run["status_ms"]["median"], 200);
  EXPECT_EQ(run["ended_cleanly"], true);
}

// What Python's csv module reads from the file.
json readWithPython(const std::string& path) {
  // The file is read by another CSV parser, so a mistake in quoting or separators cannot cancel
  // itself out in code shared by writer and reader. Output that is not JSON comes back as a
  // discarded value, which the caller has to check for.
  const std::string out = test::runPythonReader("read_csv.py", path).output;
  const json read = json::parse(out, nullptr, false);
  EXPECT_FALSE(read.is_discarded()) << out;
  return read;
}

TEST_F(Report, TheCsvOfSeveralLogsReadsInPythonsCsvModule) {
  interactiveRun();
  writeFile("a.jsonl", readFile(kLog));
  std::remove(kLog);
  rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
    unit.statusCode.reset();
    plan.count = 2;
  });
  const ReportOutcome report = runReport({.logs = {"a.jsonl", kLog},
                                          .json = false,
                                          .chartPath = {},
                                          .csvPath = "all.csv",
                                          .mapPath = {}});
  ASSERT_EQ(report.exitStatus, 0) << report.standardError;
  const json read = readWithPython("all.csv");
  ASSERT_FALSE(read.is_discarded());
  EXPECT_EQ(read["header"],
            json::parse(R"(["time","session","message","packet","packets","to","broadcast",
                "outcome","status","status_ms","attempts","echo","round_trip_ms","lat","lon",
                "distance_m"])"));
  std::map<std::string, int> outcomes;
  std::set<std::string> sessions;
  for (const json& row : read["rows"]) {
    ASSERT_EQ(row.size(), 16u) << row.dump();
    outcomes[row[7].get<std::string>()] += 1;
    sessions.insert(row[1].get<std::string>());
    // Only these two outcomes must have a time above 0. A time-out or a packet without status has
    // none, and converting its empty field to a number would throw.
    if (row[7] == "delivered" || row[7] == "retried") {
      EXPECT_GT(std::stod(row[9].get<std::string>()), 0) << row.dump();
    }
  }
  EXPECT_EQ(sessions.size(), 2u);
  // Interactive session: three 0xEE answers and one message of three packets make 6 delivered;
  // 0xE3, 0xE1 and 0xE9 are the 3 retried, 0xDD the failure, GONE the time-out and STUCK the
  // interrupted one. The two without status come from the range test of two messages.
  const std::map<std::string, int> expected{{"delivered", 6}, {"retried", 3},     {"failed", 1},
                                            {"time-out", 1},  {"interrupted", 1}, {"no status", 2}};
  EXPECT_EQ(outcomes, expected);
}

}  // namespace
}  // namespace kl

namespace kl {
namespace {

// A drive away from the base: a packet before the first fix, then one delivered at 50 m and one
// at 150 m, and a fault at 250 m.
std::string driveLog() {
  // The second is put after a fixed 0, so only 0 to 9 give a valid time; the log uses 0 to 4 and
  // 9.
  const auto at = [](int second) {
    return std::string{"\"time\":\"2024-03-01T11:00:0"} + std::to_string(second) + ".000+01:00\"";
  };
  const auto pos = [](double north, int metres) {
    return ",\"pos\":{\"lat\":" + std::to_string(51.5 + north) +
           ",\"lon\":-0.1,\"fix\":\"3d\",\"distance_m\":" + std::to_string(metres) + "}";
  };
  std::string log =
      "{" + at(0) +
      R"(,"event":"session","version":"9.9","mode":"range test","port":"COM2:","device":"","baud":"4800","to":2,"broadcast":false,"telemetry":false,"settings":"defaults"})"
      "\n";
  const struct {
    const char* status;
    // 0 stands for no fix yet: that packet's lines get no position at all, rather than one at the
    // base.
    int metres;
  } packets[] = {{"RX OK", 0}, {"RX OK", 50}, {"RX OK ON 2", 150}, {"RF LINK FAULT", 250}};
  int message = 0;
  for (const auto& packet : packets) {
    ++message;
    // Takes 111000 m to a degree of latitude. The distance is also written on the line as it is,
    // so the expected figures are the round numbers of this table.
    const std::string where = packet.metres > 0 ? pos(packet.metres / 111000.0, packet.metres) : "";
    log += "{" + at(message) + R"(,"event":"message","message":)" + std::to_string(message) +
           R"(,"to":2,"telemetry":false,"text":"X","hex":"58","packets":1)" + where + "}\n";
    // The code is 238 on all four lines, the fault included, and only the status text differs. The
    // outcomes expected from this log therefore come from the text and not from the code.
    log += "{" + at(message) + R"(,"event":"status","message":)" + std::to_string(message) +
           R"(,"packet":1,"of":1,"code":238,"status":")" + packet.status + R"(","ms":50)" + where +
           "}\n";
  }
  return log + "{" + at(9) +
         R"(,"event":"end","status":0})"
         "\n";
}

TEST_F(Report, TheSessionsCsvPlacesEachPacketWhereItsLogLineDoes) {
  rangeTestRun(RangeTestSetUp{.unitAndPlan = {}, .positions = true, .devices = {}});
  std::vector<json> placed;
  const std::string log = readFile(kLog);
  for (size_t start = 0; start < log.size();) {
    const size_t end = log.find('\n', start);
    const json line = json::parse(log.substr(start, end - start));
    start = end + 1;
    // There is one status line for each packet, so the entries collected here match the rows of
    // the CSV by index.
    if (line["event"] == "status") placed.push_back(line["pos"]);
  }
  const json read = readWithPython("session.csv");
  ASSERT_EQ(read["rows"].size(), placed.size());
  ASSERT_EQ(placed.size(), 6u);
  for (size_t i = 0; i < placed.size(); ++i) {
    SCOPED_TRACE(i);
    const json& row = read["rows"][i];
    // Compared exactly, without a tolerance: the CSV and the log must write a position with the
    // same number of decimals.
    EXPECT_EQ(std::stod(row[13].get<std::string>()), placed[i]["lat"].get<double>());
    EXPECT_EQ(std::stod(row[14].get<std::string>()), placed[i]["lon"].get<double>());
    EXPECT_EQ(std::stod(row[15].get<std::string>()), placed[i]["distance_m"].get<double>());
  }
  // The sixth packet goes out at least five intervals after the first, 2.5 s, which at 40 m/s is
  // 100 m, and its status comes later still.
  EXPECT_GT(std::stod(read["rows"][5][15].get<std::string>()), 100) << "driven away";
}

TEST_F(Report, PositionsOnTheLinesGiveTheFarthestDeliveredPacketAndTheRange) {
  writeFile("drive.jsonl", driveLog());
  rangeTestRun([](auto&, auto&) {});
  const ReportOutcome report = runReport({.logs = {"drive.jsonl", kLog},
                                          .json = false,
                                          .chartPath = {},
                                          .csvPath = "drive.csv",
                                          .mapPath = {}});
  ASSERT_EQ(report.exitStatus, 0) << report.standardError;
  // Of the three packets with a position, those at 50 m and 150 m arrived and the one at 250 m did
  // not. The farthest delivery is thus 150 m, while the range is 200 m, the far edge of the last
  // band that reaches 90%. The run without positions gets a dash.
  EXPECT_NE(report.standardOutput.find("\nfarthest delivered  150 m               -\n"),
            std::string::npos)
      << report.standardOutput;
  EXPECT_NE(report.standardOutput.find("\nrange (90%)         200 m               -\n"),
            std::string::npos)
      << report.standardOutput;
  const json read = readWithPython("drive.csv");
  // The rows of the first log come first, so the indexes below are its packets; those of the other
  // log follow.
  ASSERT_GE(read["rows"].size(), 4u);
  EXPECT_EQ(read["rows"][0][13], "") << "no fix yet";
  EXPECT_EQ(read["rows"][2][7], "retried");
  // The log text holds the latitude with six decimals, so it can differ from the computed value by
  // up to half of the last one.
  EXPECT_NEAR(std::stod(read["rows"][2][13].get<std::string>()), 51.5 + 150 / 111000.0, 1e-6);
  EXPECT_EQ(read["rows"][2][14], "-0.1000000");
  EXPECT_EQ(read["rows"][2][15], "150");

  const ReportOutcome asJson = runReport(
      {.logs = {"drive.jsonl", kLog}, .json = true, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  const json figures = json::parse(asJson.standardOutput);
  EXPECT_EQ(figures["logs"][0]["farthest_delivered_m"], 150);
  EXPECT_EQ(figures["logs"][0]["range_m"], 200);
  EXPECT_TRUE(figures["logs"][1]["range_m"].is_null());

  // A dash is used when at least one of the compared logs has the figure; when none has, the whole
  // row is left out.
  const ReportOutcome withoutPositions = runReport(
      {.logs = {kLog, kLog}, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  EXPECT_EQ(withoutPositions.standardOutput.find("farthest"), std::string::npos)
      << "no row for figures no log holds";
}

}  // namespace
}  // namespace kl
