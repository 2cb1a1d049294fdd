// A real gpsd for tests: Debian's gpsd on a private port and control socket, reading a
// pseudo-terminal that the test writes NMEA 0183 to as a GPS receiver would. Whatever happens,
// gpsd and the pseudo-terminal are gone when the objects are.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>

namespace kl::test {

// "$BODY*HH\r\n": an NMEA sentence with its checksum (the XOR of the body's bytes).
std::string nmeaSentence(std::string_view body);
// A GGA and an RMC sentence for a fix at `lat`, `lon` (degrees) and `altitude` (metres above
// sea level) at the UTC time `utc`.
std::string nmeaFix(double lat, double lon, double altitude, std::time_t utc);

// A pseudo-terminal: the test writes to its master, gpsd opens its slave by name.
class FakeReceiver {
 public:
  FakeReceiver();
  ~FakeReceiver();
  FakeReceiver(const FakeReceiver&) = delete;
  FakeReceiver& operator=(const FakeReceiver&) = delete;

  bool ready() const { return master_ >= 0; }
  const std::string& device() const { return device_; }
  // Writes the sentences and throws away whatever gpsd wrote to the receiver.
  bool send(std::string_view sentences);

 private:
  int master_ = -1;
  int slave_ = -1;  // kept open so that the link stays up while gpsd closes and opens it
  std::string device_;
};

// A TCP port on the loopback that nothing listened on a moment ago.
int freeLoopbackPort();

class GpsdProcess {
 public:
  // gpsd -N -n -b on `port`, its control socket in `directory`, reading `device`.
  GpsdProcess(std::filesystem::path directory, int port, std::string device);
  ~GpsdProcess();
  GpsdProcess(const GpsdProcess&) = delete;
  GpsdProcess& operator=(const GpsdProcess&) = delete;

  // Starts it; false with error() when gpsd is missing or could not start.
  bool start();
  // SIGTERM and wait; true when it ended.
  bool stop();
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path directory_;
  int port_;
  std::string device_;
  pid_t pid_ = -1;
  std::string error_;
};

}  // namespace kl::test
