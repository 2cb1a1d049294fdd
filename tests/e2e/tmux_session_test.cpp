// The tmux test harness itself, on small shell programs.
#include "support/tmux_session.h"

#include <signal.h>

#include <gtest/gtest.h>

namespace kl::test {
namespace {

using namespace std::chrono_literals;

// Each test runs a short shell script in its own tmux session and compares what the session
// reports with what the script is known to do. The script first prints a word that the test waits
// for, so no key, signal or stop comes before it is running. Without tmux the tests are skipped.
class TmuxSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  }
};

TEST_F(TmuxSessionTest, TypesAtTheProgramReadsItsScreenAndItsExitStatus) {
  TmuxSession session(
      {"/bin/sh", "-c", "printf 'ready %s\\n' \"$TERM\"; read line; echo \"got:$line\"; exit 3"});
  ASSERT_TRUE(session.started()) << session.startError();
  EXPECT_EQ(session.format("#{pane_width}x#{pane_height}"), "80x25");
  ASSERT_TRUE(session.waitForText("ready", 5s)) << session.capture();
  EXPECT_NE(session.row(1).find("ready tmux-256color"), std::string::npos) << session.row(1);
  EXPECT_TRUE(session.alive());

  // The blank and the semicolon, which separates commands in tmux's own syntax, must reach the
  // script as plain text.
  session.sendText("a b;c");
  session.sendKey("Enter");
  ASSERT_TRUE(session.waitForText("got:a b;c", 5s)) << session.capture();
  ASSERT_TRUE(session.waitForExit(5s));
  EXPECT_FALSE(session.alive());
  EXPECT_EQ(session.exitStatus(), 3);
  EXPECT_EQ(session.row(2), "got:a b;c");
}

TEST_F(TmuxSessionTest, ReportsTheSignalThatEndedTheProgramAndItsColours) {
  TmuxSession::Options options;
  options.columns = 40;
  options.rows = 10;
  options.term = "xterm-256color";
  // With exec, sleep takes over the shell's process, so the SIGTERM sent to the pane's pid ends
  // the program directly.
  TmuxSession session(
      {"/bin/sh", "-c", "printf '\\033[31mred\\033[0m %s\\n' \"$TERM\"; exec sleep 60"}, options);
  ASSERT_TRUE(session.started()) << session.startError();
  EXPECT_EQ(session.format("#{pane_width}x#{pane_height}"), "40x10");
  ASSERT_TRUE(session.waitForText("red xterm-256color", 5s)) << session.capture();
  EXPECT_NE(session.capture(true).find("\033[31mred"), std::string::npos) << session.capture(true);
  EXPECT_EQ(session.capture(false).find('\033'), std::string::npos);

  ASSERT_GT(session.pid(), 0);
  ASSERT_EQ(::kill(session.pid(), SIGTERM), 0);
  ASSERT_TRUE(session.waitForExit(5s));
  EXPECT_EQ(session.exitSignal(), SIGTERM);
}

TEST_F(TmuxSessionTest, StoppingLeavesNoProcessBehindEvenOneThatIgnoresHangUps) {
  // The traps are set before "up" appears, so by then only SIGKILL is sure to end the shell.
  TmuxSession session({"/bin/sh", "-c", "trap '' HUP TERM; echo up; while :; do sleep 1; done"});
  ASSERT_TRUE(session.started()) << session.startError();
  ASSERT_TRUE(session.waitForText("up", 5s));
  const int pid = session.pid();
  // In tmux formats, pid is the server's process, read here while the server can still answer.
  const int server = std::stoi(session.format("#{pid}"));
  session.stop();
  // The short limit requires the processes to be gone almost as soon as stop() returns.
  EXPECT_TRUE(TmuxSession::waitForProcessEnd(pid, 100ms));
  EXPECT_TRUE(TmuxSession::waitForProcessEnd(server, 100ms));
  EXPECT_FALSE(session.alive());
}

}  // namespace
}  // namespace kl::test
