// gpsd's JSON reports read into plain records, and the stream of them turned into what a client
// needs: the fix now and the changes worth marking (connected, fix, no fix, lost). Pure: the
// socket is gps_client's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kl {

// A fix is fresh for this long after its report came.
inline constexpr double kFixFreshSeconds = 2;

enum class FixMode : uint8_t { none, twoD, threeD };
// "2d", "3d", "none".
std::string_view fixModeName(FixMode mode);

// A position gpsd reported, with the clock reading when its report came.
struct GpsFix {
  double lat = 0;  // degrees WGS84
  double lon = 0;
  std::optional<double> altitude;  // metres above mean sea level; 3D fixes only
  FixMode mode = FixMode::twoD;
  double at = 0;
};

struct GpsdVersion {
  std::string release;
};
struct GpsdDevices {
  std::vector<std::string> paths;
};
struct GpsdPosition {
  FixMode mode = FixMode::none;  // none for "mode" 0 or 1, or a fix without both lat and lon
  double lat = 0;
  double lon = 0;
  std::optional<double> altitude;
  std::string device;
};
using GpsdReport = std::variant<GpsdVersion, GpsdDevices, GpsdPosition>;

// One line of gpsd's output: VERSION, DEVICES (and DEVICE, a receiver found) and TPV; none for any
// other class, or for a line that is not a JSON object.
std::optional<GpsdReport> parseGpsdReport(std::string_view line);

enum class GpsChangeKind : uint8_t { connected, fix, noFix, lost };
struct GpsChange {
  GpsChangeKind kind = GpsChangeKind::connected;
  std::string version;           // connected: gpsd's release
  std::string device;            // connected: the receiver's device, empty when gpsd has none
  FixMode mode = FixMode::none;  // fix: 2d or 3d
};

// What one connection to gpsd has said so far.
struct GpsdStream {
  std::string pending;      // the start of a line not yet ended
  bool discarding = false;  // within a line too long to keep
  std::string version;
  bool announced = false;  // the connected change was given
  std::optional<FixMode> reportedMode;
  std::optional<GpsFix> fix;
};

// Takes bytes as they came from gpsd at clock reading `now`, adding the changes they make.
void takeGpsdBytes(GpsdStream& stream, std::string_view bytes, double now,
                   std::vector<GpsChange>& changes);
// The fix, while it is fresh.
std::optional<GpsFix> freshFix(const GpsdStream& stream, double now);

}  // namespace kl
