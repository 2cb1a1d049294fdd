// The real kltest against the real klsim: messages that remote units send while the exit
// question stands wait on the line, and once the operator answers N every one of them appears,
// each on its own row, in the order they were sent.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/klsim_session.h"
#include "support/tmux_session.h"

namespace kl::test {
namespace {

using namespace std::chrono_literals;

TEST(ReceivedBacklogE2e, MessagesSentDuringTheExitQuestionAllAppearAfterN) {
  if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  KlsimSession sim({"--address", "1", "--radio-time", "0", "--seed", "1"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  sim.writeConfiguration();
  ASSERT_TRUE(sim.startTerminal()) << sim.error();
  ASSERT_TRUE(sim.waitForMainScreen()) << sim.diagnostics();

  const int bellsBefore = sim.bells();
  sim.press("M-x");
  ASSERT_TRUE(sim.waitForTextAt(17, 30, " EXIT PROGRAM Yes/No ")) << sim.diagnostics();
  ASSERT_TRUE(sim.waitForBells(bellsBefore + 1)) << "the question rings";
  const int bellsAsked = sim.bells();

  const std::vector<std::string> messages = {
      "FIRST WHILE THE QUESTION STANDS",
      "SECOND, FROM UNIT 3",
      // Three packets: the message is open across frames of the backlog.
      "THIRD, LONG ENOUGH FOR THREE PACKETS: 0123456789 0123456789 0123456789 01234",
      "FOURTH AND LAST",
  };
  for (size_t i = 0; i < messages.size(); ++i) {
    const std::string unit = i % 2 == 0 ? "2" : "3";
    ASSERT_TRUE(sim.control("send " + unit + " " + messages[i]));
  }
  // klsim has put the last packet on the line: everything waits for the terminal.
  ASSERT_TRUE(sim.waitForTrace(messages.back() + "<ETX>", 1, 15s)) << sim.diagnostics();
  EXPECT_EQ(sim.row(5), std::string(80, ' ')) << "nothing is shown while the question stands";

  sim.type("n");
  for (size_t i = 0; i < messages.size(); ++i) {
    const int row = 5 + static_cast<int>(i);
    EXPECT_TRUE(sim.waitForTextAt(row, 1, messages[i])) << "row " << row << "\n"
                                                        << sim.diagnostics();
  }
  EXPECT_EQ(sim.text(5 + static_cast<int>(messages.size()), 1, 80), std::string(80, ' '));
  EXPECT_EQ(sim.bells(), bellsAsked) << "no PACKET LOST\n" << sim.diagnostics();
  EXPECT_TRUE(sim.stop().ok());
}

}  // namespace
}  // namespace kl::test
