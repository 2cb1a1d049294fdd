// The host's signals. Those that end, stop or resize the program reach it through a pipe that
// the naps watch, so that curses is only ever called from the program itself; a crash puts the
// terminal and the serial port back from its handler before the signal does what it would have
// done. SIGPIPE and SIGXFSZ are ignored: a failed write is handled where it happens.
#pragma once

#include <termios.h>

#include <string_view>

namespace kl {

// What the signals that arrived since the last look ask for.
struct ArrivedSignals {
  bool resized = false;        // SIGWINCH
  bool stopRequested = false;  // SIGTSTP
  bool continued = false;      // SIGCONT
  int ending = 0;              // the first signal that ends the program (128 + it), or 0
};

// Whether the program ends with 128 + `signal` when it arrives (its default would end the
// process and it is not a crash).
bool endsTheProgram(int signal);
// Whether `signal` takes the crash path: the terminal and port are put back, then the signal's
// own action (normally a core dump) follows.
bool isCrashSignal(int signal);

class HostSignals {
 public:
  // Installs the handlers for the whole process; at most one at a time. Throws TerminalUnusable
  // when the pipe cannot be made.
  HostSignals();
  ~HostSignals();  // the handlers found at start return
  HostSignals(const HostSignals&) = delete;
  HostSignals& operator=(const HostSignals&) = delete;

  // The read end of the pipe: readable when a signal has arrived; then call take().
  int descriptor() const;
  // Everything that arrived since the last call (never blocks).
  ArrivedSignals take();

  // From now on a crash signal writes `restoreBytes` (cut to 1 KiB) to `terminalFd` and, when
  // `modes` is given, puts those modes back there, before it does what it would have done.
  void armCrashRestore(int terminalFd, const termios* modes, std::string_view restoreBytes);
  void disarmCrashRestore();

  // Stops the process as a stop signal's default would; returns once it has been continued.
  static void stopProcess();
};

// SIGPIPE and SIGXFSZ ignored for the rest of the process, before anything is written: a closed
// pipe or a file size limit then fails the write (EPIPE, EFBIG) instead of ending the program.
void ignoreWriteSignals();

// A serial port's own settings, kept where a signal handler can reach them: on every way out,
// a crash included, its exclusive mode is released and `original` is put back. Registering a
// descriptor again replaces what was kept for it.
void registerPortForRestore(int fd, const termios& original);
void unregisterPortForRestore(int fd);
// Puts every registered port back now. Async-signal-safe.
void restoreRegisteredPorts();

}  // namespace kl
