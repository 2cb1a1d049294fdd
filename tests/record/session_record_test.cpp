// The session's records as the host keeps them: the log file, its failures, the summary and the
// chart at the end.
#include "record/session_record.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/services.h"
#include "json_reader.h"
#include "session/range_test.h"
#include "support/file_size_limit.h"
#include "support/log_lines.h"
#include "support/rig.h"
#include "support/scratch_directory.h"
#include "support/scripted_unit.h"
#include "xml_reader.h"

namespace kl {
namespace {

using test::JsonReader;
using test::JsonValue;

// The length goes out as a single byte, so the text must stay within 255 bytes. The caller that
// cuts a long packet uses pieces of 32 at most.
std::string incoming(const std::string& text) {
  return std::string{'\x52', '\x01', static_cast<char>(text.size())} + text;
}

RecordOptions logTo(std::string path) {
  RecordOptions options;
  options.logPath = std::move(path);
  return options;
}
RecordOptions summaryOnly() {
  RecordOptions options;
  options.summary = true;
  return options;
}
RecordOptions chartTo(std::string path) {
  RecordOptions options;
  options.chartPath = std::move(path);
  return options;
}

class SessionRecordTest : public test::TempDirTest {
 protected:
  // The record is hooked to the terminal and to the port changes before the port is opened. That
  // order lets the opening itself become the first event, "port"; opened earlier, it would be
  // missing from the logs and counts below. A failed ASSERT here leaves this helper but not the
  // test that called it.
  void start(RecordOptions options) {
    options.version = "9.9";
    std::string error;
    ASSERT_TRUE(startRecording(record, options, error)) << error;
    // A fixed clock makes the logged times exact. 1709243999999 ms is 21:59:59.999 UTC on 29
    // February 2024, and the offset of 3600 s turns it into 22:59:59.999+01:00.
    record.wallClock = [] { return WallTime{1709243999999, 3600}; };
    rig.ts.events = &record;
    rig.dev.onPortChange = [this](const PortChange& change) { record.record(change); };
    openSerial(rig.ts, serialSpec(rig.ts), kStartupRecordLength);
    rig.ts.myAddress = 5;
    rig.runMainLoop();
  }
  void send(const std::string& text) {
    rig.type(text);
    rig.press(keys::kEnter);
  }
  // Stop the terminal, then close the records as the program's end does.
  void close(int status) {
    // closeRecording needs the terminal state, so it runs inside the rig. endRecording follows it,
    // and the status it returns, which may differ from the one passed in, is kept for the tests.
    rig.run([this, status](TerminalState& ts) { closeRecording(record, ts, status); });
    endStatus = endRecording(record, status);
  }

  // The rig stands first because the scripted unit is built on its devices.
  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  SessionRecord record;
  int endStatus = -1;
};

TEST_F(SessionRecordTest, TheLogHasOneLineAnEventAndEndsWithTheSummaryAndTheEnd) {
  // The line already in the file has no "event" member, so it reads back as "<missing>". It holds
  // index 0, which puts the port event at 1 and the end event at 9.
  writeFile("session.jsonl", "{\"earlier\":1}\n");
  start(logTo("session.jsonl"));
  send("HELLO");
  // With no status code set the unit does not answer the second packet. That packet is still open
  // at the close and is logged as "no_status", which is why 2 packets but 1 delivery are expected.
  unit.statusCode.reset();
  send("WAIT");
  close(0);

  const std::vector<JsonValue> lines = test::logLinesOf("session.jsonl");
  std::vector<std::string> events;
  for (const JsonValue& line : lines) events.push_back(line.str("event"));
  EXPECT_EQ(events, (std::vector<std::string>{"<missing>", "port", "message", "packet", "status",
                                              "message", "packet", "no_status", "summary", "end"}))
      << "appended to what was there";
  EXPECT_EQ(lines[1].str("time"), "2024-02-29T22:59:59.999+01:00");
  EXPECT_EQ(lines[7].str("reason"), "exit") << "the packet still waiting when the program ends";
  const JsonValue* destinations = lines[8].find("destinations");
  ASSERT_TRUE(destinations && destinations->items.size() == 1);
  EXPECT_EQ(destinations->items[0].num("packets"), 2);
  EXPECT_EQ(destinations->items[0].num("delivered"), 1);
  EXPECT_EQ(lines[9].num("status"), 0);
  EXPECT_FALSE(record.log.isOpen());
}

// A remote unit's message of every byte value (its packet ends aside) comes back exactly from the
// log.
TEST_F(SessionRecordTest, HostileReceivedBytesComeBackExactlyFromTheLog) {
  start(logTo("hostile.jsonl"));
  // All 256 codes are used, among them NUL, the quote, the backslash and the packet's own end
  // marks, so whatever the log must escape or encode is in the text.
  std::string text;
  for (int code = 0; code < 256; ++code) text += static_cast<char>(code);
  const std::string packetText = kStx + text + kEtx;
  // Each piece arrives 0.2 after the one before, from 0.2 up to 1.8 for the ninth. The 256 bytes
  // alone would fill 8 pieces of 32; the two end marks make 258 and so a ninth, the 9 packets
  // expected in the log.
  double delay = 0;
  for (size_t at = 0; at < packetText.size(); at += 32) {
    rig.dev.deliver(incoming(packetText.substr(at, 32)), delay += 0.2);
  }
  rig.wait(5);
  close(0);
  // Without this flag the test would pass on a log that holds no "received" event at all, since
  // the checks in the loop would not run.
  bool found = false;
  for (const JsonValue& line : test::logLinesOf("hostile.jsonl")) {
    if (line.str("event") != "received") continue;
    found = true;
    EXPECT_EQ(test::bytesFromHex(line.str("hex")), text);
    EXPECT_EQ(line.num("packets"), 9);
  }
  EXPECT_TRUE(found);
}

TEST_F(SessionRecordTest, AFullDiskStopsTheLogAndTheEndSaysHowManyEventsWereLost) {
  // /dev/full can be opened but refuses every write for lack of space, so the start succeeds and
  // the failure comes with the first event.
  start(logTo("/dev/full"));
  send("ONE");
  send("TWO");
  close(0);
  EXPECT_FALSE(record.logging);
  // Port, then message, packet and status twice, then summary and end: none written.
  EXPECT_EQ(record.eventsLost, 9);
  EXPECT_EQ(record.statistics.destinations.at(0).messages, 2) << "the statistics go on";
  const RecordEnding ending = recordEnding(record, 0);
  EXPECT_EQ(ending.standardError,
            "kltest: the log /dev/full stopped (No space left on device); 9 events were not "
            "written\n");
  EXPECT_NE(ending.standardOutput, "");
}

TEST_F(SessionRecordTest, ALogThatFillsUpKeepsItsWholeLinesAndCountsTheRest) {
  // The limit must hold before the log grows. If it could not be set, nothing would be lost and
  // the counts below would prove nothing, hence the check that it is active.
  test::FileSizeLimit limit(700);
  ASSERT_TRUE(limit.active());
  start(logTo("limited.jsonl"));
  for (int i = 0; i < 4; ++i) send("MESSAGE");
  close(0);
  std::ifstream file("limited.jsonl");
  std::string line;
  int whole = 0;
  while (std::getline(file, line)) {
    // getline reaches the end of the file inside a line just when the last line has no line end.
    // Such a line is neither parsed nor counted as whole.
    if (file.eof()) break;  // the cut line at the end has no line end
    EXPECT_TRUE(JsonReader::parse(line)) << line;
    ++whole;
  }
  EXPECT_GT(whole, 0);
  EXPECT_GT(record.eventsLost, 0);
  const std::string log = readFile("limited.jsonl");
  EXPECT_EQ(log.back(), '\n') << "no torn line is left at the end";
  // One port event, then message, packet and status for each of 4 sends, then summary and end: 15
  // events. An event that is both cut off and uncounted, or counted twice, would break the sum.
  EXPECT_EQ(whole + record.eventsLost, 1 + 4 * 3 + 2) << "every event written or counted";
}

TEST_F(SessionRecordTest, ALogThatCannotBeOpenedIsRefusedWithTheReason) {
  std::string error;
  // startRecording is called directly, because start() treats a refusal as a failure of the test.
  EXPECT_FALSE(startRecording(record, logTo("no/such/dir/log.jsonl"), error));
  EXPECT_EQ(error, "kltest: cannot open the log no/such/dir/log.jsonl: No such file or directory");
}

TEST_F(SessionRecordTest, TheSummaryGoesToStandardOutputWhenAskedForButNotAfterAHangUp) {
  start(summaryOnly());
  send("HI");
  close(0);
  const std::string summary = recordEnding(record, 0).standardOutput;
  // Finding the text at position 0 with a search that begins there means the summary starts with
  // it; what follows is left open.
  EXPECT_EQ(
      summary.rfind(
          "--- kltest link statistics ---\nto 2: 1 message, 1 packet sent, 1 delivered (100.0%)\n",
          0),
      0u)
      << summary;
  // Asking for the ending again with another status gives the same text, so the call does not use
  // up the summary. SIGHUP, the signal of a terminal that went away, is the case that leaves it
  // out.
  EXPECT_EQ(recordEnding(record, SIGTERM).standardOutput, summary);
  EXPECT_EQ(recordEnding(record, SIGHUP).standardOutput, "");
  EXPECT_EQ(recordEnding(record, 0).standardError, "");
}

TEST_F(SessionRecordTest,
       NothingIsPrintedForASessionThatSentAndReceivedNothingOrWithoutTheOptions) {
  start(summaryOnly());
  close(0);
  EXPECT_EQ(recordEnding(record, 0).standardOutput, "");

  SessionRecord quiet;
  std::string error;
  ASSERT_TRUE(startRecording(quiet, RecordOptions{}, error));
  // This record does receive a message, so the empty output comes from the missing option and not
  // from an empty session.
  quiet.record(MessageReceived{.at = 0, .from = 7, .toAddress = 5, .text = "HI", .packets = 1});
  EXPECT_EQ(recordEnding(quiet, 0).standardOutput, "") << "no option asked for it";
}

TEST_F(SessionRecordTest, WithoutASummaryLogOrChartNothingIsKept) {
  // The events still reach the record through start(); with no output asked for, its statistics
  // and chart must stay empty however long the session lasts.
  start(RecordOptions{});
  send("A");
  send("B");
  EXPECT_TRUE(record.statistics.destinations.empty());
  EXPECT_TRUE(record.chart.marks.empty());
  EXPECT_TRUE(record.statistics.messageDestinations.empty());
}

// The end event is the last line and tells the status the program ends with: an output that
// failed turns a clean end into status 4; a status that already tells a failure stays.
TEST_F(SessionRecordTest, TheEndEventTellsTheStatusAfterTheOutputsFailures) {
  // `status` is what the program would end with, `ends` what it must end with once the outputs are
  // written. A chart on /dev/full turns 0 into 4 but leaves 130 alone.
  const struct {
    const char* name;
    const char* chart;
    int status;
    int ends;
  } cases[] = {
      {"all written", "run.svg", 0, 0},
      {"the chart on a full disk", "/dev/full", 0, 4},
      {"a signal's status stays", "/dev/full", 130, 130},
      {"below the delivery asked for", "run.svg", 1, 1},
  };
  for (const auto& c : cases) {
    // Each case has a record of its own, so a chart error from one case cannot carry over into the
    // next.
    SessionRecord fresh;
    std::string error;
    RecordOptions options = logTo("end.jsonl");
    options.chartPath = c.chart;
    ASSERT_TRUE(startRecording(fresh, options, error)) << error;
    takeEvent(fresh, MessageReceived{}, WallTime{});
    rig.run([&](TerminalState& ts) { closeRecording(fresh, ts, c.status); });
    EXPECT_EQ(endRecording(fresh, c.status), c.ends) << c.name;
    const std::vector<JsonValue> lines = test::logLinesOf("end.jsonl");
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.back().str("event"), "end") << c.name;
    EXPECT_EQ(lines.back().num("status"), c.ends) << c.name;
    EXPECT_EQ(!fresh.chartError.empty(), std::string{c.chart} == "/dev/full") << c.name;
    // The log is appended to. If the file stayed, the "end" line of an earlier case could stand in
    // for one that a later case failed to write.
    std::filesystem::remove("end.jsonl");
  }
}

TEST_F(SessionRecordTest, ALogThatStoppedEndsTheProgramWithStatusFour) {
  start(logTo("/dev/full"));
  send("ONE");
  close(0);
  EXPECT_EQ(endStatus, 4);
}

TEST_F(SessionRecordTest, AnOutputThatCannotBeUsedIsRefusedAtTheStartWithItsPathShownSafely) {
  // The refusal must come from startRecording itself, before any session runs. In the second path
  // the escape byte is shown as "?", so "a\x1b[2Jb" is printed as "a?[2Jb" and the message cannot
  // clear the operator's screen.
  const struct {
    RecordOptions options;
    const char* error;
  } cases[] = {
      {chartTo("missing/run.svg"),
       "kltest: cannot write the chart missing/run.svg: No such file or directory"},
      {chartTo("a\x1b[2Jb/run.svg"),
       "kltest: cannot write the chart a?[2Jb/run.svg: No such file or directory"},
      {logTo("/dev/ptmx"), "kltest: cannot open the log /dev/ptmx: a terminal, not a file"},
  };
  for (const auto& c : cases) {
    SessionRecord fresh;
    std::string error;
    EXPECT_FALSE(startRecording(fresh, c.options, error));
    EXPECT_EQ(error, c.error);
  }
  // A chart or log file created and then refused would show up here.
  EXPECT_EQ(entries(), std::set<std::string>{}) << "nothing was made";
}

TEST_F(SessionRecordTest, TheChartIsWrittenAtTheEnd) {
  start(chartTo("run.svg"));
  send("A");
  send("B");
  close(0);
  const std::string svg = readFile("run.svg");
  std::string error;
  const auto root = test::XmlReader::parse(svg, &error);
  ASSERT_TRUE(root) << error;
  // The collected pointers lead into the parsed tree, so `root` has to outlive them. Two messages
  // sent must give two elements of class "mark".
  std::vector<const test::XmlElement*> marks;
  root->collect([](const test::XmlElement& e) { return e.hasClass("mark"); }, marks);
  EXPECT_EQ(marks.size(), 2u);
}

}  // namespace
}  // namespace kl
