// NMEA 0183 as a GPS receiver writes it: a GGA and an RMC sentence for each fix, each with its
// checksum, for gpsd or any other reader of receivers.
#pragma once

#include <string>
#include <string_view>

#include "sim/geodesy.h"

namespace kl::sim {

struct Fix {
  GeoPoint position;
  double utc = 0;         // seconds since 1970-01-01 00:00 UTC
  double speed = 0;       // metres a second over the ground
  double course = 0;      // degrees clockwise from true north
  double altitude = 100;  // metres above mean sea level
  int satellites = 8;
  double hdop = 0.9;
};

// The checksum of a sentence's body (between "$" and "*"): two capital hexadecimal digits of the
// exclusive or of its bytes.
std::string nmeaChecksum(std::string_view body);
// "4807.0380,N" (ddmm.mmmm and the hemisphere) and "01131.0000,E" (dddmm.mmmm).
std::string latitudeField(double degrees);
std::string longitudeField(double degrees);
// "$GPGGA,...*hh\r\n": time, position, fix quality 1 (GPS fix), satellites, HDOP, altitude.
std::string ggaSentence(const Fix& fix);
// "$GPRMC,...*hh\r\n": time, status A, position, speed in knots, course, date ddmmyy, mode A.
std::string rmcSentence(const Fix& fix);

}  // namespace kl::sim
