// The serial port on the host: termios, raw 8N1, no flow control, modem lines ignored, RTS not
// raised, held exclusively (an advisory lock on the device plus the tty's exclusive mode).
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "device/devices.h"
#include "device/port_state.h"

namespace kl {

// The host path of a port name: "COMn:" (n = 1..99, written without leading zeros) is the device
// given for it in this run (COM1 and COM2, see setPortDeviceOverrides), else the file COMn in
// the working directory when one exists there (usually a link to a tty), else /dev/ttyS(n-1).
// Any name of another form maps to nothing (empty) and is never used as a path.
std::string hostPathForPort(std::string_view portName);
// As above, with the standard devices under `deviceRoot` in place of /dev.
std::string hostPathForPort(std::string_view portName, std::string_view deviceRoot);

struct SerialSpec {
  std::string portName;  // "COM2:"
  int baud = 0;          // 4800, 9600, 19200 (any rate termios knows is accepted)
};
// Parse "COM2:4800,N,8,1,RS,CD0,DS0,CS0": the port name up to its colon, the rate, no parity,
// 8 data bits, 1 stop bit and any of the options RS, CDn, DSn, CSn. False when it is not of that
// form.
bool parseSerialSpec(std::string_view spec, SerialSpec& parsed);

// The one table of line speeds, both ways: the termios speed for a rate in bits per second
// (false when termios has none for it), and the rate of a termios speed (0 when not in the table).
bool termiosSpeed(int baud, speed_t& speed);
int baudForSpeed(speed_t speed);

class HostSerialPort {
 public:
  // How often a lost port tries to get its device back, in seconds.
  static constexpr double kReopenInterval = 1.0;

  HostSerialPort() = default;
  ~HostSerialPort();
  HostSerialPort(const HostSerialPort&) = delete;
  HostSerialPort& operator=(const HostSerialPort&) = delete;

  // kNoError, or kPortAlreadyOpen (the open port stays exactly as it was, lost or not), or why
  // it failed: kBadPortName, kUnsupportedRate, kBadLineSettings, kNoSuchDevice,
  // kPermissionDenied, kPortInUse, kNotASerialDevice, kOperatorTerminal, kPortUnavailable (any
  // other failure of the system). A device that must not be opened (not a character device, the
  // operator's own terminal, locked by another program) is refused without opening it. The
  // details of a failure are kept (lastOpenFailure, status).
  DeviceError open(std::string_view spec, int recordLength);
  // Puts the tty's own settings back and releases it; a lost port stops trying to come back;
  // nothing when not open.
  void close();

  // The last open that failed, unless one has succeeded since.
  const std::optional<PortDiagnosis>& lastOpenFailure() const { return history_.lastFailure(); }
  bool everOpened() const { return history_.everOpened(); }
  // Open now under `portName`, its last failed open, or what a look without opening finds.
  PortStatus status(std::string_view portName) const;
  // Open as far as the terminal can tell: opened and not closed since, lost or not.
  bool isOpen() const { return fd_ >= 0 || lost_; }
  // Open, but the device has gone away (unplugged, the far side of a pty closed). Its descriptor
  // is let go at once, so that a device that comes back under the same name finds it free. Every
  // operation fails with kPortIoFailed until reopenIfDue() gets it back or the port is closed.
  bool isLost() const { return lost_; }
  int descriptor() const { return fd_; }  // -1 when closed or lost
  // Note that the device has hung up (the nap saw POLLHUP or POLLERR on it).
  void markLost();

  // A lost port tries to open its host path again, following a link there anew, with the settings
  // it was first opened with and the same lock, exclusive mode and line settings: at once after
  // the first loss, then at most once every kReopenInterval, counted from the last try (also a
  // try that got the device back). `now` is a monotonic reading in seconds.
  // True when the device is back and the port works again.
  bool reopenIfDue(double now);
  // When the next try is due (a monotonic reading, possibly already past); nullopt unless lost.
  std::optional<double> nextReopenAt() const;

  // What the port was opened with, kept for a reopen of the same device.
  const std::string& hostPath() const { return hostPath_; }
  const std::string& openedSpec() const { return spec_; }

  DeviceError bytesWaiting(int32_t& count);
  // Up to `count` bytes, fewer only when fewer are waiting.
  DeviceError readBytes(int32_t count, std::string& bytes);
  // All of the bytes, or kPortIoFailed when the line takes no byte for `drainTimeout`.
  DeviceError writeBytes(std::string_view bytes);

  void setDrainTimeout(std::chrono::milliseconds timeout) { drainTimeout_ = timeout; }

 private:
  // kNoError, or the reason in the diagnosis; `device` is filled in either way.
  PortDiagnosis openDevice(const std::string& path, std::string_view spec);
  DeviceError ioFailure(int error);
  void loseDevice();
  void release();

  int fd_ = -1;
  bool lost_ = false;
  std::optional<double> nextReopen_;
  bool exclusive_ = false;
  bool haveOriginal_ = false;
  termios original_{};
  std::string hostPath_;
  std::string spec_;
  std::chrono::milliseconds drainTimeout_{2000};
  PortOpenHistory history_;
};

}  // namespace kl
