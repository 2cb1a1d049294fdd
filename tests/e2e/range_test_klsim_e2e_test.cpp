// kltest --range-test against the real klsim: the statistics of the log agree with klsim's
// trace packet for packet.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "record/json_reader.h"
#include "support/klsim_session.h"
#include "support/kltest_run.h"
#include "support/log_lines.h"
#include "support/tmux_session.h"

namespace kl::test {
namespace {

// The status texts klsim sent, in order, as its trace names them.
std::vector<std::string> tracedStatuses(const std::string& trace) {
  // The two spaces end the hex bytes. The status group is greedy, so a status with brackets of its
  // own stays whole: "RF LINK FAULT (REMOTE) (packet 4)" gives "RF LINK FAULT (REMOTE)". The
  // pattern is static, so it is compiled once.
  static const std::regex status(R"re(StatusReply [0-9A-F ]+  (.*) \(packet [0-9]+\))re");
  std::vector<std::string> found;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    // A reply counts when its line is marked U>T and also fits the pattern. Other lines are
    // dropped silently, so a change in the trace's wording would show up as missing statuses in
    // the comparison with the log.
    if (line.find("U>T") == std::string::npos) continue;
    if (std::regex_search(line, match, status)) found.push_back(match[1].str());
  }
  return found;
}

// Compares two records of the same 20 packets, kltest's log and klsim's trace. The vectors are
// compared element by element, so a status that is missing, doubled or out of order fails as well
// as a wrong one.
TEST(RangeTestE2e, TheLogsStatusesAgreeWithKlsimsTracePacketForPacket) {
  // The seed and the loss rates belong together: the checks below need at least one "RF LINK FAULT
  // (REMOTE)" and one "RX OK ON 1" among the 20 statuses, which other values might not give.
  KlsimSession sim({"--address", "7", "--radio-time", "20", "--seed", "3", "--no-echo", "--loss",
                    "30", "--answer-loss", "80"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  sim.writeConfiguration();
  const KltestRun run =
      runKltest(sim.directory(), {"--range-test", "--count", "20", "--interval", "0.2", "--log",
                                  "run.jsonl", "--chart", "run.svg"});
  ASSERT_EQ(run.status, 0) << run.out << run.err << sim.diagnostics();

  std::vector<std::string> logged;
  std::ifstream log(sim.directory() / "run.jsonl");
  for (std::string line; std::getline(log, line);) {
    const auto parsed = JsonReader::parse(line);
    ASSERT_TRUE(parsed) << line;
    if (parsed->str("event") == "status") logged.push_back(parsed->str("status"));
  }
  const std::vector<std::string> traced = tracedStatuses(sim.trace());
  EXPECT_EQ(logged, traced);
  ASSERT_EQ(logged.size(), 20u) << "one packet a message, each with its status";
  // The seed gives both sides of the link's answers: the comparison is not of a clean run.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "RF LINK FAULT (REMOTE)"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "RX OK ON 1"), logged.end());
  int delivered = 0;
  // rfind with position 0 can match only at the start, so it is a prefix test: "RX OK ON 1" adds
  // 1, "RF LINK FAULT (REMOTE)" adds 0.
  for (const std::string& text : traced) delivered += text.rfind("RX OK", 0) == 0 ? 1 : 0;
  // The expected figure is counted from the trace, not from the log, so the printed summary is
  // held against klsim's side too.
  const std::string deliveredLine = "delivery: " + std::to_string(delivered) + " of 20 packets";
  EXPECT_NE(run.out.find(deliveredLine), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("--- kltest link statistics ---"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("message 20: "), std::string::npos) << "a line a message off a terminal";
  EXPECT_TRUE(std::filesystem::exists(sim.directory() / "run.svg"));
}

// The log's lines, parsed; a line that is not valid JSON fails the test.

std::vector<JsonValue> eventsOf(const std::vector<JsonValue>& lines, std::string_view kind) {
  std::vector<JsonValue> found;
  for (const JsonValue& line : lines) {
    // Matches are copied in log order, so a caller may index them by time and the result does not
    // depend on the life of the input.
    if (line.str("event") == kind) found.push_back(line);
  }
  return found;
}

bool isPseudoTerminal(const std::string& device) {
  // True for "/dev/pts/4", false for "COM2" or for a path that has "/dev/pts/" further in.
  return device.rfind("/dev/pts/", 0) == 0;
}

// Follows one unplug through the places that tell of it: the port events, the outage event, the
// summary's figures and the printed text.
TEST(RangeTestE2e, AnUnplugIsOnePortOutageAndThePortEventsNameTheDeviceThePortHeld) {
  // The unplug must both start and end within the nine messages of the run; without the return of
  // the port there would be no "reopened" event.
  KlsimSession sim({"--address", "7", "--radio-time", "20", "--at", "2:unplug 3"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  sim.writeConfiguration();
  const KltestRun run = runKltest(
      sim.directory(), {"--range-test", "--count", "9", "--interval", "1", "--log", "run.jsonl"});
  ASSERT_EQ(run.status, 0) << run.out << run.err << sim.diagnostics();
  const std::vector<JsonValue> lines = logLinesOf(sim.directory() / "run.jsonl");

  const std::vector<JsonValue> sessions = eventsOf(lines, "session");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].str("path"), "COM2") << "the device as given";
  EXPECT_TRUE(isPseudoTerminal(sessions[0].str("device"))) << sessions[0].str("device");

  const std::vector<JsonValue> ports = eventsOf(lines, "port");
  // Exactly three, and asserted before the indexing below: a second loss or a repeated opening
  // would fail here.
  ASSERT_EQ(ports.size(), 3u) << run.out;
  EXPECT_EQ(ports[0].str("state"), "opened");
  EXPECT_EQ(ports[1].str("state"), "lost");
  EXPECT_EQ(ports[2].str("state"), "reopened");
  for (const JsonValue& port : ports) {
    EXPECT_TRUE(isPseudoTerminal(port.str("device")))
        << port.str("state") << " names " << port.str("device");
  }
  // The reopened port is not compared with the first device; it need only be a pseudo-terminal.
  EXPECT_EQ(ports[1].str("device"), ports[0].str("device")) << "lost: the device it held";
  EXPECT_EQ(ports[0].str("device"), sessions[0].str("device"));

  const std::vector<JsonValue> outages = eventsOf(lines, "outage");
  ASSERT_EQ(outages.size(), 1u) << run.out;
  EXPECT_EQ(outages[0].str("kind"), "port");
  // The unplug lasts 3, so the bounds leave a little room below it and more above it for the time
  // the port takes to be opened again.
  EXPECT_GE(outages[0].num("seconds"), 2.5);
  EXPECT_LE(outages[0].num("seconds"), 6.0);
  EXPECT_TRUE(eventsOf(lines, "timeout").empty()) << "no packet waited on a port that was gone";

  const std::vector<JsonValue> summaries = eventsOf(lines, "summary");
  ASSERT_EQ(summaries.size(), 1u);
  const JsonValue* figures = summaries[0].find("outages");
  // find gives a pointer, checked before use; `summaries` has to stay alive while it is read.
  ASSERT_TRUE(figures);
  EXPECT_EQ(figures->num("count"), 1);
  EXPECT_EQ(figures->num("port"), 1);
  EXPECT_EQ(figures->num("unit"), 0);
  // Strictly between the ends: 100 would mean the outage was not counted, 0 that no part of the
  // test was.
  EXPECT_GT(figures->num("available"), 0);
  EXPECT_LT(figures->num("available"), 100);
  EXPECT_NE(run.out.find("outages: 1 (port 1, unit 0), longest "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("% of the test\n"), std::string::npos) << run.out;
}

TEST(RangeTestE2e, MessagesWhileThePortIsGoneAreNotSentRatherThanTimedOut) {
  // The unplug of 120 outlasts the four messages, so the port does not come back during the run.
  KlsimSession sim({"--address", "7", "--radio-time", "20", "--at", "3:unplug 120"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  sim.writeConfiguration();
  const KltestRun run = runKltest(
      sim.directory(), {"--range-test", "--count", "4", "--interval", "1", "--log", "run.jsonl"});
  ASSERT_EQ(run.status, 0) << run.out << run.err << sim.diagnostics();
  const std::vector<JsonValue> lines = logLinesOf(sim.directory() / "run.jsonl");
  EXPECT_TRUE(eventsOf(lines, "timeout").empty()) << run.out;
  const std::vector<JsonValue> notSent = eventsOf(lines, "no_status");
  // The loop below would pass on an empty list, so at least one unsent message is required first.
  ASSERT_FALSE(notSent.empty()) << run.out;
  for (const JsonValue& packet : notSent) EXPECT_EQ(packet.str("reason"), "port not open");
  const size_t statuses = eventsOf(lines, "status").size();
  // How many messages go out before the unplug depends on timing, so the sum is fixed instead: 2
  // statuses and 2 unsent make 4, as do 3 and 1.
  EXPECT_EQ(statuses + notSent.size(), 4u);
  const std::string notSentText = std::to_string(notSent.size()) + " not sent (port not open)";
  EXPECT_NE(run.out.find(notSentText), std::string::npos) << run.out;
  // Unsent messages stay out of both figures. With 2 statuses the text is "delivery: 2 of 2
  // packets (100.0%)", not 2 of 4.
  const std::string delivery = "delivery: " + std::to_string(statuses) + " of " +
                               std::to_string(statuses) + " packets (100.0%)";
  EXPECT_NE(run.out.find(delivery), std::string::npos) << run.out;
}

TEST(RangeTestE2e, AUnitSilentForAFewSecondsIsOneUnitOutage) {
  // The unit falls silent at 3 and answers again at 7 while the port stays, so the outage has to
  // be of kind "unit".
  KlsimSession sim(
      {"--address", "7", "--radio-time", "20", "--at", "3:silent on", "--at", "7:silent off"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  sim.writeConfiguration();
  const KltestRun run = runKltest(
      sim.directory(), {"--range-test", "--count", "10", "--interval", "1", "--log", "run.jsonl"});
  ASSERT_EQ(run.status, 0) << run.out << run.err << sim.diagnostics();
  const std::vector<JsonValue> lines = logLinesOf(sim.directory() / "run.jsonl");
  const std::vector<JsonValue> outages = eventsOf(lines, "outage");
  // Several messages fall due in the silence, one at each interval, yet they must be joined into
  // one outage.
  ASSERT_EQ(outages.size(), 1u) << run.out;
  EXPECT_EQ(outages[0].str("kind"), "unit");
  EXPECT_GE(outages[0].num("seconds"), 2.0);
  EXPECT_LE(outages[0].num("seconds"), 6.0);
  EXPECT_NE(run.out.find("outages: 1 (port 0, unit 1), longest "), std::string::npos) << run.out;
}

// Ctrl+C typed in the terminal while a packet waits for its status: that packet is interrupted,
// the progress line is rewritten over the terminal's ^C, and the check sees what the summary
// shows.
TEST(RangeTestE2e, CtrlCInterruptsThePacketInFlightAndTheProgressLineEndsCleanly) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  // The long radio time, 3000 against 20 in the other tests, keeps a packet waiting for its status
  // long enough for the key press to arrive.
  KlsimSession sim({"--address", "7", "--radio-time", "3000"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  sim.writeConfiguration();
  // Without a shell around it, which Ctrl+C would end as well; the pane stays when it ends.
  ASSERT_TRUE(sim.startTerminal(false, {"--range-test", "--count", "0", "--interval", "0.2",
                                        "--min-delivery", "95", "--log", "run.jsonl"}))
      << sim.error();
  // The third packet has reached the unit; its status is a radio attempt away.
  ASSERT_TRUE(sim.waitForTrace("  packet 3 ", 1, std::chrono::seconds(20))) << sim.diagnostics();
  // Pressed only after packet 3 is in the trace: two packets are then complete and the third is in
  // flight, which the counts below rely on.
  sim.press("C-c");
  ASSERT_TRUE(sim.waitForText("Pane is dead", std::chrono::seconds(20))) << sim.diagnostics();
  // The terminal echoed ^C where the line stood; the line was written again over it.
  const std::string output = sim.terminalOutput();
  const size_t echo = output.rfind("^C");
  ASSERT_NE(echo, std::string::npos) << "the terminal echoes Ctrl+C";
  const size_t lineEnd = output.find("\r\n", echo);
  ASSERT_NE(lineEnd, std::string::npos);
  // Skips the two characters of "^C" and stops before the line end: with the echo at 100 and the
  // line end at 150, it takes 48 characters from 102.
  const std::string lastLine = output.substr(echo + 2, lineEnd - echo - 2);
  // The carriage return has to come first, or the line would be written after the ^C instead of
  // over it.
  EXPECT_EQ(lastLine.rfind("\r", 0), 0u) << ::testing::PrintToString(lastLine);
  EXPECT_NE(lastLine.find("messages, delivery"), std::string::npos) << lastLine;
  EXPECT_NE(lastLine.find("\x1b[K"), std::string::npos) << "the rest of the row erased";
  // The raw output still holds the ^C; the rows show what is left on the screen once the line has
  // been rewritten.
  for (int row = 1; row <= 25; ++row) EXPECT_EQ(sim.row(row).find("^C"), std::string::npos);
  // Status 0 in spite of --min-delivery 95 shows that the interrupted packet is left out of the
  // check: 2 of 2 is 100%, while 2 of 3 would be 66.7% and too low.
  EXPECT_TRUE(sim.waitForText("Pane is dead (status 0")) << sim.diagnostics();
  EXPECT_TRUE(sim.waitForText("1 interrupted")) << sim.diagnostics();
  EXPECT_TRUE(sim.waitForText("delivery: 2 of 2 packets (100.0%)")) << sim.diagnostics();

  const std::vector<JsonValue> lines = logLinesOf(sim.directory() / "run.jsonl");
  const std::vector<JsonValue> ended = eventsOf(lines, "no_status");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].str("reason"), "interrupted");
  EXPECT_EQ(ended[0].num("message"), 3);
}

}  // namespace
}  // namespace kl::test
