// The test rig: a terminal on virtual devices, run on a worker thread with strict hand-off so
// that exactly one side runs at a time. The terminal runs until its operation returns or until it
// waits for a key or byte that nothing scheduled will bring; then the test looks at the screen
// and the line, queues more keys or bytes, and resumes it.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/main_loop.h"
#include "core/terminal_state.h"
#include "device/console.h"
#include "device/virtual_devices.h"
#include "support/event_recorder.h"

namespace kl::test {

class Rig {
 public:
  Rig();
  ~Rig();
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  Console console;
  VirtualDevices dev;
  TerminalState ts{console, dev};
  // What the terminal reported, the port's changes among them.
  EventRecorder events;

  // Run `operation` on the terminal; returns when it has finished or the terminal waits.
  void run(std::function<void(TerminalState&)> operation);
  // Run the main loop from `entry`; returns when the terminal waits.
  void runMainLoop(LoopEntry entry = LoopEntry::restartScreen);
  // Run the whole program from start-up; returns when the terminal waits or it ends.
  void runTerminal();
  // Let a waiting terminal go on; returns when it waits again or has finished.
  void resume();
  // Queue keys, then resume.
  void press(const std::string& key);
  void press(std::initializer_list<std::string> keys);
  // Type each byte of `text` as a key, then resume.
  void type(std::string_view text);
  // Let `seconds` of virtual time pass while the terminal waits.
  void wait(double seconds);

  // The operation returned, threw, or continued the main loop (the loop itself never returns).
  bool finished() const { return finished_; }
  // The entry at which the operation continued the main loop, if it did.
  std::optional<LoopEntry> continuedAt() const { return continuedAt_; }
  // The exit status when the exit question was confirmed.
  std::optional<int> exitStatus() const { return exitStatus_; }

  // Screen reading: `length` cell codes from (row, column) as bytes; a whole row of 80.
  std::string text(int row, int column, int length) const;
  std::string row(int row) const;
  // The row with trailing blanks removed.
  std::string trimmedRow(int row) const;
  ColorPair colors(int row, int column) const;
  const Cursor& cursor() const { return console.cursor; }
  // Where the next character would be written.
  int cursorRow() const;
  int cursorColumn() const;

 private:
  enum class Turn { test, terminal };
  struct Stop {};
  void start(std::function<void(TerminalState&)> operation);
  void stopWorker();
  void handOverAndWait();  // test side
  void yieldToTest();      // terminal side

  std::mutex mutex_;
  std::condition_variable changed_;
  Turn turn_ = Turn::test;
  bool stopping_ = false;
  bool finished_ = true;
  std::optional<LoopEntry> continuedAt_;
  std::optional<int> exitStatus_;
  std::thread worker_;
};

}  // namespace kl::test
