#!/usr/bin/env python3
"""Reads a map file kltest wrote with Python's own parsers and prints what it shows as one JSON
object: the base, the track and the packet points (lon, lat, outcome, colour), so that a test
can check the writers against a reader that shares nothing with them. Exits 1 on a file the
format's readers would refuse."""
import json
import sys
import xml.etree.ElementTree as ET

KML = "{http://www.opengis.net/kml/2.2}"
GPX = "{http://www.topografix.com/GPX/1/1}"
SVG = "{http://www.w3.org/2000/svg}"


def fail(why):
    print(why, file=sys.stderr)
    sys.exit(1)


def geojson(text):
    doc = json.loads(text)
    if doc.get("type") != "FeatureCollection":
        fail("not a FeatureCollection")
    out = {"base": None, "track": [], "points": []}
    for feature in doc["features"]:
        if feature.get("type") != "Feature":
            fail("a member that is not a Feature")
        geometry, properties = feature["geometry"], feature["properties"]
        if properties.get("role") == "base":
            out["base"] = geometry["coordinates"]
        elif properties.get("role") == "track":
            line = geometry["type"] == "LineString"
            out["track"] = geometry["coordinates"] if line else [geometry["coordinates"]]
        elif geometry["type"] == "Point":
            point = dict(properties)
            point["lon"], point["lat"] = geometry["coordinates"]
            out["points"].append(point)
    return out


def lon_lat(text):
    return [[float(v) for v in pair.split(",")[:2]] for pair in text.split()]


def kml(text):
    root = ET.fromstring(text)
    if root.tag != KML + "kml":
        fail("not KML 2.2")
    colours = {}
    for style in root.iter(KML + "Style"):
        colour = style.find(f"{KML}IconStyle/{KML}color")
        if colour is not None:
            aabbggrr = colour.text
            colours["#" + style.get("id")] = "#" + aabbggrr[6:8] + aabbggrr[4:6] + aabbggrr[2:4]
    out = {"base": None, "track": [], "points": []}
    for placemark in root.iter(KML + "Placemark"):
        name = placemark.findtext(KML + "name")
        line = placemark.find(f"{KML}LineString/{KML}coordinates")
        point = placemark.find(f"{KML}Point/{KML}coordinates")
        if name == "base":
            out["base"] = lon_lat(point.text)[0]
        elif line is not None:
            out["track"] = lon_lat(line.text)
        else:
            lon, lat = lon_lat(point.text)[0]
            data = {d.get("name"): d.findtext(KML + "value")
                    for d in placemark.iter(KML + "Data")}
            out["points"].append({"lon": lon, "lat": lat, "name": name,
                                  "outcome": data.get("outcome"),
                                  "echo": data.get("echo"),
                                  "round_trip_ms": data.get("round_trip_ms"),
                                  "time": placemark.findtext(f"{KML}TimeStamp/{KML}when"),
                                  "colour": colours.get(placemark.findtext(KML + "styleUrl"))})
    return out


def gpx(text):
    root = ET.fromstring(text)
    if root.tag != GPX + "gpx" or root.get("version") != "1.1":
        fail("not GPX 1.1")
    tags = [child.tag for child in root]
    # The schema's order: metadata, then waypoints, then tracks.
    if GPX + "trk" in tags and GPX + "wpt" in tags:
        if max(i for i, t in enumerate(tags) if t == GPX + "wpt") > tags.index(GPX + "trk"):
            fail("a waypoint after the track")
    out = {"base": None, "track": [], "points": []}
    for wpt in root.findall(GPX + "wpt"):
        place = [float(wpt.get("lon")), float(wpt.get("lat"))]
        if wpt.findtext(GPX + "type") == "base":
            out["base"] = place
        else:
            out["points"].append({"lon": place[0], "lat": place[1],
                                  "name": wpt.findtext(GPX + "name"),
                                  "outcome": wpt.findtext(GPX + "type"),
                                  "time": wpt.findtext(GPX + "time")})
    for trkpt in root.findall(f"{GPX}trk/{GPX}trkseg/{GPX}trkpt"):
        out["track"].append([float(trkpt.get("lon")), float(trkpt.get("lat"))])
    return out


def svg(text):
    root = ET.fromstring(text)
    if root.tag != SVG + "svg":
        fail("not SVG")
    out = {"base": None, "track": [], "points": [], "rings": [], "range": None}
    for element in root.iter():
        classes = (element.get("class") or "").split()
        if element.tag == SVG + "rect" and element.findtext(SVG + "title") == "base":
            out["base"] = [float(element.get("x")) + float(element.get("width")) / 2,
                           float(element.get("y")) + float(element.get("height")) / 2]
        elif element.tag == SVG + "polyline" and "track" in classes:
            out["track"] = lon_lat(element.get("points"))
        elif element.tag == SVG + "circle" and "mark" in classes:
            out["points"].append({"x": float(element.get("cx")), "y": float(element.get("cy")),
                                  "outcome": classes[1], "colour": element.get("fill")})
        elif element.tag == SVG + "circle" and "ring" in classes:
            out["rings"].append(float(element.get("r")))
        elif element.tag == SVG + "g" and "range" in classes:
            out["range"] = float(element.find(SVG + "circle").get("r"))
    out["title"] = root.findtext(SVG + "title")
    return out


def main():
    path = sys.argv[1]
    with open(path, encoding="utf-8") as f:
        text = f.read()
    readers = {"geojson": geojson, "json": geojson, "kml": kml, "gpx": gpx, "svg": svg}
    try:
        print(json.dumps(readers[path.rsplit(".", 1)[1].lower()](text)))
    except (ValueError, KeyError, TypeError, AttributeError, ET.ParseError) as error:
        fail(f"{path}: {error!r}")


main()
