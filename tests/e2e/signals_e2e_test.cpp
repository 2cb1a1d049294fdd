// The real kltest on a pseudo-terminal of the test's own, with a unit on a second one: however
// it ends (a signal that asks it to, the exit question, a crash), the terminal is left as it was
// found: the same line discipline and modes, the main screen back, the cursor shown in the
// terminal's own style, no colour left on.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "e2e/signals_fixture.h"
#include "support/sanitizer.h"
#include "support/screen_texts.h"
#include "support/vt_screen.h"

namespace kl {
namespace {

using test::kSanitized;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::CrashSignalE2eTest;
using test::EndingSignalE2eTest;
using test::kTerm;
using test::signalName;
using test::SignalsE2eTest;
using test::VtScreen;

TEST_P(EndingSignalE2eTest, EndsWith128PlusTheSignalAndTheTerminalAsItWas) {
  const int signal = GetParam();
  ASSERT_NO_FATAL_FAILURE(reachMainScreen());
  const size_t mark = terminal_->outputSize();
  ASSERT_TRUE(terminal_->signal(signal));
  const std::optional<int> status = terminal_->waitForExit(5s);
  ASSERT_TRUE(status) << signalName(signal) << " did not end kltest";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 128 + signal);
  expectTerminalRestored(mark);
  expectPortReleased();
}

INSTANTIATE_TEST_SUITE_P(Signals, EndingSignalE2eTest,
                         ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return signalName(info.param);
                         });

TEST_F(SignalsE2eTest, SigtermDuringTheGreetingEndsAtOnceAndShowsTheHiddenCursorAgain) {
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(terminal_->waitForText(test::kGreetingText, 20s)) << terminal_->screen().dump();
  ASSERT_FALSE(terminal_->screen().cursorVisible()) << "the greeting shows no cursor";
  const size_t mark = terminal_->outputSize();
  ASSERT_TRUE(terminal_->signal(SIGTERM));
  const std::optional<int> status = terminal_->waitForExit(5s);
  ASSERT_TRUE(status) << "SIGTERM did not end kltest";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGTERM);
  expectTerminalRestored(mark);
  // The greeting's two-second wait does not hold the signal back: its end clears the screen for
  // the main screen, yet the greeting stood until the way out cleared the screen, once, just
  // before leaving the alternate screen.
  const std::string output = terminal_->output();
  const size_t leaving = output.find(test::terminfoString(kTerm, "rmcup"), mark);
  ASSERT_NE(leaving, std::string::npos);
  const size_t clearing = output.rfind(test::terminfoString(kTerm, "clear"), leaving);
  ASSERT_NE(clearing, std::string::npos);
  ASSERT_GE(clearing, mark);
  VtScreen beforeTheWayOut(25, 80, true);
  beforeTheWayOut.feed(output.substr(0, clearing));
  EXPECT_NE(beforeTheWayOut.find(test::kGreetingText), 0) << beforeTheWayOut.dump();
  for (const size_t erase : beforeTheWayOut.displayErases()) {
    EXPECT_LT(erase, mark) << "the screen was cleared after the signal";
  }
  VtScreen atTheEnd(25, 80, true);
  atTheEnd.feed(output.substr(0, leaving));
  EXPECT_EQ(atTheEnd.find(test::kGreetingText), 0) << atTheEnd.dump();
  const std::string showCursor = test::terminfoString(kTerm, "cnorm");
  ASSERT_FALSE(showCursor.empty());
  EXPECT_NE(terminal_->output().substr(mark).find(showCursor), std::string::npos)
      << test::visible(terminal_->output().substr(mark));
  expectPortReleased();
}

TEST_F(SignalsE2eTest, SigtermWhileTheRetryDialogWaitsForAKeyEndsIt) {
  unit_.setAnswering(false);
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(terminal_->waitForText(test::kNotRespondingText, 20s)) << terminal_->screen().dump();
  const size_t mark = terminal_->outputSize();
  ASSERT_TRUE(terminal_->signal(SIGTERM));
  const std::optional<int> status = terminal_->waitForExit(5s);
  ASSERT_TRUE(status) << "SIGTERM did not end kltest";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGTERM);
  expectTerminalRestored(mark);
  expectPortReleased();
}

TEST_F(SignalsE2eTest, SigtermWhileTheSetupScreenReadsALineEndsItAndWritesNoConfiguration) {
  fs::remove(dir_ / "RFTST.CFG");
  ASSERT_NO_FATAL_FAILURE(start());
  ASSERT_TRUE(terminal_->waitForText(test::kSetupPortText, 20s)) << terminal_->screen().dump();
  terminal_->type("1");
  ASSERT_TRUE(terminal_->waitForText(test::kAddressPromptText, 5s)) << terminal_->screen().dump();
  terminal_->type("1");  // half an answer
  const size_t mark = terminal_->outputSize();
  ASSERT_TRUE(terminal_->signal(SIGTERM));
  const std::optional<int> status = terminal_->waitForExit(5s);
  ASSERT_TRUE(status) << "SIGTERM did not end kltest";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 128 + SIGTERM);
  expectTerminalRestored(mark);
  EXPECT_FALSE(fs::exists(dir_ / "RFTST.CFG"));
}

TEST_F(SignalsE2eTest, ExitQuestionAnsweredYesEndsWithStatusZeroAndTheTerminalAsItWas) {
  ASSERT_NO_FATAL_FAILURE(reachMainScreen());
  terminal_->type("\x1bx");  // ALT+X as terminals send it
  ASSERT_TRUE(terminal_->waitForText(test::kExitQuestionText, 5s)) << terminal_->screen().dump();
  const size_t mark = terminal_->outputSize();
  terminal_->type("y");
  const std::optional<int> status = terminal_->waitForExit(5s);
  ASSERT_TRUE(status) << "kltest did not end on Y";
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  expectTerminalRestored(mark);
  expectPortReleased();
}

TEST_P(CrashSignalE2eTest, DiesByTheSignalWithTheTerminalPutBackFirst) {
  const int signal = GetParam();
  ASSERT_NO_FATAL_FAILURE(reachMainScreen());
  const size_t mark = terminal_->outputSize();
  ASSERT_TRUE(terminal_->signal(signal));
  const std::optional<int> status = terminal_->waitForExit(5s);
  ASSERT_TRUE(status) << signalName(signal) << " did not end kltest";
  if (kSanitized && WIFEXITED(*status)) {
    EXPECT_NE(WEXITSTATUS(*status), 0) << "the sanitizer's report ended with success";
  } else {
    ASSERT_TRUE(WIFSIGNALED(*status)) << "exited with " << WEXITSTATUS(*status);
    EXPECT_EQ(WTERMSIG(*status), signal);
  }
  expectTerminalRestored(mark);
  // A crash cannot trust what curses believes the terminal shows: the cursor is shown and its
  // style reset whatever they were.
  const std::string tail = terminal_->output().substr(mark);
  for (const char* capability : {"cnorm", "Se"}) {
    const std::string bytes = test::terminfoString(kTerm, capability);
    ASSERT_FALSE(bytes.empty()) << capability;
    EXPECT_NE(tail.find(bytes), std::string::npos)
        << capability << " missing from " << test::visible(tail);
  }
  expectPortReleased();
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashSignalE2eTest,
                         ::testing::Values(SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return signalName(info.param);
                         });

}  // namespace
}  // namespace kl
