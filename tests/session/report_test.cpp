// Reports of session logs: for a log of every kind of session, the figures recomputed from its
// events are those of the session's own summary event, and the chart and the CSV are those the
// session wrote; the comparison of several runs, bad input and older logs.
#include "session/report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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
#include "support/rig.h"
#include "support/scratch_directory.h"
#include "support/scripted_unit.h"

namespace kl {
namespace {

using nlohmann::json;

constexpr const char* kLog = "run.jsonl";

// A summary line without its time, as the reader keeps the log's own summary.
std::string withoutTime(const std::string& line) {
  json object = json::parse(line, nullptr, false);
  if (!object.is_object()) return {};
  object.erase("time");
  return object.dump();
}

// Stamped from the virtual clock, as the session log's own test stamps it.
std::function<WallTime()> virtualWallClock(const VirtualDevices& dev) {
  return [&dev] { return WallTime{1709251200000 + std::llround(dev.now() * 1000), 3600}; };
}

RecordOptions everyRecord() {
  RecordOptions options;
  options.logPath = kLog;
  options.chartPath = "session.svg";
  options.csvPath = "session.csv";
  options.version = "9.9";
  return options;
}

// A range test on the virtual devices with every record asked for; returns what it printed.
std::string rangeTestRun(const std::function<void(test::ScriptedUnit&, RangeTestPlan&)>& setUp) {
  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  RangeTestPlan plan;
  plan.count = 6;
  plan.intervalSeconds = 0.5;
  plan.statusTimeoutSeconds = 0.4;
  setUp(unit, plan);
  SessionRecord record;
  std::string error;
  EXPECT_TRUE(startRecording(record, everyRecord(), error)) << error;
  record.wallClock = virtualWallClock(rig.dev);
  FanOutSink events;
  events.sinks = {&record};
  rig.dev.onPortChange = [&events](const PortChange& change) { events.record(change); };
  rig.run([&](TerminalState&) {
    runRangeTest(rig.dev, plan, std::nullopt, record, events, ProgressStyle::none);
  });
  EXPECT_TRUE(rig.finished());
  endRecording(record, 0);
  return recordEnding(record, 0).standardOutput;
}

// An interactive session whose packets have every outcome and status times that differ.
std::string interactiveRun() {
  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  SessionRecord record;
  std::string error;
  EXPECT_TRUE(startRecording(record, everyRecord(), error)) << error;
  record.wallClock = virtualWallClock(rig.dev);
  rig.ts.events = &record;
  rig.dev.onPortChange = [&record](const PortChange& change) { record.record(change); };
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
  send(std::string(70, 'x'));  // three packets
  unit.acknowledge = false;
  send("GONE");  // a time-out
  unit.acknowledge = true;
  unit.statusCode.reset();
  send("STUCK");
  rig.press(keys::kEsc);  // no status
  rig.run([&record](TerminalState& ts) { closeRecording(record, ts, 0); });
  endRecording(record, 0);
  return recordEnding(record, 0).standardOutput;
}

struct LogCase {
  const char* what;
  std::function<std::string()> run;
};

std::vector<LogCase> everyKindOfLog() {
  return {
      {"interactive, every outcome", interactiveRun},
      {"range test, every packet delivered", [] { return rangeTestRun([](auto&, auto&) {}); }},
      {"range test, delivered on retries and slow",
       [] {
         return rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan&) {
           unit.statusCode = 0xE3;
           unit.statusDelay = 0.24254;  // 242.54 ms: the log holds 242.5
         });
       }},
      {"range test, remote faults",
       [] {
         return rangeTestRun(
             [](test::ScriptedUnit& unit, RangeTestPlan&) { unit.statusCode = 0xDD; });
       }},
      {"range test, statuses that never come",
       [] {
         return rangeTestRun(
             [](test::ScriptedUnit& unit, RangeTestPlan&) { unit.statusCode.reset(); });
       }},
      {"range test, a unit that never echoes",
       [] {
         return rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
           unit.acknowledge = false;
           plan.count = 2;
         });
       }},
      {"range test, broadcast",
       [] {
         return rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
           unit.statusCode = 0xDD;
           plan.broadcast = true;
         });
       }},
      {"range test, every echo intact",
       [] {
         return rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
           unit.echoFrom = 2;
           plan.echo = true;
         });
       }},
      {"range test, echoes late, corrupted and missing",
       [] {
         return rangeTestRun([](test::ScriptedUnit& unit, RangeTestPlan& plan) {
           unit.echoFrom = 2;
           plan.echo = true;
           plan.echoTimeoutSeconds = 0.5;
           unit.alterEcho = [&unit](const std::string& text) {
             std::string echo = text;
             unit.echoDelay = text.find("TEST 2") != std::string::npos ? 0.9 : 0.3;
             if (text.find("TEST 3") != std::string::npos) echo[echo.rfind("TEST ") + 5] = '?';
             return text.find("TEST 5") != std::string::npos ? std::string{} : echo;
           };
         });
       }},
      {"range test, three packets a message",
       [] {
         return rangeTestRun([](test::ScriptedUnit&, RangeTestPlan& plan) {
           plan.text = std::string(70, 'r') + " {n}";
         });
       }},
  };
}

class Report : public test::TempDirTest {};

TEST_F(Report, TheFiguresOfEveryKindOfLogAreTheSessionsOwnAndSoAreItsChartAndCsv) {
  for (const LogCase& c : everyKindOfLog()) {
    SCOPED_TRACE(c.what);
    std::remove(kLog);
    const std::string printed = c.run();
    ASSERT_FALSE(printed.empty());

    std::vector<SessionReport> sessions;
    std::string notes;
    std::string error;
    ASSERT_TRUE(readSessionLog(kLog, sessions, notes, error)) << error;
    EXPECT_EQ(notes, "");
    ASSERT_EQ(sessions.size(), 1u);
    const SessionReport& session = sessions[0];
    EXPECT_TRUE(session.endedCleanly);
    ASSERT_FALSE(session.loggedSummary.empty());
    EXPECT_EQ(withoutTime(summaryLine(session.statistics, WallTime{})), session.loggedSummary);
    EXPECT_EQ(sessionReportText(session), "== run.jsonl: " + session.settings->mode + ", started " +
                                              session.started + "\n" + printed);

    const ReportOutcome report = runReport({.logs = {kLog},
                                            .json = false,
                                            .chartPath = "report.svg",
                                            .csvPath = "report.csv",
                                            .mapPath = {}});
    EXPECT_EQ(report.exitStatus, 0) << report.standardError;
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
  EXPECT_EQ(withoutTime(summaryLine(sessions[0].statistics, WallTime{})),
            sessions[0].loggedSummary);
  EXPECT_EQ(sessions[0].settings->port, "COM2:");
  EXPECT_EQ(sessions[0].settings->baud, "4800");
}

// The log's lines without those whose event is `name`.
std::string withoutEvents(const std::string& log, const std::vector<std::string>& names) {
  std::string kept;
  for (size_t start = 0; start < log.size();) {
    const size_t end = log.find('\n', start);
    const std::string line = log.substr(start, end + 1 - start);
    bool drop = false;
    for (const std::string& name : names) {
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
  writeFile("killed.jsonl", killed + "{\"time\":\"2024-03-01T11:00:09.000+01:00\",\"event\":\"pa");
  const ReportOutcome report = runReport(
      {.logs = {"killed.jsonl"}, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  EXPECT_EQ(report.exitStatus, 0);
  EXPECT_EQ(
      report.standardError,
      "kltest: killed.jsonl:" + std::to_string(std::count(killed.begin(), killed.end(), '\n') + 1) +
          ": the last line is cut short; it is skipped\n");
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
  writeFile("empty.jsonl", "");
  for (const BadInputCase& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.log.empty()) writeFile(c.path, c.log);
    const ReportOutcome report = runReport(
        {.logs = {c.path}, .json = false, .chartPath = {}, .csvPath = "out.csv", .mapPath = {}});
    EXPECT_EQ(report.exitStatus, 2);
    EXPECT_EQ(report.standardError, c.error);
    EXPECT_EQ(report.standardOutput, "");
    EXPECT_FALSE(entries().count("out.csv")) << "nothing is written from a bad log";
  }
}

TEST_F(Report, NothingIsWrittenOverALog) {
  rangeTestRun([](auto&, auto&) {});
  const std::string log = readFile(kLog);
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
  writeFile(
      "headless.jsonl",
      R"({"time":"2024-03-01T11:00:00.000+01:00","event":"message","message":1,"to":3,"telemetry":false,"text":"X","hex":"58","packets":2})"
      "\n"
      R"({"time":"2024-03-01T11:00:00.100+01:00","event":"status","message":1,"packet":1,"of":2,"code":238,"status":"RX OK","ms":40})"
      "\n");
  const ReportOutcome report = runReport(
      {.logs = {"headless.jsonl"}, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  EXPECT_EQ(report.exitStatus, 0) << report.standardError;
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
      line.replace(line.find(",\"ms\":"),
                   line.find('}', line.find(",\"ms\":")) - line.find(",\"ms\":"), "");
    }
    older += line;
    start = end + 1;
  }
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
  writeFile("both.jsonl", firstLog + readFile(kLog));
  std::vector<SessionReport> sessions;
  std::string notes;
  std::string error;
  ASSERT_TRUE(readSessionLog("both.jsonl", sessions, notes, error)) << error;
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessionName(sessions[0]), "both.jsonl");
  EXPECT_EQ(sessionName(sessions[1]), "both.jsonl #2");
  for (const SessionReport& session : sessions) {
    EXPECT_EQ(withoutTime(summaryLine(session.statistics, WallTime{})), session.loggedSummary);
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
  const std::vector<std::string> logs{"a.jsonl", "b-with-a-name-far-too-long.jsonl", "a.jsonl",
                                      "a.jsonl"};
  const ReportOutcome report =
      runReport({.logs = logs, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  ASSERT_EQ(report.exitStatus, 0) << report.standardError;
  const std::string& out = report.standardOutput;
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
  EXPECT_NE(table.find("\nRX OK ON n          0                   4 (ON 3)            0\n"),
            std::string::npos)
      << table;
  // The fourth run in a block of its own.
  EXPECT_NE(table.find("\n\nlog                 a.jsonl\n"), std::string::npos) << table;
  EXPECT_NE(table.find("\nmessages            6\n"), std::string::npos) << table;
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
  EXPECT_EQ(run["retried"]["3"], 3);
  EXPECT_EQ(run["retried"]["1"], 0);
  EXPECT_EQ(run["status_ms"]["median"], 200);
  EXPECT_EQ(run["ended_cleanly"], true);
}

// What Python's csv module reads from the file.
json readWithPython(const std::string& path) {
  const std::string command =
      "python3 " KL_SOURCE_DIR "/tests/record/read_csv.py '" + path + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t got = 0;
  while (pipe != nullptr && (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    out.append(buffer, got);
  }
  if (pipe != nullptr) ::pclose(pipe);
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
    if (row[7] == "delivered" || row[7] == "retried") {
      EXPECT_GT(std::stod(row[9].get<std::string>()), 0) << row.dump();
    }
  }
  EXPECT_EQ(sessions.size(), 2u);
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
    int metres;
  } packets[] = {{"RX OK", 0}, {"RX OK", 50}, {"RX OK ON 2", 150}, {"RF LINK FAULT", 250}};
  int message = 0;
  for (const auto& packet : packets) {
    ++message;
    const std::string where = packet.metres > 0 ? pos(packet.metres / 111000.0, packet.metres) : "";
    log += "{" + at(message) + R"(,"event":"message","message":)" + std::to_string(message) +
           R"(,"to":2,"telemetry":false,"text":"X","hex":"58","packets":1)" + where + "}\n";
    log += "{" + at(message) + R"(,"event":"status","message":)" + std::to_string(message) +
           R"(,"packet":1,"of":1,"code":238,"status":")" + packet.status + R"(","ms":50)" + where +
           "}\n";
  }
  return log + "{" + at(9) +
         R"(,"event":"end","status":0})"
         "\n";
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
  EXPECT_NE(report.standardOutput.find("\nfarthest delivered  150 m               -\n"),
            std::string::npos)
      << report.standardOutput;
  EXPECT_NE(report.standardOutput.find("\nrange (90%)         200 m               -\n"),
            std::string::npos)
      << report.standardOutput;
  const json read = readWithPython("drive.csv");
  ASSERT_GE(read["rows"].size(), 4u);
  EXPECT_EQ(read["rows"][0][13], "") << "no fix yet";
  EXPECT_EQ(read["rows"][2][7], "retried");
  EXPECT_NEAR(std::stod(read["rows"][2][13].get<std::string>()), 51.5 + 150 / 111000.0, 1e-6);
  EXPECT_EQ(read["rows"][2][14], "-0.1000000");
  EXPECT_EQ(read["rows"][2][15], "150");

  const ReportOutcome asJson = runReport(
      {.logs = {"drive.jsonl", kLog}, .json = true, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  const json figures = json::parse(asJson.standardOutput);
  EXPECT_EQ(figures["logs"][0]["farthest_delivered_m"], 150);
  EXPECT_EQ(figures["logs"][0]["range_m"], 200);
  EXPECT_TRUE(figures["logs"][1]["range_m"].is_null());

  const ReportOutcome withoutPositions = runReport(
      {.logs = {kLog, kLog}, .json = false, .chartPath = {}, .csvPath = {}, .mapPath = {}});
  EXPECT_EQ(withoutPositions.standardOutput.find("farthest"), std::string::npos)
      << "no row for figures no log holds";
}

}  // namespace
}  // namespace kl
