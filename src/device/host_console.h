// The host terminal: paints the console model with ncursesw, reads and decodes the keyboard,
// rings the bell, and puts the terminal back as it was on every way out.
#pragma once

#include <optional>
#include <string>

#include "device/console.h"

namespace kl {

class HostConsole {
 public:
  HostConsole();   // takes over the terminal (curses, raw keyboard, signal handlers)
  ~HostConsole();  // restores it
  HostConsole(const HostConsole&) = delete;
  HostConsole& operator=(const HostConsole&) = delete;

  // The descriptor to watch for key bytes.
  int inputDescriptor() const;
  // Read what the keyboard has sent so far (never blocks).
  void readInput();
  // The same, with the bytes stamped at `nowSeconds` on the clock given to pollKey and keyReady.
  void readInput(double nowSeconds);
  // The next decoded key, or empty. A lone ESC becomes a key after a short wait.
  std::string pollKey(double nowSeconds);
  // Whether a decoded key is ready without reading more input.
  bool keyReady(double nowSeconds) const;
  // When an incomplete sequence (a lone ESC) turns into a key if nothing follows.
  std::optional<double> pendingKeyDeadline() const;

  // Repaint what changed in the model since the last call; cheap when nothing did.
  void present(const Console& console);
  // Note a window size change (after SIGWINCH); the next present repaints everything.
  void handleResize();
  // The read end of the pipe that the signal handlers write to: readable when a signal came.
  int signalDescriptor() const;
  // Act on the signals that came: a resize repaints; SIGTERM, SIGHUP and SIGINT throw
  // TerminationRequested.
  void handleSignals();
  void beep();
};

}  // namespace kl
