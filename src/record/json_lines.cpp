/*
 * Turns link events and the link statistics into single lines of JSON text. eventLine and
 * summaryLine both begin with lineStart and then chain members onto a JsonObject; nested objects
 * are finished first as text and put in through addRaw. Names and texts reach the output by way of
 * jsonString, which replaces bad UTF-8 and escapes controls, while code-page bytes pass through
 * glyphText beforehand to become UTF-8. Nothing here keeps state between calls or writes to a
 * file: the caller gets back a string.
 */
#include "record/json_lines.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

#include "device/cp437.h"
#include "record/link_statistics.h"

namespace kl {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t utf8SequenceLength(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  // The text must not be empty, because the lead byte is read before any size check; the loop in
  // jsonString sees to that.
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t lowest = 0;
  // C0 and C1 could only start overlong two-byte forms, so this range begins at C2. The last range
  // ends at F4 because a higher lead byte would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    lowest = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text counts as malformed, and the check keeps byte(i)
  // below within bounds.
  if (text.size() < length) return 0;
  // The mask keeps the lead byte's payload bits, 0x0F for a three-byte form. E2 82 AC gives 2,
  // then 0x82, then 0x20AC.
  uint32_t code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // The lead-byte ranges still let through overlong forms such as E0 80 80, surrogates such as ED
  // A0 80 and values past the limit such as F4 90 80 80, so the decoded value has the last word.
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Writes one single-byte character for the inside of a JSON string. jsonString calls it for ASCII
// alone, so the bytes of longer sequences never come this way.
void appendEscaped(std::string& out, char character) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto code = static_cast<uint8_t>(character);
  switch (character) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default:
      break;
  }
  if (code < 0x20 || code == 0x7F) {
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0x0F];
    return;
  }
  out += character;
}

// Days since 1970-01-01 to the civil date (proleptic Gregorian).
void civilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  // Counts from 0000-03-01 instead, so that a year starts in March and the leap day falls at its
  // end; the month and day formulas then need no leap-year case.
  days += 719468;
  // An era is 400 years, always 146097 days. Subtracting 146096 first makes the truncating
  // division round down for negative days, so dayOfEra stays within 0 to 146096.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
  const unsigned yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0. Day 306 of the year gives 1532 / 153 = 10 and then day 306 - 306
  // + 1 = 1, which is 1 January.
  const unsigned shiftedMonth = (5 * dayOfYear + 2) / 153;
  day = static_cast<int>(dayOfYear - (153 * shiftedMonth + 2) / 5 + 1);
  month = static_cast<int>(shiftedMonth < 10 ? shiftedMonth + 3 : shiftedMonth - 9);
  // January and February belong to the March-based year before, so they need one year more.
  year = static_cast<int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0);
}

// Rounds toward minus infinity where C++ division truncates toward zero: -1 over 86400000 gives
// -1, not 0. The divisor must be positive.
int64_t floorDivide(int64_t value, int64_t divisor) {
  return value / divisor - ((value % divisor != 0 && value < 0) ? 1 : 0);
}

JsonObject lineStart(std::string_view event, const WallTime& time) {
  JsonObject line;
  line.add("time", isoLocalTime(time));
  line.add("event", event);
  return line;
}

// Gives the packet, status, timeout and no_status lines the same three members, so that lines
// about one packet can be matched by them.
void addPacketPlace(JsonObject& line, const LinkEvent& event) {
  line.add("message", event.message).add("packet", event.packet).add("of", event.packets);
}

std::string statusTimesJson(const std::vector<double>& milliseconds) {
  const auto figures = statusTimeFigures(milliseconds);
  // This is the bare JSON literal, so the result has to go in through addRaw; add would turn it
  // into a quoted text.
  if (!figures) return "null";
  return JsonObject{}
      .add("median", figures->median)
      .add("p95", figures->p95)
      .add("max", figures->max)
      .str();
}

std::string destinationJson(const DestinationStatistics& stats) {
  JsonObject statuses;
  // The casts need the values of StatusKind to run from 0 to kStatusKinds - 1 in the order of the
  // counts. Zero counts are written too, so the object has the same members for each destination.
  for (int kind = 0; kind < kStatusKinds; ++kind) {
    statuses.add(statusKindText(static_cast<StatusKind>(kind)),
                 stats.statuses[static_cast<size_t>(kind)]);
  }
  JsonObject object;
  object.add("to", stats.destination.toAddress)
      .add("broadcast", stats.destination.broadcast)
      .add("telemetry", stats.destination.telemetry)
      .add("messages", stats.messages)
      .add("packets", stats.packetsSent);
  const Delivery delivery = destinationDelivery(stats);
  // Without a percentage both members are left out, unlike in summaryLine, which writes a null
  // percent.
  if (const auto percent = delivery.percent()) {
    object.add("delivered", delivery.delivered).add("delivery", *percent);
  }
  object.addRaw("statuses", statuses.str())
      .add("timeouts", stats.timeouts)
      .add("no_status", stats.noStatus)
      .addRaw("status_ms", statusTimesJson(stats.statusMilliseconds));
  return object.str();
}

}  // namespace

std::string isoLocalTime(const WallTime& time) {
  // The offset is widened to 64 bits before the multiplication. The sum is then split up as if it
  // were UTC, which yields the local date and time.
  const int64_t local = time.epochMilliseconds + int64_t{time.utcOffsetSeconds} * 1000;
  const int64_t days = floorDivide(local, 86400000);
  // Because days is rounded down, this lies within 0 to 86399999 even before 1970: -1 ms gives day
  // -1 and 23:59:59.999.
  const int64_t inDay = local - days * 86400000;
  int64_t year = 0;
  int month = 0;
  int day = 0;
  civilFromDays(days, year, month, day);
  // The sign is printed on its own, so the magnitude is split here: -12600 seconds gives 210
  // minutes, shown as -03:30.
  const int offsetMinutes = std::abs(time.utcOffsetSeconds) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04lld-%02d-%02dT%02d:%02d:%02d.%03d%c%02d:%02d",
                static_cast<long long>(year), month, day, static_cast<int>(inDay / 3600000),
                static_cast<int>(inDay / 60000 % 60), static_cast<int>(inDay / 1000 % 60),
                static_cast<int>(inDay % 1000), time.utcOffsetSeconds < 0 ? '-' : '+',
                offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const size_t length = utf8SequenceLength(text);
    if (length == 0) {
      // One replacement stands for one bad byte, and decoding starts again at the next, so a
      // broken sequence does not swallow good text: C3 41 gives U+FFFD and then A.
      out += kReplacement;
      text.remove_prefix(1);
    } else if (length == 1) {
      appendEscaped(out, text[0]);
      text.remove_prefix(1);
    } else {
      out += text.substr(0, length);
      text.remove_prefix(length);
    }
  }
  out += '"';
  return out;
}

std::string glyphText(std::string_view bytes) {
  std::string text;
  // The cast matters where char is signed: bytes from 0x80 up would otherwise turn negative before
  // they pick a glyph.
  for (char byte : bytes) text += cp437::glyphUtf8(static_cast<uint8_t>(byte));
  return text;
}

std::string hexBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    const auto code = static_cast<uint8_t>(byte);
    hex += kHex[code >> 4];
    hex += kHex[code & 0x0F];
  }
  return hex;
}

// Has to run before each value is appended. Names are not compared with earlier ones, so adding a
// name twice writes it twice.
void JsonObject::key(std::string_view name) {
  // The body starts as the opening brace alone, so a size above 1 means that a member is already
  // there.
  if (body_.size() > 1) body_ += ',';
  body_ += jsonString(name);
  body_ += ':';
}

JsonObject& JsonObject::add(std::string_view name, std::string_view text) {
  key(name);
  body_ += jsonString(text);
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, long long number) {
  key(name);
  body_ += std::to_string(number);
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, double number) {
  key(name);
  // JSON has no notation for NaN or infinity.
  if (!std::isfinite(number)) {
    body_ += "null";
    return *this;
  }
  char text[48];
  std::snprintf(text, sizeof text, "%.1f", number);
  std::string shown = text;
  // Whole figures lose their decimal: 50.04 is printed as 50.0 and written as 50, while 12.34
  // becomes 12.3.
  if (shown.size() > 2 && shown.compare(shown.size() - 2, 2, ".0") == 0)
    shown.resize(shown.size() - 2);
  // A small negative such as -0.04 rounds to -0.0 and would be left as -0.
  if (shown == "-0") shown = "0";
  body_ += shown;
  return *this;
}

JsonObject& JsonObject::add(std::string_view name, bool flag) {
  key(name);
  body_ += flag ? "true" : "false";
  return *this;
}

JsonObject& JsonObject::addNull(std::string_view name) {
  key(name);
  body_ += "null";
  return *this;
}

// The value goes in exactly as given, so the caller must hand over one complete JSON value.
JsonObject& JsonObject::addRaw(std::string_view name, std::string_view json) {
  key(name);
  body_ += json;
  return *this;
}

JsonObject& JsonObject::addBytes(std::string_view name, std::string_view hexName,
                                 std::string_view bytes) {
  add(name, glyphText(bytes));
  add(hexName, hexBytes(bytes));
  return *this;
}

std::string_view eventName(EventKind kind) {
  switch (kind) {
    case EventKind::session:
      return "session";
    case EventKind::port:
      return "port";
    case EventKind::unitAddress:
      return "unit_address";
    case EventKind::message:
      return "message";
    case EventKind::packet:
      return "packet";
    case EventKind::status:
      return "status";
    case EventKind::timeout:
      return "timeout";
    case EventKind::noStatus:
      return "no_status";
    case EventKind::received:
      return "received";
    case EventKind::lost:
      return "lost";
    case EventKind::unitTest:
      return "unit_test";
    case EventKind::reset:
      return "reset";
    case EventKind::nodeAddress:
      return "node_address";
    case EventKind::mode:
      return "mode";
    case EventKind::end:
      return "end";
  }
  // Reached just by a value that no case names; eventLine then writes a line with the time and
  // this name alone.
  return "unknown";
}

std::string eventLine(const LinkEvent& event, const WallTime& time, std::string_view version) {
  JsonObject line = lineStart(eventName(event.kind), time);
  // The kind decides which fields are written. Code-page bytes go through glyphText or addBytes;
  // texts added directly, such as the mode, settings and reason, have to be UTF-8 already.
  switch (event.kind) {
    case EventKind::session:
      line.add("version", version)
          .add("mode", event.mode)
          .add("port", glyphText(event.portName))
          .add("device", event.device)
          .add("baud", glyphText(event.baud))
          .add("to", event.toAddress)
          .add("broadcast", event.broadcast)
          .add("telemetry", event.telemetry)
          .add("settings", event.settings);
      break;
    case EventKind::port:
      line.add("state", event.what)
          .add("port", glyphText(event.portName))
          .add("device", event.device);
      if (!event.reason.empty()) line.add("reason", event.reason);
      break;
    case EventKind::unitAddress:
      line.add("address", event.address).add("tries", event.attempts);
      break;
    case EventKind::message:
      line.add("message", event.message);
      // A reader of the log must accept both a text and a number here. recordMessage stores 0 as
      // the address of a broadcast, and this branch keeps that 0 out of the line.
      if (event.broadcast) {
        line.add("to", "broadcast");
      } else {
        line.add("to", event.toAddress);
      }
      line.add("telemetry", event.telemetry)
          .addBytes("text", "hex", event.text)
          .add("packets", event.packets);
      break;
    case EventKind::packet:
      addPacketPlace(line, event);
      line.add("number", event.packetNumber).add("attempts", event.attempts);
      break;
    case EventKind::status:
      addPacketPlace(line, event);
      line.add("code", event.code)
          .add("status", glyphText(event.text))
          .add("ms", event.milliseconds);
      break;
    case EventKind::timeout:
      addPacketPlace(line, event);
      line.add("attempts", event.attempts);
      break;
    case EventKind::noStatus:
      addPacketPlace(line, event);
      line.add("reason", event.what);
      break;
    case EventKind::received:
      line.add("from", event.from)
          .add("to", event.toAddress)
          .addBytes("text", "hex", event.text)
          .add("packets", event.packets);
      break;
    case EventKind::lost:
      line.add("kind", event.code).add("text", glyphText(event.text));
      break;
    case EventKind::unitTest:
      line.add("test", event.what)
          .add("outcome", glyphText(event.text))
          .add("hex", hexBytes(event.bytes));
      break;
    case EventKind::reset:
      break;
    case EventKind::nodeAddress:
      line.add("result", event.what);
      // recordNodeAddressNotChanged sets no address, so there is none to show for it.
      if (event.what == "sent") line.add("address", event.address);
      break;
    case EventKind::mode:
      line.add("to", event.toAddress)
          .add("broadcast", event.broadcast)
          .add("telemetry", event.telemetry);
      break;
    case EventKind::end:
      line.add("status", event.code);
      break;
  }
  // Line feeds inside texts were escaped on the way in, so this is the only one and an event stays
  // on one line.
  return line.str() + "\n";
}

std::string summaryLine(const LinkStatistics& statistics, const WallTime& time) {
  std::string destinations = "[";
  for (const DestinationStatistics& destination : statistics.destinations) {
    // The opening bracket is already there, so a size above 1 means that an earlier destination
    // needs a comma after it.
    if (destinations.size() > 1) destinations += ',';
    destinations += destinationJson(destination);
  }
  destinations += "]";

  const Delivery total = overallDelivery(statistics);
  JsonObject delivery;
  delivery.add("sent", total.sent).add("delivered", total.delivered);
  if (const auto percent = total.percent()) {
    delivery.add("percent", *percent);
  } else {
    // The member stays present when there is no percentage to give.
    delivery.addNull("percent");
  }
  JsonObject received;
  for (const auto& [from, messages] : statistics.receivedFrom) {
    // JSON member names must be strings, so the sender's address is turned into text.
    received.add(std::to_string(from), messages);
  }
  JsonObject lost;
  // The names count from 1 and the array from 0: lostReports[0] goes out under "1".
  for (size_t kind = 0; kind < 3; ++kind)
    lost.add(std::to_string(kind + 1), statistics.lostReports[kind]);

  JsonObject line = lineStart("summary", time);
  line.addRaw("destinations", destinations)
      .addRaw("delivery", delivery.str())
      .addRaw("received", received.str())
      .addRaw("lost", lost.str());
  return line.str() + "\n";
}

}  // namespace kl
