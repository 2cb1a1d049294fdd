// Where the local units are over time (a drive or a route), the fix their GPS receiver tells, and
// what the distance from the base costs the radio.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sim/geodesy.h"
#include "sim/nmea.h"
#include "sim/sim_options.h"

namespace kl::sim {

// A drive or a route was given.
bool hasTrack(const SimOptions& options);
// The start point, where the remote units are.
GeoPoint basePoint(const SimOptions& options);
// Where the local units are `t` seconds after the start: on a drive, SPEED x t metres along it;
// on a route, the point of the whole second, round the route again after its last point.
GeoPoint positionAt(const SimOptions& options, double t);
// The fix for time `t`: its position, and speed and course towards the position a second later.
Fix fixAt(const SimOptions& options, double t);
// The loss a radio attempt suffers `distance` metres from the base with --range `range`: none up
// to 0.7 x range, rising linearly to 100 % at 1.3 x range; none at all when range is 0.
double rangeLossPercent(double distance, double range);

// "LAT,LON,BEARING,SPEED"; false with the rule in `why`.
bool parseDrive(std::string_view text, Drive& drive, std::string& why);
// CSV of "lat,lon" lines (blank lines, # comments and a "lat,lon" heading are skipped); false with
// the line and the rule in `why`.
bool parseRoute(std::string_view text, std::vector<GeoPoint>& points, std::string& why);

}  // namespace kl::sim
