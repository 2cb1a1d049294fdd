// The device services on the host: the real terminal, serial port and clock, and naps that
// sleep in poll() until a key, a serial byte, a signal or the next clock tick.
#pragma once

#include <functional>
#include <optional>

#include "device/devices.h"
#include "device/host_clock.h"
#include "device/host_console.h"
#include "device/host_link.h"

namespace kl {

class HostDevices final : public DeviceServices {
 public:
  HostDevices();
  ~HostDevices() override;

  std::string pollKey() override;
  void beep() override;
  void present(const Console& console) override;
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
  double secondsSinceMidnight() override;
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
  void napWithin(const Console& console, unsigned wakeOn, std::optional<double> atMostSeconds);

  HostConsole console_;
  HostLink link_{*this};
  HostClock clock_;
  // Set when the terminal hangs up: a descriptor that stays readable must not keep waking naps.
  bool keyboardGone_ = false;
};

}  // namespace kl
