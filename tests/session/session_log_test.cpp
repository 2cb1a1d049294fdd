// A whole session with every kind of event, its log compared byte for byte with a fixture: the
// log's format stays as docs/log-format.md documents it, whatever carries the events to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "core/services.h"
#include "record/session_record.h"
#include "session/range_test.h"
#include "support/rig.h"
#include "support/scratch_directory.h"
#include "support/scripted_unit.h"

namespace kl {
namespace {

// A data packet from remote unit `from` to unit 5 carrying `text`.
std::string incoming(const std::string& text, int from) {
  return std::string{static_cast<char>(5 * 16 + from), '\x01', static_cast<char>(text.size())} +
         text;
}

// The lines of `text`, each with its line end.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size() - 1);
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

class SessionLog : public test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    RecordOptions options;
    options.logPath = "session.jsonl";
    options.version = "9.9";
    std::string error;
    ASSERT_TRUE(startRecording(record, options, error)) << error;
    // Stamped from the virtual clock, an hour east of UTC, so that the log is the same on every
    // run.
    record.wallClock = [this] {
      return WallTime{1709251200000 + std::llround(rig.dev.now() * 1000), 3600};
    };
    rig.ts.events = &record;
    rig.dev.onPortChange = [this](const PortChange& change) { record.record(change); };
  }
  void send(const std::string& text) {
    rig.type(text);
    rig.press(keys::kEnter);
  }

  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  SessionRecord record;
};

TEST_F(SessionLog, EveryKindOfEventIsLoggedAsTheFixtureShows) {
  writeFile("RFTST.CFG", "\"COM2:\"\"4800\"\"2\"\r\n");
  rig.dev.openFailure.reason = kNoSuchDevice;
  rig.dev.openFailure.device = "/dev/ttyUSB7";
  rig.run([](TerminalState& ts) {
    loadConfiguration(ts);
    openConfiguredPort(ts);  // fails: the device is not there
  });
  rig.dev.openFailure = PortDiagnosis{};
  rig.run([](TerminalState& ts) { openConfiguredPort(ts); });
  rig.runMainLoop();
  rig.press(keys::kAltA);  // the address poll

  unit.statusDelay = 0.0525;
  send("HELLO \xdb WORLD");  // a message, its packet and status
  unit.acknowledge = false;
  send("GONE");  // a time-out
  unit.acknowledge = true;
  unit.statusCode.reset();
  send(std::string(40, 'e'));
  rig.press(keys::kEsc);  // no status
  unit.statusCode = 0xEE;

  rig.dev.deliver(incoming(kStx + std::string{"STATION 7 HERE"} + kEtx, 7));
  rig.wait(1);  // received
  rig.dev.deliver(incoming("cont" + std::string{kEtx}, 3));
  rig.wait(3);  // lost, kind 2

  rig.press(keys::kAltV);  // the battery test
  rig.press(keys::kAltR);  // the reset
  rig.press(keys::kCtrlN);
  rig.type("9");
  rig.press(keys::kEnter);  // the node address, and the poll that reads it back
  rig.press(keys::kCtrlN);
  rig.press(keys::kEsc);    // the node address not changed
  rig.press(keys::kCtrlT);  // a mode
  rig.press(keys::kCtrlT);
  rig.dev.losePort();  // the port lost, and the outage it makes
  send("DOWN");        // not sent: no lead byte reaches the unit
  rig.dev.restorePort();
  rig.run([this](TerminalState& ts) { closeRecording(record, ts, 0); });
  EXPECT_EQ(endRecording(record, 0), 0);

  const std::string fixture =
      test::readWholeFile(std::string{KL_SOURCE_DIR} + "/tests/session/fixtures/every_event.jsonl");
  ASSERT_FALSE(fixture.empty()) << "the fixture is missing";
  const std::vector<std::string> logged = linesOf(readFile("session.jsonl"));
  const std::vector<std::string> expected = linesOf(fixture);
  for (size_t i = 0; i < std::max(logged.size(), expected.size()); ++i) {
    EXPECT_EQ(i < logged.size() ? logged[i] : "(none)",
              i < expected.size() ? expected[i] : "(none)")
        << "line " << i + 1;
  }
  EXPECT_EQ(readFile("session.jsonl"), fixture) << "byte for byte";
}

}  // namespace
}  // namespace kl
