// Not built yet.
#include "device/host_serial.h"

#include "device/devices.h"

namespace kl {
std::string hostPathForPort(std::string_view) {
  return {};
}
bool parseSerialSpec(std::string_view, SerialSpec&) {
  return false;
}
HostSerialPort::~HostSerialPort() = default;
int16_t HostSerialPort::open(std::string_view, int) {
  return kPortUnavailable;
}
void HostSerialPort::close() {}
bool HostSerialPort::isOpen() const {
  return false;
}
int HostSerialPort::descriptor() const {
  return -1;
}
int16_t HostSerialPort::bytesWaiting(int32_t&) {
  return kPortNotOpen;
}
int16_t HostSerialPort::readBytes(int32_t, std::string&) {
  return kPortNotOpen;
}
int16_t HostSerialPort::writeBytes(std::string_view) {
  return kPortNotOpen;
}
}  // namespace kl
