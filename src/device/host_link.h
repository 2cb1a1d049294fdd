// The serial side that the host's device services share, with a screen or without one: a lost
// port revived when its reopen is due, its opening, loss and return told as port events, and
// what a nap's poll needs of the port.
#pragma once

#include <poll.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "device/devices.h"
#include "device/host_serial.h"

namespace kl {

class HostLink {
 public:
  // `services` report the port events (their record adds the device).
  explicit HostLink(DeviceServices& services) : services_(services) {}
  HostLink(const HostLink&) = delete;
  HostLink& operator=(const HostLink&) = delete;

  DeviceError open(std::string_view spec, int recordLength);
  void close();
  // A port whose device went away comes back by itself, with the settings it had, as soon as the
  // device does; the terminal only ever saw its operations fail meanwhile.
  DeviceError bytesWaiting(int32_t& count);
  DeviceError readBytes(int32_t count, std::string& bytes);
  DeviceError writeBytes(std::string_view bytes);
  // Whether bytes wait to be read.
  bool ready();
  void revive();

  // The nap's limit: `timeout` (none: no limit) cut to the next reopen of a lost port, a little
  // past the moment, and to `atMostSeconds` when given.
  std::optional<double> napLimit(std::optional<double> timeout,
                                 std::optional<double> atMostSeconds) const;
  // The port's entry in a nap's poll, or nothing when it has no descriptor. It is watched for a
  // hang-up even when its bytes cannot end the nap, so that a device that goes away is let go at
  // once, whatever the terminal is waiting for.
  std::optional<pollfd> watch(bool wantBytes) const;
  // What the poll found on the port's entry: a hang-up loses the port.
  void afterPoll(const pollfd& entry);

  const HostSerialPort& port() const { return port_; }

 private:
  // Reports the port lost or back when that has changed since the last look.
  void notePortState();

  DeviceServices& services_;
  HostSerialPort port_;
  bool portWasLost_ = false;
  // The device the port holds, links followed when it was opened: a lost device's link may
  // already lead nowhere, or elsewhere.
  std::string heldDevice_;
};

// Adds the device the change's port name leads to, then hands the change to `onPortChange`
// (nothing without one).
void reportWithDevice(const std::function<void(const PortChange& change)>& onPortChange,
                      const PortChange& change);

// A nap of `seconds` taken in turns of `napFor(left)`: the whole time unless `woken()` finds a
// wake source ready, or the nap wakes on the clock's tick; a signal or a resize that interrupts a
// turn does not cut short the reply reader's quiet time.
void napInTurns(unsigned wakeOn, double seconds, const std::function<void(double left)>& napFor,
                const std::function<bool()>& woken);

}  // namespace kl
