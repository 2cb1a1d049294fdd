// Where a session's packets had their outcomes: the fix fresh at each event (the log's "pos"),
// every packet's outcome with its place, and the track driven, from which come the delivery by
// distance in the summary and the map at the end. Kept only when positions are asked for.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "device/gps_client.h"
#include "device/gpsd_reports.h"
#include "device/record_files.h"
#include "record/distance_bands.h"
#include "record/drive_map.h"
#include "record/echo_join.h"
#include "record/geodesy.h"
#include "record/link_event.h"
#include "record/log_reader.h"
#include "record/positions.h"

namespace kl {

// What the command line asks of positions.
struct PositionOptions {
  bool enabled = false;  // --gps
  GpsdAddress gpsd;
  std::optional<GeoPoint> base;  // none: the session's first fix
  int bandMetres = kDefaultBandMetres;
  double rangeAtPercent = kDefaultRangeAtPercent;
  std::string mapPath;  // empty: no map
};

struct PositionRecord {
  PositionOptions options;
  PositionBase base;
  // The fix fresh now, none without one: gpsd's through the host devices, or the tests' own.
  std::function<std::optional<GpsFix>()> fixNow;
  // The packets' outcomes (those that count for the delivery) with their messages' echoes and,
  // with a map, the track: the positions the log's lines carry, so that a map drawn again from
  // the log is the same.
  DriveMap map;
  EchoJoin echoes;
  // The position the last placed event's line carries, as the line writes it.
  std::optional<LoggedPosition> linePosition;
  // Lead-byte attempts of the packets sent and not yet answered, by message and packet.
  std::map<std::pair<int, int>, int> attempts;
  OutputFile mapFile;    // checked at the start, written at the end
  std::string mapError;  // why the map could not be written
};

void startPositions(PositionRecord& record, const PositionOptions& options);

// One event at `time`: the packet's outcome kept with the fix fresh now. Returns the event's
// "pos" object, empty without a fresh fix (or without positions asked for).
std::string placeEvent(PositionRecord& record, const LinkEvent& event, const WallTime& time);

// A line of a log read back, as placeEvent placed its event in the session: its position as the
// line gives it. A line of a kind the reader leaves aside (gps) has no event and adds to the track.
void placeLoggedLine(PositionRecord& record, const LogLine& line);

// A fix as gpsd reported it: the base, when none is given, is the session's first fix.
void takeTrackFix(PositionRecord& record, const GpsFix& fix, const WallTime& time);

// The delivery by distance of the packets so far.
DistanceFigures positionFigures(const PositionRecord& record);

// The map's document with `title` at its head.
std::string mapContents(PositionRecord& record, std::string_view title);

}  // namespace kl
