// A local unit on the far side of a pseudo-terminal: the terminal under test opens the device
// through links such as COM2 in its working directory. The unit answers every address poll with
// address 1 (unless told to stay silent), keeps every byte it hears, sends what the test gives it,
// and counts the openings of its device, so that a test can tell whether the terminal touched it
// at all. Its links are removed and its device closed when the object goes.
#pragma once

#include <termios.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kl::test {

class PtyUnit {
 public:
  PtyUnit();
  ~PtyUnit();
  PtyUnit(const PtyUnit&) = delete;
  PtyUnit& operator=(const PtyUnit&) = delete;

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& devicePath() const { return devicePath_; }

  // Makes `link` a symbolic link to the device; removed again with the unit.
  bool addLink(const std::filesystem::path& link);

  void setAnswering(bool answering) { answering_ = answering; }
  // What the unit sends down the line to the terminal.
  void send(std::string_view bytes);
  // A data packet from remote unit `sender` to unit `destination` carrying `text`.
  void sendPacket(int destination, int sender, int number, std::string_view text);

  std::string heard() const;
  // Waits until the unit has heard `bytes` (anywhere in what it heard so far).
  bool waitForHeard(std::string_view bytes, std::chrono::milliseconds timeout);
  int pollsHeard() const;
  bool waitForPolls(int count, std::chrono::milliseconds timeout);
  // Openings of the device by anyone since the unit was made.
  int opens() const;

  // The device's settings now, and the ones it was made with.
  termios modesNow() const;
  const termios& modesMade() const { return modesMade_; }
  // A descriptor of the device of the unit's own (for lock tests).
  int deviceDescriptor() const { return slave_; }

 private:
  void serve();
  // Adds the openings the kernel has queued; called with `mutex_` held.
  void countOpens() const;

  std::string error_;
  int master_ = -1;
  int slave_ = -1;
  int watch_ = -1;  // inotify descriptor that reports the device's openings
  std::string devicePath_;
  termios modesMade_{};
  std::vector<std::filesystem::path> links_;

  std::atomic<bool> answering_{true};
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string heard_;
  size_t scanned_ = 0;
  int polls_ = 0;
  mutable int opens_ = 0;
  std::thread server_;
};

}  // namespace kl::test
