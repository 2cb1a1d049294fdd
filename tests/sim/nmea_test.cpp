/*
 * Checks the checksum, the angle fields and the GGA and RMC sentences by reading them back and
 * comparing them with the values put in. readSentence() verifies the frame and splits the body,
 * degreesOf() turns angle fields into signed degrees, and sampleFix() supplies the fix the
 * sentence tests start from. A test asserts wellFormed before it indexes the fields, since a line
 * with a broken frame leaves them empty.
 */
#include "sim/nmea.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

namespace kl::sim {
namespace {

// A sentence read back as a receiver's reader would: "$", body, "*", checksum, CR LF.
struct Sentence {
  // Stays false for a broken frame, with no fields, and also for a wrong checksum, where the
  // fields are filled all the same.
  bool wellFormed = false;
  std::vector<std::string> fields;
};

Sentence readSentence(const std::string& line) {
  Sentence s;
  const size_t star = line.find('*');
  // The shortest frame is "$*00" with CR LF, six characters. From the star to the end there must
  // be exactly five: the star, two digits, CR and LF.
  if (line.size() < 6 || line[0] != '$' || star == std::string::npos ||
      line.substr(line.size() - 2) != "\r\n" || star + 5 != line.size()) {
    return s;
  }
  const std::string body = line.substr(1, star - 1);
  unsigned sum = 0;
  for (const unsigned char c : body) sum ^= c;
  const std::string digits = line.substr(star + 1, 2);
  // strtoul would also take small letters, blanks or a sign, so the digits are checked first.
  s.wellFormed = digits.find_first_not_of("0123456789ABCDEF") == std::string::npos &&
                 std::strtoul(digits.c_str(), nullptr, 16) == sum;
  // Empty fields are kept, since the tests count positions: "a,,b" gives three fields, and a comma
  // at the end gives a last empty one.
  size_t start = 0;
  for (;;) {
    const size_t comma = body.find(',', start);
    s.fields.push_back(body.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return s;
}

// ddmm.mmmm (or dddmm.mmmm) and N/S or E/W back into signed degrees.
double degreesOf(const std::string& field, const std::string& hemisphere, size_t degreeDigits) {
  // degreeDigits is 2 for a latitude and 3 for a longitude: "4807.0380" becomes 48 + 7.0380 / 60 =
  // 48.1173.
  const double whole = std::stod(field.substr(0, degreeDigits));
  const double minutes = std::stod(field.substr(degreeDigits));
  const double value = whole + minutes / 60;
  return hemisphere == "S" || hemisphere == "W" ? -value : value;
}

// 2023-11-14 22:13:20 UTC.
constexpr double kKnownMoment = 1700000000;

Fix sampleFix() {
  Fix fix;
  fix.position = {48.1173, -11.516667};
  fix.utc = kKnownMoment + 0.25;
  fix.speed = 10;
  fix.course = 84.4;
  fix.altitude = 545.4;
  return fix;
}

TEST(Nmea, TheChecksumIsTheExclusiveOrOfTheBodyInTwoCapitalHexDigits) {
  // The sentence every NMEA reference shows.
  EXPECT_EQ(nmeaChecksum("GPGGA,123519,4807.038,N,01131.000,E,1,08,0.9,545.4,M,46.9,M,,"), "47");
  // An empty body has the sum 0, still written with two digits.
  EXPECT_EQ(nmeaChecksum(""), "00");
  EXPECT_EQ(nmeaChecksum("\x0f"), "0F");
}

TEST(Nmea, AnglesAreDegreesAndMinutesWithTheHemisphere) {
  struct Case {
    double degrees;
    std::string latitude;
    std::string longitude;
  };
  // Minutes have four decimals: 0.1173 degrees are 7.0380 minutes. 10.9999999999 has 59.999999994
  // minutes, which round to 60 and must become 11 degrees 00.
  const Case cases[] = {
      {48.1173, "4807.0380,N", "04807.0380,E"},
      {-11.516667, "1131.0000,S", "01131.0000,W"},
      {0, "0000.0000,N", "00000.0000,E"},
      {-179.5, "17930.0000,S",
       "17930.0000,W"},  // the latitude field is not for this, but stays whole
      {10.9999999999, "1100.0000,N", "01100.0000,E"},  // a minute that rounds to 60 carries
      {5.0000005, "0500.0000,N", "00500.0000,E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(latitudeField(c.degrees), c.latitude) << c.degrees;
    EXPECT_EQ(longitudeField(c.degrees), c.longitude) << c.degrees;
  }
}

TEST(Nmea, GgaTellsTimePositionFixSatellitesHdopAndAltitude) {
  const std::string gga = ggaSentence(sampleFix());
  const Sentence s = readSentence(gga);
  ASSERT_TRUE(s.wellFormed) << gga;
  ASSERT_EQ(s.fields.size(), 15u) << gga;
  EXPECT_EQ(s.fields[0], "GPGGA");
  EXPECT_EQ(s.fields[1], "221320.25");
  // Rounding to four decimals of a minute costs at most 0.00005 / 60, about 8.3e-7 degrees, just
  // inside the tolerance.
  EXPECT_NEAR(degreesOf(s.fields[2], s.fields[3], 2), 48.1173, 1e-6);
  EXPECT_NEAR(degreesOf(s.fields[4], s.fields[5], 3), -11.516667, 1e-6);
  EXPECT_EQ(s.fields[6], "1") << "a GPS fix";
  EXPECT_EQ(s.fields[7], "08");
  EXPECT_EQ(s.fields[8], "0.9");
  EXPECT_EQ(s.fields[9], "545.4");
  EXPECT_EQ(s.fields[10], "M");
}

TEST(Nmea, RmcTellsTimeStatusPositionSpeedInKnotsCourseAndDate) {
  const std::string rmc = rmcSentence(sampleFix());
  const Sentence s = readSentence(rmc);
  ASSERT_TRUE(s.wellFormed) << rmc;
  ASSERT_EQ(s.fields.size(), 13u) << rmc;
  EXPECT_EQ(s.fields[0], "GPRMC");
  EXPECT_EQ(s.fields[1], "221320.25");
  EXPECT_EQ(s.fields[2], "A") << "valid";
  EXPECT_NEAR(degreesOf(s.fields[3], s.fields[4], 2), 48.1173, 1e-6);
  EXPECT_NEAR(degreesOf(s.fields[5], s.fields[6], 3), -11.516667, 1e-6);
  // 10 m/s are about 19.44 knots; the tolerance leaves room for one decimal.
  EXPECT_NEAR(std::stod(s.fields[7]), 10 * 3600 / 1852.0, 0.05);
  EXPECT_EQ(s.fields[8], "84.40");
  EXPECT_EQ(s.fields[9], "141123");
  EXPECT_EQ(s.fields[12], "A") << "autonomous mode";
}

TEST(Nmea, TheDateAndTimeFollowTheClockAcrossMidnightAndTheYear) {
  struct Case {
    double utc;
    std::string time;
    std::string date;
  };
  // Half a second before 2027 must still read as 31 December 2026: the fraction is shown, not
  // rounded into the next day.
  const Case cases[] = {
      {0, "000000.00", "010170"},
      {951782399, "235959.00", "280200"},  // 2000-02-28, a leap year follows
      {951782400, "000000.00", "290200"},
      {1798761599.5, "235959.50", "311226"},
      {1798761600, "000000.00", "010127"},
  };
  for (const auto& c : cases) {
    Fix fix = sampleFix();
    fix.utc = c.utc;
    const Sentence s = readSentence(rmcSentence(fix));
    ASSERT_TRUE(s.wellFormed);
    EXPECT_EQ(s.fields[1], c.time) << c.utc;
    EXPECT_EQ(s.fields[9], c.date) << c.utc;
  }
}

}  // namespace
}  // namespace kl::sim
