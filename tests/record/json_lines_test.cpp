/*
 * Pins the exact text of the session log: local times, decimal numbers, JSON strings, screen
 * glyphs and whole event lines. The small formatters are tested first, since the lines eventLine
 * makes show the same forms. A line is built from an event and a WallTime that the test hands in,
 * so no clock has to be read. Many results also go through JsonReader, which checks validity apart
 * from spelling. The last test holds the examples in docs/log-format.md against the kinds in
 * LinkEvent.
 */
#include "record/json_lines.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <variant>

#include "device/cp437.h"
#include "json_reader.h"
#include "record/link_statistics.h"

namespace kl {
namespace {

using test::JsonReader;

struct TimeCase {
  int64_t epochMilliseconds;
  int utcOffsetSeconds;
  const char* shown;
};

TEST(IsoLocalTime, ShowsTheLocalDateAndTimeToTheMillisecondWithTheOffset) {
  // Instants before 1970 need division that rounds down: -1 ms is 999 ms into the last second of
  // 1969. At 1709244000000 it is 22:00 UTC on 29 February, but the two-hour offset has already
  // moved the local date to 1 March. 2000 is a leap year and 1900 is not, so both sides of the
  // century rule are covered.
  const TimeCase cases[] = {
      {0, 0, "1970-01-01T00:00:00.000+00:00"},
      {-1, 0, "1969-12-31T23:59:59.999+00:00"},
      {1709243999999, 7200, "2024-02-29T23:59:59.999+02:00"},
      {1709244000000, 7200, "2024-03-01T00:00:00.000+02:00"},
      {1709268000000, -19800, "2024-02-29T23:10:00.000-05:30"},
      {0, 20700, "1970-01-01T05:45:00.000+05:45"},
      {4102444800123, 0, "2100-01-01T00:00:00.123+00:00"},
      {951782400000, 0, "2000-02-29T00:00:00.000+00:00"},
      {-2208988800000, 0, "1900-01-01T00:00:00.000+00:00"},
      {-2208988800001, 3600, "1900-01-01T00:59:59.999+01:00"},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(isoLocalTime(WallTime{c.epochMilliseconds, c.utcOffsetSeconds}), c.shown);
  }
}

// One formatter for the log's and the chart's numbers: to a tenth, no ".0", never "-0".
TEST(DecimalText, ShowsATenthAtMostAndWholeNumbersBare) {
  // Whether a number is bare is judged after rounding: 99.96 becomes 100.0 and is shown as 100. In
  // the same way -0.04 rounds to zero and must lose its sign.
  const std::pair<double, const char*> cases[] = {
      {52, "52"},     {418.6, "418.6"}, {52.26, "52.3"},  {0.04, "0"},   {-0.04, "0"},
      {-2.5, "-2.5"}, {99.96, "100"},   {1e6, "1000000"}, {0.05, "0.1"}, {33.333, "33.3"}};
  for (const auto& [number, shown] : cases) EXPECT_EQ(decimalText(number), shown) << number;
}

// A number as large as a log line may carry is written whole, so that it reads back the same.
TEST(DecimalText, AHugeNumberIsWrittenWholeAndReadsBackTheSame) {
  // The last number is the largest finite double, 309 digits long when written out, so a short
  // fixed buffer would cut it. The comparison is exact because the digits must name the very same
  // double.
  for (const double number : {6e45, -1.5e300, 1.7976931348623157e308}) {
    EXPECT_EQ(std::strtod(decimalText(number).c_str(), nullptr), number) << number;
  }
}

TEST(JsonObject, NumbersAreTheDecimalTextAndWhatIsNotFiniteIsNull) {
  EXPECT_EQ(JsonObject{}.add("a", 418.6).add("b", -0.01).add("c", 7).str(),
            R"({"a":418.6,"b":0,"c":7})");
  // JSON has no spelling for infinity or NaN; null keeps the member present and the line
  // parseable.
  EXPECT_EQ(JsonObject{}.add("ms", std::numeric_limits<double>::infinity()).str(),
            R"({"ms":null})");
  EXPECT_EQ(JsonObject{}.add("ms", std::nan("")).str(), R"({"ms":null})");
}

TEST(JsonString, EscapesWhatJsonMustAndKeepsValidUtf8) {
  EXPECT_EQ(jsonString("plain"), "\"plain\"");
  EXPECT_EQ(jsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(jsonString(std::string{"\n\r\t\x01\x1f\x7f", 6}), "\"\\n\\r\\t\\u0001\\u001f\\u007f\"");
  // Without the explicit length the string would end at the NUL and be empty.
  EXPECT_EQ(jsonString(std::string{"\0", 1}), "\"\\u0000\"");
  EXPECT_EQ(jsonString("\xE2\x98\xBA \xF0\x9F\x98\x80"), "\"\xE2\x98\xBA \xF0\x9F\x98\x80\"");
}

TEST(JsonString, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // This is U+FFFD in UTF-8. One is written for each rejected byte, not for each bad sequence, so
  // the cut-off pair E2 82 gives two and the surrogate gives three.
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string shown;
  };
  // The literal with FF is split before the b because a hex escape takes in all the hex digits
  // that follow it and would swallow the b. F4 90 80 80 has the shape of a four-byte sequence but
  // would decode to U+110000, one past the last code point.
  const Case cases[] = {
      {"\x80", replacement},                                      // a lone continuation byte
      {"\xC0\x80", replacement + replacement},                    // an overlong NUL
      {"\xED\xA0\x80", replacement + replacement + replacement},  // a surrogate
      {"\xE2\x82", replacement + replacement},                    // cut short
      {"a\xFF"
       "b",
       "a" + replacement + "b"},
      {"\xF4\x90\x80\x80", replacement + replacement + replacement + replacement},  // past U+10FFFF
  };
  for (const Case& c : cases) {
    EXPECT_EQ(jsonString(c.bytes), "\"" + c.shown + "\"") << test::bytesFromHex(hexBytes(c.bytes));
    EXPECT_TRUE(JsonReader::parse(jsonString(c.bytes)));
  }
}

TEST(GlyphText, EachByteIsItsScreenGlyph) {
  EXPECT_EQ(glyphText("HI"), "HI");
  EXPECT_EQ(glyphText("\x01\x1b\xdb"),
            "\xE2\x98\xBA\xE2\x86\x90\xE2\x96\x88");  // U+263A U+2190 U+2588
  EXPECT_EQ(hexBytes(std::string{"\x00\x02\xff", 3}), "0002ff");
}

MessageStarted messageEvent(std::string text) {
  return MessageStarted{
      .at = 0, .place = {.message = 7, .packets = 1, .toAddress = 2}, .text = std::move(text)};
}

// Every byte value, NUL and the line's own controls among them, comes back exactly from a
// message's line; the line stays one valid JSON object on one line.
TEST(EventLine, AMessageOfEveryByteComesBackExactlyFromItsHexField) {
  std::string hostile;
  // The counter is an int because an unsigned byte would never fall below zero and end the loop.
  // Counting down puts the NUL last with more text after it, so a writer that stopped at a NUL
  // would lose the tail.
  for (int code = 255; code >= 0; --code) hostile += static_cast<char>(code);
  // If its quote and newline went out unescaped, this would close the string and the object and
  // begin a second log entry.
  hostile += "\"}\n{\"event\":\"end\"";
  const std::string line = eventLine(messageEvent(hostile), WallTime{}, "1.0");

  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  EXPECT_EQ(line.find('\r'), std::string::npos);
  std::string error;
  const auto parsed = JsonReader::parse(line, &error);
  ASSERT_TRUE(parsed) << error;
  // The hex field is the exact record. The text field can't serve for that, because a NUL is shown
  // as a blank and looks the same as a space.
  EXPECT_EQ(test::bytesFromHex(parsed->str("hex")), hostile);
  std::string glyphs;
  for (char byte : hostile) glyphs += cp437::glyphUtf8(static_cast<uint8_t>(byte));
  EXPECT_EQ(parsed->str("text"), glyphs) << "the text as the screen shows it";
}

TEST(EventLine, EveryLineBeginsWithTimeAndEventAndCarriesItsKindsFields) {
  const WallTime time{1709243999999, 7200};
  struct Case {
    LinkEvent event;
    std::string line;
  };
  std::vector<Case> cases;
  // The lines of a packet carry the message number and the packet count from this place but not
  // the address, which stands on the message's own line.
  const MessagePlace third{.message = 3, .packets = 3, .toAddress = 2};
  {
    const PacketSent e{.at = 0,
                       .place = third,
                       .packet = 2,
                       .number = 7,
                       .attempts = 2,
                       .firstLeadAt = 0,
                       .unansweredSince = {}};
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"packet","message":3,"packet":2,"of":3,"number":7,"attempts":2})"});
  }
  {
    const StatusReceived e{.at = 0,
                           .place = third,
                           .packet = 2,
                           .code = 227,
                           .text = "RX OK ON 3",
                           .milliseconds = 52.26};
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"status","message":3,"packet":2,"of":3,"code":227,"status":"RX OK ON 3","ms":52.3})"});
  }
  {
    const NoStatus e{.at = 0,
                     .place = {.message = 4, .packets = 1, .toAddress = 2},
                     .packet = 1,
                     .reason = NoStatusReason::esc};
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"no_status","message":4,"packet":1,"of":1,"reason":"esc"})"});
  }
  {
    MessageStarted e = messageEvent("HI");
    e.place.broadcast = true;
    e.place.toAddress = 0;
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"message","message":7,"to":"broadcast","telemetry":false,"text":"HI","hex":"4849","packets":1})"});
  }
  {
    const PortEvent e{.at = 0,
                      .state = PortState::failed,
                      .portName = "COM2:",
                      .device = "/dev/ttyS1",
                      .reason = "permission denied"};
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"port","state":"failed","port":"COM2:","device":"/dev/ttyS1","reason":"permission denied"})"});
  }
  {
    const UnitTestEnded e{.at = 0,
                          .test = UnitTestKind::battery,
                          .outcome = "BATTERY OK",
                          .reply = std::string{"\x55\x55\x00\x00\x32", 5}};
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"unit_test","test":"battery","outcome":"BATTERY OK","hex":"5555000032"})"});
  }
  {
    // An outage that began 6.7 s before the line's time.
    const Outage e{.at = 20, .kind = OutageKind::port, .start = 13.3, .seconds = 6.7};
    // The event's seconds are on another scale than the line's clock, so the start is found by
    // going back from the line's time: 20 - 13.3 = 6.7 s before 23:59:59.999 is 23:59:53.299.
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"outage","kind":"port","start":"2024-02-29T23:59:53.299+02:00","seconds":6.7})"});
  }
  {
    const Outage e{.at = 20, .kind = OutageKind::unit, .start = 19.5, .seconds = 0.5};
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"outage","kind":"unit","start":"2024-02-29T23:59:59.499+02:00","seconds":0.5})"});
  }
  for (const auto& [reason, name] : {std::pair{NoStatusReason::portNotOpen, "port not open"},
                                     std::pair{NoStatusReason::interrupted, "interrupted"}}) {
    const NoStatus e{.at = 0,
                     .place = MessagePlace{.message = 3, .packets = 2, .toAddress = 2},
                     .packet = 2,
                     .reason = reason};
    cases.push_back(
        {e,
         std::string{
             R"({"time":"2024-02-29T23:59:59.999+02:00","event":"no_status","message":3,"packet":2,"of":2,"reason":")"} +
             name + "\"}"});
  }
  {
    const SessionEnded e{.at = 0, .status = 130};
    cases.push_back({e, R"({"time":"2024-02-29T23:59:59.999+02:00","event":"end","status":130})"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(eventLine(c.event, time, "1.0"), c.line + "\n");
    // Parsing the expected text as well catches a case whose literal was mistyped into something
    // that is not JSON.
    EXPECT_TRUE(JsonReader::parse(c.line));
  }
}

TEST(EventLine, ASessionLineNamesTheVersionAndTheSettings) {
  const SessionStarted e{.at = 0,
                         .mode = SessionMode::rangeTest,
                         .settings = SettingsSource::defaults,
                         .portName = "COM1:",
                         .path = "/dev/serial/by-id/usb-FTDI_KL-if00",
                         .device = "/dev/ttyUSB0",
                         .baud = "9600",
                         .toAddress = 12};
  const auto parsed = JsonReader::parse(eventLine(e, WallTime{}, "2.5"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->names(),
            (std::vector<std::string>{"time", "event", "version", "mode", "port", "path", "device",
                                      "baud", "to", "broadcast", "telemetry", "settings"}));
  EXPECT_EQ(parsed->str("version"), "2.5");
  EXPECT_EQ(parsed->str("path"), "/dev/serial/by-id/usb-FTDI_KL-if00");
  EXPECT_EQ(parsed->str("device"), "/dev/ttyUSB0");
  EXPECT_EQ(parsed->num("to"), 12);
  EXPECT_EQ(parsed->str("mode"), "range test");
  EXPECT_EQ(parsed->str("settings"), "defaults");
}

// The log's documentation shows every kind of event with an example line that is valid JSON
// and names that kind.
TEST(LogFormatDocument, HasAValidExampleLineForEveryEvent) {
  std::ifstream file(std::string{KL_SOURCE_DIR} + "/docs/log-format.md");
  ASSERT_TRUE(file) << "docs/log-format.md";
  std::set<std::string> documented;
  std::string line;
  while (std::getline(file, line)) {
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. Prose is passed over, and an example that begins in another way counts as absent.
    if (line.rfind("{\"time\":", 0) != 0) continue;
    std::string error;
    const auto parsed = JsonReader::parse(line, &error);
    ASSERT_TRUE(parsed) << line << ": " << error;
    documented.insert(parsed->str("event"));
  }
  // Expands to one default-made event for each alternative of LinkEvent, so a kind added to the
  // variant needs an example line without a change here. It also requires that the alternatives
  // can be default-constructed.
  const auto expectDocumented = [&]<size_t... kinds>(std::index_sequence<kinds...>) {
    for (const LinkEvent& event : {LinkEvent{std::in_place_index<kinds>}...}) {
      const std::string name{eventName(event)};
      EXPECT_TRUE(documented.count(name)) << name << " has no example line";
    }
  };
  expectDocumented(std::make_index_sequence<std::variant_size_v<LinkEvent>>{});
  // The summary is a line of the log but not a LinkEvent, so the loop over the variant can't ask
  // for it.
  EXPECT_TRUE(documented.count("summary")) << "summary has no example line";
}

}  // namespace
}  // namespace kl
