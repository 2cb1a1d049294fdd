// kltest --report on the logs of two range tests against the real klsim at two loss rates: each
// summary is the one its session printed, the comparison sets them side by side, the CSV that
// the report writes is the one the sessions wrote, and bad input ends as the manual says.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/klsim_session.h"
#include "support/kltest_run.h"
#include "support/scratch_directory.h"
#include "support/tmux_session.h"

namespace kl::test {
namespace {

// Binary mode keeps the bytes as they are for exact comparison. A file that cannot be opened gives
// an empty string, just as an empty file does, so a caller that needs the file to exist must check
// for that.
std::string contentsOf(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The summary at the end of what a range test printed.
std::string summaryOf(const std::string& printed) {
  // Runs from the heading to the end of the output; without the heading the result is empty, which
  // callers can test for.
  const size_t start = printed.find("--- kltest link statistics ---");
  return start == std::string::npos ? std::string{} : printed.substr(start);
}

// Held as text, so two runs can be compared after the simulator of each has gone out of scope.
struct RangeRun {
  std::string summary;
  std::string csv;
};

// A range test of 15 messages against klsim losing `lossPercent` of each radio attempt; its log
// and CSV are copied to `into` under `name`.
RangeRun rangeTestAt(const std::string& lossPercent, const std::filesystem::path& into,
                     const std::string& name) {
  KlsimSession sim(
      {"--address", "7", "--radio-time", "20", "--seed", "5", "--no-echo", "--loss", lossPercent});
  // EXPECT, not ASSERT: a fatal assertion needs a function that returns void. A failure is
  // recorded and the function goes on.
  EXPECT_TRUE(sim.ready()) << sim.error();
  sim.writeConfiguration();
  const KltestRun run =
      runKltest(sim.directory(), {"--range-test", "--count", "15", "--interval", "0.1", "--log",
                                  name + ".jsonl", "--csv", name + ".csv"});
  EXPECT_EQ(run.status, 0) << run.out << run.err << sim.diagnostics();
  // copy_file throws if the target exists, so each call with the same `into` needs a `name` of its
  // own.
  std::filesystem::copy_file(sim.directory() / (name + ".jsonl"), into / (name + ".jsonl"));
  return {summaryOf(run.out), contentsOf(sim.directory() / (name + ".csv"))};
}

// The two runs share their seed and differ in loss rate and name. What each session printed and
// wrote is the expected value for the report, so no figures of the lossy run are fixed here.
TEST(ReportE2e, TwoRangeTestsAtDifferentLossRatesReportedAsTheirSessionsSummedThemUp) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.made());
  const RangeRun clean = rangeTestAt("0", scratch.path(), "clean");
  const RangeRun lossy = rangeTestAt("40", scratch.path(), "lossy");
  ASSERT_FALSE(clean.summary.empty());
  ASSERT_NE(clean.summary, lossy.summary) << "the loss rates differ, so must the runs";

  const KltestRun report =
      runKltest(scratch.path(), {"--report", "clean.jsonl", "lossy.jsonl", "--csv", "both.csv"});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_EQ(report.err, "");
  EXPECT_NE(report.out.find("== clean.jsonl: range test, started "), std::string::npos);
  // Searching for the summary joined to the next heading proves that it is there word for word and
  // also stands under its own log.
  EXPECT_NE(report.out.find("\n" + clean.summary + "\n== lossy.jsonl: range test"),
            std::string::npos)
      << report.out << "\nthe session printed:\n"
      << clean.summary;
  EXPECT_NE(report.out.find("\n" + lossy.summary + "\nlog "), std::string::npos)
      << report.out << "\nthe session printed:\n"
      << lossy.summary;
  // The padding is part of the check: the names here and the figures below must line up in
  // columns.
  EXPECT_NE(report.out.find("\nlog                 clean.jsonl         lossy.jsonl\n"),
            std::string::npos)
      << report.out;
  EXPECT_NE(report.out.find("\nmessages            15                  15\n"), std::string::npos)
      << report.out;
  // The header includes its newline. Cut from the second CSV, it leaves header, clean rows, lossy
  // rows, with no second header between them. This relies on both files having the same header.
  const std::string header = clean.csv.substr(0, clean.csv.find('\n') + 1);
  EXPECT_EQ(contentsOf(scratch.path() / "both.csv"), clean.csv + lossy.csv.substr(header.size()))
      << "the report's CSV is the sessions' own, one after the other";

  const KltestRun json =
      runKltest(scratch.path(), {"--report", "--json", "clean.jsonl", "lossy.jsonl"});
  ASSERT_EQ(json.status, 0) << json.err;
  // With false as the last argument, bad JSON gives a discarded value instead of an exception, so
  // the next line can fail with the output shown.
  const nlohmann::json figures = nlohmann::json::parse(json.out, nullptr, false);
  ASSERT_FALSE(figures.is_discarded()) << json.out;
  // `figures` is const, so indexing cannot add a missing entry; the size is asserted before the
  // elements are read.
  ASSERT_EQ(figures["logs"].size(), 2u);
  EXPECT_EQ(figures["logs"][0]["delivery"], 100.0);
  // Lost packets count as well: 15 messages make 15 packets at a loss of 40.
  EXPECT_EQ(figures["logs"][1]["packets"], 15);
}

TEST(ReportE2e, AResponderWritesItsCsvAtTheEndAndItsLogReportsAsItSummedUp) {
  // Remote units 2 and 3 talk to unit 7, which the responder answers.
  KlsimSession sim({"--address", "7", "--radio-time", "20", "--seed", "3", "--talk", "0.5"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  sim.writeConfiguration();
  const KltestRun run = runKltest(
      sim.directory(), {"--responder", "--count", "3", "--log", "far.jsonl", "--csv", "far.csv"});
  ASSERT_EQ(run.status, 0) << run.out << run.err << sim.diagnostics();
  const std::string summary = summaryOf(run.out);
  // Only the number of echoes is fixed by --count; the number after "of" is left open.
  EXPECT_NE(summary.find("\nresponder: echoed 3 of "), std::string::npos) << run.out;
  const std::string csv = contentsOf(sim.directory() / "far.csv");
  // Four newlines are one header and three echoes.
  EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), 4) << "the header and each echo\n" << csv;
  EXPECT_NE(csv.find(",far.jsonl,3,1,1,"), std::string::npos) << csv;

  const KltestRun report =
      runKltest(sim.directory(), {"--report", "far.jsonl", "--csv", "again.csv"});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("== far.jsonl: responder, started "), std::string::npos);
  EXPECT_NE(report.out.find("\n" + summary), std::string::npos)
      << report.out << "\nthe session printed:\n"
      << summary;
  // The rows carry the log's name, so the files can match only because both commands name the log
  // far.jsonl in the same way.
  EXPECT_EQ(contentsOf(sim.directory() / "again.csv"), csv);

  // Checked before the port is touched, as for the other sessions.
  const KltestRun nowhere =
      runKltest(sim.directory(), {"--responder", "--csv", "no-such-folder/far.csv"});
  EXPECT_EQ(nowhere.status, 2);
  EXPECT_EQ(nowhere.err,
            "kltest: cannot write the CSV no-such-folder/far.csv: No such file or directory\n");
}

// The report has only the log to work from, so equal files show that the log holds everything the
// chart and the CSV need.
TEST(ReportE2e, AnInteractiveSessionsChartAndCsvAreDrawnAgainFromItsLogByteForByte) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  // No echoes: nothing arrives while the exit question is asked.
  KlsimSession sim(
      {"--address", "7", "--radio-time", "30", "--seed", "2", "--loss", "30", "--no-echo"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  sim.writeConfiguration();
  ASSERT_TRUE(sim.startTerminal(
      true, {"--log", "session.jsonl", "--chart", "session.svg", "--csv", "session.csv"}));
  ASSERT_TRUE(sim.waitForMainScreen()) << sim.diagnostics();
  // The comma and the quotes are there to put the CSV's quoting to the test, in the session and
  // again in the report.
  sim.type("FIRST, \"QUOTED\"");
  sim.press("Enter");
  ASSERT_TRUE(sim.waitForTextAt(16, 62, "RX OK")) << sim.diagnostics();
  sim.type("SECOND");
  sim.press("Enter");
  // The first message's "RX OK" may still stand in the same place. Waiting for the second reply
  // and for SECOND on the row first keeps the last wait from being met by the old text.
  ASSERT_TRUE(sim.waitForTrace("StatusReply", 2)) << sim.diagnostics();
  ASSERT_TRUE(sim.waitForTextAt(16, 2, "SECOND")) << sim.diagnostics();
  ASSERT_TRUE(sim.waitForTextAt(16, 62, "RX OK")) << sim.diagnostics();
  sim.press("M-x");
  ASSERT_TRUE(sim.waitForTextAt(17, 30, " EXIT PROGRAM Yes/No ")) << sim.diagnostics();
  sim.type("y");
  // The report starts only after the session has ended with status 0, so it does not read a log
  // that is still being written.
  ASSERT_TRUE(sim.waitForText("kltest-exit=0")) << sim.diagnostics();

  const KltestRun report = runKltest(
      sim.directory(), {"--report", "session.jsonl", "--chart", "again.svg", "--csv", "again.csv"});
  ASSERT_EQ(report.status, 0) << report.err;
  EXPECT_NE(report.out.find("to 2: 2 messages, 2 packets sent"), std::string::npos) << report.out;
  const std::string chart = contentsOf(sim.directory() / "session.svg");
  // Two missing files would both read as empty and compare equal, so the first is checked for
  // content.
  ASSERT_FALSE(chart.empty());
  EXPECT_EQ(contentsOf(sim.directory() / "again.svg"), chart);
  const std::string csv = contentsOf(sim.directory() / "session.csv");
  EXPECT_NE(csv.find(",session.jsonl,2,1,1,2,false,"), std::string::npos) << csv;
  EXPECT_EQ(contentsOf(sim.directory() / "again.csv"), csv);
}

TEST(ReportE2e, BadInputAndBadCommandLinesEndWithStatusTwo) {
  ScratchDirectory scratch;
  ASSERT_TRUE(scratch.made());
  {
    // The inner block closes the stream, which flushes it, before kltest reads the file.
    std::ofstream bad(scratch.path() / "bad.jsonl");
    bad << R"({"time":"2024-03-01T11:00:00.000+01:00","event":"reset"})"
           "\nnot a log\n";
  }
  const KltestRun bad = runKltest(scratch.path(), {"--report", "bad.jsonl"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "kltest: bad.jsonl:2: not a kltest log line: not a log\n");
  EXPECT_EQ(bad.out, "");

  const KltestRun missing = runKltest(scratch.path(), {"--report", "gone.jsonl"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.err, "kltest: cannot read the log gone.jsonl: No such file or directory\n");

  // Neither "a" nor "b" exists here, so getting this message rather than "cannot read the log"
  // shows that the options are checked before any log is opened.
  const KltestRun twoCharts = runKltest(scratch.path(), {"--report", "a", "b", "--chart", "c.svg"});
  EXPECT_EQ(twoCharts.status, 2);
  EXPECT_EQ(twoCharts.err,
            "kltest: --chart draws one log: give one log with it\nTry 'kltest --help'.\n");

  const KltestRun twoMaps = runKltest(scratch.path(), {"--report", "a", "b", "--map", "m.geojson"});
  EXPECT_EQ(twoMaps.status, 2);
  EXPECT_EQ(twoMaps.err,
            "kltest: --map draws one log: give one log with it\nTry 'kltest --help'.\n");
  const KltestRun badMap = runKltest(scratch.path(), {"--report", "a", "--map", "m.txt"});
  EXPECT_EQ(badMap.status, 2);
  EXPECT_NE(badMap.err.find(".geojson, .json, .kml, .gpx or .svg"), std::string::npos)
      << badMap.err;

  // No simulator runs in this test; the bad CSV path has to be reported without one.
  const KltestRun csvNowhere =
      runKltest(scratch.path(), {"--range-test", "--csv", "no-such-folder/run.csv"});
  EXPECT_EQ(csvNowhere.status, 2);
  EXPECT_EQ(csvNowhere.err,
            "kltest: cannot write the CSV no-such-folder/run.csv: No such file or directory\n");
}

}  // namespace
}  // namespace kl::test
