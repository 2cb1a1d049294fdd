// A port that cannot be opened, end to end: the retry dialog says why under its two lines, and
// when kltest ends without ever having had its port it says so once more on standard error,
// after the terminal is restored. A run that had its port says nothing there.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/port_fixtures.h"
#include "support/pty_terminal.h"
#include "support/pty_unit.h"
#include "support/scratch_directory.h"
#include "support/screen_texts.h"
#include "support/tmux_session.h"
#include "support/vt_screen.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PtyTerminal;
using test::VtScreen;

class PortFailureE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(PtyTerminal::kltestPath())) << PtyTerminal::kltestPath();
    ASSERT_TRUE(dir_.made());
    ASSERT_TRUE(dir_.write("RFTST.CFG", test::configLine("COM2:", "4800", "2")));
  }

  void start() {
    PtyTerminal::Options options;
    options.workingDirectory = dir_.path().string();
    terminal_ = std::make_unique<PtyTerminal>(options);
    ASSERT_TRUE(terminal_->started()) << terminal_->startError();
  }

  // The dialog stands with `reason` on row 14 from column 5, cut at the end of the row (a long
  // device name or process id can take it past column 80).
  void expectReasonInTheDialog(const std::string& reason) {
    ASSERT_TRUE(terminal_->waitForText(test::kNotRespondingText, 20s))
        << terminal_->screen().dump();
    const std::string shown = reason.substr(0, 76);
    ASSERT_TRUE(terminal_->waitForScreen(
        [&](const VtScreen& screen) { return screen.text(14, 5, 76).rfind(shown, 0) == 0; }, 5s))
        << terminal_->screen().dump();
    EXPECT_EQ(terminal_->screen().text(14, 1, 4), "    ");
  }

  // Ends kltest by the exit question; its whole output.
  std::string exitByQuestion() {
    terminal_->type("\x1b");
    EXPECT_TRUE(terminal_->waitForScreen(test::showsMainScreen, 10s)) << terminal_->screen().dump();
    terminal_->type("\x1bx");  // ALT+X as terminals send it
    terminal_->type("y");
    const std::optional<int> status = terminal_->waitForExit(10s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
    return terminal_->output();
  }

  // The line stands once in the output, after everything the screen was drawn with.
  static void expectLastLine(const std::string& output, const std::string& line) {
    const size_t at = output.find(line + "\r\n");
    ASSERT_NE(at, std::string::npos)
        << test::visible(output.substr(output.size() > 400 ? output.size() - 400 : 0));
    EXPECT_EQ(output.find(line, at + 1), std::string::npos) << "said more than once";
    EXPECT_EQ(output.find('\x1b', at), std::string::npos) << "the screen was still in use";
    EXPECT_EQ(at + line.size() + 2, output.size()) << "something came after it";
  }

  test::ScratchDirectory dir_;
  std::unique_ptr<PtyTerminal> terminal_;
};

TEST_F(PortFailureE2eTest, AMissingDeviceIsNamedInTheDialogAndOnStandardErrorAtTheEnd) {
  const std::string device = (dir_ / "ttyUSB-unplugged").string();
  fs::create_symlink(device, dir_ / "COM2");
  start();
  const std::string reason = "COM2: " + device + ": no such device";
  ASSERT_NO_FATAL_FAILURE(expectReasonInTheDialog(reason));
  expectLastLine(exitByQuestion(), "kltest: " + reason);
}

TEST_F(PortFailureE2eTest, ADeviceAnotherProgramHoldsNamesTheProgramAndIsLeftAlone) {
  test::PtyUnit unit;
  ASSERT_TRUE(unit.ready()) << unit.error();
  ASSERT_TRUE(unit.addLink(dir_ / "COM2"));
  test::LockHolder holder(unit.devicePath());
  ASSERT_TRUE(holder.locked());
  // The holder's own open: the holder answers only once it has the device.
  const int opensBefore = unit.opens();
  ASSERT_EQ(opensBefore, 1);
  start();
  const std::string reason = "COM2: " + unit.devicePath() + ": in use by another program (" +
                             test::ownProcessName() + ", process " + std::to_string(holder.pid()) +
                             ")";
  ASSERT_NO_FATAL_FAILURE(expectReasonInTheDialog(reason));
  EXPECT_EQ(unit.opens(), opensBefore) << "kltest opened the held device";
  EXPECT_EQ(unit.pollsHeard(), 0);

  // Ended by a signal, it says the same.
  ASSERT_TRUE(terminal_->signal(SIGTERM));
  const std::optional<int> status = terminal_->waitForExit(10s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM);
  expectLastLine(terminal_->output(), "kltest: " + reason);
}

// Another user's shell on a pseudo-terminal, given as the port: kltest names its process and
// writes nothing there, where the poll bytes would have appeared as typing.
TEST_F(PortFailureE2eTest, TheTerminalOfAnotherSessionIsRefusedAndNothingAppearsInIt) {
  if (!test::TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
  test::TmuxSession shell({"/bin/sh", "-c", "echo shell-ready; exec cat"});
  ASSERT_TRUE(shell.started()) << shell.startError();
  ASSERT_TRUE(shell.waitForText("shell-ready"));
  const std::string tty = shell.format("#{pane_tty}");
  ASSERT_FALSE(tty.empty());
  fs::create_symlink(tty, dir_ / "COM2");
  start();
  const std::string reason = "COM2: " + tty + ": the terminal of another session (cat, process " +
                             std::to_string(shell.pid()) + ")";
  ASSERT_NO_FATAL_FAILURE(expectReasonInTheDialog(reason));
  expectLastLine(exitByQuestion(), "kltest: " + reason);
  EXPECT_EQ(shell.capture(), "shell-ready\n" + std::string(24, '\n'))
      << "something was written to the session";
}

TEST_F(PortFailureE2eTest, ARunThatHadItsPortSaysNothingAtTheEnd) {
  test::PtyUnit unit;
  ASSERT_TRUE(unit.ready()) << unit.error();
  ASSERT_TRUE(unit.addLink(dir_ / "COM2"));
  start();
  ASSERT_TRUE(terminal_->waitForScreen(test::showsMainScreen, 20s)) << terminal_->screen().dump();
  EXPECT_EQ(terminal_->screen().text(14, 1, 80), std::string(80, ' '));
  terminal_->type("\x1bx");
  terminal_->type("y");
  const std::optional<int> status = terminal_->waitForExit(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(terminal_->output().find("kltest: "), std::string::npos);
}

}  // namespace
}  // namespace kl
