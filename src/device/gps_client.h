// A client of gpsd over its socket: connects, asks for JSON reports, reads them without blocking
// (the caller keeps the socket in its wait), and when gpsd goes away tries again every 2 s.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/gpsd_reports.h"

namespace kl {

inline constexpr int kGpsdPort = 2947;
inline constexpr double kGpsReconnectSeconds = 2;

struct GpsdAddress {
  std::string host = "localhost";
  int port = kGpsdPort;
};
// "HOST", "HOST:PORT", "[IPV6]:PORT" or empty (the default); none with `why` set.
std::optional<GpsdAddress> parseGpsdAddress(std::string_view text, std::string& why);
// "localhost:2947".
std::string gpsdAddressText(const GpsdAddress& address);

// One session's link to gpsd. Owns its socket.
struct GpsClient {
  GpsClient() = default;
  GpsClient(const GpsClient&) = delete;
  GpsClient& operator=(const GpsClient&) = delete;
  ~GpsClient();

  GpsdAddress address;
  std::string peer;  // the socket address that answered at the start, for reconnecting
  int fd = -1;
  bool connecting = false;  // a reconnect's connect() not yet finished
  double attemptAt = 0;     // when the reconnect was started, or is next due
  GpsdStream stream;
};

// Resolves `address`, connects (waiting at most `timeoutSeconds`) and asks for reports. Empty when
// it did; otherwise "cannot reach gpsd at HOST:PORT: " and the system's reason.
std::string openGpsClient(GpsClient& client, const GpsdAddress& address, double now,
                          double timeoutSeconds = 5);
void closeGpsClient(GpsClient& client);

// What the caller's wait is to watch: the socket (for reading, or for writing while a reconnect
// connects) and when to come back without it.
struct GpsWait {
  int fd = -1;
  bool forWriting = false;
  std::optional<double> wakeAt;
};
GpsWait gpsWait(const GpsClient& client);

// After the wait: takes what gpsd sent, notices gpsd gone (a lost change) and reconnects when
// the time has come. Never blocks.
void serviceGpsClient(GpsClient& client, double now, std::vector<GpsChange>& changes);

inline std::optional<GpsFix> gpsFix(const GpsClient& client, double now) {
  return freshFix(client.stream, now);
}

}  // namespace kl
