// The real kltest and the signals beyond the usual four: every signal that would end it ends it
// with 128 + the signal and the terminal put back, real-time ones included; the signals that
// dump core still do, after the terminal is back; SIGPIPE does nothing; a stop from outside gives
// the terminal back until kltest is continued. However it ends, its serial port is left with the
// settings it had and out of exclusive mode, so that another user's program can open it.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/signals_fixture.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using test::CrashSignalE2eTest;
using test::EndingSignalE2eTest;
using test::signalName;
using test::SignalsE2eTest;

std::string paramName(const ::testing::TestParamInfo<int>& info) {
  // Real-time signals have no abbreviation of their own.
  if (info.param >= SIGRTMIN && info.param <= SIGRTMAX) {
    return "SIGRTMIN_" + std::to_string(info.param - SIGRTMIN);
  }
  return signalName(info.param);
}

// The process state letter of /proc/PID/stat ('T' while stopped), or 0.
char processState(pid_t pid) {
  const std::string text = test::readWholeFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool waitForState(pid_t pid, char state, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (processState(pid) == state) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

class MoreSignalsE2eTest : public SignalsE2eTest {};

// Every other signal whose default ends the process without a core dump (SIGKILL aside), the
// real-time ones included, through the same test as SIGTERM.
std::vector<int> otherEndingSignals() {
  std::vector<int> signals = {SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR};
#ifdef SIGSTKFLT
  signals.push_back(SIGSTKFLT);
#endif
  for (const int offset : {0, 1, 7}) signals.push_back(SIGRTMIN + offset);
  signals.push_back(SIGRTMAX);
  return signals;
}

INSTANTIATE_TEST_SUITE_P(MoreSignals, EndingSignalE2eTest,
                         ::testing::ValuesIn(otherEndingSignals()), paramName);

// The other signals whose default dumps core, through the same test as SIGSEGV.
INSTANTIATE_TEST_SUITE_P(MoreSignals, CrashSignalE2eTest,
                         ::testing::Values(SIGSYS, SIGTRAP, SIGXCPU), paramName);

// A closed pipe and a file size limit fail the write that met them; they end nothing.
class WriteSignalE2eTest : public SignalsE2eTest, public ::testing::WithParamInterface<int> {};

TEST_P(WriteSignalE2eTest, IsIgnored) {
  ASSERT_NO_FATAL_FAILURE(reachMainScreen());
  ASSERT_TRUE(terminal_->signal(GetParam()));
  // A key typed after the signal is still served: the signal has been delivered by then.
  terminal_->type("p");
  ASSERT_TRUE(terminal_->waitForScreen(
      [](const test::VtScreen& screen) {
        return screen.text(23, 1, 1) == "p" && screen.cursorColumn() == 2;
      },
      10s))
      << terminal_->screen().dump();
  ASSERT_TRUE(terminal_->running());
  const size_t mark = terminal_->outputSize();
  ASSERT_TRUE(terminal_->signal(SIGTERM));
  const std::optional<int> status = terminal_->waitForExit(10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGTERM);
  expectTerminalRestored(mark);
}

INSTANTIATE_TEST_SUITE_P(MoreSignals, WriteSignalE2eTest, ::testing::Values(SIGPIPE, SIGXFSZ),
                         paramName);

TEST_F(MoreSignalsE2eTest, AStopGivesTheTerminalBackAndAContinueTakesItAgainAndRepaints) {
  ASSERT_NO_FATAL_FAILURE(reachMainScreen());
  terminal_->type("abc");
  ASSERT_TRUE(terminal_->waitForText("abc", 10s)) << terminal_->screen().dump();
  const size_t stopMark = terminal_->outputSize();
  ASSERT_TRUE(terminal_->signal(SIGTSTP));
  ASSERT_TRUE(waitForState(terminal_->pid(), 'T', 10s)) << "kltest did not stop";
  ASSERT_TRUE(terminal_->waitUntilOutputTaken(5s));
  // While it is stopped the shell has its terminal back, as it was before kltest started.
  ASSERT_NO_FATAL_FAILURE(expectTerminalRestored(stopMark));

  const size_t continueMark = terminal_->outputSize();
  paletteResetAllowed_ = true;
  ASSERT_TRUE(terminal_->signal(SIGCONT));
  ASSERT_TRUE(terminal_->waitForScreen(
      [](const test::VtScreen& screen) {
        return screen.alternateScreen() && screen.text(4, 1, 17) == test::kReceivedHeadingText &&
               screen.text(23, 1, 3) == "abc" && screen.cursorRow() == 23 &&
               screen.cursorColumn() == 4 && screen.cursorVisible();
      },
      10s))
      << terminal_->screen().dump();
  EXPECT_NE(terminal_->output().find(test::terminfoString(test::kTerm, "smcup"), continueMark),
            std::string::npos)
      << "the alternate screen was not entered again";
  // Raw again: keys reach kltest one by one.
  EXPECT_EQ(terminal_->modesNow().c_lflag & (ICANON | ECHO | ISIG), 0u);
  terminal_->type("d");
  ASSERT_TRUE(terminal_->waitForText("abcd", 10s)) << terminal_->screen().dump();

  const size_t endMark = terminal_->outputSize();
  ASSERT_TRUE(terminal_->signal(SIGTERM));
  const std::optional<int> status = terminal_->waitForExit(10s);
  ASSERT_TRUE(status);
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGTERM);
  expectTerminalRestored(endMark);
  expectPortReleased();
}

}  // namespace
}  // namespace kl
