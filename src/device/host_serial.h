// The serial port on the host: termios, raw 8N1, no flow control, modem lines ignored, RTS not
// raised, held exclusively (an advisory lock on the device plus the tty's exclusive mode).
#pragma once

#include <termios.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace kl {

// The host path of a port name: "COMn:" (n = 1..99, written without leading zeros) is the file
// COMn in the working directory when one exists there (usually a link to a tty), else
// /dev/ttyS(n-1). Any name of another form maps to nothing (empty) and is never used as a path.
std::string hostPathForPort(std::string_view portName);

struct SerialSpec {
  std::string portName;  // "COM2:"
  int baud = 0;          // 4800, 9600, 19200 (any rate termios knows is accepted)
};
// Parse "COM2:4800,N,8,1,RS,CD0,DS0,CS0": the port name up to its colon, the rate, no parity,
// 8 data bits, 1 stop bit and any of the options RS, CDn, DSn, CSn. False when it is not of that
// form.
bool parseSerialSpec(std::string_view spec, SerialSpec& parsed);

// The termios speed for a rate in bits per second; false when termios has none for it.
bool termiosSpeed(int baud, speed_t& speed);

class HostSerialPort {
 public:
  HostSerialPort() = default;
  ~HostSerialPort();
  HostSerialPort(const HostSerialPort&) = delete;
  HostSerialPort& operator=(const HostSerialPort&) = delete;

  // kNoError, or kPortAlreadyOpen (the open port stays exactly as it was), kBadPortName,
  // kPortUnavailable (bad spec, no such device, not a tty, held by another program).
  int16_t open(std::string_view spec, int recordLength);
  // Puts the tty's own settings back and releases it; nothing when not open.
  void close();
  bool isOpen() const { return fd_ >= 0; }
  // Open, but the device has gone away (unplugged, the far side of a pty closed): every operation
  // fails with kPortIoFailed until the port is closed or reopened.
  bool isLost() const { return lost_; }
  int descriptor() const { return fd_; }  // -1 when closed
  // Note that the device has hung up (the nap saw POLLHUP or POLLERR on it).
  void markLost() { lost_ = isOpen(); }

  // What the port was opened with, kept for a reopen of the same device.
  const std::string& hostPath() const { return hostPath_; }
  const std::string& openedSpec() const { return spec_; }

  int16_t bytesWaiting(int32_t& count);
  // Up to `count` bytes, fewer only when fewer are waiting.
  int16_t readBytes(int32_t count, std::string& bytes);
  // All of the bytes, or kPortIoFailed when the line takes no byte for `drainTimeout`.
  int16_t writeBytes(std::string_view bytes);

  void setDrainTimeout(std::chrono::milliseconds timeout) { drainTimeout_ = timeout; }

 private:
  int16_t ioFailure(int error);
  void release();

  int fd_ = -1;
  bool lost_ = false;
  bool exclusive_ = false;
  bool haveOriginal_ = false;
  termios original_{};
  std::string hostPath_;
  std::string spec_;
  std::chrono::milliseconds drainTimeout_{2000};
};

}  // namespace kl
