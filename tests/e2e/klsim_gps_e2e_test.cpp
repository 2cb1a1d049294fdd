// gpsd, Debian's daemon for GPS receivers, reads klsim's NMEA line as it reads any receiver and
// reports the drive's fixes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "record/json_reader.h"
#include "sim/geodesy.h"
#include "support/klsim_session.h"

namespace kl::test {
namespace {

using namespace std::chrono_literals;

// A TCP port nobody listens on now.
int freePort() {
  // The port field stays zero, so bind lets the kernel pick an unused port, and getsockname reads
  // back which one. Closing the socket frees the port for gpsd to bind.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Stays 0 if bind or getsockname fails; the test rejects that before it starts gpsd.
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Stops and reaps the child at scope end, also when an ASSERT returns early. With pid at -1 or 0
// it does nothing, so kill never gets a value that means a group of processes.
struct Gpsd {
  pid_t pid = -1;
  ~Gpsd() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Returns a connected socket that the caller must close, or -1 once the limit has passed. Each try
// opens a new socket, since one whose connect failed can't be relied on for another.
int connectWithin(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    std::this_thread::sleep_for(20ms);  // until gpsd listens
  }
  return -1;
}

TEST(KlsimGpsE2e, GpsdReadsTheNmeaLineAndReportsTheDrivesFixes) {
  if (std::system("command -v gpsd >/dev/null 2>&1") != 0) GTEST_SKIP() << "gpsd is not installed";
  KlsimSession sim({"--nmea", "./GPS", "--drive", "52.2053,0.1218,45,10"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  // The link must exist before gpsd starts, because gpsd gets its path as the device to open.
  ASSERT_TRUE(sim.waitForTrace("NMEA link ./GPS")) << sim.trace();

  const int port = freePort();
  ASSERT_GT(port, 0);
  // Declared after sim, so it is destroyed first: gpsd has ended before the session it reads from
  // goes away.
  Gpsd gpsd;
  const std::string portText = std::to_string(port);
  const std::string socketPath = (sim.directory() / "gpsd.sock").string();
  const std::string device = (sim.directory() / "GPS").string();
  // -N keeps gpsd in the foreground, so this pid stays the daemon's own; -n makes it read the
  // device without waiting for a client.
  gpsd.pid = ::fork();
  if (gpsd.pid == 0) {
    ::execlp("gpsd", "gpsd", "-N", "-n", "-S", portText.c_str(), "-F", socketPath.c_str(),
             device.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(gpsd.pid, 0);
  const int fd = connectWithin(port, 10s);
  ASSERT_GE(fd, 0) << "gpsd never listened on " << port;
  // gpsd streams its reports to a client only after this request.
  const std::string watch = "?WATCH={\"enable\":true,\"json\":true}\n";
  ASSERT_EQ(::write(fd, watch.data(), watch.size()), static_cast<ssize_t>(watch.size()));

  std::vector<JsonValue> fixes;
  std::string pending;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (fixes.size() < 3 && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The 200 ms timeout brings the loop back to its deadline check when gpsd is silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    pending.append(buffer, static_cast<size_t>(n));
    // A read may hold several reports or end inside one. Whole lines are parsed and erased; the
    // unfinished tail waits in pending for the next read.
    for (size_t nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      const auto report = JsonReader::parse(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      // Fixes with a time: gpsd has a whole cycle of GGA and RMC.
      if (report && report->str("class") == "TPV" && report->num("mode") == 3 &&
          !report->str("time").empty() && report->num("speed") > 0) {
        fixes.push_back(*report);
      }
    }
  }
  ::close(fd);
  ASSERT_EQ(fixes.size(), 3u) << "gpsd reported no 3D fixes\n" << sim.trace();
  // Start, heading 45 and speed 10 repeat the --drive argument above.
  const sim::GeoPoint base{52.2053, 0.1218};
  for (const JsonValue& fix : fixes) {
    const sim::GeoPoint at{fix.num("lat"), fix.num("lon")};
    EXPECT_NEAR(sim::bearingDegrees(base, at), 45, 0.5) << "on the drive's line";
    EXPECT_NEAR(fix.num("speed"), 10, 0.05);
    EXPECT_NEAR(fix.num("track"), 45, 0.1);
    EXPECT_NEAR(fix.num("altMSL"), 100, 0.01);
    // Only the length is compared, 24 characters, as the time itself differs from run to run.
    EXPECT_EQ(fix.str("time").size(), std::string("2026-12-31T04:44:09.940Z").size())
        << fix.str("time");
  }
  // One a second, 10 m apart.
  const sim::GeoPoint first{fixes[0].num("lat"), fixes[0].num("lon")};
  const sim::GeoPoint second{fixes[1].num("lat"), fixes[1].num("lon")};
  EXPECT_NEAR(sim::distanceMetres(first, second), 10, 0.5);
}

}  // namespace
}  // namespace kl::test
