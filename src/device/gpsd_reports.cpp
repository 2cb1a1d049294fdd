/*
 * Turns the bytes of a gpsd connection into a current fix and a list of changes. takeGpsdBytes
 * joins the bytes into lines, parseGpsdReport makes a record of each line it knows, and takeReport
 * applies that record to the GpsdStream. The fix is renewed by every usable position, but a change
 * is added only when the mode differs from the last one reported. All state lives in the stream,
 * so bytes must be given in the order they came, with a new stream for each connection.
 */
#include "device/gpsd_reports.h"

#include <nlohmann/json.hpp>

namespace kl {

namespace {

// gpsd's longest reports (SKY with every satellite) stay well below this.
constexpr size_t kLongestLine = 64 * 1024;

// The type is checked first because get<double>() throws on a value that is not a number.
std::optional<double> numberMember(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  if (found == object.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// A missing member and one of another type both give an empty string, which the callers treat as
// absent.
std::string textMember(const nlohmann::json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string{};
}

GpsdPosition positionOf(const nlohmann::json& tpv) {
  GpsdPosition position;
  position.device = textMember(tpv, "device");
  const std::optional<double> mode = numberMember(tpv, "mode");
  const std::optional<double> lat = numberMember(tpv, "lat");
  const std::optional<double> lon = numberMember(tpv, "lon");
  // The device is already filled in, so a report without a fix can still announce the receiver.
  // Mode 3 without a longitude counts as no fix, not as 2D.
  if (!mode || *mode < 2 || !lat || !lon) return position;
  position.mode = *mode >= 3 ? FixMode::threeD : FixMode::twoD;
  position.lat = *lat;
  position.lon = *lon;
  if (position.mode == FixMode::threeD) {
    // Older gpsd names the height above sea level "alt".
    position.altitude = numberMember(tpv, "altMSL");
    if (!position.altitude) position.altitude = numberMember(tpv, "alt");
  }
  return position;
}

// Connected, once gpsd names its receiver: at once when it has one, else when one comes.
void announce(GpsdStream& stream, const std::string& device, std::vector<GpsChange>& changes) {
  // DEVICES and later positions may all name a device; only the first one on a connection is
  // announced.
  if (stream.announced) return;
  stream.announced = true;
  changes.push_back({.kind = GpsChangeKind::connected,
                     .version = stream.version,
                     .device = device,
                     .mode = FixMode::none});
}

void takeReport(GpsdStream& stream, const GpsdReport& report, double now,
                std::vector<GpsChange>& changes) {
  if (const auto* version = std::get_if<GpsdVersion>(&report)) {
    // Only remembered: announce puts it into the connected change, where it is empty if no VERSION
    // came before.
    stream.version = version->release;
    return;
  }
  if (const auto* devices = std::get_if<GpsdDevices>(&report)) {
    if (!devices->paths.empty()) announce(stream, devices->paths.front(), changes);
    return;
  }
  const auto& position = std::get<GpsdPosition>(report);
  // Comes before the mode is looked at, so connected precedes the first fix or noFix in the list.
  if (!position.device.empty()) announce(stream, position.device, changes);
  if (position.mode == FixMode::none) {
    // A report without a fix ends the old one now, without waiting for it to go stale.
    stream.fix.reset();
  } else {
    stream.fix = GpsFix{.lat = position.lat,
                        .lon = position.lon,
                        .altitude = position.altitude,
                        .mode = position.mode,
                        .at = now};
  }
  // reportedMode starts out empty, so the first position makes a change even when it has no fix.
  // Modes none, none, 2D, 2D, 3D give three changes: noFix, fix, fix.
  if (stream.reportedMode == position.mode) return;
  stream.reportedMode = position.mode;
  GpsChange change;
  change.kind = position.mode == FixMode::none ? GpsChangeKind::noFix : GpsChangeKind::fix;
  change.mode = position.mode;
  changes.push_back(std::move(change));
}

}  // namespace

std::string_view fixModeName(FixMode mode) {
  switch (mode) {
    case FixMode::twoD:
      return "2d";
    case FixMode::threeD:
      return "3d";
    case FixMode::none:
      break;
  }
  return "none";
}

std::optional<GpsdReport> parseGpsdReport(std::string_view line) {
  // With `false` a malformed line gives a discarded value instead of an exception, so bad input
  // costs just that line.
  const nlohmann::json report = nlohmann::json::parse(line, nullptr, false);
  if (report.is_discarded() || !report.is_object()) return std::nullopt;
  const std::string kind = textMember(report, "class");
  if (kind == "VERSION") return GpsdVersion{.release = textMember(report, "release")};
  if (kind == "DEVICES") {
    GpsdDevices devices;
    const auto list = report.find("devices");
    if (list != report.end() && list->is_array()) {
      for (const nlohmann::json& device : *list) {
        if (!device.is_object()) continue;
        std::string path = textMember(device, "path");
        if (!path.empty()) devices.paths.push_back(std::move(path));
      }
    }
    return devices;
  }
  // A receiver gpsd has just found.
  if (kind == "DEVICE") {
    GpsdDevices devices;
    std::string path = textMember(report, "path");
    // gpsd reports a receiver it closed with "activated":0.
    const auto activated = report.find("activated");
    // Only the number 0 means closed; a missing member or a text value leaves the receiver counted
    // as open. A closed one gives an empty list, which takeReport passes over.
    const bool closed = activated != report.end() && activated->is_number() && *activated == 0;
    if (!path.empty() && !closed) {
      devices.paths.push_back(std::move(path));
    }
    return devices;
  }
  if (kind == "TPV") return positionOf(report);
  return std::nullopt;
}

// A read can end anywhere in a line: `{"class":"VER` waits in `pending` until a later call brings
// the rest and its newline. One call may also complete several lines.
void takeGpsdBytes(GpsdStream& stream, std::string_view bytes, double now,
                   std::vector<GpsChange>& changes) {
  while (!bytes.empty()) {
    const size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (!stream.discarding) {
      // Tested before appending, so `pending` never grows past 65536 bytes. The rest of an
      // overlong line is dropped up to its newline, and the line after it is read normally.
      if (stream.pending.size() + piece.size() > kLongestLine) {
        stream.pending.clear();
        stream.discarding = true;
      } else {
        stream.pending += piece;
      }
    }
    if (end == std::string_view::npos) return;
    bytes.remove_prefix(end + 1);
    if (!stream.discarding) {
      if (const auto report = parseGpsdReport(stream.pending)) {
        takeReport(stream, *report, now, changes);
      }
    }
    stream.pending.clear();
    stream.discarding = false;
  }
}

std::optional<GpsFix> freshFix(const GpsdStream& stream, double now) {
  // The limit itself still counts: a fix that came at 10 is given at 12 but not at 12.1.
  if (!stream.fix || now - stream.fix->at > kFixFreshSeconds) return std::nullopt;
  return stream.fix;
}

}  // namespace kl
