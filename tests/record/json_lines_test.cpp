#include "record/json_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>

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
  const TimeCase cases[] = {
      {0, 0, "1970-01-01T00:00:00.000+00:00"},
      {-1, 0, "1969-12-31T23:59:59.999+00:00"},
      {1709243999999, 7200, "2024-02-29T23:59:59.999+02:00"},
      {1709244000000, 7200, "2024-03-01T00:00:00.000+02:00"},
      {1709268000000, -19800, "2024-02-29T23:10:00.000-05:30"},
      {0, 20700, "1970-01-01T05:45:00.000+05:45"},
      {4102444800123, 0, "2100-01-01T00:00:00.123+00:00"},
  };
  for (const TimeCase& c : cases) {
    EXPECT_EQ(isoLocalTime(WallTime{c.epochMilliseconds, c.utcOffsetSeconds}), c.shown);
  }
}

TEST(JsonString, EscapesWhatJsonMustAndKeepsValidUtf8) {
  EXPECT_EQ(jsonString("plain"), "\"plain\"");
  EXPECT_EQ(jsonString("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(jsonString(std::string{"\n\r\t\x01\x1f\x7f", 6}), "\"\\n\\r\\t\\u0001\\u001f\\u007f\"");
  EXPECT_EQ(jsonString(std::string{"\0", 1}), "\"\\u0000\"");
  EXPECT_EQ(jsonString("\xE2\x98\xBA \xF0\x9F\x98\x80"), "\"\xE2\x98\xBA \xF0\x9F\x98\x80\"");
}

TEST(JsonString, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string replacement = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string shown;
  };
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

LinkEvent messageEvent(std::string text) {
  LinkEvent event;
  event.kind = EventKind::message;
  event.message = 7;
  event.toAddress = 2;
  event.text = std::move(text);
  event.packets = 1;
  return event;
}

// Every byte value, NUL and the line's own controls among them, comes back exactly from a
// message's line; the line stays one valid JSON object on one line.
TEST(EventLine, AMessageOfEveryByteComesBackExactlyFromItsHexField) {
  std::string hostile;
  for (int code = 255; code >= 0; --code) hostile += static_cast<char>(code);
  hostile += "\"}\n{\"event\":\"end\"";
  const std::string line = eventLine(messageEvent(hostile), WallTime{}, "1.0");

  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
  EXPECT_EQ(line.find('\r'), std::string::npos);
  std::string error;
  const auto parsed = JsonReader::parse(line, &error);
  ASSERT_TRUE(parsed) << error;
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
  {
    LinkEvent e;
    e.kind = EventKind::packet;
    e.message = 3, e.packet = 2, e.packets = 3, e.packetNumber = 7, e.attempts = 2;
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"packet","message":3,"packet":2,"of":3,"number":7,"attempts":2})"});
  }
  {
    LinkEvent e;
    e.kind = EventKind::status;
    e.message = 3, e.packet = 2, e.packets = 3, e.code = 227, e.text = "RX OK ON 3";
    e.milliseconds = 52.26;
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"status","message":3,"packet":2,"of":3,"code":227,"status":"RX OK ON 3","ms":52.3})"});
  }
  {
    LinkEvent e;
    e.kind = EventKind::noStatus;
    e.message = 4, e.packet = 1, e.packets = 1, e.what = "esc";
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"no_status","message":4,"packet":1,"of":1,"reason":"esc"})"});
  }
  {
    LinkEvent e = messageEvent("HI");
    e.broadcast = true;
    e.toAddress = 0;
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"message","message":7,"to":"broadcast","telemetry":false,"text":"HI","hex":"4849","packets":1})"});
  }
  {
    LinkEvent e;
    e.kind = EventKind::port;
    e.what = "failed", e.portName = "COM2:", e.device = "/dev/ttyS1",
    e.reason = "permission denied";
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"port","state":"failed","port":"COM2:","device":"/dev/ttyS1","reason":"permission denied"})"});
  }
  {
    LinkEvent e;
    e.kind = EventKind::unitTest;
    e.what = "battery", e.text = "BATTERY OK", e.bytes = std::string{"\x55\x55\x00\x00\x32", 5};
    cases.push_back(
        {e,
         R"({"time":"2024-02-29T23:59:59.999+02:00","event":"unit_test","test":"battery","outcome":"BATTERY OK","hex":"5555000032"})"});
  }
  {
    LinkEvent e;
    e.kind = EventKind::end;
    e.code = 130;
    cases.push_back({e, R"({"time":"2024-02-29T23:59:59.999+02:00","event":"end","status":130})"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(eventLine(c.event, time, "1.0"), c.line + "\n");
    EXPECT_TRUE(JsonReader::parse(c.line));
  }
}

TEST(EventLine, ASessionLineNamesTheVersionAndTheSettings) {
  LinkEvent e;
  e.kind = EventKind::session;
  e.mode = "range test", e.portName = "COM1:", e.device = "/dev/ttyUSB0", e.baud = "9600";
  e.toAddress = 12, e.settings = "defaults";
  const auto parsed = JsonReader::parse(eventLine(e, WallTime{}, "2.5"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->names(),
            (std::vector<std::string>{"time", "event", "version", "mode", "port", "device", "baud",
                                      "to", "broadcast", "telemetry", "settings"}));
  EXPECT_EQ(parsed->str("version"), "2.5");
  EXPECT_EQ(parsed->str("device"), "/dev/ttyUSB0");
  EXPECT_EQ(parsed->num("to"), 12);
}

// The log's documentation shows every kind of event with an example line that is valid JSON
// and names that kind.
TEST(LogFormatDocument, HasAValidExampleLineForEveryEvent) {
  std::ifstream file(std::string{KL_SOURCE_DIR} + "/docs/log-format.md");
  ASSERT_TRUE(file) << "docs/log-format.md";
  std::set<std::string> documented;
  std::string line;
  while (std::getline(file, line)) {
    if (line.rfind("{\"time\":", 0) != 0) continue;
    std::string error;
    const auto parsed = JsonReader::parse(line, &error);
    ASSERT_TRUE(parsed) << line << ": " << error;
    documented.insert(parsed->str("event"));
  }
  for (int kind = 0; kind <= static_cast<int>(EventKind::end); ++kind) {
    const std::string name{eventName(static_cast<EventKind>(kind))};
    EXPECT_TRUE(documented.count(name)) << name << " has no example line";
  }
  EXPECT_TRUE(documented.count("summary")) << "summary has no example line";
}

}  // namespace
}  // namespace kl
