// The serial port on the host: termios, raw 8N1, no flow control, modem lines ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kl {

// The host path of a port name: "COMn:" -> ./COMn when it exists there, else /dev/ttyS(n-1).
// Any name of another form maps to nothing (empty).
std::string hostPathForPort(std::string_view portName);

struct SerialSpec {
  std::string portName;  // "COM2:"
  int baud = 0;          // 4800, 9600, 19200 (any standard rate is accepted)
};
// Parse "COM2:4800,N,8,1,RS,CD0,DS0,CS0"; false when it is not of that form.
bool parseSerialSpec(std::string_view spec, SerialSpec& parsed);

class HostSerialPort {
 public:
  HostSerialPort() = default;
  ~HostSerialPort();
  HostSerialPort(const HostSerialPort&) = delete;
  HostSerialPort& operator=(const HostSerialPort&) = delete;

  int16_t open(std::string_view spec, int recordLength);
  void close();
  bool isOpen() const;
  int descriptor() const;  // -1 when closed
  int16_t bytesWaiting(int32_t& count);
  int16_t readBytes(int32_t count, std::string& bytes);
  int16_t writeBytes(std::string_view bytes);
};

}  // namespace kl
