// Maps of a drive test: where each packet's outcome came, the track driven and the base, written
// as GeoJSON, KML 2.2, GPX 1.1 or an SVG plan view in metres from the base that needs no tiles.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/distance_bands.h"
#include "record/geodesy.h"

namespace kl {

enum class MapOutcome : uint8_t { delivered, retried, failed, timeout, noStatus };
// "delivered", "retried", "failed", "time-out", "no status".
std::string_view mapOutcomeName(MapOutcome outcome);

struct TrackPoint {
  std::string time;  // ISO 8601 with the UTC offset
  GeoPoint where;
};

// One packet's outcome, and where it came when a position was fresh.
struct MapPacket {
  std::string time;
  int message = 0;
  int packet = 0;
  MapOutcome outcome = MapOutcome::noStatus;
  std::string status;  // the status text, "time-out" or "no status"
  std::optional<double> statusMilliseconds;
  int attempts = 1;
  std::optional<GeoPoint> position;
  std::optional<double> distanceMetres;
  std::optional<std::string> echo;  // the echo's result: intact, corrupted, late, missing
  std::optional<double> roundTripMilliseconds;
};

struct DriveMap {
  std::optional<GeoPoint> base;
  std::vector<TrackPoint> track;
  std::vector<MapPacket> packets;
  std::string title;  // a few lines, as the chart's
  int bandMetres = kDefaultBandMetres;
  double rangeAtPercent = kDefaultRangeAtPercent;
  bool echo = false;  // the session watched its messages' echoes
};

enum class MapFormat : uint8_t { geoJson, kml, gpx, svg };
// By the file name's extension: .geojson or .json, .kml, .gpx, .svg (any case); none for others.
std::optional<MapFormat> mapFormatFor(std::string_view path);

// RFC 7946: a FeatureCollection of the base (a Point, "role":"base"), the track (a LineString)
// and one Point for each packet with a position.
std::string geoJsonMap(const DriveMap& map);
// KML 2.2: placemarks styled green, amber, red or grey by outcome, the track and the base.
std::string kmlMap(const DriveMap& map);
// GPX 1.1: the base and the packets as waypoints, the track as trk/trkseg/trkpt.
std::string gpxMap(const DriveMap& map);
// A plan view in metres east and north of the base: range rings at the bands, the track, the
// packets in the chart's colours, the range at rangeAtPercent, a legend and the title.
std::string planViewSvg(const DriveMap& map);

std::string mapDocument(const DriveMap& map, MapFormat format);

// The delivery by distance of the packets on the map (their distance, or their position's from
// the base).
DistanceFigures mapDistanceFigures(const DriveMap& map);

}  // namespace kl
