// The real kltest on terminals as users have them: a window of the common 80 x 24 holds it at a
// notice that says what to do, where only q, CTRL+C and ESC count (they end it with status 1 and
// the terminal as it was); a terminal type that cannot move the cursor or clear the screen is
// refused before anything is written to it; and a terminal without an alternate screen is left
// cleared, in its own colours, with the cursor at the top left.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/signals_fixture.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using test::describe;
using test::sameModes;
using test::SignalsE2eTest;
using test::VtScreen;

const std::string kNoticeAt24 =
    "kltest needs at least 80 x 25 (now 80 x 24): enlarge the window, or press q to";

// Changes the size of the terminal `pid` runs in, as a window manager would: the terminal's
// foreground programs get SIGWINCH.
bool resizeTerminalOf(pid_t pid, int rows, int columns) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd/0";
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  const bool done = ::ioctl(fd, TIOCSWINSZ, &size) == 0;
  ::close(fd);
  return done;
}

bool rowIsBlank(const VtScreen& screen, int row) {
  return screen.row(row).find_first_not_of(' ') == std::string::npos;
}

class TerminalsE2eTest : public SignalsE2eTest {
 protected:
  // The terminal is as kltest found it: the same modes, the main screen, the cursor shown, no
  // colour left on.
  void expectTerminalAsFound() {
    EXPECT_TRUE(sameModes(terminal_->modesNow(), terminal_->modesBefore()))
        << "after: " << describe(terminal_->modesNow());
    const VtScreen screen = terminal_->screen();
    EXPECT_FALSE(screen.alternateScreen());
    EXPECT_TRUE(screen.cursorVisible());
    EXPECT_TRUE(screen.renditionDefault());
  }

  std::optional<int> exitStatus() {
    const std::optional<int> status = terminal_->waitForExit(10s);
    if (!status || !WIFEXITED(*status)) return std::nullopt;
    return WEXITSTATUS(*status);
  }
};

class NoticeQuitE2eTest : public TerminalsE2eTest,
                          public ::testing::WithParamInterface<std::string> {};

TEST_P(NoticeQuitE2eTest, An80By24WindowHoldsKltestAtTheNoticeAndTheKeyEndsItWithStatusOne) {
  ASSERT_NO_FATAL_FAILURE(start(test::kTerm, 24));
  ASSERT_TRUE(terminal_->waitForText(kNoticeAt24, 20s)) << terminal_->screen().dump();
  EXPECT_EQ(terminal_->screen().row(2).substr(0, 4), "quit");
  terminal_->type(GetParam());
  EXPECT_EQ(exitStatus(), 1);
  expectTerminalAsFound();
  // Nothing else ran: the port was never opened.
  EXPECT_EQ(unit_.opens(), 0);
  EXPECT_EQ(unit_.pollsHeard(), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, NoticeQuitE2eTest, ::testing::Values("q", "\x03", "\x1b"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           return info.param == "q"      ? std::string("q")
                                  : info.param == "\x03" ? std::string("CtrlC")
                                                         : std::string("Esc");
                         });

TEST_F(TerminalsE2eTest, AWindowMadeTooSmallHoldsKltestAtTheNoticeWhichDropsOtherKeys) {
  ASSERT_NO_FATAL_FAILURE(reachMainScreen());
  ASSERT_TRUE(resizeTerminalOf(terminal_->pid(), 24, 80));
  ASSERT_TRUE(terminal_->waitForText(kNoticeAt24, 10s)) << terminal_->screen().dump();
  // ALT+X, CTRL+D, letters and ENTER mean nothing at the notice.
  terminal_->type("\x1bx");
  terminal_->type("\x04hello\r");
  ASSERT_TRUE(resizeTerminalOf(terminal_->pid(), 25, 80));
  ASSERT_TRUE(terminal_->waitForScreen(test::showsMainScreen, 10s)) << terminal_->screen().dump();
  EXPECT_TRUE(rowIsBlank(terminal_->screen(), 23)) << terminal_->screen().dump();
  EXPECT_EQ(terminal_->screen().find(test::kExitQuestionText), 0);
  // Away from the notice, q is a letter like any other.
  terminal_->type("q");
  ASSERT_TRUE(terminal_->waitForScreen(
      [](const VtScreen& screen) {
        return screen.text(23, 1, 2) == "q " && screen.cursorColumn() == 2;
      },
      10s))
      << terminal_->screen().dump();
  ASSERT_TRUE(terminal_->signal(SIGTERM));
  EXPECT_EQ(exitStatus(), 128 + SIGTERM);
  expectTerminalAsFound();
}

// A copy of xterm-256color's terminfo entry without one capability, compiled into a directory of
// its own that TERMINFO points kltest to.
class TerminfoWithout {
 public:
  TerminfoWithout(const std::string& name, const std::string& capability) {
    if (!dir_.made()) return;
    const std::string command =
        "infocmp -x xterm-256color 2>/dev/null | sed -e '1,/^xterm/s/^xterm-256color|[^,]*,/" +
        name + "|without " + capability + ",/' -e 's/\\b" + capability +
        "=[^,]*, *//' | tic -x -o '" + dir_.path().string() + "' - 2>/dev/null";
    // Made only when the entry loads by its name, so that the type is refused for what it
    // lacks and not as unknown.
    const std::string check =
        "TERMINFO='" + dir_.path().string() + "' infocmp -x " + name + " >/dev/null 2>&1";
    made_ = std::system(command.c_str()) == 0 && std::system(check.c_str()) == 0;
  }
  bool made() const { return made_; }
  std::string directory() const { return dir_.path().string(); }

 private:
  test::ScratchDirectory dir_;
  bool made_ = false;
};

class UnusableTypeE2eTest : public TerminalsE2eTest,
                            public ::testing::WithParamInterface<std::string> {
 protected:
  void TearDown() override { ::unsetenv("TERMINFO"); }
};

TEST_P(UnusableTypeE2eTest, IsRefusedWithStatusOneAndNothingWrittenButTheReason) {
  const std::string term = GetParam();
  std::optional<TerminfoWithout> entry;
  if (term == "kl-no-cup" || term == "kl-no-clear") {
    entry.emplace(term, term == "kl-no-cup" ? "cup" : "clear");
    if (!entry->made()) GTEST_SKIP() << "infocmp and tic cannot make a terminfo entry here";
    ASSERT_EQ(::setenv("TERMINFO", entry->directory().c_str(), 1), 0);
  }
  ASSERT_NO_FATAL_FAILURE(start(term));
  EXPECT_EQ(exitStatus(), 1);
  EXPECT_EQ(terminal_->output(), "kltest: cannot use this terminal (TERM=" + term + ")\r\n");
  EXPECT_TRUE(sameModes(terminal_->modesNow(), terminal_->modesBefore()));
  EXPECT_EQ(unit_.opens(), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, UnusableTypeE2eTest,
                         ::testing::Values("dumb", "kl-no-such-type", "kl-no-cup", "kl-no-clear"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += (c == '-') ? '_' : c;
                           return name;
                         });

struct WayOut {
  const char* name;
  std::string term;
  bool bySignal;  // SIGTERM instead of the exit question
};

void PrintTo(const WayOut& way, std::ostream* out) {
  *out << way.name;
}

class NoAlternateScreenE2eTest : public TerminalsE2eTest,
                                 public ::testing::WithParamInterface<WayOut> {};

TEST_P(NoAlternateScreenE2eTest, TheWayOutLeavesAClearedScreenInTheTerminalsColours) {
  ASSERT_NO_FATAL_FAILURE(reachMainScreen(GetParam().term));
  ASSERT_FALSE(terminal_->screen().alternateScreen());
  if (GetParam().bySignal) {
    ASSERT_TRUE(terminal_->signal(SIGTERM));
    EXPECT_EQ(exitStatus(), 128 + SIGTERM);
  } else {
    terminal_->type("\x1bx");  // ALT+X
    ASSERT_TRUE(terminal_->waitForText(test::kExitQuestionText, 10s)) << terminal_->screen().dump();
    terminal_->type("y");
    EXPECT_EQ(exitStatus(), 0);
  }
  const VtScreen screen = terminal_->screen();
  for (int row = 1; row <= screen.rows(); ++row) {
    EXPECT_TRUE(rowIsBlank(screen, row)) << screen.dump();
  }
  EXPECT_EQ(screen.cursorRow(), 1);
  EXPECT_EQ(screen.cursorColumn(), 1);
  EXPECT_TRUE(screen.renditionDefault());
  EXPECT_TRUE(screen.cursorVisible());
  EXPECT_TRUE(sameModes(terminal_->modesNow(), terminal_->modesBefore()));
}

INSTANTIATE_TEST_SUITE_P(Terminals, NoAlternateScreenE2eTest,
                         ::testing::Values(WayOut{"linux_exit_question", "linux", false},
                                           WayOut{"linux_sigterm", "linux", true},
                                           WayOut{"vt100_exit_question", "vt100", false}),
                         [](const ::testing::TestParamInfo<WayOut>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace kl
