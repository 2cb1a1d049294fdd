// Not built yet.
#include "device/host_devices.h"

namespace kl {
HostDevices::HostDevices() = default;
HostDevices::~HostDevices() = default;
std::string HostDevices::pollKey() {
  return console_.pollKey(secondsSinceMidnight());
}
void HostDevices::beep() {
  console_.beep();
}
void HostDevices::present(const Console& console) {
  console_.present(console);
}
int16_t HostDevices::openSerial(std::string_view spec, int recordLength) {
  return port_.open(spec, recordLength);
}
void HostDevices::closeSerial() {
  port_.close();
}
int16_t HostDevices::bytesWaiting(int32_t& count) {
  return port_.bytesWaiting(count);
}
int16_t HostDevices::readBytes(int32_t count, std::string& bytes) {
  return port_.readBytes(count, bytes);
}
int16_t HostDevices::writeBytes(std::string_view bytes) {
  return port_.writeBytes(bytes);
}
double HostDevices::secondsSinceMidnight() {
  return 0;
}
void HostDevices::nap(const Console& console, unsigned) {
  present(console);
}
}  // namespace kl
