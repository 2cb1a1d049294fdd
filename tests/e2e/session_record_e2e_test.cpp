// The records of an interactive session against the real klsim, in tmux: the summary once the
// terminal is restored, the log's lines, the chart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "record/json_reader.h"
#include "support/klsim_session.h"
#include "support/tmux_session.h"

namespace kl::test {
namespace {

// Drives one whole session through tmux, from the start over one delivered message to the
// confirmed exit, then checks what it leaves behind. The statistics are looked for on the terminal
// first; the log is then read from disk line by line, its event names gathered in order, and the
// chart only has to exist.
TEST(SessionRecordE2e, TheSummaryFollowsTheRestoredTerminalAndTheLogEndsWithIt) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  KlsimSession sim({"--address", "7", "--radio-time", "0", "--seed", "1"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  sim.writeConfiguration();
  ASSERT_TRUE(sim.startTerminal(true, {"--log", "session.jsonl", "--chart", "session.svg"}));
  ASSERT_TRUE(sim.waitForMainScreen()) << sim.diagnostics();
  sim.type("HELLO");
  sim.press("Enter");
  // The delivery status must be on the screen before the exit starts; it is what makes the summary
  // below read 1 sent, 1 delivered, 100.0%.
  ASSERT_TRUE(sim.waitForTextAt(16, 62, "RX OK")) << sim.diagnostics();
  sim.press("M-x");
  ASSERT_TRUE(sim.waitForTextAt(17, 30, " EXIT PROGRAM Yes/No ")) << sim.diagnostics();
  sim.type("y");
  // Once the exit status is shown kltest has ended, so the log read below is no longer being
  // written.
  ASSERT_TRUE(sim.waitForText("kltest-exit=0")) << sim.diagnostics();
  EXPECT_TRUE(sim.waitForText("--- kltest link statistics ---")) << sim.diagnostics();
  EXPECT_TRUE(sim.waitForText("to 2: 1 message, 1 packet sent, 1 delivered (100.0%)"))
      << sim.diagnostics();

  std::vector<std::string> events;
  std::ifstream log(sim.directory() / "session.jsonl");
  for (std::string line; std::getline(log, line);) {
    const auto parsed = JsonReader::parse(line);
    // Stops the test at a line that is not valid JSON, before the parsed value is dereferenced.
    ASSERT_TRUE(parsed) << line;
    events.push_back(parsed->str("event"));
    if (parsed->str("event") == "message") {
      EXPECT_EQ(parsed->str("text"), "HELLO");
    }
  }
  // Guards the indexing below: with four events, the first two (0 and 1) and the last two (2 and
  // 3) are separate entries, and size() - 2 cannot wrap around.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events[0], "session");
  EXPECT_EQ(events[1], "port");
  EXPECT_EQ(events[events.size() - 2], "summary");
  EXPECT_EQ(events.back(), "end");
  EXPECT_TRUE(std::filesystem::exists(sim.directory() / "session.svg"));
}

}  // namespace
}  // namespace kl::test
