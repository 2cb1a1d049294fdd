/*
 * Reads log lines back into events and checks that what the log shows survives the way. Events are
 * written by eventLine, read by readLogLine and written again, and the two lines have to match. A
 * LogReading carries what earlier lines said from one call to the next, so a message's line has to
 * be read before those of its packets, with the same LogReading. The other tests cover lines
 * without a known event, lines that must be refused, and the reading of times and glyphs.
 */
#include "record/log_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record/json_lines.h"

namespace kl {
namespace {

constexpr WallTime kNoon{1714564800123, 7200};  // 2024-05-01T14:00:00.123+02:00

MessagePlace placeOf(int message, int packets, int to, bool broadcast = false) {
  return MessagePlace{.message = message,
                      .packets = packets,
                      .toAddress = to,
                      .broadcast = broadcast,
                      .telemetry = false};
}

// One event of every kind, with fields that differ from their defaults, in an order a session
// could log them (the packets after their message).
std::vector<LinkEvent> everyKind() {
  // The at fields are all 0 because eventLine takes the line's time from its WallTime argument.
  // The first message mixes control codes, a high byte, a quote and a backslash, which have to
  // survive both the glyphs and the JSON escapes.
  return {
      SessionStarted{.at = 0,
                     .mode = SessionMode::rangeTest,
                     .settings = SettingsSource::setupScreen,
                     .portName = "COM2:",
                     .path = "/dev/serial/by-id/usb-FTDI-port0",
                     .device = "/dev/ttyUSB0",
                     .baud = "9600",
                     .toAddress = 7,
                     .broadcast = false,
                     .telemetry = true},
      PortChange{.at = 0,
                 .state = PortState::failed,
                 .portName = "COM1:",
                 .device = "/dev/ttyS0",
                 .reason = "no such device"},
      PortChange{
          .at = 0, .state = PortState::reopened, .portName = "COM2:", .device = "", .reason = ""},
      UnitAddressFound{.at = 0, .address = 5, .tries = 3},
      MessageStarted{.at = 0, .place = placeOf(1, 2, 7), .text = "A\x01\xdb\x1b\"\\ Z"},
      PacketSent{.at = 0,
                 .place = placeOf(1, 2, 7),
                 .packet = 1,
                 .number = 2,
                 .attempts = 4,
                 .firstLeadAt = 0,
                 .unansweredSince = std::nullopt},
      Outage{.at = 0, .kind = OutageKind::unit, .start = 0, .seconds = 6.7},
      EchoChecked{.at = 0,
                  .message = 1,
                  .result = EchoResult::corrupted,
                  .milliseconds = std::nullopt,
                  .text = "RANGE\x01"},
      EchoChecked{
          .at = 0, .message = 2, .result = EchoResult::intact, .milliseconds = 1923.5, .text = ""},
      NotEchoed{.at = 0, .from = 2, .text = "ECHO 7", .reason = NotEchoedReason::ownEcho},
      StatusReceived{.at = 0,
                     .place = placeOf(1, 2, 7),
                     .packet = 1,
                     .code = 0xE3,
                     .text = "RX OK ON 3",
                     .milliseconds = 418.6},
      TimedOut{.at = 0, .place = placeOf(1, 2, 7), .packet = 2, .attempts = 10},
      MessageStarted{.at = 0, .place = placeOf(2, 1, 0, true), .text = "ALL"},
      NoStatus{.at = 0,
               .place = placeOf(2, 1, 0, true),
               .packet = 1,
               .reason = NoStatusReason::statusTimeOut},
      MessageReceived{.at = 0, .from = 7, .toAddress = 5, .text = "HI\x02", .packets = 2},
      PacketLost{.at = 0, .kind = 3, .text = " PACKET LOST @ 3 "},
      UnitTestEnded{.at = 0,
                    .test = UnitTestKind::selfTest,
                    .outcome = "SELF TEST OK",
                    .reply = std::string("\x55\x00\x34", 3)},
      ResetSent{.at = 0},
      NodeAddressSet{.at = 0, .result = NodeAddressResult::sent, .address = 9},
      NodeAddressSet{.at = 0, .result = NodeAddressResult::notChanged, .address = 0},
      ModeChanged{.at = 0, .toAddress = 3, .broadcast = true, .telemetry = false},
      SessionEnded{.at = 0, .status = 130},
  };
}

TEST(LogReader, EveryKindOfEventReadBackIsLoggedAsTheSameLine) {
  // One reading serves all the lines: packet and status lines leave out the destination, so it has
  // to come from the message line read before them.
  LogReading reading;
  for (const LinkEvent& event : everyKind()) {
    const std::string line = eventLine(event, kNoon, "1.2");
    std::string why;
    // The reader gets the line without its closing newline, as getline would hand it over.
    const std::optional<LogLine> read =
        readLogLine(reading, std::string_view{line}.substr(0, line.size() - 1), why);
    ASSERT_TRUE(read) << line << why;
    ASSERT_TRUE(read->event) << line;
    EXPECT_EQ(read->name, eventName(event));
    EXPECT_EQ(read->time, "2024-05-01T14:00:00.123+02:00");
    // The time read back is in UTC seconds since 1970: 14:00 at +02:00 is 12:00 UTC, and the
    // offset is not added to the number.
    EXPECT_DOUBLE_EQ(eventTime(*read->event), 1714564800.123);
    // Comparing lines checks the fields that are written; firstLeadAt, for one, has no place on a
    // line and could differ unnoticed.
    EXPECT_EQ(eventLine(*read->event, kNoon, "1.2"), line);
  }
}

TEST(LogReader, ThePacketsOfAMessageGoWhereItsMessageLineSaid) {
  LogReading reading;
  std::string why;
  for (
      const char* line : {
          R"({"time":"2024-05-01T14:00:00.123+02:00","event":"message","message":4,"to":"broadcast","telemetry":true,"text":"X","hex":"58","packets":3})",
      }) {
    ASSERT_TRUE(readLogLine(reading, line, why)) << why;
  }
  // This line says nothing of broadcast or telemetry. Both must come from the line of message 4,
  // remembered in reading.
  const auto status = readLogLine(
      reading,
      R"({"time":"2024-05-01T14:00:00.200+02:00","event":"status","message":4,"packet":2,"of":3,"code":221,"status":"BROADCAST FINISHED","ms":7})",
      why);
  ASSERT_TRUE(status && status->event);
  const auto& received = std::get<StatusReceived>(*status->event);
  EXPECT_EQ(received.place.message, 4);
  EXPECT_EQ(received.place.packets, 3);
  EXPECT_TRUE(received.place.broadcast);
  EXPECT_TRUE(received.place.telemetry);
  EXPECT_EQ(received.packet, 2);
  EXPECT_EQ(received.text, "BROADCAST FINISHED");
  EXPECT_DOUBLE_EQ(received.milliseconds, 7);
  EXPECT_FALSE(status->statusTimeMissing);
}

TEST(LogReader, TheSummaryPositionsAndKindsOfOtherVersionsAreReadButNotCounted) {
  LogReading reading;
  std::string why;
  const auto summary = readLogLine(
      reading,
      R"({"time":"2024-05-01T14:00:00.123+02:00","event":"summary","delivery":{"sent":1, "delivered":1}})",
      why);
  ASSERT_TRUE(summary) << why;
  EXPECT_FALSE(summary->event);
  // The time is left out, the members are sorted by name and the spacing is gone, so equal figures
  // give equal text however the line was laid out.
  EXPECT_EQ(summary->summaryJson, R"({"delivery":{"delivered":1,"sent":1},"event":"summary"})");

  const auto later = readLogLine(
      reading,
      R"({"time":"2024-05-01T14:00:00.123+02:00","event":"weather","seconds":12,"pos":{"lat":51.5,"lon":-0.1,"fix":"2d","distance_m":250.5}})",
      why);
  ASSERT_TRUE(later) << why;
  EXPECT_EQ(later->name, "weather");
  // An unknown kind is not an error: the line keeps its name and position but yields no event to
  // count.
  EXPECT_FALSE(later->event);
  ASSERT_TRUE(later->position);
  EXPECT_DOUBLE_EQ(later->position->lat, 51.5);
  EXPECT_DOUBLE_EQ(later->position->lon, -0.1);
  EXPECT_EQ(later->position->distanceMetres, 250.5);
}

TEST(LogReader, AStatusWithoutItsTimeIsReadAsOlderLogsWroteIt) {
  LogReading reading;
  std::string why;
  // No message line was read first, and the status is accepted all the same. The missing ms is
  // flagged, so that it can be told from a measured time of zero.
  const auto status = readLogLine(
      reading,
      R"({"time":"2024-05-01T14:00:00.123+02:00","event":"status","message":1,"packet":1,"of":1,"code":238,"status":"RX OK"})",
      why);
  ASSERT_TRUE(status && status->event) << why;
  EXPECT_TRUE(status->statusTimeMissing);
}

TEST(LogReader, LinesThatAreNotLogEventsAreRefused) {
  // Among these are valid JSON of the wrong shape, a time in month 13 and an object cut short
  // before its brace. The last three are well-formed JSON but claim packet counts out of range: a
  // billion, -1 and 999999.
  const char* const refused[] = {
      "",
      "hello",
      "[1,2]",
      R"("time")",
      R"({"time":"2024-05-01T14:00:00.123+02:00"})",
      R"({"event":"status"})",
      R"({"time":"yesterday","event":"status"})",
      R"({"time":"2024-13-01T14:00:00.123+02:00","event":"reset"})",
      R"({"time":"2024-05-01T14:00:00.123+02:00","event":""})",
      R"({"time":"2024-05-01T14:00:00.123+02:00","event":"reset")",
      R"({"time":12,"event":"reset"})",
      R"({"time":"2024-05-01T14:00:00.123+02:00","event":"message","message":1,"to":2,"packets":1000000000})",
      R"({"time":"2024-05-01T14:00:00.123+02:00","event":"message","message":1,"to":2,"packets":-1})",
      R"({"time":"2024-05-01T14:00:00.123+02:00","event":"status","message":1,"packet":1,"of":999999,"status":"RX OK","ms":5})",
  };
  for (const char* line : refused) {
    // A fresh reading for each line keeps a refusal from depending on what an earlier line left
    // behind.
    LogReading reading;
    std::string why;
    EXPECT_FALSE(readLogLine(reading, line, why)) << line;
    EXPECT_FALSE(why.empty()) << line;
  }
}

struct IsoCase {
  const char* text;
  // Empty means that the text must be refused.
  std::optional<double> seconds;
};

TEST(IsoTimeSeconds, ReadsTheLogsTimesWithTheirOffsets) {
  // The offset is subtracted: 01:00:00.250 at +01:00 is 0.25, and 18:30 on 31 December at -05:30
  // is midnight UTC, so 0. The refused texts are each one detail away from a valid time, such as Z
  // for the offset or a blank for the T.
  const IsoCase cases[] = {
      {"1970-01-01T00:00:00.000+00:00", 0.0},
      {"1970-01-01T01:00:00.250+01:00", 0.25},
      {"1969-12-31T18:30:00.000-05:30", 0.0},
      {"2024-02-29T23:59:59.999+02:00", 1709243999.999},
      {"2024-02-30T00:00:00.000+00:00", std::nullopt},
      {"2024-05-01 14:00:00.123+02:00", std::nullopt},
      {"2024-05-01T14:00:00.123Z", std::nullopt},
      {"2024-05-01T14:00:00.123+02:00x", std::nullopt},
      {"2024-05-01T14:00:00.123*02:00", std::nullopt},
  };
  for (const IsoCase& c : cases) {
    const std::optional<double> seconds = isoTimeSeconds(c.text);
    ASSERT_EQ(seconds.has_value(), c.seconds.has_value()) << c.text;
    if (seconds) {
      // Near 1.7e9 neighbouring doubles are about 2.4e-7 apart, so exact equality would ask too
      // much; a microsecond is still a thousandth of the log's finest step.
      EXPECT_NEAR(*seconds, *c.seconds, 1e-6) << c.text;
    }
  }
  // Every time the log writes reads back to its millisecond.
  for (const int64_t ms : {int64_t{0}, int64_t{1714564800123}, int64_t{4102444799999}}) {
    // The offset changes the text but not the instant, so the expected value is made from ms
    // alone.
    for (const int offset : {0, 3600, -19800, 20700}) {
      const auto seconds = isoTimeSeconds(isoLocalTime(WallTime{ms, offset}));
      ASSERT_TRUE(seconds);
      EXPECT_NEAR(*seconds, static_cast<double>(ms) / 1000, 1e-6);
    }
  }
}

TEST(CodePageBytes, TheGlyphsTheLogShowsReadBackToTheirBytes) {
  std::string every;
  // The loop starts at 1 because code 0 and the space share a blank. The other 255 codes need
  // glyphs that differ from one another, or two of them would read back as the same byte.
  for (int code = 1; code < 256; ++code) every += static_cast<char>(code);
  EXPECT_EQ(codePageBytes(glyphText(every)), every);
  EXPECT_EQ(codePageBytes(glyphText(std::string{"A\0B", 3})), "A B") << "code 0 shows as a blank";
}

}  // namespace
}  // namespace kl
