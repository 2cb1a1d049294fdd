// What is known of the serial port's opens, and how it is said: one format for the reason a
// port failed, on the screens and on standard error alike.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "device/devices.h"

namespace kl {

// The outcomes of the port's opens, kept by each set of device services the same way.
class PortOpenHistory {
 public:
  void opened(std::string_view portName, std::string device);
  void closed() { openName_.clear(); }
  void failed(const PortDiagnosis& failure);

  const std::optional<PortDiagnosis>& lastFailure() const { return lastFailure_; }
  bool everOpened() const { return everOpened_; }
  // Open now under `portName`, or else its last failure; nullopt when neither, and the caller
  // looks at the device.
  std::optional<PortStatus> known(std::string_view portName) const;

 private:
  std::optional<PortDiagnosis> lastFailure_;
  std::map<std::string, PortDiagnosis, std::less<>> failureByName_;
  bool everOpened_ = false;
  std::string openName_;
  std::string openDevice_;
};

// The reason alone: "permission denied - add your user to the group dialout and log in again".
std::string portReasonText(const PortDiagnosis& diagnosis);
// A name from the file system or the command line (a device, a path) for a message: control
// bytes show as '?', so that none reaches the terminal as a command.
std::string printable(std::string_view text);

// The port, the device it led to and the reason:
// "COM2: /dev/ttyUSB0: permission denied - add your user to the group dialout and log in again".
std::string describePortFailure(const PortDiagnosis& diagnosis);
// The device a port name leads to and its state, as the set-up screen shows it under the name:
// "/dev/ttyUSB0: OK", "/dev/ttyUSB0: in use by another program (tio, process 812)",
// "/dev/ttyS0 (not opened yet)", "/dev/ttyS1 (not opened yet): no such device".
std::string describePortStatus(const PortStatus& status);
// The line for standard error when the program ends without ever having opened its port: the
// reason of the last failed open; empty when the port was opened or no open failed.
std::string portFailureAtExit(const DeviceServices& devices);

}  // namespace kl
