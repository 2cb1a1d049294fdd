#include "device/host_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "device/devices.h"
#include "device/host_signals.h"
#include "device/port_probe.h"

namespace kl {

namespace {

bool isDigits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The port number of "COMn:", or 0 when the name is not of that form.
int portNumber(std::string_view name) {
  if (name.size() < 5 || name.size() > 6 || name.substr(0, 3) != "COM" || name.back() != ':') {
    return 0;
  }
  const std::string_view digits = name.substr(3, name.size() - 4);
  if (!isDigits(digits) || digits.front() == '0') return 0;
  int number = 0;
  std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return number;
}

std::vector<std::string_view> splitFields(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

// The handshake options: RS (RTS not raised) and the time-outs CDn, DSn, CSn of the modem lines,
// which this port never waits for.
bool isLineOption(std::string_view option) {
  if (option == "RS") return true;
  const std::string_view line = option.substr(0, 2);
  return (line == "CD" || line == "DS" || line == "CS") && isDigits(option.substr(2));
}

bool deviceGone(int error) {
  return error == EIO || error == ENXIO || error == ENODEV;
}

struct SpeedEntry {
  int baud;
  speed_t speed;
};

constexpr SpeedEntry kSpeeds[] = {
    {50, B50},         {75, B75},         {110, B110},         {134, B134},       {150, B150},
    {200, B200},       {300, B300},       {600, B600},         {1200, B1200},     {1800, B1800},
    {2400, B2400},     {4800, B4800},     {9600, B9600},       {19200, B19200},   {38400, B38400},
    {57600, B57600},   {115200, B115200}, {230400, B230400},   {460800, B460800}, {500000, B500000},
    {576000, B576000}, {921600, B921600}, {1000000, B1000000},
};

// Raw 8N1: no echo, no line editing, no translation, no flow control of either kind, modem lines
// ignored (CLOCAL). The descriptor is non-blocking: reads never wait.
termios rawSettings(const termios& from, speed_t speed) {
  termios settings = from;
  cfmakeraw(&settings);
  settings.c_iflag &= ~(IXON | IXOFF | IXANY | INPCK | ISTRIP);
  settings.c_iflag |= IGNBRK;
  settings.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS | HUPCL);
  settings.c_cflag |= CS8 | CLOCAL | CREAD;
  // With one byte as the minimum a non-blocking read of an empty queue says EAGAIN, so that a
  // read of nothing means the tty has hung up.
  settings.c_cc[VMIN] = 1;
  settings.c_cc[VTIME] = 0;
  cfsetispeed(&settings, speed);
  cfsetospeed(&settings, speed);
  return settings;
}

// kNoError with the termios speed, kUnsupportedRate (with the rate as asked for in `rate`) or
// kBadLineSettings.
DeviceError lineSpeed(std::string_view spec, speed_t& speed, std::string& rate) {
  const size_t colon = spec.find(':');
  const std::string_view settings =
      colon == std::string_view::npos ? std::string_view() : spec.substr(colon + 1);
  rate = std::string(settings.substr(0, settings.find(',')));
  SerialSpec parsed;
  if (!parseSerialSpec(spec, parsed)) {
    return isDigits(rate) && rate.size() <= 7 ? kBadLineSettings : kUnsupportedRate;
  }
  return termiosSpeed(parsed.baud, speed) ? kNoError : kUnsupportedRate;
}

}  // namespace

std::string hostPathForPort(std::string_view portName) {
  return hostPathForPort(portName, "/dev");
}

std::string hostPathForPort(std::string_view portName, std::string_view deviceRoot) {
  const int number = portNumber(portName);
  if (number == 0) return {};
  if (const std::string& given = portDeviceOverride(number); !given.empty()) return given;
  std::string local = "COM" + std::to_string(number);
  struct stat info {};
  // A link that leads nowhere still names the port the operator meant; the open then fails.
  if (::lstat(local.c_str(), &info) == 0) return local;
  return std::string(deviceRoot) + "/ttyS" + std::to_string(number - 1);
}

bool parseSerialSpec(std::string_view spec, SerialSpec& parsed) {
  const size_t colon = spec.find(':');
  if (colon == std::string_view::npos) return false;
  const std::vector<std::string_view> fields = splitFields(spec.substr(colon + 1));
  if (fields.size() < 4 || !isDigits(fields[0]) || fields[0].size() > 7) return false;
  if ((fields[1] != "N" && fields[1] != "n") || fields[2] != "8" || fields[3] != "1") return false;
  for (size_t i = 4; i < fields.size(); ++i) {
    if (!isLineOption(fields[i])) return false;
  }
  int baud = 0;
  std::from_chars(fields[0].data(), fields[0].data() + fields[0].size(), baud);
  parsed.portName = std::string(spec.substr(0, colon + 1));
  parsed.baud = baud;
  return true;
}

bool termiosSpeed(int baud, speed_t& speed) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.baud == baud) {
      speed = entry.speed;
      return true;
    }
  }
  return false;
}

int baudForSpeed(speed_t speed) {
  for (const SpeedEntry& entry : kSpeeds) {
    if (entry.speed == speed) return entry.baud;
  }
  return 0;
}

HostSerialPort::~HostSerialPort() {
  close();
}

DeviceError HostSerialPort::open(std::string_view spec, int /*recordLength*/) {
  if (isOpen()) return kPortAlreadyOpen;
  nextReopen_.reset();
  const size_t colon = spec.find(':');
  const std::string portName(
      spec.substr(0, colon == std::string_view::npos ? spec.size() : colon + 1));
  std::string path = colon == std::string_view::npos ? std::string() : hostPathForPort(portName);
  PortDiagnosis outcome;
  if (path.empty()) {
    outcome.reason = kBadPortName;
  } else {
    // Kept whole, so that a reopen finds the same name whatever the working directory then is.
    if (path.front() != '/') {
      char cwd[4096];
      if (::getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
    }
    outcome = openDevice(path, spec);
  }
  outcome.portName = portName;
  if (outcome.reason != kNoError) {
    history_.failed(outcome);
    return outcome.reason;
  }
  history_.opened(portName, outcome.device);
  return kNoError;
}

PortStatus HostSerialPort::status(std::string_view portName) const {
  if (const std::optional<PortStatus> known = history_.known(portName)) return *known;
  return PortStatus{PortStatus::Known::notOpenedYet, checkPortWithoutOpening(portName)};
}

PortDiagnosis HostSerialPort::openDevice(const std::string& path, std::string_view spec) {
  PortDiagnosis failed;
  failed.device = deviceAfterLinks(path);
  speed_t speed = 0;
  failed.reason = lineSpeed(spec, speed, failed.rate);
  if (failed.reason != kNoError) return failed;

  // What must not be opened at all is refused before the open.
  DeviceLook look = lookAtDevice(path);
  PortDiagnosis& d = look.diagnosis;
  if (d.reason != kNoError) return d;
  const int fd = openLookedAtDevice(look);
  if (fd < 0) return d;
  fd_ = fd;
  // The lock sits on the device itself (the links are followed), so every program that honours
  // advisory locks sees it, whatever name it opened the device by.
  if (claimOpenedDevice(fd, d, look.node) != kNoError) {
    release();
    return d;
  }
  exclusive_ = ::ioctl(fd, TIOCEXCL) == 0;
  termios current{};
  if (::tcgetattr(fd, &current) != 0) {
    d.systemError = errno;
    d.reason = kPortUnavailable;
    release();
    return d;
  }
  original_ = current;
  haveOriginal_ = true;
  // From here on every way out, a crash included, puts the port back as it was found.
  registerPortForRestore(fd, original_);
  const termios settings = rawSettings(current, speed);
  if (::tcsetattr(fd, TCSANOW, &settings) != 0) {
    d.systemError = errno;
    d.reason = kPortUnavailable;
    release();
    return d;
  }
  // The open raised RTS; the unit must not see it. A pty has no modem lines: nothing to do there.
  int rts = TIOCM_RTS;
  (void)::ioctl(fd, TIOCMBIC, &rts);
  hostPath_ = path;
  spec_ = std::string(spec);
  return d;
}

void HostSerialPort::close() {
  history_.closed();
  if (lost_) {
    lost_ = false;
    nextReopen_.reset();
    return;
  }
  if (!isOpen()) return;
  // Let what was written leave at the speed it was written for before the old settings return.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  int queued = 0;
  while (::ioctl(fd_, TIOCOUTQ, &queued) == 0 && queued > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    ::poll(nullptr, 0, 10);
  }
  release();
}

void HostSerialPort::markLost() {
  if (fd_ >= 0) loseDevice();
}

void HostSerialPort::loseDevice() {
  // A hung-up tty takes no settings any more; what matters is that the device is let go. The
  // first try is due at once unless a reopen has just been made: a device that comes back only
  // to go away again is not opened over and over.
  release();
  lost_ = true;
}

bool HostSerialPort::reopenIfDue(double now) {
  if (!lost_ || (nextReopen_ && now < *nextReopen_)) return false;
  nextReopen_ = now + kReopenInterval;
  // Copies: a successful open sets both anew.
  const std::string path = hostPath_;
  const std::string spec = spec_;
  if (openDevice(path, spec).reason != kNoError) return false;
  lost_ = false;
  return true;
}

std::optional<double> HostSerialPort::nextReopenAt() const {
  if (!lost_) return std::nullopt;
  return nextReopen_ ? *nextReopen_ : 0.0;
}

void HostSerialPort::release() {
  unregisterPortForRestore(fd_);
  if (haveOriginal_) (void)::tcsetattr(fd_, TCSANOW, &original_);
  // Exclusive mode outlives this descriptor while anyone else holds the tty open, and would then
  // refuse our own reopen.
  if (exclusive_) (void)::ioctl(fd_, TIOCNXCL);
  (void)::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
  exclusive_ = false;
  haveOriginal_ = false;
}

DeviceError HostSerialPort::ioFailure(int error) {
  if (deviceGone(error)) loseDevice();
  return kPortIoFailed;
}

DeviceError HostSerialPort::bytesWaiting(int32_t& count) {
  count = 0;
  if (!isOpen()) return kPortNotOpen;
  if (lost_) return kPortIoFailed;
  int waiting = 0;
  if (::ioctl(fd_, FIONREAD, &waiting) != 0) return ioFailure(errno);
  count = waiting;
  return kNoError;
}

DeviceError HostSerialPort::readBytes(int32_t count, std::string& bytes) {
  bytes.clear();
  if (!isOpen()) return kPortNotOpen;
  if (lost_) return kPortIoFailed;
  if (count <= 0) return kNoError;
  const auto wanted = static_cast<size_t>(count);
  char buffer[4096];
  while (bytes.size() < wanted) {
    const ssize_t n = ::read(fd_, buffer, std::min(sizeof buffer, wanted - bytes.size()));
    if (n > 0) {
      bytes.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      // A tty that reads as ended has been hung up.
      loseDevice();
      break;
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN) {
      return kNoError;
    } else {
      const DeviceError failure = ioFailure(errno);
      if (bytes.empty()) return failure;
      break;
    }
  }
  // What arrived before a failure is still the operator's; the next call reports the failure.
  if (bytes.empty() && lost_) return kPortIoFailed;
  return kNoError;
}

DeviceError HostSerialPort::writeBytes(std::string_view bytes) {
  if (!isOpen()) return kPortNotOpen;
  if (lost_) return kPortIoFailed;
  size_t sent = 0;
  auto deadline = std::chrono::steady_clock::now() + drainTimeout_;
  while (sent < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      deadline = std::chrono::steady_clock::now() + drainTimeout_;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return ioFailure(errno);
    // The output queue is full: wait for room, but not for a line that never drains.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return kPortIoFailed;
    pollfd watch{fd_, POLLOUT, 0};
    const int ready = ::poll(&watch, 1, static_cast<int>(left.count()) + 1);
    if (ready > 0 && (watch.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      loseDevice();
      return kPortIoFailed;
    }
  }
  return kNoError;
}

}  // namespace kl
