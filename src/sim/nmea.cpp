/*
 * Turns one Fix into the two lines a GPS receiver sends for it. Both sentence builders format the
 * time and position through the same helpers, add their own fields and hand the body to
 * sentence(), which frames it. Nothing is kept between calls, so a GGA and an RMC made from one
 * Fix agree on time and place.
 */
#include "sim/nmea.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace kl::sim {

namespace {

// A knot is 1852 metres an hour, so 10 m/s is written as 19.44.
constexpr double kKnotsPerMetreASecond = 3600.0 / 1852.0;

// Degrees as whole degrees, minutes and ten-thousandths of a minute, rounded once so that a
// minute of 59.99995 carries into the degrees.
std::string angleField(double degrees, int degreeDigits, char positive, char negative) {
  // 48.1173 degrees becomes 28870380, which splits into 48 whole degrees and 70380, written
  // "4807.0380". The sign is dropped here and read again from degrees for the hemisphere letter.
  const long long tenThousandths = std::llround(std::fabs(degrees) * 60 * 10000);
  const long long whole = tenThousandths / 600000;
  const long long minutes = tenThousandths % 600000;
  char text[32];
  std::snprintf(text, sizeof text, "%0*lld%02lld.%04lld,%c", degreeDigits, whole, minutes / 10000,
                minutes % 10000, degrees < 0 ? negative : positive);
  return text;
}

// "hhmmss.ss" of the time of day.
std::string timeField(double utc) {
  // 3661.25 gives 366125 hundredths, written "010101.25".
  const long long hundredths = std::llround(utc * 100);
  const long long ofDay = hundredths % (86400LL * 100);
  char text[16];
  std::snprintf(text, sizeof text, "%02lld%02lld%02lld.%02lld", ofDay / 360000, ofDay / 6000 % 60,
                ofDay / 100 % 60, ofDay % 100);
  return text;
}

// "ddmmyy" of the date.
std::string dateField(double utc) {
  using namespace std::chrono;
  const sys_seconds at{seconds{std::llround(std::floor(utc))}};
  const year_month_day date{floor<days>(at)};
  char text[16];
  std::snprintf(text, sizeof text, "%02u%02u%02d", static_cast<unsigned>(date.day()),
                static_cast<unsigned>(date.month()), static_cast<int>(date.year()) % 100);
  return text;
}

std::string sentence(const std::string& body) {
  return "$" + body + "*" + nmeaChecksum(body) + "\r\n";
}

}  // namespace

std::string nmeaChecksum(std::string_view body) {
  unsigned sum = 0;
  // Without the cast a negative char would set the bits above the low eight, and the sum would no
  // longer fit two digits.
  for (const char c : body) sum ^= static_cast<unsigned char>(c);
  char text[3];
  std::snprintf(text, sizeof text, "%02X", sum);
  return text;
}

std::string latitudeField(double degrees) {
  return angleField(degrees, 2, 'N', 'S');
}

std::string longitudeField(double degrees) {
  return angleField(degrees, 3, 'E', 'W');
}

std::string ggaSentence(const Fix& fix) {
  char tail[64];
  std::snprintf(tail, sizeof tail, ",1,%02d,%.1f,%.1f,M,0.0,M,,", fix.satellites, fix.hdop,
                fix.altitude);
  return sentence("GPGGA," + timeField(fix.utc) + "," + latitudeField(fix.position.lat) + "," +
                  longitudeField(fix.position.lon) + tail);
}

std::string rmcSentence(const Fix& fix) {
  char motion[48];
  std::snprintf(motion, sizeof motion, ",%.2f,%.2f,", fix.speed * kKnotsPerMetreASecond,
                fix.course);
  return sentence("GPRMC," + timeField(fix.utc) + ",A," + latitudeField(fix.position.lat) + "," +
                  longitudeField(fix.position.lon) + motion + dateField(fix.utc) + ",,,A");
}

}  // namespace kl::sim
