#include "support/gpsd_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

namespace kl::test {

namespace {

// ddmm.mmmm,H or dddmm.mmmm,H.
std::string nmeaAngle(double degrees, int width, char positive, char negative) {
  const double magnitude = std::fabs(degrees);
  const int whole = static_cast<int>(magnitude);
  const double minutes = (magnitude - whole) * 60;
  char text[32];
  std::snprintf(text, sizeof text, "%0*d%09.6f,%c", width, whole, minutes,
                degrees < 0 ? negative : positive);
  return text;
}

}  // namespace

std::string nmeaSentence(std::string_view body) {
  unsigned checksum = 0;
  for (const char c : body) checksum ^= static_cast<unsigned char>(c);
  char tail[8];
  std::snprintf(tail, sizeof tail, "*%02X\r\n", checksum);
  return "$" + std::string{body} + tail;
}

std::string nmeaFix(double lat, double lon, double altitude, std::time_t utc) {
  std::tm parts{};
  ::gmtime_r(&utc, &parts);
  char time[48];
  char date[48];
  std::snprintf(time, sizeof time, "%02d%02d%02d.00", parts.tm_hour, parts.tm_min, parts.tm_sec);
  std::snprintf(date, sizeof date, "%02d%02d%02d", parts.tm_mday, parts.tm_mon + 1,
                parts.tm_year % 100);
  const std::string where = nmeaAngle(lat, 2, 'N', 'S') + "," + nmeaAngle(lon, 3, 'E', 'W');
  char height[32];
  std::snprintf(height, sizeof height, "%.1f", altitude);
  return nmeaSentence("GPGGA," + std::string{time} + "," + where + ",1,08,0.9," + height +
                      ",M,47.0,M,,") +
         nmeaSentence("GPRMC," + std::string{time} + ",A," + where + ",0.0,0.0," + date + ",,,A");
}

FakeReceiver::FakeReceiver() {
  master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    return;
  }
  device_ = ::ptsname(master_);
  slave_ = ::open(device_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios raw{};
  if (slave_ >= 0 && ::tcgetattr(slave_, &raw) == 0) {
    ::cfmakeraw(&raw);
    ::tcsetattr(slave_, TCSANOW, &raw);
  }
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
}

FakeReceiver::~FakeReceiver() {
  if (slave_ >= 0) ::close(slave_);
  if (master_ >= 0) ::close(master_);
}

bool FakeReceiver::send(std::string_view sentences) {
  char discard[4096];
  while (::read(master_, discard, sizeof discard) > 0) {
  }
  while (!sentences.empty()) {
    const ssize_t n = ::write(master_, sentences.data(), sentences.size());
    if (n <= 0) return false;
    sentences.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int freeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = -1;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) ::close(fd);
  return port;
}

GpsdProcess::GpsdProcess(std::filesystem::path directory, int port, std::string device)
    : directory_(std::move(directory)), port_(port), device_(std::move(device)) {}

GpsdProcess::~GpsdProcess() {
  stop();
}

bool GpsdProcess::start() {
  if (pid_ > 0) return true;
  if (::access("/usr/sbin/gpsd", X_OK) != 0) {
    error_ = "gpsd is not installed (apt-get install gpsd)";
    return false;
  }
  const std::string port = std::to_string(port_);
  const std::string control = (directory_ / "gpsd.sock").string();
  const std::string log = (directory_ / "gpsd.log").string();
  std::vector<std::string> arguments = {"/usr/sbin/gpsd", "-N",   "-n", "-b", "-S", port, "-F",
                                        control,          device_};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t child = ::fork();
  if (child < 0) {
    error_ = "fork failed";
    return false;
  }
  if (child == 0) {
    // A test that dies takes its gpsd with it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(125);
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(out, STDERR_FILENO);
    ::syscall(SYS_close_range, 3u, ~0u, 0u);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  pid_ = child;
  return true;
}

bool GpsdProcess::stop() {
  if (pid_ <= 0) return true;
  ::kill(pid_, SIGTERM);
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  int status = 0;
  bool ended = false;
  while (Clock::now() < deadline) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status, 0);
  }
  pid_ = -1;
  return ended;
}

}  // namespace kl::test
