// A message that the real klsim hands over while kltest waits for the echo of a lead byte,
// in tmux: it appears on the screen and in the log, and the packet still gets its status.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "record/json_reader.h"
#include "support/klsim_session.h"
#include "support/tmux_session.h"

namespace kl::test {
namespace {

using namespace std::chrono_literals;

// Whether the log holds a received message with `text`, looked for until `timeout`.
bool logHoldsReceived(const std::filesystem::path& log, const std::string& text,
                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      const auto parsed = JsonReader::parse(line);
      if (parsed && parsed->str("event") == "received" && parsed->str("text") == text) {
        return true;
      }
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

TEST(LineReaderE2e, AMessageBetweenTheAttemptsOfASilentUnitAppearsOnTheScreenAndInTheLog) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  KlsimSession sim({"--address", "7", "--radio-time", "0", "--seed", "1", "--no-echo"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  sim.writeConfiguration();
  ASSERT_TRUE(sim.startTerminal(false, {"--log", "session.jsonl"}));
  ASSERT_TRUE(sim.waitForMainScreen()) << sim.diagnostics();

  ASSERT_TRUE(sim.control("silent on"));
  ASSERT_TRUE(sim.waitForTrace("control: silent on"));
  sim.type("ARE YOU THERE");
  sim.press("Enter");
  ASSERT_TRUE(sim.waitForTrace("T>U    lead byte 27  to 2 from 7", 2)) << sim.diagnostics();
  ASSERT_TRUE(sim.control("silent off"));
  ASSERT_TRUE(sim.control("send 3 BETWEEN THE ATTEMPTS"));

  EXPECT_TRUE(sim.waitForTextAt(5, 1, "BETWEEN THE ATTEMPTS")) << sim.diagnostics();
  EXPECT_TRUE(sim.waitForTextAt(16, 62, "RX OK")) << sim.diagnostics();
  EXPECT_TRUE(logHoldsReceived(sim.directory() / "session.jsonl", "BETWEEN THE ATTEMPTS", 5s));
  EXPECT_EQ(sim.traceCount("T>U    DataPacket"), 1) << "the packet went out once";
}

}  // namespace
}  // namespace kl::test
