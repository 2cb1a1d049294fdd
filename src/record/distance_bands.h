// Delivery by distance from the base: for each band of a fixed width the packets, how many were
// delivered and how many of their messages came back intact, the farthest delivered packet, and
// the range: how far delivery holds at a given percentage.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "record/geodesy.h"
#include "record/link_statistics.h"

namespace kl {

inline constexpr int kDefaultBandMetres = 100;
inline constexpr int kMostBandMetres = 100000;
inline constexpr double kDefaultRangeAtPercent = 90;

// One packet's outcome where it happened. Only packets that count for the delivery belong here.
struct PlacedOutcome {
  std::optional<double> distanceMetres;  // none: no fresh position then
  bool delivered = false;                // RX OK or RX OK ON n
  // The message's echo came back intact; set on the packet that carries its message's echo.
  bool intactEcho = false;
};

struct DistanceBand {
  int fromMetres = 0;
  int toMetres = 0;
  Delivery delivery;
  int intactEchoes = 0;
};

struct DistanceFigures {
  int bandMetres = kDefaultBandMetres;
  double rangeAtPercent = kDefaultRangeAtPercent;
  bool echo = false;                // the echoes are counted (a range test with echoes)
  std::vector<DistanceBand> bands;  // the bands that hold packets, nearest first
  std::optional<double> farthestDeliveredMetres;
  // The outer edge of the farthest band such that it and every nearer band with packets deliver
  // at least rangeAtPercent; none when the nearest band already falls short.
  std::optional<int> rangeMetres;
  int noPosition = 0;
  // Where the distances are measured from, when known: a map drawn again from the log needs it.
  std::optional<GeoPoint> base;
};

// `bandMetres` 1..kMostBandMetres.
DistanceFigures distanceFigures(const std::vector<PlacedOutcome>& outcomes, int bandMetres,
                                double rangeAtPercent, bool echo);

// The summary's lines about distance: the bands (wrapped to the summary's width), the farthest
// delivered packet, the range, and the packets without a position. Only the last when no packet
// had a position; empty when there were no packets.
std::string distanceSummaryText(const DistanceFigures& figures);
// The summary event's "distance" object.
std::string distanceJson(const DistanceFigures& figures);

}  // namespace kl
