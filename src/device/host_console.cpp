#include "device/host_console.h"

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <stdexcept>
#include <string_view>

#include "device/cp437.h"
#include "device/devices.h"
#include "device/host_clock.h"
#include "device/write_all.h"

// Last: curses defines names that clash with the standard headers.
#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace kl {

namespace {

// The most key bytes held undecoded; the rest waits in the terminal driver.
constexpr size_t kInputHoldLimit = 4096;

// Cursor styles of the terminal's style capability (the DECSCUSR numbers).
constexpr int kBlinkingBlock = 1;
constexpr int kBlinkingUnderline = 3;

// What the signal handlers need; they may touch nothing else.
int gSignalPipe[2] = {-1, -1};
int gTerminalFd = -1;
struct termios gSavedModes;
bool gHaveSavedModes = false;
char gRestoreBytes[1024];
size_t gRestoreLength = 0;
bool gActive = false;

constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH};
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction gPreviousActions[NSIG];
stack_t gPreviousAltStack;
alignas(16) char gAltStack[64 * 1024];

// Async-signal-safe: only write() and tcsetattr().
void restoreTerminalNow() {
  writeAll(gTerminalFd, gRestoreBytes, gRestoreLength);
  if (gHaveSavedModes) tcsetattr(gTerminalFd, TCSADRAIN, &gSavedModes);
}

void onEndingSignal(int signal) {
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a signal that ends the program or repaints it.
  [[maybe_unused]] const ssize_t n = write(gSignalPipe[1], &byte, 1);
  errno = savedErrno;
}

void onCrashSignal(int signal) {
  restoreTerminalNow();
  // Let the signal do what it would have done without us (normally: end with a core dump).
  sigaction(signal, &gPreviousActions[signal], nullptr);
  raise(signal);
}

void installHandler(int signal, void (*handler)(int), int flags) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigfillset(&action.sa_mask);
  sigaction(signal, &action, &gPreviousActions[signal]);
}

void restoreHandler(int signal) {
  sigaction(signal, &gPreviousActions[signal], nullptr);
}

// A terminfo string of the terminal, or empty when it has none.
std::string capability(const char* name) {
  const char* value = tigetstr(name);
  if (value == nullptr || reinterpret_cast<std::intptr_t>(value) == -1) return {};
  return value;
}

// Drops the padding marks ("$<5>") that only tputs understands; nothing here needs delays.
std::string withoutPadding(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '<') {
      const size_t end = text.find('>', i);
      if (end != std::string_view::npos) {
        i = end;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::string styleString(const std::string& capabilityText, int style) {
  if (capabilityText.empty()) return {};
  const char* text = tiparm(capabilityText.c_str(), style);
  return text == nullptr ? std::string{} : withoutPadding(text);
}

// PC colour numbers are blue, green, red from the low bit up; curses has red, green, blue.
short cursesColor(int pcColor) {
  return static_cast<short>(((pcColor & 1) << 2) | (pcColor & 2) | ((pcColor & 4) >> 2));
}

bool windowTooSmall() {
  return LINES < kScreenRows || COLS < kScreenColumns;
}

}  // namespace

HostConsole::HostConsole() {
  if (gActive) throw std::logic_error("the terminal is already taken over");

  std::setlocale(LC_ALL, "");
  // Numbers are read and written the same way whatever the operator's locale.
  std::setlocale(LC_NUMERIC, "C");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

  gTerminalFd = isatty(STDOUT_FILENO) ? STDOUT_FILENO : STDIN_FILENO;
  gHaveSavedModes = tcgetattr(gTerminalFd, &gSavedModes) == 0;

  // Before curses starts, so that it leaves these signals to us.
  if (pipe2(gSignalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::perror("kltest: pipe");
    std::exit(1);
  }
  for (int signal : kEndingSignals) installHandler(signal, onEndingSignal, SA_RESTART);

  screen_ = newterm(nullptr, stdout, stdin);
  if (screen_ == nullptr) {
    for (int signal : kEndingSignals) restoreHandler(signal);
    const char* term = std::getenv("TERM");
    std::fprintf(stderr, "kltest: cannot use this terminal (TERM=%s)\n", term ? term : "");
    std::exit(1);
  }
  set_term(screen_);
  gActive = true;

  // Raw: CTRL+C, CTRL+Z, CTRL+S and CTRL+Q arrive as keys; all eight bits come through (UTF-8).
  // The meta mode is left alone: an eighth bit set by ALT would clash with UTF-8.
  raw();
  noecho();
  nonl();
  termios modes;
  if (tcgetattr(gTerminalFd, &modes) == 0) {
    modes.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);
    modes.c_cflag = (modes.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS8;
    tcsetattr(gTerminalFd, TCSANOW, &modes);
    def_prog_mode();
  }
  keypad(stdscr, FALSE);
  intrflush(stdscr, FALSE);
  scrollok(stdscr, FALSE);
  leaveok(stdscr, FALSE);
  // Keys are read from the descriptor directly; curses must not cut a repaint short for them.
  typeahead(-1);
  // Until curses has left and re-entered its mode once, it flushes after every cursor movement,
  // so a repaint would go out as one write per row; going round once at start mends that.
  endwin();
  refresh();

  if (has_colors() && start_color() == OK) {
    colors_ = true;
    sixteenColors_ = COLORS >= 16;
  }

  for (int code = 0; code < 256; ++code) {
    const auto byte = static_cast<uint8_t>(code);
    const auto glyph = static_cast<wchar_t>(cp437::glyph(byte));
    shownAs_[code] = (utf8_ && wcwidth(glyph) == 1) ? glyph : cp437::asciiStandIn(byte);
  }

  // The cursor shape goes through the terminal's style capability, where it has one.
  styleCapability_ = capability("Ss");
  styleReset_ = withoutPadding(capability("Se"));
  if (styleReset_.empty()) styleReset_ = styleString(styleCapability_, 0);

  // xterm sends ALT+letter as a meta character unless told to send ESC and the letter, as tmux,
  // rxvt and the Linux console do; its previous setting is saved and put back on exit.
  const char* term = std::getenv("TERM");
  if (term != nullptr && std::string_view(term).substr(0, 5) == "xterm") {
    constexpr std::string_view kSaveAndSetMetaEscape = "\x1b[?1036s\x1b[?1036h";
    writeAll(gTerminalFd, kSaveAndSetMetaEscape.data(), kSaveAndSetMetaEscape.size());
    metaModeRestore_ = "\x1b[?1036r";
  }

  // What a crash writes to put the terminal back: curses cannot run in a signal handler.
  std::string restore = styleReset_ + metaModeRestore_;
  for (const char* name : {"cnorm", "sgr0", "op", "rmcup"})
    restore += withoutPadding(capability(name));
  gRestoreLength = std::min(restore.size(), sizeof gRestoreBytes);
  std::memcpy(gRestoreBytes, restore.data(), gRestoreLength);

  stack_t altStack;
  altStack.ss_sp = gAltStack;
  altStack.ss_size = sizeof gAltStack;
  altStack.ss_flags = 0;
  sigaltstack(&altStack, &gPreviousAltStack);
  for (int signal : kCrashSignals) installHandler(signal, onCrashSignal, SA_ONSTACK);
}

HostConsole::~HostConsole() {
  if (cursorVisibility_ != 1) curs_set(1);
  endwin();
  if (cursorStyle_ >= 0) writeAll(gTerminalFd, styleReset_.data(), styleReset_.size());
  writeAll(gTerminalFd, metaModeRestore_.data(), metaModeRestore_.size());
  for (int signal : kCrashSignals) restoreHandler(signal);
  sigaltstack(&gPreviousAltStack, nullptr);
  for (int signal : kEndingSignals) restoreHandler(signal);
  delscreen(screen_);
  if (gHaveSavedModes) tcsetattr(gTerminalFd, TCSADRAIN, &gSavedModes);
  close(gSignalPipe[0]);
  close(gSignalPipe[1]);
  gSignalPipe[0] = gSignalPipe[1] = -1;
  gActive = false;
}

double HostConsole::inputClock() {
  return HostClock::monotonicSeconds();
}

int HostConsole::inputDescriptor() const {
  return STDIN_FILENO;
}

void HostConsole::readInput() {
  readInput(inputClock());
}

void HostConsole::readInput(double nowSeconds) {
  char bytes[512];
  while (decoder_.pending() < kInputHoldLimit) {
    pollfd input{STDIN_FILENO, POLLIN, 0};
    const int ready = poll(&input, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    if (input.revents & POLLIN) {
      const ssize_t n = read(STDIN_FILENO, bytes, sizeof bytes);
      if (n > 0) {
        decoder_.feed(std::string_view(bytes, static_cast<size_t>(n)), nowSeconds);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
    }
    // End of input, a read error or a hang-up: nobody is left at the keyboard.
    throw TerminationRequested{SIGHUP};
  }
}

std::string HostConsole::pollKey(double nowSeconds) {
  return decoder_.next(nowSeconds);
}

bool HostConsole::keyReady(double nowSeconds) const {
  return decoder_.ready(nowSeconds);
}

std::optional<double> HostConsole::pendingKeyDeadline() const {
  return decoder_.deadline();
}

int HostConsole::signalDescriptor() const {
  return gSignalPipe[0];
}

void HostConsole::handleSignals() {
  unsigned char signals[64];
  int ending = 0;
  bool resized = false;
  for (;;) {
    const ssize_t n = read(gSignalPipe[0], signals, sizeof signals);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (signals[i] == SIGWINCH) {
        resized = true;
      } else if (ending == 0) {
        ending = signals[i];
      }
    }
  }
  if (resized) handleResize();
  if (ending != 0) throw TerminationRequested{ending};
}

void HostConsole::handleResize() {
  winsize size;
  if (ioctl(gTerminalFd, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    resizeterm(size.ws_row, size.ws_col);
  }
  // The terminal may have moved or lost what it showed: draw it all again.
  clearok(curscr, TRUE);
  shadowValid_ = false;
  upToDate_ = false;
}

HostConsole::Look HostConsole::lookFor(ColorPair colors) {
  const int foreground = colors.foreground & 0x0F;
  const int background = colors.background & 0x07;
  Look look;
  if (!colors_) {
    if (background != 0) look.attributes |= A_REVERSE;
    if (foreground & 8) look.attributes |= A_BOLD;
    return look;
  }
  short cursesForeground = cursesColor(foreground);
  if (foreground & 8) {
    if (sixteenColors_) {
      cursesForeground = static_cast<short>(cursesForeground + 8);
    } else {
      look.attributes |= A_BOLD;
    }
  }
  short& pair = pairs_[static_cast<size_t>(foreground) * 8 + static_cast<size_t>(background)];
  if (pair == 0 && nextPair_ < COLOR_PAIRS) {
    if (init_pair(nextPair_, cursesForeground, cursesColor(background)) == OK) pair = nextPair_++;
  }
  look.pair = pair;
  if (pair == 0 && background != 0) look.attributes |= A_REVERSE;  // out of pairs
  return look;
}

void HostConsole::paintCell(int row, int column, const Cell& cell) {
  const Look look = lookFor(cell.colors);
  const wchar_t text[2] = {shownAs_[cell.code], L'\0'};
  cchar_t shown;
  setcchar(&shown, text, look.attributes, look.pair, nullptr);
  // The last cell of the window reports an error because the cursor cannot move on; it is
  // drawn all the same.
  mvwadd_wch(stdscr, row, column, &shown);
}

void HostConsole::showTooSmall() {
  werase(stdscr);
  char message[128];
  std::snprintf(message, sizeof message, "kltest needs at least %d x %d (now %d x %d)",
                kScreenColumns, kScreenRows, COLS, LINES);
  if (COLS > 0 && LINES > 0) mvwaddnstr(stdscr, 0, 0, message, COLS);
  if (cursorVisibility_ != 0) {
    curs_set(0);
    cursorVisibility_ = 0;
  }
  wnoutrefresh(stdscr);
  doupdate();
}

void HostConsole::showCursor(const Console& console) {
  const Cursor& cursor = console.cursor;
  wmove(stdscr, cursorRow(console) - 1, cursorColumn(console) - 1);
  const int visibility = cursor.visible ? 1 : 0;
  if (visibility != cursorVisibility_) {
    curs_set(visibility);
    cursorVisibility_ = visibility;
  }
}

void HostConsole::writeCursorStyle(int style) {
  if (styleCapability_.empty() || style == cursorStyle_) return;
  const std::string bytes = styleString(styleCapability_, style);
  writeAll(gTerminalFd, bytes.data(), bytes.size());
  cursorStyle_ = style;
}

void HostConsole::present(const Console& console) {
  if (upToDate_ && console.generation == shownGeneration_) return;
  shownGeneration_ = console.generation;
  upToDate_ = true;
  if (windowTooSmall()) {
    showTooSmall();
    shadowValid_ = false;
    return;
  }
  if (!shadowValid_) {
    werase(stdscr);
    for (int row = 0; row < kScreenRows; ++row) {
      for (int column = 0; column < kScreenColumns; ++column) {
        paintCell(row, column, console.cells[row][column]);
      }
    }
    shadow_ = console.cells;
    shadowValid_ = true;
  } else {
    for (int row = 0; row < kScreenRows; ++row) {
      for (int column = 0; column < kScreenColumns; ++column) {
        const Cell& cell = console.cells[row][column];
        if (cell == shadow_[row][column]) continue;
        paintCell(row, column, cell);
        shadow_[row][column] = cell;
      }
    }
  }
  showCursor(console);
  wnoutrefresh(stdscr);
  doupdate();
  // After the repaint has gone out, so that the style change cannot land inside it.
  if (console.cursor.visible) {
    const Cursor& cursor = console.cursor;
    const bool block = cursor.stopLine - cursor.startLine >= 4;
    writeCursorStyle(block ? kBlinkingBlock : kBlinkingUnderline);
  }
}

void HostConsole::beep() {
  ::beep();
}

}  // namespace kl
