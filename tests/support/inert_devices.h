// Device services that do nothing: no key ever comes, the port never opens, the clock stands at
// ten in the morning and naps return at once. Enough for library code that needs a
// DeviceServices to draw into a console model; a test overrides what it wants to script.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/devices.h"

namespace kl::test {

class InertDevices : public DeviceServices {
 public:
  std::string pollKey() override { return {}; }
  void beep() override {}
  void present(const Console&) override {}
  DeviceError openSerial(std::string_view, int) override { return kPortUnavailable; }
  void closeSerial() override {}
  DeviceError bytesWaiting(int32_t& count) override {
    count = 0;
    return kPortNotOpen;
  }
  DeviceError readBytes(int32_t, std::string& bytes) override {
    bytes.clear();
    return kPortNotOpen;
  }
  DeviceError writeBytes(std::string_view) override { return kPortNotOpen; }
  std::optional<PortDiagnosis> lastOpenFailure() const override { return std::nullopt; }
  bool portEverOpened() const override { return false; }
  PortStatus portStatus(std::string_view) override { return {}; }
  double secondsSinceMidnight() override { return 10 * 3600; }
  void nap(const Console&, unsigned) override {}
  void napAtMost(const Console&, unsigned, double) override {}
};

}  // namespace kl::test
