// The host console on a pseudo-terminal: a child process takes the terminal over and paints a
// console model; the test reads every byte it writes to the terminal, types keys at it, resizes
// it, signals it, and reads the terminal's modes afterwards.
#include "device/host_console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device/console.h"
#include "device/devices.h"
#include "support/sanitizer.h"

namespace kl {
namespace {

using test::kSanitized;

using Clock = std::chrono::steady_clock;

// The model every child paints: all 256 codes, a line of terminal control sequences as a
// unit might send them, and the three colour pairs plus two plain colours.
Console sampleModel() {
  Console model;
  clearScreen(model);
  for (int code = 0; code < 256; ++code) {
    model.cells[code / 64][code % 64] = Cell{static_cast<uint8_t>(code), kNormalColors};
  }
  const std::string hostile =
      "\x1b]0;pwned\x07\x1b[2J\x9b"
      "31m\x0e\x0f\x18\x1a\x05";
  for (size_t i = 0; i < hostile.size(); ++i) {
    model.cells[5][i] = Cell{static_cast<uint8_t>(hostile[i]), kNormalColors};
  }
  setColors(model, 0, 7);
  moveCursor(model, 8, 1);
  printText(model, "INVERSE");
  setColors(model, 15, 1);
  moveCursor(model, 9, 1);
  printText(model, "HIGHLIGHT");
  setColors(model, 4, 0);
  moveCursor(model, 10, 1);
  printText(model, "RED");
  setColors(model, 1, 0);
  printText(model, "BLUE");
  setColors(model, 7, 0);
  // The last cell of the screen, which curses reports as an error.
  model.cells[24][79] = Cell{'Z', kHighlightColors};
  moveCursor(model, 12, 5, true, 5, 7);
  return model;
}

// Written by the child straight after each present, so that the test can tell one paint's bytes
// from the next: an application-program command, which terminals ignore.
const std::string kPaintMark = "\x1b_painted\x1b\\";

void markPaint() {
  [[maybe_unused]] const ssize_t n = write(STDOUT_FILENO, kPaintMark.data(), kPaintMark.size());
}

void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  [[maybe_unused]] const ssize_t n = write(fd, text.data(), text.size());
}

std::string hex(const std::string& key) {
  std::string out;
  char part[4];
  for (char c : key) {
    std::snprintf(part, sizeof part, "%02x", static_cast<uint8_t>(c));
    out += part;
  }
  return out;
}

// The child: takes the terminal, paints, marks every present and reports "K <hex>" for every
// key; "q" ends it, "c" and "a" crash it, "b" rings the bell, "x" changes one cell, "n"
// presents without a change. `holdAtNotice`: first it waits at the notice of a window too
// small, and reports "large" once that is over.
[[noreturn]] void runChild(int reportFd, bool holdAtNotice) {
  int status = 0;
  try {
    HostConsole host;
    if (holdAtNotice) {
      host.waitUntilLargeEnough();
      report(reportFd, "large");
    }
    Console model = sampleModel();
    host.present(model);
    markPaint();
    const auto giveUp = Clock::now() + std::chrono::seconds(10);
    bool done = false;
    while (!done && Clock::now() < giveUp) {
      pollfd watch[2] = {{host.inputDescriptor(), POLLIN, 0}, {host.signalDescriptor(), POLLIN, 0}};
      poll(watch, 2, 20);
      if (watch[1].revents & POLLIN) {
        host.handleSignals();
        host.present(model);
        markPaint();
      }
      host.readInput();
      for (std::string key = host.pollKey(HostConsole::inputClock()); !key.empty();
           key = host.pollKey(HostConsole::inputClock())) {
        report(reportFd, "K " + hex(key));
        if (key == "q") done = true;
        if (key == "c") raise(SIGSEGV);
        if (key == "a") std::abort();
        if (key == "b") {
          host.beep();
          markPaint();
        }
        if (key == "x") {
          model.cells[20][10] = Cell{0x03, kHighlightColors};
          ++model.generation;
        }
        if (key == "x" || key == "n") {
          host.present(model);
          markPaint();
        }
      }
    }
  } catch (const TerminationRequested& request) {
    status = 128 + request.signal;
  } catch (const TerminalUnusable& unusable) {
    status = unusable.exitStatus;
  }
  _exit(status);
}

// A pseudo-terminal with the child on its far side.
class PtyChild {
 public:
  PtyChild(int rows, int columns, const char* locale, bool holdAtNotice = false) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    const std::string slaveName = ptsname(master_);
    // Held open by the test too, so that the terminal keeps its modes after the child is gone.
    slave_ = open(slaveName.c_str(), O_RDWR | O_NOCTTY);
    if (slave_ < 0) return;
    tcgetattr(slave_, &modesBefore_);
    resize(rows, columns);
    int reportPipe[2];
    if (pipe(reportPipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(reportPipe[0]);
      close(master_);
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      dup2(slave_, 0);
      dup2(slave_, 1);
      dup2(slave_, 2);
      if (slave_ > 2) close(slave_);
      // A crash must not leave a core file behind.
      rlimit noCore{0, 0};
      setrlimit(RLIMIT_CORE, &noCore);
      prctl(PR_SET_DUMPABLE, 0);
      setenv("TERM", "xterm-256color", 1);
      setenv("LC_ALL", locale, 1);
      unsetenv("LINES");
      unsetenv("COLUMNS");
      runChild(reportPipe[1], holdAtNotice);
    }
    close(reportPipe[1]);
    report_ = reportPipe[0];
    fcntl(master_, F_SETFL, O_NONBLOCK);
    fcntl(report_, F_SETFL, O_NONBLOCK);
  }

  ~PtyChild() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    for (int fd : {master_, slave_, report_}) {
      if (fd >= 0) close(fd);
    }
  }

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // The child's next report, waiting for it up to 5 s; empty when none came.
  std::string nextReport() {
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (reports_.empty() && Clock::now() < giveUp) pump(20);
    if (reports_.empty()) return {};
    std::string first = reports_.front();
    reports_.erase(reports_.begin());
    return first;
  }

  // Reads terminal output and reports until the child has reported `line`, or 5 s.
  bool waitForReport(const std::string& line) {
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < giveUp) {
      for (size_t i = 0; i < reports_.size(); ++i) {
        if (reports_[i] == line) {
          reports_.erase(reports_.begin(), reports_.begin() + static_cast<long>(i) + 1);
          return true;
        }
      }
      pump(20);
    }
    return false;
  }

  // Reads terminal output until the child's next paint mark, or 5 s; the bytes since the mark
  // before it.
  std::optional<std::string> nextPaint() {
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < giveUp) {
      const size_t mark = output.find(kPaintMark, consumed_);
      if (mark != std::string::npos) {
        std::string paint = output.substr(consumed_, mark - consumed_);
        consumed_ = mark + kPaintMark.size();
        return paint;
      }
      pump(20);
    }
    return std::nullopt;
  }

  // Reads what the terminal shows until it has been quiet for `quiet`.
  void drain(std::chrono::milliseconds quiet) {
    auto lastByte = Clock::now();
    while (Clock::now() - lastByte < quiet) {
      if (pump(5)) lastByte = Clock::now();
    }
  }

  void type(const std::string& bytes) {
    [[maybe_unused]] const ssize_t n = write(master_, bytes.data(), bytes.size());
  }

  void resize(int rows, int columns) {
    winsize size{};
    size.ws_row = static_cast<unsigned short>(rows);
    size.ws_col = static_cast<unsigned short>(columns);
    ioctl(master_, TIOCSWINSZ, &size);
  }

  // Waits for the child to end; its wait status.
  int finish() {
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (Clock::now() < giveUp) {
      pump(10);
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        exited_ = true;
        drain(std::chrono::milliseconds(20));
        return status;
      }
    }
    return -1;
  }

  // Waits until the child has stopped (5 s at most).
  bool waitForStop() {
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    int status = 0;
    while (Clock::now() < giveUp) {
      pump(10);
      if (waitpid(pid_, &status, WNOHANG | WUNTRACED) == pid_ && WIFSTOPPED(status)) return true;
    }
    return false;
  }

  // Reads terminal output until `text` has come after offset `from`, or 5 s.
  bool waitForOutput(const std::string& text, size_t from = 0) {
    const auto giveUp = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < giveUp) {
      if (output.find(text, from) != std::string::npos) return true;
      pump(20);
    }
    return false;
  }

  termios modes() const {
    termios now{};
    tcgetattr(slave_, &now);
    return now;
  }
  const termios& modesBefore() const { return modesBefore_; }
  int slave() const { return slave_; }

  std::string output;  // every byte the child wrote to the terminal
  std::vector<std::string> reports_;

 private:
  // One round of reading; whether terminal output came.
  bool pump(int timeoutMs) {
    pollfd watch[2] = {{master_, POLLIN, 0}, {report_, POLLIN, 0}};
    poll(watch, 2, timeoutMs);
    bool gotOutput = false;
    char bytes[4096];
    for (ssize_t n; (n = read(master_, bytes, sizeof bytes)) > 0;) {
      output.append(bytes, static_cast<size_t>(n));
      gotOutput = true;
    }
    for (ssize_t n; (n = read(report_, bytes, sizeof bytes)) > 0;) {
      reportText_.append(bytes, static_cast<size_t>(n));
    }
    for (size_t end; (end = reportText_.find('\n')) != std::string::npos;) {
      reports_.push_back(reportText_.substr(0, end));
      reportText_.erase(0, end + 1);
    }
    return gotOutput;
  }

  int master_ = -1;
  int slave_ = -1;
  int report_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  termios modesBefore_{};
  std::string reportText_;
  size_t consumed_ = 0;  // output up to the last paint mark handed out
};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Every byte 0x80 and up belongs to a well-formed UTF-8 character that is not a C1 control.
bool onlyUtf8WithoutC1(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<uint8_t>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (size_t k = 1; k < length; ++k) {
      if ((static_cast<uint8_t>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    if (lead == 0xC2 && static_cast<uint8_t>(text[i + 1]) < 0xA0) return false;
    i += length;
  }
  return true;
}

// The cursor was last made visible, not hidden.
bool cursorLeftVisible(const std::string& output) {
  const size_t shown = output.rfind("\x1b[?25h");
  const size_t hidden = output.rfind("\x1b[?25l");
  return hidden == std::string::npos || (shown != std::string::npos && shown > hidden);
}

void expectModesRestored(const PtyChild& pty) {
  const termios after = pty.modes();
  const termios& before = pty.modesBefore();
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_TRUE(after.c_lflag & ICANON);
  EXPECT_TRUE(after.c_lflag & ECHO);
}

// What xterm-256color's terminfo gives for leaving the alternate screen and resetting the
// cursor style.
const std::string kLeaveAlternateScreen = "\x1b[?1049l";
const std::string kCursorStyleReset = "\x1b[2 q";

TEST(HostConsoleDisplay, EveryCodeGoesOutAsItsGlyphAndNeverAsAControl) {
  PtyChild pty(25, 80, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  for (const char* glyph : {"☺", "☻", "♥", "•", "◙", "♪", "←", "⌂", "█", "╔", "é", "²"}) {
    EXPECT_TRUE(contains(pty.output, glyph)) << glyph;
  }
  // The unit's control sequences reach the terminal as glyphs only.
  EXPECT_TRUE(contains(pty.output, "←]0;pwned•←[2J¢31m♫☼↑→♣"));
  EXPECT_FALSE(contains(pty.output, "\x1b]"));
  EXPECT_FALSE(contains(pty.output, "\x07"));
  EXPECT_FALSE(contains(pty.output, "\x0e"));
  EXPECT_FALSE(contains(pty.output, "\x0f"));
  EXPECT_TRUE(onlyUtf8WithoutC1(pty.output));
  // The last cell of the screen is drawn although curses calls it an error.
  EXPECT_TRUE(contains(pty.output, "\x1b[97m\x1b[44mZ"));
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
}

TEST(HostConsoleDisplay, PcColoursMapToTheTerminalsOwn) {
  PtyChild pty(25, 80, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  // Inverse: black on white. Highlight: bright white on blue (PC 1 is blue, not curses' red).
  EXPECT_TRUE(contains(pty.output, "\x1b[30m\x1b[47mINVERSE"));
  EXPECT_TRUE(contains(pty.output, "\x1b[97m\x1b[44mHIGHLIGHT"));
  // PC 4 is red, PC 1 blue.
  EXPECT_TRUE(contains(pty.output, "\x1b[31m\x1b[40mRED"));
  EXPECT_TRUE(contains(pty.output, "\x1b[34m\x1b[40mBLUE"));
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
}

TEST(HostConsoleDisplay, AVisibleCursorTakesTheUnderlineShapeAndLeavingResetsIt) {
  PtyChild pty(25, 80, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  EXPECT_TRUE(contains(pty.output, "\x1b[3 q"));
  const size_t shown = pty.output.size();
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
  const std::string leaving = pty.output.substr(shown);
  EXPECT_TRUE(contains(leaving, kCursorStyleReset));
  EXPECT_TRUE(cursorLeftVisible(pty.output));
  EXPECT_TRUE(contains(leaving, kLeaveAlternateScreen));
  expectModesRestored(pty);
}

TEST(HostConsoleKeyboard, XtermIsAskedToSendAltAsEscapeAndItsSettingIsPutBack) {
  PtyChild pty(25, 80, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  EXPECT_TRUE(contains(pty.output, "\x1b[?1036s\x1b[?1036h"));
  const size_t shown = pty.output.size();
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
  EXPECT_TRUE(contains(pty.output.substr(shown), "\x1b[?1036r"));
}

TEST(HostConsoleDisplay, OnlyWhatChangedIsRepaintedAndAnUnchangedModelWritesNothing) {
  PtyChild pty(25, 80, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  pty.type("n");
  const std::optional<std::string> unchanged = pty.nextPaint();
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(*unchanged, "");
  pty.type("x");
  const std::optional<std::string> change = pty.nextPaint();
  ASSERT_TRUE(change);
  EXPECT_TRUE(contains(*change, "♥"));
  EXPECT_LT(change->size(), 64u) << "a one-cell change repainted far more";
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
}

TEST(HostConsoleDisplay, APlainAsciiLocaleGetsStandInsAndNoEightBitBytes) {
  PtyChild pty(25, 80, "C");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  for (char c : pty.output) EXPECT_LT(static_cast<uint8_t>(c), 0x80);
  EXPECT_FALSE(contains(pty.output, "\x07"));
  EXPECT_TRUE(contains(pty.output, "<]0;pwned*<[2Jc31m**^>*"));
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
}

TEST(HostConsoleDisplay, ASmallWindowShowsAMessageUntilItIsLargeEnough) {
  PtyChild pty(20, 60, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  const std::optional<std::string> small = pty.nextPaint();
  ASSERT_TRUE(small);
  EXPECT_TRUE(contains(*small, "kltest needs at least 80 x 25 (now 60 x 20)"));
  EXPECT_FALSE(contains(*small, "☺"));
  pty.resize(30, 100);
  const std::optional<std::string> large = pty.nextPaint();
  ASSERT_TRUE(large);
  EXPECT_TRUE(contains(*large, "☺"));
  pty.resize(25, 80);
  const std::optional<std::string> exact = pty.nextPaint();
  ASSERT_TRUE(exact);
  EXPECT_TRUE(contains(*exact, "☺")) << "a resize repaints everything";
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
}

TEST(HostConsoleKeyboard, RawKeysAreDecodedAndControlKeysDoNotSignal) {
  PtyChild pty(25, 80, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  EXPECT_FALSE(pty.modes().c_lflag & (ICANON | ECHO | ISIG));
  // F1, é, ALT+S, CTRL+C, CTRL+Z, CTRL+S, CTRL+Q, ENTER, BACKSPACE.
  pty.type(
      "\x1bOP"
      "é"
      "\x1bs"
      "\x03\x1a\x13\x11\r\x7f");
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
  const std::vector<std::string> expected = {"K 003b", "K 82", "K 001f", "K 03", "K 1a",
                                             "K 13",   "K 11", "K 0d",   "K 08", "K 71"};
  EXPECT_EQ(pty.reports_, expected);
  expectModesRestored(pty);
}

TEST(HostConsoleBell, TheBellRingsAtOnce) {
  PtyChild pty(25, 80, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  EXPECT_FALSE(contains(pty.output, "\x07"));
  pty.type("b");
  const std::optional<std::string> bell = pty.nextPaint();
  ASSERT_TRUE(bell);
  EXPECT_TRUE(contains(*bell, "\x07"));
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
}

TEST(HostConsoleKeyboard, ALoneEscBecomesTheEscKeyAfterAShortWait) {
  PtyChild pty(25, 80, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  pty.type("\x1b");
  EXPECT_TRUE(pty.waitForReport("K 1b"));
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
}

class HostConsoleEndingSignal : public testing::TestWithParam<int> {};

TEST_P(HostConsoleEndingSignal, EndsTheProgramWithTheTerminalRestored) {
  PtyChild pty(25, 80, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  EXPECT_FALSE(pty.modes().c_lflag & ICANON);
  const size_t shown = pty.output.size();
  kill(pty.pid(), GetParam());
  const int status = pty.finish();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 128 + GetParam());
  const std::string leaving = pty.output.substr(shown);
  EXPECT_TRUE(cursorLeftVisible(pty.output));
  EXPECT_TRUE(contains(leaving, kLeaveAlternateScreen));
  EXPECT_TRUE(contains(leaving, kCursorStyleReset));
  expectModesRestored(pty);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostConsoleEndingSignal,
                         testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

struct CrashCase {
  const char* key;
  int signal;
};

std::ostream& operator<<(std::ostream& out, const CrashCase& c) {
  return out << "key " << c.key << " raises SIG" << sigabbrev_np(c.signal);
}

class HostConsoleCrash : public testing::TestWithParam<CrashCase> {};

TEST_P(HostConsoleCrash, ACrashRestoresTheTerminalAndStillDiesOfItsSignal) {
  PtyChild pty(25, 80, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  EXPECT_FALSE(pty.modes().c_lflag & ICANON);
  const size_t shown = pty.output.size();
  pty.type(GetParam().key);
  const int status = pty.finish();
  ASSERT_NE(status, -1) << "still running";
  // Under the sanitizers their own crash report runs first and ends with an exit or an abort.
  const bool sanitizerEnding = kSanitized && (!WIFSIGNALED(status) || WTERMSIG(status) == SIGABRT);
  if (!sanitizerEnding) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), GetParam().signal);
  }
  const std::string leaving = pty.output.substr(shown);
  EXPECT_TRUE(cursorLeftVisible(pty.output));
  EXPECT_TRUE(contains(leaving, kLeaveAlternateScreen));
  EXPECT_TRUE(contains(leaving, kCursorStyleReset));
  expectModesRestored(pty);
}

INSTANTIATE_TEST_SUITE_P(Signals, HostConsoleCrash,
                         testing::Values(CrashCase{"c", SIGSEGV}, CrashCase{"a", SIGABRT}),
                         [](const testing::TestParamInfo<CrashCase>& info) {
                           return std::string(sigabbrev_np(info.param.signal));
                         });

TEST(HostConsoleNotice, SaysWhatToDoWithTheSizeNow) {
  EXPECT_EQ(tooSmallNotice(80, 24),
            "kltest needs at least 80 x 25 (now 80 x 24): enlarge the window, or press q to quit");
}

TEST(HostConsoleNotice, WrapsBetweenWordsAndCutsOnlyAWordLongerThanARow) {
  const std::string notice = tooSmallNotice(30, 10);
  const struct {
    std::string text;
    int width;
    std::vector<std::string> rows;
  } cases[] = {
      {notice,
       30,
       {"kltest needs at least 80 x 25", "(now 30 x 10): enlarge the",
        "window, or press q to quit"}},
      {notice,
       80,
       {"kltest needs at least 80 x 25 (now 30 x 10): enlarge the window, or press q to", "quit"}},
      {notice, 200, {notice}},
      {"a bb ccc", 3, {"a", "bb", "ccc"}},
      {"enlarge", 3, {"enl", "arg", "e"}},
      {"  two   blanks  ", 10, {"two blanks"}},
      {"word", 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wrapAtWords(c.text, c.width), c.rows) << '"' << c.text << "\" at " << c.width;
  }
}

TEST(HostConsoleNotice, ANarrowWindowShowsTheNoticeWrappedAtWords) {
  PtyChild pty(10, 30, "C.UTF-8", /*holdAtNotice=*/true);
  ASSERT_TRUE(pty.started());
  for (const std::string& row : wrapAtWords(tooSmallNotice(30, 10), 30)) {
    EXPECT_TRUE(pty.waitForOutput(row)) << row;
  }
  pty.type("q");
  const int status = pty.finish();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
}

class HostConsoleNoticeQuit : public testing::TestWithParam<std::string> {};

TEST_P(HostConsoleNoticeQuit, EndsWithStatusOneAndTheTerminalAsItWas) {
  PtyChild pty(24, 80, "C.UTF-8", /*holdAtNotice=*/true);
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.waitForOutput("kltest needs at least 80 x 25 (now 80 x 24): enlarge the window"))
      << pty.output;
  EXPECT_FALSE(pty.modes().c_lflag & ICANON);
  const size_t shown = pty.output.size();
  pty.type(GetParam());
  const int status = pty.finish();
  ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(pty.reports_.empty()) << "the notice ended otherwise: " << pty.reports_.front();
  EXPECT_TRUE(contains(pty.output.substr(shown), kLeaveAlternateScreen));
  EXPECT_TRUE(cursorLeftVisible(pty.output));
  expectModesRestored(pty);
}

INSTANTIATE_TEST_SUITE_P(Keys, HostConsoleNoticeQuit, testing::Values("q", "\x03", "\x1b"),
                         [](const testing::TestParamInfo<std::string>& info) {
                           return info.param == "q"      ? std::string("q")
                                  : info.param == "\x03" ? std::string("CtrlC")
                                                         : std::string("Esc");
                         });

TEST(HostConsoleNotice, OtherKeysAreDroppedAndTheNoticeEndsWhenTheWindowGrows) {
  PtyChild pty(24, 80, "C.UTF-8", /*holdAtNotice=*/true);
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.waitForOutput("(now 80 x 24)")) << pty.output;
  // ALT+X, CTRL+D, ENTER, letters, an arrow, F1 and a title report: none of them quits.
  pty.type("\x1bx");
  pty.type("\x04\rabc\x1b[A\x1bOP\x1b]0;t\x07");
  pty.resize(24, 100);  // wider, still too low
  ASSERT_TRUE(pty.waitForOutput("(now 100 x 24)")) << pty.output;
  pty.resize(25, 80);
  EXPECT_EQ(pty.nextReport(), "large") << pty.output;
  // The first key the program sees is the one typed after the notice.
  pty.type("k");
  EXPECT_EQ(pty.nextReport(), "K 6b");
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
}

TEST(HostConsoleJobControl, AStopGivesTheTerminalBackAndAContinueTakesItAgainAndRepaints) {
  PtyChild pty(25, 80, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  EXPECT_FALSE(pty.modes().c_lflag & ICANON);
  const size_t beforeStop = pty.output.size();
  kill(pty.pid(), SIGTSTP);
  ASSERT_TRUE(pty.waitForStop()) << "SIGTSTP did not stop it";
  pty.drain(std::chrono::milliseconds(20));
  const std::string leaving = pty.output.substr(beforeStop);
  EXPECT_TRUE(contains(leaving, kLeaveAlternateScreen)) << leaving;
  EXPECT_TRUE(contains(leaving, kCursorStyleReset));
  EXPECT_TRUE(contains(leaving, "\x1b[?1036r")) << "the meta mode stays ours while stopped";
  EXPECT_TRUE(cursorLeftVisible(pty.output));
  expectModesRestored(pty);

  kill(pty.pid(), SIGCONT);
  const std::optional<std::string> repaint = pty.nextPaint();
  ASSERT_TRUE(repaint);
  EXPECT_TRUE(contains(*repaint, "\x1b[?1049h")) << "the alternate screen is not entered again";
  EXPECT_TRUE(contains(*repaint, "\x1b[?1036s\x1b[?1036h"));
  EXPECT_TRUE(contains(*repaint, "☺")) << "not everything was painted again";
  EXPECT_TRUE(contains(*repaint, "\x1b[3 q")) << "the cursor's shape is not set again";
  EXPECT_FALSE(pty.modes().c_lflag & (ICANON | ECHO | ISIG));
  pty.type("k");
  EXPECT_TRUE(pty.waitForReport("K 6b"));
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
}

TEST(HostConsoleJobControl, AContinueAfterAStopFromOutsideTakesTheTerminalAgain) {
  PtyChild pty(25, 80, "C.UTF-8");
  ASSERT_TRUE(pty.started());
  ASSERT_TRUE(pty.nextPaint());
  kill(pty.pid(), SIGSTOP);
  ASSERT_TRUE(pty.waitForStop());
  // Meanwhile the shell puts its own modes on the terminal.
  termios shellModes = pty.modesBefore();
  ASSERT_EQ(tcsetattr(pty.slave(), TCSANOW, &shellModes), 0);
  kill(pty.pid(), SIGCONT);
  const std::optional<std::string> repaint = pty.nextPaint();
  ASSERT_TRUE(repaint);
  EXPECT_TRUE(contains(*repaint, "☺")) << "not everything was painted again";
  EXPECT_FALSE(pty.modes().c_lflag & (ICANON | ECHO | ISIG));
  pty.type("q");
  EXPECT_EQ(pty.finish(), 0);
}

}  // namespace
}  // namespace kl
