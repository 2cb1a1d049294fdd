// The real kltest on a pseudo-terminal of the test's own, with a unit on a second one: however
// it ends (a signal that asks it to, the exit question, a crash), the terminal is left as it was
// found: the same line discipline and modes, the main screen back, the cursor shown in the
// terminal's own style, no colour left on.
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/pty_terminal.h"
#include "support/pty_unit.h"
#include "support/sanitizer.h"
#include "support/scratch_directory.h"
#include "support/screen_texts.h"
#include "support/vt_screen.h"

namespace kl {
namespace {

using test::kSanitized;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PtyTerminal;
using test::PtyUnit;
using test::ScratchDirectory;
using test::VtScreen;

const std::string kTerm = "xterm-256color";

std::string describe(const termios& modes) {
  std::ostringstream out;
  out << std::hex << "iflag " << modes.c_iflag << " oflag " << modes.c_oflag << " cflag "
      << modes.c_cflag << " lflag " << modes.c_lflag << " ispeed " << cfgetispeed(&modes)
      << " ospeed " << cfgetospeed(&modes) << " cc";
  for (size_t i = 0; i < NCCS; ++i) out << ' ' << static_cast<int>(modes.c_cc[i]);
  return out.str();
}

bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

std::string signalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::to_string(signal);
}

class SignalsE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(PtyTerminal::kltestPath())) << PtyTerminal::kltestPath();
    ASSERT_TRUE(dir_.made());
    ASSERT_TRUE(unit_.ready()) << unit_.error();
    ASSERT_TRUE(unit_.addLink(dir_ / "COM2"));
    ASSERT_TRUE(dir_.write("RFTST.CFG", test::configLine("COM2:", "4800", "2")));
  }

  void start() {
    PtyTerminal::Options options;
    options.workingDirectory = dir_.path().string();
    options.term = kTerm;
    terminal_ = std::make_unique<PtyTerminal>(options);
    ASSERT_TRUE(terminal_->started()) << terminal_->startError();
  }

  void reachMainScreen() {
    start();
    ASSERT_TRUE(terminal_->waitForScreen(test::showsMainScreen, 20s)) << terminal_->screen().dump();
  }

  // Ends kltest and checks that it left its terminal as it found it. `tailFrom`: the output
  // offset from which on the bytes count as what it wrote on the way out.
  void expectTerminalRestored(size_t tailFrom) {
    const termios now = terminal_->modesNow();
    EXPECT_TRUE(sameModes(now, terminal_->modesBefore()))
        << "before: " << describe(terminal_->modesBefore()) << "\nafter:  " << describe(now);
    const VtScreen screen = terminal_->screen();
    EXPECT_FALSE(screen.alternateScreen()) << "still on the alternate screen";
    EXPECT_TRUE(screen.cursorVisible()) << "the cursor is left hidden";
    EXPECT_TRUE(screen.renditionDefault()) << "colours or attributes are left on";
    // ALT sends ESC and the letter only while kltest runs; the terminal's own setting returns.
    EXPECT_FALSE(screen.decMode(1036)) << "the meta-sends-escape mode is left set";
    // Whatever cursor style kltest chose, the terminal's own is back.
    VtScreen reset(25, 80, true);
    reset.feed(test::terminfoString(kTerm, "Se"));
    if (screen.cursorStyle()) {
      EXPECT_EQ(screen.cursorStyle(), reset.cursorStyle());
    }
    const std::string tail = terminal_->output().substr(tailFrom);
    const std::string leaveAlternate = test::terminfoString(kTerm, "rmcup");
    ASSERT_FALSE(leaveAlternate.empty());
    EXPECT_NE(tail.find(leaveAlternate), std::string::npos)
        << "no exit from the alternate screen in " << test::visible(tail);
    for (const VtScreen::Event& stray : screen.strays()) {
      ADD_FAILURE() << "stray in the output at " << stray.offset << ": " << stray.what;
    }
  }

  void expectPortReleased() {
    EXPECT_TRUE(sameModes(unit_.modesNow(), unit_.modesMade()))
        << "the port's settings were not put back: " << describe(unit_.modesNow());
    EXPECT_EQ(::flock(unit_.deviceDescriptor(), LOCK_EX | LOCK_NB), 0) << "the port stays locked";
    ::flock(unit_.deviceDescriptor(), LOCK_UN);
  }

  ScratchDirectory dir_;
  PtyUnit unit_;
  std::unique_ptr<PtyTerminal> terminal_;
};

class EndingSignalE2eTest : public SignalsE2eTest, public ::testing::WithParamInterface<int> {};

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
  // the main screen, and kltest left the alternate screen with the greeting still standing.
  const std::string output = terminal_->output();
  const size_t leaving = output.find(test::terminfoString(kTerm, "rmcup"), mark);
  ASSERT_NE(leaving, std::string::npos);
  VtScreen atTheEnd(25, 80, true);
  atTheEnd.feed(output.substr(0, leaving));
  EXPECT_NE(atTheEnd.find(test::kGreetingText), 0) << atTheEnd.dump();
  for (const size_t erase : atTheEnd.displayErases()) {
    EXPECT_LT(erase, mark) << "the screen was cleared after the signal";
  }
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

class CrashSignalE2eTest : public SignalsE2eTest, public ::testing::WithParamInterface<int> {};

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
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashSignalE2eTest,
                         ::testing::Values(SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return signalName(info.param);
                         });

}  // namespace
}  // namespace kl
