// The host terminal: paints the console model with ncursesw, reads and decodes the keyboard,
// rings the bell, and puts the terminal back as it was on every way out (the signals that end,
// stop or crash the program are in host_signals).
#pragma once

#include <termios.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/console.h"
#include "device/host_signals.h"
#include "device/key_decoder.h"

struct screen;

namespace kl {

// What a window too small for the screen says, with its size now.
std::string tooSmallNotice(int columns, int rows);
// `text` cut into rows of at most `width` characters between words; a word longer than a row is
// cut where the row ends.
std::vector<std::string> wrapAtWords(std::string_view text, int width);

class HostConsole {
 public:
  // Takes over the terminal (curses, raw keyboard, signal handlers): standard output and input
  // when standard output is a terminal, else the controlling terminal or standard input's.
  // Throws TerminalUnusable when it cannot: no terminal at all, an unknown type, or one that
  // cannot move the cursor or clear the screen.
  HostConsole();
  ~HostConsole();  // restores it
  HostConsole(const HostConsole&) = delete;
  HostConsole& operator=(const HostConsole&) = delete;

  // Key timing. readInput() stamps the bytes it reads with inputClock(), the monotonic clock in
  // seconds (CLOCK_MONOTONIC). The `nowSeconds` given to readInput, pollKey and keyReady and the
  // deadline below are all on one such fine clock; a clock rounded to ticks only makes the ESC
  // wait longer.
  static double inputClock();

  // The descriptor to watch for key bytes.
  int inputDescriptor() const;
  // Read what the keyboard has sent so far (never blocks). A terminal that has gone away (end
  // of input, hang-up) ends the program as a hang-up signal would: TerminationRequested{SIGHUP}.
  void readInput();
  // The same, with the bytes stamped at `nowSeconds` on the clock given to pollKey and keyReady.
  void readInput(double nowSeconds);
  // The next decoded key, or empty. A lone ESC becomes a key after a short wait.
  std::string pollKey(double nowSeconds);
  // Whether a decoded key is ready without reading more input.
  bool keyReady(double nowSeconds) const;
  // When an incomplete sequence (a lone ESC) turns into a key if nothing follows.
  std::optional<double> pendingKeyDeadline() const;

  // The read end of the signal pipe: readable when a signal has arrived; then call
  // handleSignals().
  int signalDescriptor() const;
  // Handles the signals that arrived: a window size change is noted (the next present repaints
  // everything); SIGTSTP gives the terminal back and stops until continued, SIGCONT takes it
  // again (both repaint everything next); a signal that ends the program throws
  // TerminationRequested with it.
  void handleSignals();

  // Repaint what changed in the model since the last call; cheap when nothing did. A window too
  // small for the screen shows the notice instead.
  void present(const Console& console);
  bool tooSmall() const;
  // While the window is too small: shows the notice and waits for the window to grow (signals
  // are served as in handleSignals). q, CTRL+C or ESC throw TerminalUnusable (exit status 1);
  // other keys are dropped. Returns at once when the window is large enough.
  void waitUntilLargeEnough();
  // Note a window size change (after SIGWINCH); the next present repaints everything.
  void handleResize();
  void beep();

 private:
  struct Look {
    short pair = 0;
    unsigned attributes = 0;
  };
  Look lookFor(ColorPair colors);
  void paintCell(int row, int column, const Cell& cell);
  void showTooSmall();
  void showCursor(const Console& console);
  void writeCursorStyle(int style);
  void writeToTerminal(std::string_view bytes) const;
  // Gives the terminal back for a stop, and takes it again after one (`ownStop`: after the stop
  // this program made, which gave the meta mode back) or after any continue.
  void leaveForStop();
  void retake(bool ownStop);
  void repaintAll();

  void openTerminal();
  void closeOwnTerminal();

  HostSignals signals_;  // first: installed before curses starts, so that it leaves them to us
  int terminalFd_ = -1;  // where the screen is drawn
  int inputFd_ = -1;     // where the keys come from
  FILE* ownTerminal_ = nullptr;  // the terminal opened here when standard output is none
  termios savedModes_{};
  bool haveSavedModes_ = false;
  // The cursor shown, default colours, the screen cleared and the alternate screen left.
  std::string leaveScreen_;
  screen* screen_ = nullptr;
  bool utf8_ = false;
  bool colors_ = false;
  bool sixteenColors_ = false;
  short nextPair_ = 1;
  std::array<short, 16 * 8> pairs_{};   // curses pair of each PC pair; 0 while not made
  std::array<wchar_t, 256> shownAs_{};  // the character painted for each code

  KeyDecoder decoder_;

  // What the terminal shows now.
  std::array<std::array<Cell, kScreenColumns>, kScreenRows> shadow_{};
  bool shadowValid_ = false;
  bool upToDate_ = false;
  uint64_t shownGeneration_ = 0;
  int cursorVisibility_ = -1;
  int cursorStyle_ = -1;  // the cursor style last set; -1 while the terminal's own
  std::string styleCapability_;
  std::string styleReset_;
  std::string metaModeSave_;  // xterm: keep its own ALT setting, turn ours on, put its own back
  std::string metaModeOn_;
  std::string metaModeRestore_;
};

}  // namespace kl
