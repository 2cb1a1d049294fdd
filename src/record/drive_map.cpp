/*
 * Turns a DriveMap into the text of a map in one of four formats: GeoJSON, KML, GPX or a plan view
 * in SVG. mapFormatFor picks the format from a file name and mapDocument calls the writer for it;
 * the writers return strings and keep no state between calls. Each of them leaves out packets
 * without a position, though mapDistanceFigures still counts those. Outcomes go through
 * chartOutcome to get their colours, so the marks match the chart's.
 */
#include "record/drive_map.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>

#include "record/chart.h"
#include "record/json_lines.h"
#include "record/positions.h"

namespace kl {

namespace {

// The most range rings drawn: beyond it the rings go every few bands.
constexpr int kMostRings = 40;
// The layout in SVG units. The plot runs from 130 to 770 across a width of 900, which leaves equal
// margins and puts its middle at 450.
constexpr double kSvgWidth = 900;
constexpr double kPlotSize = 640;
constexpr double kSvgLeft = 130;
constexpr double kTitleTop = 24;
constexpr double kLineHeight = 16;
constexpr double kMarkRadius = 4;
constexpr std::string_view kTrackColor = "#5a6f8c";
constexpr std::string_view kRingColor = "#c8c8c8";
constexpr std::string_view kRangeColor = "#1f5fbf";

// Copies the parts into `out` before it returns, so callers may pass temporaries such as
// shortNumber(...) inside the braces: they live until the call ends. A list of such views stored
// in a variable first would dangle.
void put(std::string& out, std::initializer_list<std::string_view> parts) {
  for (std::string_view part : parts) out += part;
}

// Folds the map's five outcomes into the chart's four, with time-out and no status sharing one.
// Without a default label a compiler can warn when MapOutcome gains a value that is not handled
// here.
PacketOutcome chartOutcome(MapOutcome outcome) {
  switch (outcome) {
    case MapOutcome::delivered:
      return PacketOutcome::delivered;
    case MapOutcome::retried:
      return PacketOutcome::deliveredOnRetry;
    case MapOutcome::failed:
      return PacketOutcome::fault;
    case MapOutcome::timeout:
    case MapOutcome::noStatus:
      break;
  }
  return PacketOutcome::noStatus;
}

// The style (and SVG class) of each outcome; a time-out looks as no status does.
std::string_view styleName(MapOutcome outcome) {
  // These names serve both as SVG classes and as KML style ids, so each one returned here needs
  // its Style in kmlMap.
  switch (chartOutcome(outcome)) {
    case PacketOutcome::delivered:
      return "delivered";
    case PacketOutcome::deliveredOnRetry:
      return "retried";
    case PacketOutcome::fault:
      return "failed";
    case PacketOutcome::noStatus:
      break;
  }
  return "none";
}

// A packet delivered on a retry counts in full towards the delivery by distance.
bool deliveredOutcome(MapOutcome outcome) {
  return outcome == MapOutcome::delivered || outcome == MapOutcome::retried;
}

// Where distances are measured from: the base, or else the first position known.
std::optional<GeoPoint> centreOf(const DriveMap& map) {
  // The order matters when there is no base: the start of the track wins over the first packet
  // with a position. None means that neither the track nor any packet has a position.
  if (map.base) return map.base;
  if (!map.track.empty()) return map.track.front().where;
  for (const MapPacket& packet : map.packets) {
    if (packet.position) return packet.position;
  }
  return std::nullopt;
}

std::string packetName(const MapPacket& packet) {
  return "message " + std::to_string(packet.message) + " packet " + std::to_string(packet.packet);
}

// "RX OK ON 2, 412 ms, 3 attempts, 205.3 m, echo intact 1830 ms".
std::string packetDescription(const MapPacket& packet) {
  std::string text = packet.status;
  if (packet.statusMilliseconds) text += ", " + shortNumber(*packet.statusMilliseconds) + " ms";
  text += ", " + counted(packet.attempts, "attempt", "attempts");
  if (packet.distanceMetres) text += ", " + shortNumber(*packet.distanceMetres) + " m";
  if (packet.echo) {
    text += ", echo " + *packet.echo;
    if (packet.roundTripMilliseconds)
      text += " " + shortNumber(*packet.roundTripMilliseconds) + " ms";
  }
  return text;
}

// Longitude first, the order that both GeoJSON and KML require. GPX names its two attributes, so
// gpxPoint does not use this.
std::string lonLat(const GeoPoint& point) {
  return degreesText(point.lon) + "," + degreesText(point.lat);
}

std::string geoJsonPoint(const GeoPoint& point) {
  return R"({"type":"Point","coordinates":[)" + lonLat(point) + "]}";
}

// The geometry is spliced in as it stands, so it must already be valid JSON.
std::string feature(const std::string& geometry, const JsonObject& properties) {
  return R"({"type":"Feature","geometry":)" + geometry + R"(,"properties":)" + properties.str() +
         "}";
}

// aabbggrr, as KML writes a colour, from the chart's #rrggbb.
std::string kmlColor(std::string_view rgb) {
  // The leading "ff" is full opacity, and the red and blue pairs change places: "#5a6f8c" becomes
  // "ff8c6f5a". The input must be a '#' and six digits, since the pairs are cut out by position.
  const std::string hex{rgb.substr(1)};
  return "ff" + hex.substr(4, 2) + hex.substr(2, 2) + hex.substr(0, 2);
}

// Escapes both arguments, so callers pass plain text; escaping beforehand would show the entities
// to the reader.
std::string kmlData(std::string_view name, std::string_view value) {
  return "<Data name=\"" + xmlEscaped(name) + "\"><value>" + xmlEscaped(value) + "</value></Data>";
}

// Leaves the element open: the caller adds the children and the closing tag.
std::string gpxPoint(std::string_view element, const GeoPoint& point) {
  return "<" + std::string{element} + " lat=\"" + degreesText(point.lat) + "\" lon=\"" +
         degreesText(point.lon) + "\">";
}

// A ring step: a whole number of bands, so that at most kMostRings rings fit `extent`.
int ringStep(int bandMetres, double extent) {
  // Doubles the step until the rings fit. For bands of 100 m and an extent of 10000 m, 100 rings
  // and then 50 are too many, so the step ends at 400 m with 25 rings.
  int bands = 1;
  while (extent / (static_cast<double>(bandMetres) * bands) > kMostRings) bands *= 2;
  return bandMetres * bands;
}

}  // namespace

// Keeps time-out and no status apart, unlike styleName, so the data in the GeoJSON, KML and GPX
// files still tells them apart where the colours do not.
std::string_view mapOutcomeName(MapOutcome outcome) {
  switch (outcome) {
    case MapOutcome::delivered:
      return "delivered";
    case MapOutcome::retried:
      return "retried";
    case MapOutcome::failed:
      return "failed";
    case MapOutcome::timeout:
      return "time-out";
    case MapOutcome::noStatus:
      break;
  }
  return "no status";
}

std::optional<MapFormat> mapFormatFor(std::string_view path) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  // A dot ahead of the last slash belongs to a directory: "runs.v2/drive" has no extension and
  // gives no format.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return std::nullopt;
  }
  std::string extension{path.substr(dot + 1)};
  // Lowers ASCII letters only and without the locale, so "drive.KML" is KML everywhere.
  for (char& c : extension) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (extension == "geojson" || extension == "json") return MapFormat::geoJson;
  if (extension == "kml") return MapFormat::kml;
  if (extension == "gpx") return MapFormat::gpx;
  if (extension == "svg") return MapFormat::svg;
  return std::nullopt;
}

// Converts the packets for distanceFigures. A distance recorded with the packet takes precedence;
// only when it is missing is one worked out from the packet's position and the centre. A packet
// with neither is passed on all the same, and is counted there as having no position.
DistanceFigures mapDistanceFigures(const DriveMap& map) {
  const std::optional<GeoPoint> centre = centreOf(map);
  std::vector<PlacedOutcome> outcomes;
  // One packet with an echo result of any kind is enough to turn the echo counts on, even if the
  // map itself does not say so.
  bool echo = map.echo;
  for (const MapPacket& packet : map.packets) {
    PlacedOutcome placed{.distanceMetres = packet.distanceMetres,
                         .delivered = deliveredOutcome(packet.outcome),
                         .intactEcho = packet.echo == "intact"};
    if (!placed.distanceMetres && packet.position && centre) {
      placed.distanceMetres = distanceMetres(*centre, *packet.position);
    }
    echo = echo || packet.echo.has_value();
    outcomes.push_back(placed);
  }
  DistanceFigures figures = distanceFigures(outcomes, map.bandMetres, map.rangeAtPercent, echo);
  // The map's own base and not the centre used above, which may be just the first known position.
  figures.base = map.base;
  return figures;
}

std::string geoJsonMap(const DriveMap& map) {
  std::vector<std::string> features;
  if (map.base) {
    features.push_back(feature(geoJsonPoint(*map.base), JsonObject{}.add("role", "base")));
  }
  if (!map.track.empty()) {
    // Both lists grow in the same loop, so times[i] belongs to coordinate i, and one test for
    // empty decides the comma of both.
    std::string coordinates;
    std::string times;
    for (const TrackPoint& point : map.track) {
      if (!coordinates.empty()) {
        coordinates += ',';
        times += ',';
      }
      coordinates += "[" + lonLat(point.where) + "]";
      times += jsonString(point.time);
    }
    // A LineString needs two positions: a track of one point is drawn as a point.
    const std::string geometry =
        map.track.size() >= 2 ? R"({"type":"LineString","coordinates":[)" + coordinates + "]}"
                              : geoJsonPoint(map.track.front().where);
    features.push_back(
        feature(geometry, JsonObject{}.add("role", "track").addRaw("times", "[" + times + "]")));
  }
  for (const MapPacket& packet : map.packets) {
    if (!packet.position) continue;
    JsonObject properties;
    properties.add("role", "packet")
        .add("time", packet.time)
        .add("message", packet.message)
        .add("packet", packet.packet)
        .add("outcome", mapOutcomeName(packet.outcome))
        .add("status", packet.status);
    // Status time and distance are written as null when unknown, so every packet has these keys.
    // The echo keys appear only when there is a value.
    if (packet.statusMilliseconds) {
      properties.add("status_ms", *packet.statusMilliseconds);
    } else {
      properties.addNull("status_ms");
    }
    properties.add("attempts", packet.attempts);
    if (packet.distanceMetres) {
      properties.add("distance_m", *packet.distanceMetres);
    } else {
      properties.addNull("distance_m");
    }
    if (packet.echo) properties.add("echo", *packet.echo);
    if (packet.roundTripMilliseconds)
      properties.add("round_trip_ms", *packet.roundTripMilliseconds);
    features.push_back(feature(geoJsonPoint(*packet.position), properties));
  }
  std::string out = R"({"type":"FeatureCollection","features":[)";
  // Commas go between features only, because JSON allows none after the last. With no features the
  // array is empty and still valid.
  for (size_t i = 0; i < features.size(); ++i) {
    if (i > 0) out += ",";
    out += "\n" + features[i];
  }
  out += "\n]}\n";
  return out;
}

std::string kmlMap(const DriveMap& map) {
  std::string kml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  kml += "<kml xmlns=\"http://www.opengis.net/kml/2.2\">\n<Document>\n";
  // The name is the title's first line, with a fixed one in its place when the title has no lines;
  // the description takes the whole title.
  kml += "<name>" +
         xmlEscaped(textLines(map.title).empty() ? "kltest" : textLines(map.title).front()) +
         "</name>\n";
  if (!map.title.empty()) kml += "<description>" + xmlEscaped(map.title) + "</description>\n";
  // Time-out is missing on purpose: styleName gives it "none", the same as no status, and listing
  // it would define that id twice.
  for (const MapOutcome outcome :
       {MapOutcome::delivered, MapOutcome::retried, MapOutcome::failed, MapOutcome::noStatus}) {
    put(kml, {"<Style id=\"", styleName(outcome), "\"><IconStyle><color>",
              kmlColor(outcomeColor(chartOutcome(outcome))),
              "</color><scale>0.8</scale></IconStyle></Style>\n"});
  }
  put(kml, {"<Style id=\"track\"><LineStyle><color>", kmlColor(kTrackColor),
            "</color><width>3</width></LineStyle></Style>\n"});
  if (map.base) {
    kml += "<Placemark><name>base</name><Point><coordinates>" + lonLat(*map.base) +
           "</coordinates></Point></Placemark>\n";
  }
  // A LineString needs two positions. A track of one point is left out here, while geoJsonMap
  // draws it as a point.
  if (map.track.size() >= 2) {
    kml +=
        "<Placemark><name>track</name><styleUrl>#track</styleUrl><LineString><tessellate>1</"
        "tessellate><coordinates>";
    for (size_t i = 0; i < map.track.size(); ++i) {
      if (i > 0) kml += ' ';
      kml += lonLat(map.track[i].where);
    }
    kml += "</coordinates></LineString></Placemark>\n";
  }
  for (const MapPacket& packet : map.packets) {
    if (!packet.position) continue;
    // The child elements follow the order that KML's schema sets: name, description, time, style,
    // extended data, then the geometry. Put a new element in its place in that order.
    kml += "<Placemark><name>" + xmlEscaped(packetName(packet)) + "</name><description>" +
           xmlEscaped(packetDescription(packet)) + "</description>";
    if (!packet.time.empty())
      kml += "<TimeStamp><when>" + xmlEscaped(packet.time) + "</when></TimeStamp>";
    put(kml, {"<styleUrl>#", styleName(packet.outcome), "</styleUrl><ExtendedData>",
              kmlData("outcome", mapOutcomeName(packet.outcome)), kmlData("status", packet.status),
              kmlData("attempts", std::to_string(packet.attempts))});
    if (packet.distanceMetres) kml += kmlData("distance_m", shortNumber(*packet.distanceMetres));
    if (packet.echo) kml += kmlData("echo", *packet.echo);
    if (packet.roundTripMilliseconds) {
      kml += kmlData("round_trip_ms", shortNumber(*packet.roundTripMilliseconds));
    }
    kml += "</ExtendedData><Point><coordinates>" + lonLat(*packet.position) +
           "</coordinates></Point></Placemark>\n";
  }
  kml += "</Document>\n</kml>\n";
  return kml;
}

std::string gpxMap(const DriveMap& map) {
  std::string gpx = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  gpx += "<gpx version=\"1.1\" creator=\"kltest\" xmlns=\"http://www.topografix.com/GPX/1/1\">\n";
  const std::vector<std::string> titleLines = textLines(map.title);
  // With no title lines the metadata is left out, since there is no name to put in it.
  if (!titleLines.empty()) {
    gpx += "<metadata><name>" + xmlEscaped(titleLines.front()) + "</name></metadata>\n";
  }
  // GPX keeps the waypoints ahead of the tracks.
  if (map.base) gpx += gpxPoint("wpt", *map.base) + "<name>base</name><type>base</type></wpt>\n";
  for (const MapPacket& packet : map.packets) {
    if (!packet.position) continue;
    gpx += gpxPoint("wpt", *packet.position);
    // The schema fixes the order of a waypoint's children too: time, name, desc, type.
    if (!packet.time.empty()) gpx += "<time>" + xmlEscaped(packet.time) + "</time>";
    put(gpx, {"<name>", xmlEscaped(packetName(packet)), "</name><desc>",
              xmlEscaped(packetDescription(packet)), "</desc><type>",
              mapOutcomeName(packet.outcome), "</type></wpt>\n"});
  }
  // A track segment may hold a single point, so unlike in KML even a track of one is written.
  if (!map.track.empty()) {
    gpx += "<trk><name>track</name><trkseg>\n";
    for (const TrackPoint& point : map.track) {
      gpx += gpxPoint("trkpt", point.where);
      if (!point.time.empty()) gpx += "<time>" + xmlEscaped(point.time) + "</time>";
      gpx += "</trkpt>\n";
    }
    gpx += "</trkseg></trk>\n";
  }
  gpx += "</gpx>\n";
  return gpx;
}

// Works in three steps: it turns positions into metres east and north of the centre, finds the
// extent that holds them all, then draws with one scale for both axes. SVG paints later elements
// over earlier ones, so the order of drawing puts the track over the rings and the marks over the
// track.
std::string planViewSvg(const DriveMap& map) {
  const std::vector<std::string> titleLines = textLines(map.title);
  const std::optional<GeoPoint> centre = centreOf(map);
  const DistanceFigures figures = mapDistanceFigures(map);

  // The plan is square, metres the same on both axes, the base in the middle.
  double extent = map.bandMetres;
  std::vector<PlanOffset> track;
  // The pointers refer to elements of map.packets, which stay put because the map is const and
  // outlives this call.
  std::vector<std::pair<PlanOffset, const MapPacket*>> marks;
  if (centre) {
    for (const TrackPoint& point : map.track) track.push_back(planOffset(*centre, point.where));
    for (const MapPacket& packet : map.packets) {
      if (packet.position) marks.emplace_back(planOffset(*centre, *packet.position), &packet);
    }
  }
  // The extent is half the side of the square, so the larger of the two offsets counts and not the
  // distance: a point 300 m east and 450 m south needs 450. Points near a corner may therefore lie
  // outside the outermost ring.
  for (const PlanOffset& at : track)
    extent = std::max({extent, std::fabs(at.east), std::fabs(at.north)});
  for (const auto& [at, packet] : marks) {
    extent = std::max({extent, std::fabs(at.east), std::fabs(at.north)});
  }
  // Makes room for the range circle, whose radius is a band's outer edge and can lie beyond every
  // mark.
  if (figures.rangeMetres) extent = std::max(extent, static_cast<double>(*figures.rangeMetres));
  const int step = ringStep(map.bandMetres, extent);
  // Rounds up to a whole number of steps, so the outermost ring touches the plot's edge: 450 m
  // with a step of 100 becomes 500. The small subtraction keeps a rounding error, such as
  // 4.0000000001 steps, from adding an empty ring.
  extent = std::ceil(extent / step - 1e-6) * step;

  // The plot moves down with the number of title lines: three lines give 24 + 48 + 16 = 88.
  const double top = kTitleTop + kLineHeight * static_cast<double>(titleLines.size()) + 16;
  const double half = kPlotSize / 2;
  const double middleX = kSvgLeft + half;
  const double middleY = top + half;
  const double scale = half / extent;
  // SVG's y grows downwards, so north is subtracted and east added. With an extent of 500 the
  // scale is 320 / 500 = 0.64, and 250 m east lands at x 450 + 160 = 610.
  const auto x = [&](double east) { return shortNumber(middleX + east * scale); };
  const auto y = [&](double north) { return shortNumber(middleY - north * scale); };
  // The 110 below the plot holds the axis caption at 20 and the legend, whose last row is at 82. A
  // longer legend needs more here.
  const double height = top + kPlotSize + 110;

  std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  put(svg, {"<svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"",
            shortNumber(kSvgWidth), "\" height=\"", shortNumber(height), "\" viewBox=\"0 0 ",
            shortNumber(kSvgWidth), " ", shortNumber(height), "\">\n"});
  svg += "<title>" + xmlEscaped(map.title) + "</title>\n";
  svg += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  svg += "<g class=\"title\" font-family=\"monospace\" font-size=\"13\" fill=\"#111\">\n";
  for (size_t i = 0; i < titleLines.size(); ++i) {
    // xml:space keeps runs of spaces, so indented lines in the title, such as wrapped distance
    // bands, keep their indent.
    put(svg, {"<text x=\"", shortNumber(kSvgLeft), "\" y=\"",
              shortNumber(kTitleTop + kLineHeight * static_cast<double>(i)),
              "\" xml:space=\"preserve\">", xmlEscaped(titleLines[i]), "</text>\n"});
  }
  svg += "</g>\n";

  put(svg, {"<g class=\"rings\" fill=\"none\" stroke=\"", kRingColor,
            "\" font-family=\"sans-serif\" font-size=\"10\">\n"});
  // The extent is a whole multiple of the step, so the comparison includes the outermost ring.
  // Each label ends at its ring's eastern point and so lies inside the ring.
  for (int ring = step; ring <= extent; ring += step) {
    put(svg, {"<circle class=\"ring\" cx=\"", x(0), "\" cy=\"", y(0), "\" r=\"",
              shortNumber(ring * scale), "\"/><text x=\"", x(ring), "\" y=\"",
              shortNumber(middleY - 3), "\" text-anchor=\"end\" fill=\"#888\" stroke=\"none\">",
              std::to_string(ring), " m</text>\n"});
  }
  put(svg, {"<line x1=\"", x(-extent), "\" y1=\"", y(0), "\" x2=\"", x(extent), "\" y2=\"", y(0),
            "\"/><line x1=\"", x(0), "\" y1=\"", y(-extent), "\" x2=\"", x(0), "\" y2=\"",
            y(extent), "\"/>\n</g>\n"});
  put(svg, {"<g class=\"axes\" font-family=\"sans-serif\" font-size=\"11\" fill=\"#333\">\n",
            "<text x=\"", x(0), "\" y=\"", shortNumber(top - 4),
            "\" text-anchor=\"middle\" font-weight=\"bold\">N</text>\n", "<text x=\"",
            shortNumber(middleX), "\" y=\"", shortNumber(top + kPlotSize + 20),
            "\" text-anchor=\"middle\">metres east (right) and north (up) of the base</text>\n",
            "</g>\n"});

  if (figures.rangeMetres) {
    const std::string label = "range at " + shortNumber(map.rangeAtPercent) +
                              "%: " + std::to_string(*figures.rangeMetres) + " m";
    put(svg, {"<g class=\"range\"><circle cx=\"", x(0), "\" cy=\"", y(0), "\" r=\"",
              shortNumber(*figures.rangeMetres * scale), "\" fill=\"none\" stroke=\"", kRangeColor,
              "\" stroke-width=\"2\" stroke-dasharray=\"8 4\"><title>", xmlEscaped(label),
              "</title></circle><text x=\"", x(0), "\" y=\"",
              shortNumber(middleY - *figures.rangeMetres * scale - 4),
              "\" text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"12\" fill=\"",
              kRangeColor, "\">", xmlEscaped(label), "</text></g>\n"});
  }
  // A single point makes no line, but it has already counted towards the extent above.
  if (track.size() >= 2) {
    std::string points;
    for (const PlanOffset& at : track) {
      if (!points.empty()) points += ' ';
      points += x(at.east) + "," + y(at.north);
    }
    put(svg, {"<polyline class=\"track\" fill=\"none\" stroke=\"", kTrackColor,
              "\" stroke-width=\"2\" points=\"", points, "\"/>\n"});
  }
  svg += "<g class=\"marks\">\n";
  for (const auto& [at, packet] : marks) {
    // The title inside each circle is what a browser shows as a tooltip. The class lets a style
    // sheet or a test find marks by outcome, while the fill gives the colour without one.
    put(svg, {"<circle class=\"mark ", styleName(packet->outcome), "\" cx=\"", x(at.east),
              "\" cy=\"", y(at.north), "\" r=\"", shortNumber(kMarkRadius), "\" fill=\"",
              outcomeColor(chartOutcome(packet->outcome)), "\"><title>",
              xmlEscaped(packetName(*packet) + ": " + packetDescription(*packet)),
              "</title></circle>\n"});
  }
  svg += "</g>\n";
  if (centre) {
    put(svg, {"<g class=\"base\"><rect x=\"", shortNumber(middleX - 5), "\" y=\"",
              shortNumber(middleY - 5),
              "\" width=\"10\" height=\"10\" fill=\"black\"><title>base</title></rect></g>\n"});
  } else {
    // Starts with the quote that closes the y attribute, so it must directly follow that number.
    // Without a centre there is no track and no mark either, yet the rings are still drawn.
    constexpr std::string_view kNoPositions =
        "\" text-anchor=\"middle\" font-family=\"sans-serif\" font-size=\"14\" "
        "fill=\"#333\">no positions</text>\n";
    put(svg, {"<text x=\"", shortNumber(middleX), "\" y=\"", shortNumber(middleY), kNoPositions});
  }

  struct Entry {
    std::string_view color;
    std::string_view text;
  };
  // One entry for each colour rather than for each map outcome, so time-out and no status share
  // the last.
  const Entry entries[] = {
      {outcomeColor(PacketOutcome::delivered), "delivered (RX OK)"},
      {outcomeColor(PacketOutcome::deliveredOnRetry), "delivered on a retry (RX OK ON n)"},
      {outcomeColor(PacketOutcome::fault), "failed (RF LINK FAULT)"},
      {outcomeColor(PacketOutcome::noStatus), "time-out or no status"},
  };
  const double legendTop = top + kPlotSize + 46;
  svg += "<g class=\"legend\" font-family=\"sans-serif\" font-size=\"12\" fill=\"#333\">\n";
  // Fills two columns 330 apart, row by row with 18 between rows: entry 3 goes in the right
  // column, second row.
  for (size_t i = 0; i < std::size(entries); ++i) {
    const double ex = kSvgLeft + (i % 2 == 0 ? 0 : 330);
    const size_t row = i / 2;
    const double ey = legendTop + 18.0 * static_cast<double>(row);
    put(svg, {"<circle cx=\"", shortNumber(ex + 5), "\" cy=\"", shortNumber(ey - 4), "\" r=\"",
              shortNumber(kMarkRadius), "\" fill=\"", entries[i].color, "\"/><text x=\"",
              shortNumber(ex + 14), "\" y=\"", shortNumber(ey), "\">", xmlEscaped(entries[i].text),
              "</text>\n"});
  }
  // The third row, just below the two rows of entries. A fifth entry would land on this line, so
  // move it down when adding one.
  const double lineY = legendTop + 36;
  put(svg, {"<line x1=\"", shortNumber(kSvgLeft), "\" y1=\"", shortNumber(lineY - 4), "\" x2=\"",
            shortNumber(kSvgLeft + 10), "\" y2=\"", shortNumber(lineY - 4), "\" stroke=\"",
            kTrackColor, "\" stroke-width=\"2\"/><text x=\"", shortNumber(kSvgLeft + 14), "\" y=\"",
            shortNumber(lineY), "\">track</text>\n"});
  // Gives the step actually used, which ringStep may have made larger than a band. The percentage
  // is shown even when no range circle was drawn.
  put(svg,
      {"<line x1=\"", shortNumber(kSvgLeft + 330), "\" y1=\"", shortNumber(lineY - 4), "\" x2=\"",
       shortNumber(kSvgLeft + 340), "\" y2=\"", shortNumber(lineY - 4), "\" stroke=\"", kRangeColor,
       "\" stroke-width=\"2\" stroke-dasharray=\"4 2\"/><text x=\"", shortNumber(kSvgLeft + 344),
       "\" y=\"", shortNumber(lineY), "\">range at ", shortNumber(map.rangeAtPercent),
       "%; rings every ", std::to_string(step), " m</text>\n"});
  svg += "</g>\n</svg>\n";
  return svg;
}

std::string mapDocument(const DriveMap& map, MapFormat format) {
  switch (format) {
    case MapFormat::geoJson:
      return geoJsonMap(map);
    case MapFormat::kml:
      return kmlMap(map);
    case MapFormat::gpx:
      return gpxMap(map);
    // SVG is handled after the switch, so the function returns a document on every path.
    case MapFormat::svg:
      break;
  }
  return planViewSvg(map);
}

}  // namespace kl
