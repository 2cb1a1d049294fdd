/*
 * Turns the text of a drive or a route into points, and those into a position, a GPS fix and a
 * radio loss for a given time or distance. The parsers cut text into trimmed fields and check the
 * ranges of the numbers. positionAt is the centre of the rest: fixAt calls it twice, one second
 * apart, to get speed and course. A drive takes precedence over a route wherever both could apply,
 * and nothing is remembered between calls.
 */
#include "sim/track.h"

#include <algorithm>
#include <cmath>

#include "cli/option_table.h"

namespace kl::sim {

namespace {

// The carriage return is trimmed too, because parseRoute splits at line feeds only and a CRLF file
// leaves one at the end of each line.
std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t\r");
  return text.substr(first, last - first + 1);
}

// Gives one field more than there are commas, empty ones included: "a,,b" gives three and empty
// text gives one. Callers can thus check the count and then index without further tests. The views
// point into the caller's text.
std::vector<std::string_view> fields(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    out.push_back(trimmed(text.substr(start, comma - start)));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// A decimal number with an optional minus sign, from `least` to `most`.
bool readSigned(std::string_view text, double least, double most, double& value) {
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  if (!readDecimal(text, value)) return false;
  if (negative) value = -value;
  return value >= least && value <= most;
}

bool readPoint(std::string_view lat, std::string_view lon, GeoPoint& point) {
  return readSigned(lat, -90, 90, point.lat) && readSigned(lon, -180, 180, point.lon);
}

}  // namespace

bool hasTrack(const SimOptions& options) {
  return options.drive.has_value() || !options.route.empty();
}

// Must choose between drive and route in the same order as positionAt, so that the units start out
// at the base.
GeoPoint basePoint(const SimOptions& options) {
  if (options.drive) return options.drive->start;
  if (!options.route.empty()) return options.route.front();
  return {};
}

GeoPoint positionAt(const SimOptions& options, double t) {
  // A negative time counts as the start; casting a negative number to size_t below would be
  // undefined.
  t = std::max(0.0, t);
  if (options.drive) {
    const Drive& d = *options.drive;
    return destinationPoint(d.start, d.bearing, d.speed * t);
  }
  if (!options.route.empty()) {
    const auto second = static_cast<size_t>(std::floor(t));
    // With three points, t = 4.2 gives second 4 and 4 % 3 = 1, the second point.
    return options.route[second % options.route.size()];
  }
  return {};
}

Fix fixAt(const SimOptions& options, double t) {
  Fix fix;
  fix.position = positionAt(options, t);
  fix.utc = options.clockStart + t;
  const GeoPoint next = positionAt(options, t + 1);
  // The two positions are one second apart, so the metres between them are the speed in metres a
  // second. Where a route repeats a point the speed is 0, and the course is set to 0 as there is
  // no direction to measure.
  fix.speed = distanceMetres(fix.position, next);
  fix.course = fix.speed > 0 ? bearingDegrees(fix.position, next) : 0;
  return fix;
}

double rangeLossPercent(double distance, double range) {
  if (range <= 0) return 0;
  // With a range of 1000 m, 850 m gives (850 - 700) / 600 = 0.25, a loss of 25 %.
  return std::clamp((distance - 0.7 * range) / (0.6 * range), 0.0, 1.0) * 100;
}

// The field count is tested first, which keeps the indexing valid. On failure the drive may
// already hold some of the values, so use it only after true.
bool parseDrive(std::string_view text, Drive& drive, std::string& why) {
  const auto parts = fields(text);
  if (parts.size() != 4 || !readPoint(parts[0], parts[1], drive.start) ||
      !readDecimal(parts[2], drive.bearing) || drive.bearing >= 360 ||
      !readDecimal(parts[3], drive.speed) || drive.speed > 1000) {
    why =
        "expected LAT,LON,BEARING,SPEED: degrees -90..90 and -180..180, a bearing 0..360 and "
        "metres a second up to 1000, for example 52.2053,0.1218,45,10";
    return false;
  }
  return true;
}

bool parseRoute(std::string_view text, std::vector<GeoPoint>& points, std::string& why) {
  points.clear();
  int number = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimmed(text.substr(start, end - start));
    start = end + 1;
    // Blank lines and comments are counted as well, so the number in an error matches the line in
    // the file.
    ++number;
    if (line.empty() || line.front() == '#') continue;
    const auto parts = fields(line);
    GeoPoint point;
    // The heading is accepted only until the first point has been read; later it is an error like
    // any other text.
    if (parts.size() == 2 && points.empty() && parts[0] == "lat" && parts[1] == "lon") continue;
    if (parts.size() != 2 || !readPoint(parts[0], parts[1], point)) {
      why = "line " + std::to_string(number) + ": expected lat,lon in degrees (-90..90, -180..180)";
      return false;
    }
    points.push_back(point);
  }
  if (points.empty()) {
    why = "no points: expected lines of lat,lon in degrees";
    return false;
  }
  return true;
}

}  // namespace kl::sim
