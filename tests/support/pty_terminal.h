// Runs the real kltest as a child whose controlling terminal is a pseudo-terminal this object
// owns: the window is set to a given size and TERM and locale to given values before it starts;
// every byte the child writes to its terminal is kept; keys are typed at it; it can be signalled
// and reaped; its terminal's modes can be read after it has gone. Nothing outlives the object:
// a child still running is killed and reaped.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/vt_screen.h"

namespace kl::test {

class PtyTerminal {
 public:
  struct Options {
    std::string workingDirectory;
    std::string term = "xterm-256color";
    std::string locale = "C.UTF-8";  // LANG and LC_ALL
    int rows = 25;
    int columns = 80;
    std::string program;                 // empty: kltest from the build directory
    std::vector<std::string> arguments;  // after the program's name
  };

  explicit PtyTerminal(Options options);
  ~PtyTerminal();
  PtyTerminal(const PtyTerminal&) = delete;
  PtyTerminal& operator=(const PtyTerminal&) = delete;

  static std::string kltestPath();

  bool started() const { return pid_ > 0; }
  const std::string& startError() const { return startError_; }
  pid_t pid() const { return pid_; }
  bool utf8() const { return utf8_; }

  // The terminal's modes as they were set before the child started, and as they are now.
  const termios& modesBefore() const { return modesBefore_; }
  termios modesNow() const;

  // Bytes as the keyboard sends them.
  void type(std::string_view bytes);
  bool signal(int signal);

  // Everything the child has written to its terminal so far.
  std::string output() const;
  size_t outputSize() const;
  // That output as the terminal shows it.
  VtScreen screen() const;

  // Waits until `done` holds for the screen; false when the time runs out first.
  bool waitForScreen(const std::function<bool(const VtScreen&)>& done,
                     std::chrono::milliseconds timeout);
  // Waits until `text` (UTF-8) stands somewhere on the screen.
  bool waitForText(std::string_view text, std::chrono::milliseconds timeout);
  // Waits until nothing more has been written for `quiet`.
  bool waitForQuiet(std::chrono::milliseconds quiet, std::chrono::milliseconds timeout);

  bool running();
  // Waits until the child has ended and returns its wait status (nullopt on time-out); by then
  // every byte it wrote has been read.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout);
  // Once the child writes no more (it has ended or been stopped), waits until every byte it
  // wrote has been read: the marker that output() and screen() are complete.
  bool waitUntilOutputTaken(std::chrono::milliseconds timeout);

 private:
  void readLoop();
  bool reap(bool block);

  Options options_;
  bool utf8_ = false;
  int master_ = -1;
  int slave_ = -1;  // kept open so that the terminal and its modes outlive the child
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string startError_;
  termios modesBefore_{};

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  uint64_t idlePolls_ = 0;  // reads of the terminal that found nothing waiting
  std::chrono::steady_clock::time_point lastOutput_;
  mutable VtScreen cachedScreen_;
  std::atomic<bool> stopping_{false};
  std::thread reader_;
};

// kltest's main screen is up: every one of kMainScreenMarks stands and the cursor waits, visible,
// at the start of the entry line.
bool showsMainScreen(const VtScreen& screen);

// The configuration line kltest writes for these settings.
std::string configLine(std::string_view port, std::string_view baud, std::string_view address);

// A string capability of `term` from the terminfo database (empty when it has none).
std::string terminfoString(const std::string& term, const char* name);

}  // namespace kl::test
