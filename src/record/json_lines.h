// The session log's lines: one JSON object a line, its texts escaped by hand (no library), the
// screen's code-page bytes shown as their glyphs with the raw bytes beside them in hex.
#pragma once

#include <string>
#include <string_view>

#include "device/record_files.h"
#include "record/link_event.h"

namespace kl {

struct LinkStatistics;

// "2024-05-01T14:03:22.123+02:00": the local time of `time`, to the millisecond, with its offset.
std::string isoLocalTime(const WallTime& time);
// The time in seconds since the epoch, to the millisecond it holds.
inline double wallSeconds(const WallTime& time) {
  return static_cast<double>(time.epochMilliseconds) / 1000;
}

// `number` to one decimal, without a trailing ".0" and never "-0": "52", "418.6", "0".
std::string decimalText(double number);

// `text` as a JSON string with its quotes. Bytes that are not UTF-8 become U+FFFD, so the line
// is always valid JSON.
std::string jsonString(std::string_view text);
// Code-page bytes as the screen shows them: each byte its glyph, in UTF-8.
std::string glyphText(std::string_view bytes);
// Two lower-case hex digits a byte, nothing between: the exact bytes back from the log.
std::string hexBytes(std::string_view bytes);

// One object, its members in the order they are added, for one line of the log.
class JsonObject {
 public:
  JsonObject& add(std::string_view name, std::string_view text);  // UTF-8 text
  JsonObject& add(std::string_view name, const char* text) {
    return add(name, std::string_view{text});
  }
  JsonObject& add(std::string_view name, long long number);
  JsonObject& add(std::string_view name, int number) {
    return add(name, static_cast<long long>(number));
  }
  JsonObject& add(std::string_view name, double number);  // to 0.1
  JsonObject& add(std::string_view name, bool flag);
  JsonObject& addNull(std::string_view name);
  // Already JSON (an object or array made elsewhere).
  JsonObject& addRaw(std::string_view name, std::string_view json);
  // Code-page bytes: the glyphs under `name` and the raw bytes under `hexName`.
  JsonObject& addBytes(std::string_view name, std::string_view hexName, std::string_view bytes);
  std::string str() const { return body_ + "}"; }

 private:
  void key(std::string_view name);
  std::string body_ = "{";
};

// The log's name of each kind of event: "session", "unit_address", "no_status" ...
std::string_view eventName(const LinkEvent& event);

// The line (with its line end) that records `event` at `time`. `version` goes into the session
// event; `position`, when not empty, is the "pos" object of the fix fresh then.
std::string eventLine(const LinkEvent& event, const WallTime& time, std::string_view version,
                      std::string_view position = {});
// The summary event: every figure of the link statistics, and `distance` (the "distance" object)
// when not empty.
std::string summaryLine(const LinkStatistics& statistics, const WallTime& time,
                        std::string_view distance = {});

}  // namespace kl
