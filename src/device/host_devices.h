// The device services on the host: the real serial port and clock, with the terminal's full
// screen and keyboard or without a display (the unattended range test), and naps that sleep in
// ppoll() until a key, a serial byte, a signal or the next clock tick. Without a display the
// host's signals are handled as for the full screen: those that end the program end it from a nap
// as TerminationRequested, and once one has, a second SIGINT ends the program at once (status
// 130), the port put back.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "device/devices.h"
#include "device/gps_client.h"
#include "device/host_clock.h"
#include "device/host_console.h"
#include "device/host_link.h"
#include "device/host_signals.h"

namespace kl {

enum class HostDisplay {
  fullScreen,  // the terminal kltest runs in, taken over
  none,        // no screen and no keyboard: keys never come, the model is never shown
};

class HostDevices final : public DeviceServices {
 public:
  explicit HostDevices(HostDisplay display = HostDisplay::fullScreen);
  ~HostDevices() override;
  HostDevices(const HostDevices&) = delete;
  HostDevices& operator=(const HostDevices&) = delete;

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

  // Positions from gpsd, connected before the port is opened: its socket joins every nap's
  // wait from here on.
  void attachGps(std::unique_ptr<GpsClient> client);
  // The fix while it is fresh; none without gpsd.
  std::optional<GpsFix> gpsFixNow() const;
  // gpsd's changes (connected, fix, no fix, lost), and each new fix, as they come.
  std::function<void(const GpsChange& change)> onGpsChange;
  std::function<void(const GpsFix& fix)> onGpsFix;

 private:
  void napWithin(const Console& console, unsigned wakeOn, std::optional<double> atMostSeconds);
  bool keyWaits(unsigned wakeOn) const;
  int signalDescriptor() const;
  void handleSignals();
  void serviceGps();

  std::optional<HostConsole> console_;
  std::optional<HostSignals> signals_;  // only without a console, which serves its own
  HostLink link_{*this};
  HostClock clock_;
  // Set when the terminal hangs up: a descriptor that stays readable must not keep waking naps.
  bool keyboardGone_ = false;
  std::unique_ptr<GpsClient> gps_;
  std::optional<double> lastFixAt_;
};

}  // namespace kl
