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
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string_view>

#include "device/cp437.h"
#include "device/devices.h"
#include "device/host_clock.h"
#include "device/terminal_type.h"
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

TerminalUnusable unusableTerminal() {
  const char* term = std::getenv("TERM");
  return TerminalUnusable{
      kExitTerminalUnusable,
      std::string("kltest: cannot use this terminal (TERM=") + (term ? term : "") + ")"};
}

// The keys that leave the too-small notice: q, CTRL+C and ESC.
bool quitsTheNotice(const std::string& key) {
  return key == "q" || key == "\x03" || key == "\x1b";
}

}  // namespace

std::string tooSmallNotice(int columns, int rows) {
  char text[160];
  std::snprintf(text, sizeof text,
                "kltest needs at least %d x %d (now %d x %d): enlarge the window, or press q to "
                "quit",
                kScreenColumns, kScreenRows, columns, rows);
  return text;
}

std::vector<std::string> wrapAtWords(std::string_view text, int width) {
  std::vector<std::string> rows;
  if (width <= 0) return rows;
  const auto room = static_cast<size_t>(width);
  std::string row;
  size_t at = 0;
  while (at < text.size()) {
    if (text[at] == ' ') {
      ++at;
      continue;
    }
    size_t end = text.find(' ', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(at, end - at);
    at = end;
    if (!row.empty() && row.size() + 1 + word.size() <= room) {
      row += ' ';
      row += word;
      continue;
    }
    if (!row.empty()) rows.push_back(std::move(row));
    row.clear();
    while (word.size() > room) {
      rows.emplace_back(word.substr(0, room));
      word.remove_prefix(room);
    }
    row = std::string(word);
  }
  if (!row.empty()) rows.push_back(std::move(row));
  return rows;
}

HostConsole::HostConsole() {
  std::setlocale(LC_ALL, "");
  // Numbers are read and written the same way whatever the operator's locale.
  std::setlocale(LC_NUMERIC, "C");
  utf8_ = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

  openTerminal();
  haveSavedModes_ = tcgetattr(terminalFd_, &savedModes_) == 0;

  if (!terminalTypeCanShowScreen(nullptr, terminalFd_)) {
    closeOwnTerminal();
    throw unusableTerminal();
  }
  screen_ = ownTerminal_ == nullptr ? newterm(nullptr, stdout, stdin)
                                    : newterm(nullptr, ownTerminal_, ownTerminal_);
  if (screen_ == nullptr) {
    closeOwnTerminal();
    throw unusableTerminal();
  }
  set_term(screen_);

  // Raw: CTRL+C, CTRL+Z, CTRL+S and CTRL+Q arrive as keys; all eight bits come through (UTF-8).
  // The meta mode is left alone: an eighth bit set by ALT would clash with UTF-8.
  raw();
  noecho();
  nonl();
  termios modes;
  if (tcgetattr(terminalFd_, &modes) == 0) {
    modes.c_iflag &= ~static_cast<tcflag_t>(ISTRIP);
    modes.c_cflag = (modes.c_cflag & ~static_cast<tcflag_t>(CSIZE)) | CS8;
    tcsetattr(terminalFd_, TCSANOW, &modes);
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
    metaModeSave_ = "\x1b[?1036s";
    metaModeOn_ = "\x1b[?1036h";
    metaModeRestore_ = "\x1b[?1036r";
    writeToTerminal(metaModeSave_ + metaModeOn_);
  }

  // Every way out clears the screen in the terminal's own colours, cursor top left, before it
  // leaves the alternate screen, whatever the terminal claims: one whose entry offers an
  // alternate screen it does not switch to (GNU screen's default) would leave ours under the
  // shell, and one without any (the Linux console) keeps nothing of ours either.
  leaveScreen_.clear();
  for (const char* name : {"cnorm", "sgr0", "op", "clear", "rmcup"}) {
    leaveScreen_ += withoutPadding(capability(name));
  }

  // What a crash writes to put the terminal back: curses cannot run in a signal handler.
  signals_.armCrashRestore(terminalFd_, haveSavedModes_ ? &savedModes_ : nullptr,
                           styleReset_ + metaModeRestore_ + leaveScreen_);
}

// curses' own way out (endwin) would leave the alternate screen with ours still on it, cursor at
// the bottom: the terminal is put back here instead, as the crash path does.
HostConsole::~HostConsole() {
  std::string leave = cursorStyle_ >= 0 ? styleReset_ : std::string();
  writeToTerminal(leave + metaModeRestore_ + leaveScreen_);
  delscreen(screen_);
  if (haveSavedModes_) tcsetattr(terminalFd_, TCSADRAIN, &savedModes_);
  signals_.disarmCrashRestore();
  closeOwnTerminal();
}

// The screen goes to the terminal whatever standard output is, so that a summary redirected to a
// file gets no escape codes and the size is the window's: standard output when it is the
// terminal (keys then come from standard input, as ever), else the controlling terminal, else
// standard input's terminal, opened anew for reading and writing.
void HostConsole::openTerminal() {
  if (isatty(STDOUT_FILENO)) {
    terminalFd_ = STDOUT_FILENO;
    inputFd_ = STDIN_FILENO;
    return;
  }
  int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0 && isatty(STDIN_FILENO)) {
    char name[256];
    if (ttyname_r(STDIN_FILENO, name, sizeof name) == 0) {
      fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    }
  }
  if (fd >= 0) ownTerminal_ = fdopen(fd, "r+");
  if (ownTerminal_ == nullptr) {
    if (fd >= 0) ::close(fd);
    throw TerminalUnusable{kExitTerminalUnusable,
                           "kltest: no terminal to show the screen on (standard output is not a "
                           "terminal, and there is no controlling terminal)"};
  }
  terminalFd_ = fd;
  inputFd_ = fd;
}

void HostConsole::closeOwnTerminal() {
  if (ownTerminal_ != nullptr) std::fclose(ownTerminal_);
  ownTerminal_ = nullptr;
}

void HostConsole::writeToTerminal(std::string_view bytes) const {
  (void)writeAll(terminalFd_, bytes.data(), bytes.size());
}

double HostConsole::inputClock() {
  return HostClock::monotonicSeconds();
}

int HostConsole::inputDescriptor() const {
  return inputFd_;
}

void HostConsole::readInput() {
  readInput(inputClock());
}

void HostConsole::readInput(double nowSeconds) {
  char bytes[512];
  while (decoder_.pending() < kInputHoldLimit) {
    pollfd input{inputFd_, POLLIN, 0};
    const int ready = poll(&input, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    if (input.revents & POLLIN) {
      const ssize_t n = read(inputFd_, bytes, sizeof bytes);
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
  return signals_.descriptor();
}

void HostConsole::handleSignals() {
  const ArrivedSignals arrived = signals_.take();
  if (arrived.ending != 0) throw TerminationRequested{arrived.ending};
  if (arrived.stopRequested) {
    leaveForStop();
    HostSignals::stopProcess();
    // The continue that woke us has been noted by now; it asks for nothing more.
    const ArrivedSignals meanwhile = signals_.take();
    retake(/*ownStop=*/true);
    if (meanwhile.ending != 0) throw TerminationRequested{meanwhile.ending};
    return;
  }
  if (arrived.continued) {
    retake(/*ownStop=*/false);
    return;
  }
  if (arrived.resized) handleResize();
}

void HostConsole::leaveForStop() {
  if (cursorVisibility_ != 1) {
    curs_set(1);
    cursorVisibility_ = 1;
  }
  endwin();
  if (cursorStyle_ >= 0) writeToTerminal(styleReset_);
  cursorStyle_ = -1;
  writeToTerminal(metaModeRestore_);
}

void HostConsole::retake(bool ownStop) {
  // Whoever had the terminal meanwhile may have changed its modes; ours go back, and the next
  // repaint enters curses' own mode again where the stop had left it.
  if (ownStop) writeToTerminal(metaModeSave_);
  writeToTerminal(metaModeOn_);
  reset_prog_mode();
  cursorVisibility_ = -1;
  cursorStyle_ = -1;
  handleResize();
}

void HostConsole::handleResize() {
  winsize size;
  if (ioctl(terminalFd_, TIOCGWINSZ, &size) == 0 && size.ws_row > 0 && size.ws_col > 0) {
    resizeterm(size.ws_row, size.ws_col);
  }
  repaintAll();
}

void HostConsole::repaintAll() {
  // The terminal may have moved or lost what it showed: draw it all again.
  clearok(curscr, TRUE);
  shadowValid_ = false;
  upToDate_ = false;
}

bool HostConsole::tooSmall() const {
  return windowTooSmall();
}

void HostConsole::waitUntilLargeEnough() {
  // What is typed at the notice is the notice's: keys typed before it stay queued for later.
  KeyDecoder typed;
  while (windowTooSmall()) {
    showTooSmall();
    repaintAll();
    int timeoutMs = -1;
    if (const std::optional<double> deadline = typed.deadline()) {
      timeoutMs = static_cast<int>(std::ceil(std::max(0.0, *deadline - inputClock()) * 1000)) + 1;
    }
    pollfd watch[2] = {{inputFd_, POLLIN, 0}, {signals_.descriptor(), POLLIN, 0}};
    const int ready = poll(watch, 2, timeoutMs);
    if (ready < 0 && errno != EINTR) throw TerminationRequested{SIGHUP};
    if (ready > 0 && (watch[1].revents & POLLIN) != 0) handleSignals();
    if (ready > 0 && (watch[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      char bytes[512];
      const ssize_t n = read(inputFd_, bytes, sizeof bytes);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        throw TerminationRequested{SIGHUP};  // nobody is left at the keyboard
      }
      if (n > 0) typed.feed(std::string_view(bytes, static_cast<size_t>(n)), inputClock());
    }
    for (std::string key = typed.next(inputClock()); !key.empty(); key = typed.next(inputClock())) {
      if (quitsTheNotice(key)) throw TerminalUnusable{kExitTerminalUnusable, {}};
    }
  }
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
  const std::vector<std::string> rows = wrapAtWords(tooSmallNotice(COLS, LINES), COLS);
  for (int row = 0; row < LINES && row < static_cast<int>(rows.size()); ++row) {
    mvwaddnstr(stdscr, row, 0, rows[static_cast<size_t>(row)].c_str(), COLS);
  }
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
  writeToTerminal(styleString(styleCapability_, style));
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
