/*
 * Sorts packets into bands by distance and renders the result twice, as summary lines and as JSON.
 * distanceFigures does the arithmetic once, and distanceSummaryText and distanceJson only format
 * the DistanceFigures it returns, so both show the same numbers. distanceFigures leaves the base
 * unset: a caller that wants it in the JSON sets it afterwards.
 */
#include "record/distance_bands.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "record/chart.h"
#include "record/json_lines.h"
#include "record/positions.h"

namespace kl {

namespace {

constexpr size_t kSummaryWidth = 78;

std::string metresText(double metres) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f m", metres);
  return text;
}

std::string bandText(const DistanceBand& band, bool echo) {
  std::string text = std::to_string(band.fromMetres) + "-" + std::to_string(band.toMetres) + " m " +
                     std::to_string(band.delivery.delivered) + "/" +
                     std::to_string(band.delivery.sent);
  if (const auto percent = band.delivery.percent()) text += " (" + percentText(*percent) + ")";
  if (echo) text += " " + counted(band.intactEchoes, "intact echo", "intact echoes");
  return text;
}

}  // namespace

DistanceFigures distanceFigures(const std::vector<PlacedOutcome>& outcomes, int bandMetres,
                                double rangeAtPercent, bool echo) {
  DistanceFigures figures;
  // At least 1, because the distance is divided by it below.
  figures.bandMetres = std::clamp(bandMetres, 1, kMostBandMetres);
  figures.rangeAtPercent = rangeAtPercent;
  figures.echo = echo;
  // Ordered by band index, so the bands come out nearest first, which the range loop below relies
  // on. A band exists only once a packet falls in it.
  std::map<long long, DistanceBand> bands;
  for (const PlacedOutcome& outcome : outcomes) {
    if (!outcome.distanceMetres) {
      figures.noPosition += 1;
      continue;
    }
    const double distance = std::max(0.0, *outcome.distanceMetres);
    // The lower edge belongs to the band: with bands of 100 m, both 200 m and 250 m give index 2,
    // the band 200-300.
    const auto index = static_cast<long long>(distance / figures.bandMetres);
    DistanceBand& band = bands[index];
    band.fromMetres = static_cast<int>(index * figures.bandMetres);
    band.toMetres = band.fromMetres + figures.bandMetres;
    band.delivery.sent += 1;
    if (outcome.delivered) {
      band.delivery.delivered += 1;
      figures.farthestDeliveredMetres =
          std::max(figures.farthestDeliveredMetres.value_or(0), distance);
    }
    if (outcome.intactEcho) band.intactEchoes += 1;
  }
  for (const auto& [index, band] : bands) figures.bands.push_back(band);
  // Stops at the first band below the percentage, even if a farther one recovers. Empty bands are
  // not in the list and so do not end the range: at 90%, 10/10 in 0-100, 19/20 in 200-300 and 8/10
  // in 300-400 give a range of 300.
  for (const DistanceBand& band : figures.bands) {
    if (band.delivery.percent().value_or(0) < rangeAtPercent) break;
    figures.rangeMetres = band.toMetres;
  }
  return figures;
}

std::string distanceSummaryText(const DistanceFigures& figures) {
  std::string out;
  if (!figures.bands.empty()) {
    std::string line = "by distance:";
    bool first = true;
    for (const DistanceBand& band : figures.bands) {
      const std::string item = bandText(band, figures.echo);
      // The 2 is the ", " before the item. The first band stays on the heading's line whatever its
      // length, so no line holds the heading alone.
      if (!first && line.size() + 2 + item.size() > kSummaryWidth) {
        out += line + ",\n";
        line = "    " + item;
      } else {
        line += (first ? " " : ", ") + item;
      }
      first = false;
    }
    out += line + "\n";
    out += "farthest delivered: " +
           (figures.farthestDeliveredMetres ? metresText(*figures.farthestDeliveredMetres)
                                            : std::string{"none"}) +
           "\n";
    out +=
        "range at " + shortNumber(figures.rangeAtPercent) + "%: " +
        (figures.rangeMetres ? std::to_string(*figures.rangeMetres) + " m" : std::string{"none"}) +
        "\n";
  }
  if (!figures.bands.empty() || figures.noPosition > 0) {
    out += "no position: " + counted(figures.noPosition, "packet", "packets") + "\n";
  }
  return out;
}

std::string distanceJson(const DistanceFigures& figures) {
  std::string bands = "[";
  for (const DistanceBand& band : figures.bands) {
    // The text starts as "[", so a size above 1 means a band is already in it.
    if (bands.size() > 1) bands += ',';
    JsonObject one;
    one.add("from_m", band.fromMetres)
        .add("to_m", band.toMetres)
        .add("packets", band.delivery.sent)
        .add("delivered", band.delivery.delivered);
    if (const auto percent = band.delivery.percent()) one.add("percent", *percent);
    if (figures.echo) one.add("intact_echoes", band.intactEchoes);
    bands += one.str();
  }
  bands += "]";
  JsonObject distance;
  distance.add("band_m", figures.bandMetres).addRaw("bands", bands);
  // An unknown farthest distance or range is written as null, so these two keys are present in
  // every object; "base" below is left out instead.
  if (figures.farthestDeliveredMetres) {
    distance.add("farthest_delivered_m", *figures.farthestDeliveredMetres);
  } else {
    distance.addNull("farthest_delivered_m");
  }
  if (figures.rangeMetres) {
    distance.add("range_m", *figures.rangeMetres);
  } else {
    distance.addNull("range_m");
  }
  distance.add("range_at", figures.rangeAtPercent).add("no_position", figures.noPosition);
  if (figures.base) {
    distance.addRaw("base", JsonObject{}
                                .addRaw("lat", degreesText(figures.base->lat))
                                .addRaw("lon", degreesText(figures.base->lon))
                                .str());
  }
  return distance.str();
}

}  // namespace kl
