// The device services on the host: the real terminal, serial port and clock, and naps that
// sleep in poll() until a key, a serial byte, a signal or the next clock tick.
#pragma once

#include <functional>
#include <optional>

#include "device/devices.h"
#include "device/host_clock.h"
#include "device/host_console.h"
#include "device/host_serial.h"
#include "device/link_event.h"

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
  std::optional<PortDiagnosis> lastOpenFailure() const override { return port_.lastOpenFailure(); }
  bool portEverOpened() const override { return port_.everOpened(); }
  PortStatus portStatus(std::string_view portName) override { return port_.status(portName); }
  double secondsSinceMidnight() override;
  void nap(const Console& console, unsigned wakeOn) override;
  void napAtMost(const Console& console, unsigned wakeOn, double seconds) override;
  double monotonicSeconds() override { return HostClock::monotonicSeconds(); }
  // Adds the device a port name leads to, then hands the event to onRecord.
  void record(const LinkEvent& event) override;

  // Where the link events go: the session's records.
  std::function<void(const LinkEvent& event)> onRecord;

 private:
  // Reports the port lost or back when that has changed since the last look.
  void notePortState();
  void napWithin(const Console& console, unsigned wakeOn, std::optional<double> atMostSeconds);
  bool serialReady();
  void reviveSerial();

  HostConsole console_;
  HostSerialPort port_;
  HostClock clock_;
  // Set when the terminal hangs up: a descriptor that stays readable must not keep waking naps.
  bool keyboardGone_ = false;
  bool portWasLost_ = false;
};

}  // namespace kl
