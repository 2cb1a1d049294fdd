// What the session's records need of the host: the local time of day with its UTC offset, a log
// file appended to line by line, and the device a port name leads to.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/devices.h"

namespace kl {

// A moment on the wall clock and the local time zone's offset from UTC at that moment.
struct WallTime {
  int64_t epochMilliseconds = 0;
  int utcOffsetSeconds = 0;
};
WallTime wallTimeNow();

// A file that lines are appended to, each with one write, so that a line is either all there or,
// after a failed write, the last thing in the file. Nothing is kept back in a buffer: a crash of
// the program loses no line it has written.
class AppendFile {
 public:
  AppendFile() = default;
  ~AppendFile();
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Open `path` for appending, creating it (mode 0666 less the umask) when it is not there. It
  // never waits for a reader: a pipe without one fails. False with `error` (an errno) when it
  // cannot be opened.
  bool open(const std::string& path, int& error);
  bool isOpen() const { return fd_ >= 0; }
  // Write `line` (with its line end) whole. False with `error` when the system took it only in
  // part or not at all (a full disk, a file size limit).
  bool append(std::string_view line, int& error);
  void close();

 private:
  int fd_ = -1;
};

// The system's words for an errno, as "No space left on device".
std::string systemReason(int error);

// The port change of an open of `spec` that gave `result` (not kPortAlreadyOpen): opened, or
// failed with the reason the devices keep for it.
PortChange portOpenChange(const DeviceServices& devices, std::string_view spec, DeviceError result,
                          double at);

// Whether standard output is a terminal (the range test then rewrites its progress line).
bool standardOutputIsTerminal();

// The device file the port name leads to (COMn: as the serial port finds it, a link followed to
// its end); empty when the name leads nowhere.
std::string deviceForPort(std::string_view portName);

}  // namespace kl
