// The device services of the host without a display or a keyboard, for the unattended range
// test: the real serial port and clock, and naps that sleep in ppoll() until a serial byte, the
// next clock tick or a signal. The host's signals are handled as for the full screen: those that
// end the program end it from a nap as TerminationRequested. Once one has, a second SIGINT ends
// the program at once (status 130), the port put back.
#pragma once

#include <functional>
#include <optional>

#include "device/devices.h"
#include "device/host_clock.h"
#include "device/host_serial.h"
#include "device/host_signals.h"
#include "device/link_event.h"

namespace kl {

class HeadlessDevices final : public DeviceServices {
 public:
  HeadlessDevices();
  ~HeadlessDevices() override;
  HeadlessDevices(const HeadlessDevices&) = delete;
  HeadlessDevices& operator=(const HeadlessDevices&) = delete;

  std::string pollKey() override { return {}; }
  void beep() override {}
  void present(const Console&) override {}
  DeviceError openSerial(std::string_view spec, int recordLength) override;
  void closeSerial() override;
  DeviceError bytesWaiting(int32_t& count) override;
  DeviceError readBytes(int32_t count, std::string& bytes) override;
  DeviceError writeBytes(std::string_view bytes) override;
  std::optional<PortDiagnosis> lastOpenFailure() const override { return port_.lastOpenFailure(); }
  bool portEverOpened() const override { return port_.everOpened(); }
  PortStatus portStatus(std::string_view portName) override { return port_.status(portName); }
  double secondsSinceMidnight() override { return clock_.secondsSinceMidnight(); }
  void nap(const Console& console, unsigned wakeOn) override;
  void napAtMost(const Console& console, unsigned wakeOn, double seconds) override;
  double monotonicSeconds() override { return HostClock::monotonicSeconds(); }
  void record(const LinkEvent& event) override;

  // Where the link events go: the session's records.
  std::function<void(const LinkEvent& event)> onRecord;

 private:
  void napWithin(unsigned wakeOn, std::optional<double> atMostSeconds);
  bool serialReady();
  void reviveSerial();
  void notePortState();

  void handleSignals();

  HostSerialPort port_;
  HostClock clock_;
  bool portWasLost_ = false;
  HostSignals signals_;
};

}  // namespace kl
