#include "device/record_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "device/host_serial.h"
#include "device/port_state.h"
#include "device/write_all.h"

namespace kl {

WallTime wallTimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  WallTime time;
  time.epochMilliseconds = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  time.utcOffsetSeconds = static_cast<int>(local.tm_gmtoff);
  return time;
}

AppendFile::~AppendFile() {
  close();
}

bool AppendFile::open(const std::string& path, int& error) {
  close();
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    error = errno;
    return false;
  }
  fd_ = fd;
  return true;
}

bool AppendFile::append(std::string_view line, int& error) {
  if (fd_ < 0) {
    error = EBADF;
    return false;
  }
  error = writeAll(fd_, line.data(), line.size());
  return error == 0;
}

void AppendFile::close() {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
}

std::string systemReason(int error) {
  char buffer[256] = {};
  // The GNU strerror_r returns the text, which may or may not be in the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

PortChange portOpenChange(const DeviceServices& devices, std::string_view spec, DeviceError result,
                          double at) {
  PortChange event;
  event.at = at;
  const size_t colon = spec.find(':');
  event.portName = std::string{colon == std::string_view::npos ? spec : spec.substr(0, colon + 1)};
  event.state = result == kNoError ? PortState::opened : PortState::failed;
  if (result != kNoError) {
    const std::optional<PortDiagnosis> failure = devices.lastOpenFailure();
    if (failure) {
      event.device = failure->device;
      event.reason = portReasonText(*failure);
    }
  }
  return event;
}

bool standardOutputIsTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string deviceForPort(std::string_view portName) {
  std::string path = hostPathForPort(portName);
  if (path.empty()) return {};
  char resolved[PATH_MAX] = {};
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace kl
