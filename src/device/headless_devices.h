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
#include "device/host_link.h"
#include "device/host_signals.h"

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
  std::optional<PortDiagnosis> lastOpenFailure() const override {
    return link_.port().lastOpenFailure();
  }
  bool portEverOpened() const override { return link_.port().everOpened(); }
  PortStatus portStatus(std::string_view portName) override {
    return link_.port().status(portName);
  }
  double secondsSinceMidnight() override { return clock_.secondsSinceMidnight(); }
  void nap(const Console& console, unsigned wakeOn) override;
  void napAtMost(const Console& console, unsigned wakeOn, double seconds) override;
  double monotonicSeconds() override { return HostClock::monotonicSeconds(); }
  // Adds the device the port name leads to, then hands the change to onPortChange.
  void portChanged(const PortChange& change) override;
  std::string portDevice(std::string_view portName) const override;
  std::string portPath(std::string_view portName) const override;

  // Where the port's changes go: the session's records.
  std::function<void(const PortChange& change)> onPortChange;

 private:
  void napWithin(unsigned wakeOn, std::optional<double> atMostSeconds);
  void handleSignals();

  HostLink link_{*this};
  HostClock clock_;
  HostSignals signals_;
};

}  // namespace kl
