// Deterministic device services for tests: a virtual clock, a key queue, and an in-memory serial
// link whose far side is scripted by the test (the scripted unit hears every write and schedules
// its answers in virtual time). Nothing here touches the host.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "device/devices.h"
#include "device/port_state.h"

namespace kl {

class VirtualDevices final : public DeviceServices {
 public:
  // Thrown out of a nap that has no time limit when nothing is queued or scheduled, unless
  // `onQuiescent` is set.
  struct Quiescent {};

  explicit VirtualDevices(double startSecondsSinceMidnight = 10 * 3600.0);

  // DeviceServices.
  std::string pollKey() override;
  void beep() override;
  void present(const Console& console) override;
  DeviceError openSerial(std::string_view spec, int recordLength) override;
  void closeSerial() override;
  DeviceError bytesWaiting(int32_t& count) override;
  DeviceError readBytes(int32_t count, std::string& bytes) override;
  DeviceError writeBytes(std::string_view bytes) override;
  std::optional<PortDiagnosis> lastOpenFailure() const override;
  bool portEverOpened() const override;
  PortStatus portStatus(std::string_view portName) override;
  double secondsSinceMidnight() override;
  void nap(const Console& console, unsigned wakeOn) override;
  void napAtMost(const Console& console, unsigned wakeOn, double seconds) override;
  // Virtual time, unquantized.
  double monotonicSeconds() override { return now_; }
  void portChanged(const PortChange& change) override;

  // Virtual time, not quantized to ticks; runs on past midnight (the clock reading wraps).
  double now() const { return now_; }
  // Move time forward to `time`, running what is scheduled up to then.
  void advanceTo(double time);

  // Keyboard: keys in the codes of the key table.
  void pressKey(std::string key);
  void pressKeyAfter(double delaySeconds, std::string key);
  size_t keysQueued() const { return keys_.size(); }

  // The far side of the serial link.
  struct Write {
    double time;
    std::string bytes;
  };
  const std::vector<Write>& writes() const { return writes_; }
  std::string allWrittenBytes() const;
  // Bytes the unit sends: the first arrives after `delaySeconds`, each further one
  // `secondsPerByte` after the one before.
  void deliver(std::string_view bytes, double delaySeconds = 0, double secondsPerByte = 0);
  // Bytes sent but not yet read by the terminal (arrived or still on the way).
  size_t bytesInFlight() const { return rx_.size(); }
  // The scripted unit: hears every successful write, at the time it is made.
  std::function<void(std::string_view bytes)> onWrite;

  void schedule(double delaySeconds, std::function<void()> action);

  // The port.
  bool portOpen() const { return portOpen_; }
  const std::string& openedSpec() const { return openedSpec_; }
  int openCount() const { return openCount_; }
  int closeCount() const { return closeCount_; }
  int lastRecordLength() const { return lastRecordLength_; }
  // The open port's device goes away (unplugged): its operations fail until restorePort, which
  // brings it back as the host's port reopens by itself. Each is told as a port change.
  void losePort();
  void restorePort();
  bool portLost() const { return portLost_; }
  // While set, every open fails as a port that cannot be opened.
  bool openFails = false;
  // A failed open as the host reports one: while its reason is not kNoError every open fails
  // with it, the port name taken from the spec (and the device from portChecks when it names
  // none), and its details are kept as the host keeps them.
  PortDiagnosis openFailure;
  // What each port name leads to, and what a look at its device without opening it finds; a
  // name not listed leads to no known device and nothing found against it.
  std::map<std::string, PortDiagnosis, std::less<>> portChecks;

  // The bell.
  int beeps() const { return static_cast<int>(beepTimes_.size()); }
  const std::vector<double>& beepTimes() const { return beepTimes_; }

  // The port's changes, in order, and a hook that hears each.
  const std::vector<PortChange>& portChanges() const { return portChanges_; }
  std::function<void(const PortChange& change)> onPortChange;

  // Called from a nap without a time limit when nothing will ever end it; the test rig uses it
  // to hand control back to the test.
  std::function<void()> onQuiescent;
  // Naps whose wake sources were not yet ready; an idle loop must not spin.
  uint64_t napCount() const { return napCount_; }

 private:
  struct TimedByte {
    double time;
    char byte;
  };
  struct TimedKey {
    double time;
    std::string key;
  };
  bool keyReady() const;
  // The open port's loss or return, as a port change.
  void tellOpenPort(PortState state);
  PortDiagnosis checkOf(std::string_view portName) const;
  size_t bytesArrived() const;
  double nextEventTime() const;  // infinity when none

  double start_;
  double now_;
  std::deque<TimedKey> keys_;
  std::deque<TimedByte> rx_;  // in arrival order
  std::vector<Write> writes_;
  std::multimap<double, std::function<void()>> actions_;
  bool portOpen_ = false;
  bool portLost_ = false;
  std::string openedSpec_;
  int openCount_ = 0;
  int closeCount_ = 0;
  int lastRecordLength_ = 0;
  PortOpenHistory portHistory_;
  std::vector<double> beepTimes_;
  std::vector<PortChange> portChanges_;
  uint64_t napCount_ = 0;
};

}  // namespace kl
