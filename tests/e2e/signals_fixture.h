// The fixture of the signal tests: the real kltest on a pseudo-terminal of the test's own, with a
// unit on a second one, and the checks that it left both as it found them.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/pty_terminal.h"
#include "support/pty_unit.h"
#include "support/pty_unit_fixture.h"
#include "support/scratch_directory.h"
#include "support/screen_texts.h"
#include "support/vt_screen.h"

namespace kl::test {

inline const std::string kTerm = "xterm-256color";

inline std::string describe(const termios& modes) {
  std::ostringstream out;
  out << std::hex << "iflag " << modes.c_iflag << " oflag " << modes.c_oflag << " cflag "
      << modes.c_cflag << " lflag " << modes.c_lflag << " ispeed " << cfgetispeed(&modes)
      << " ospeed " << cfgetospeed(&modes) << " cc";
  for (size_t i = 0; i < NCCS; ++i) out << ' ' << static_cast<int>(modes.c_cc[i]);
  return out.str();
}

inline bool sameModes(const termios& a, const termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0 &&
         cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
}

inline std::string signalName(int signal) {
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::to_string(signal);
}

class SignalsE2eTest : public PtyUnitTest<> {
 protected:
  SignalsE2eTest() : PtyUnitTest({"COM2"}, {{"RFTST.CFG", configLine("COM2:", "4800", "2")}}) {}

  // kltest in a window of `rows` rows of 80 columns, on a terminal of type `term`.
  void start(const std::string& term = kTerm, int rows = 25) {
    PtyTerminal::Options options;
    options.workingDirectory = dir_.path().string();
    options.term = term;
    options.rows = rows;
    terminal_ = std::make_unique<PtyTerminal>(options);
    ASSERT_TRUE(terminal_->started()) << terminal_->startError();
  }

  void reachMainScreen(const std::string& term = kTerm) {
    start(term);
    ASSERT_TRUE(terminal_->waitForScreen(test::showsMainScreen, std::chrono::seconds(20)))
        << terminal_->screen().dump();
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
    const std::string output = terminal_->output();
    const std::string paletteReset = test::terminfoString(kTerm, "oc");
    for (const VtScreen::Event& stray : screen.strays()) {
      if (paletteResetAllowed_ && !paletteReset.empty() &&
          output.compare(stray.offset, paletteReset.size(), paletteReset) == 0) {
        continue;
      }
      ADD_FAILURE() << "stray in the output at " << stray.offset << ": " << stray.what;
    }
  }

  // The port has its own settings back, no lock and no exclusive mode.
  void expectPortReleased() {
    EXPECT_TRUE(sameModes(unit_.modesNow(), unit_.modesMade()))
        << "the port's settings were not put back: " << describe(unit_.modesNow());
    EXPECT_EQ(::flock(unit_.deviceDescriptor(), LOCK_EX | LOCK_NB), 0) << "the port stays locked";
    ::flock(unit_.deviceDescriptor(), LOCK_UN);
    expectPortOpenableByAnotherUser();
  }

  // Another user's program can open the port: its exclusive mode is off. Root passes that mode
  // by, so as root the open is made as nobody (the device is opened up to everyone for it).
  void expectPortOpenableByAnotherUser() {
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    if (uid == 0) {
      const passwd* nobody = ::getpwnam("nobody");
      ASSERT_NE(nobody, nullptr) << "no user nobody to open the port as";
      uid = nobody->pw_uid;
      gid = nobody->pw_gid;
      ASSERT_EQ(::chmod(unit_.devicePath().c_str(), 0666), 0) << std::strerror(errno);
    }
    const std::string path = unit_.devicePath();
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::getuid() == 0 &&
          (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)) {
        ::_exit(200);
      }
      const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      ::_exit(fd >= 0 ? 0 : (errno & 0x7F));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 200) << "could not become uid " << uid;
    EXPECT_EQ(WEXITSTATUS(status), 0)
        << "uid " << uid << " cannot open the port: " << std::strerror(WEXITSTATUS(status));
  }

  // Curses puts the terminal's own palette back when it takes a terminal again after a stop.
  bool paletteResetAllowed_ = false;
  std::unique_ptr<PtyTerminal> terminal_;
};

// A signal that ends kltest with 128 + N, and one that takes the crash path; their cases are
// instantiated where the signals are named.
class EndingSignalE2eTest : public SignalsE2eTest, public ::testing::WithParamInterface<int> {};
class CrashSignalE2eTest : public SignalsE2eTest, public ::testing::WithParamInterface<int> {};

}  // namespace kl::test
