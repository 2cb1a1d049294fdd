/*
 * Builds the log's lines, each a JSON object followed by a line end. eventLine and summaryLine
 * both begin with lineStart, so the time and the event name come first, and then append members
 * through JsonObject, which writes into one growing string. Nested objects are finished as text
 * first and go in through addRaw. Plain texts pass through jsonString, which escapes them and
 * replaces bytes that are not UTF-8, so code-page bytes have to go through glyphText or hexBytes
 * before that. Nothing is kept from one line to the next.
 */
#include "record/json_lines.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "device/cp437.h"
#include "record/link_statistics.h"
#include "record/positions.h"

namespace kl {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
size_t utf8SequenceLength(std::string_view text) {
  // Byte 0 is read before any size check, so `text` must not be empty; jsonString calls this only
  // while text is left. The cast keeps bytes from 0x80 up from turning negative where char is
  // signed.
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(0);
  if (lead < 0x80) return 1;
  size_t length = 0;
  uint32_t lowest = 0;
  // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only begin an overlong form, and
  // leads above 0xF4 would pass U+10FFFF; these fall through to 0.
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
  if (text.size() < length) return 0;
  // The shift leaves the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
  // For E2 82 AC the code starts as 2, becomes 0x82 and ends as 0x20AC.
  uint32_t code = lead & (0x7F >> length);
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Correct continuation bytes are not enough: E0 80 80 decodes to 0, below the lowest three-byte
  // code, and ED A0 80 decodes to the surrogate D800. Both are refused.
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// Takes one ASCII character; jsonString copies longer sequences itself, without coming here.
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

// The object comes back still open, since the closing brace is added only by str(); the caller
// goes on adding members after these two.
JsonObject lineStart(std::string_view event, const WallTime& time) {
  JsonObject line;
  line.add("time", isoLocalTime(time));
  line.add("event", event);
  return line;
}

// Gives the text "null" when there are no figures, so the result can go straight into addRaw and
// the member is present either way.
std::string statusTimesJson(const std::vector<double>& milliseconds) {
  const auto figures = statusTimeFigures(milliseconds);
  if (!figures) return "null";
  return JsonObject{}
      .add("median", figures->median)
      .add("p95", figures->p95)
      .add("max", figures->max)
      .str();
}

std::string echoJson(const EchoStatistics& echoes) {
  JsonObject object;
  object.add("messages", echoes.messages())
      .add("intact", echoes.intact)
      .add("corrupted", echoes.corrupted)
      .add("late", echoes.late)
      .add("missing", echoes.missing);
  // Without a percentage the member is still written, as null, which keeps "no figure" apart from
  // 0 %.
  if (const auto percent = echoes.percent()) {
    object.add("percent", *percent);
  } else {
    object.addNull("percent");
  }
  object.addRaw("round_trip_ms", statusTimesJson(echoes.roundTripMilliseconds));
  return object.str();
}

std::string responderJson(const ResponderStatistics& responder) {
  JsonObject to;
  // Member names in JSON are strings, so the numeric address is turned into text.
  for (const auto& [address, count] : responder.echoedTo) to.add(std::to_string(address), count);
  JsonObject notEchoed;
  // The reasons are listed by hand so that one that never occurred still shows as 0. A reason
  // added to the enum must be added here too, as the compiler will not point out that it is
  // absent.
  for (const NotEchoedReason reason : {NotEchoedReason::queueFull, NotEchoedReason::ownEcho,
                                       NotEchoedReason::empty, NotEchoedReason::tooLong}) {
    const auto found = responder.notEchoed.find(reason);
    notEchoed.add(notEchoedReasonText(reason),
                  found == responder.notEchoed.end() ? 0 : found->second);
  }
  return JsonObject{}
      .add("messages", responder.heard)
      .add("echoed", responder.echoed)
      .addRaw("to", to.str())
      .addRaw("not_echoed", notEchoed.str())
      .str();
}

std::string destinationJson(const DestinationStatistics& stats) {
  JsonObject statuses;
  // Relies on the status kinds being numbered from 0 without gaps, in the same order as the counts
  // in `statuses`.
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
  // Here both members are left out when there is no percentage, unlike the overall delivery in
  // summaryLine, which writes its counts and a null.
  if (const auto percent = delivery.percent()) {
    object.add("delivered", delivery.delivered).add("delivery", *percent);
  }
  object.addRaw("statuses", statuses.str())
      .add("timeouts", stats.timeouts)
      .add("no_status", stats.noStatus)
      .add("not_sent", stats.notSent)
      .add("interrupted", stats.interrupted)
      .addRaw("status_ms", statusTimesJson(stats.statusMilliseconds));
  return object.str();
}

}  // namespace

std::string isoLocalTime(const WallTime& time) {
  using namespace std::chrono;
  // The offset is added to the epoch time first, so the calendar split below yields local fields
  // although the type is sys_time. The product is taken in 64 bits.
  const sys_time<milliseconds> local{
      milliseconds{time.epochMilliseconds + int64_t{time.utcOffsetSeconds} * 1000}};
  // floor rounds towards the past, so the time within the day is never negative: 1 ms before the
  // epoch gives 23:59:59.999 on the day before, where truncation would give the wrong date.
  const sys_days day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> inDay{local - day};
  // The sign is printed separately, from the original offset. Dividing a negative offset would put
  // a minus in both fields, and half an hour west has an hour field of 0 that could not carry one.
  // An offset of -5400 s gives 90 minutes, shown as -01:30.
  const int offsetMinutes = std::abs(time.utcOffsetSeconds) / 60;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03d%c%02d:%02d",
                static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()), static_cast<int>(inDay.hours().count()),
                static_cast<int>(inDay.minutes().count()),
                static_cast<int>(inDay.seconds().count()),
                static_cast<int>(inDay.subseconds().count()), time.utcOffsetSeconds < 0 ? '-' : '+',
                offsetMinutes / 60, offsetMinutes % 60);
  return text;
}

std::string decimalText(double number) {
  // Room for the largest double written out whole: 309 digits, a sign and a tenth.
  char text[320];
  // Rounding comes before the trimming, so the tests below see the final digits: 52.04 becomes
  // "52.0" and then "52", while 418.6 keeps its decimal. Infinities and NaN are not handled here;
  // JsonObject::add stops them first.
  std::snprintf(text, sizeof text, "%.1f", number);
  std::string shown = text;
  if (shown.size() > 2 && shown.compare(shown.size() - 2, 2, ".0") == 0)
    shown.resize(shown.size() - 2);
  // Has to follow the trimming: -0.04 prints as "-0.0", which only then has become "-0".
  if (shown == "-0") shown = "0";
  return shown;
}

// Each pass removes at least one byte, so the loop ends. After a bad byte only that byte is
// dropped and decoding starts again at the next, so a broken sequence does not swallow the good
// text behind it; it may leave several replacement characters.
std::string jsonString(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    const size_t length = utf8SequenceLength(text);
    if (length == 0) {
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
  // The cast gives a code from 0 to 255; a plain char can be negative for the upper half of the
  // code page.
  for (char byte : bytes) text += cp437::glyphUtf8(static_cast<uint8_t>(byte));
  return text;
}

std::string hexBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (char byte : bytes) {
    // Unsigned, so that both indexes into kHex stay within 0 to 15: 0x1B gives '1' and then 'b'.
    const auto code = static_cast<uint8_t>(byte);
    hex += kHex[code >> 4];
    hex += kHex[code & 0x0F];
  }
  return hex;
}

// Writes the comma, the name and the colon, so a value must follow at once. A body of one
// character is just the opening brace, meaning that this is the first member. Names are not
// checked for duplicates.
void JsonObject::key(std::string_view name) {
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
  // JSON has no infinity or NaN; writing them as digits or words would make the whole line
  // unreadable to a parser.
  if (!std::isfinite(number)) {
    body_ += "null";
    return *this;
  }
  body_ += decimalText(number);
  return *this;
}

// A string literal converts to bool in preference to string_view, so without the class's const
// char* overload a literal would land here and be logged as true.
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

// The text is neither checked nor escaped. It must be one complete JSON value: an empty one would
// leave a name without a value and spoil the line.
JsonObject& JsonObject::addRaw(std::string_view name, std::string_view json) {
  key(name);
  body_ += json;
  return *this;
}

// Both members are written even for empty bytes, as two empty strings. The two names have the same
// type, so swapping them would compile.
JsonObject& JsonObject::addBytes(std::string_view name, std::string_view hexName,
                                 std::string_view bytes) {
  add(name, glyphText(bytes));
  add(hexName, hexBytes(bytes));
  return *this;
}

namespace {

std::string_view settingsName(SettingsSource source) {
  switch (source) {
    case SettingsSource::configFile:
      return "RFTST.CFG";
    case SettingsSource::defaults:
      return "defaults";
    case SettingsSource::setupScreen:
      return "set-up screen";
  }
  // Reached only by a value outside the enumerators. The switch has no default, which lets the
  // compiler warn when a new enumerator has no name; the other name functions are built the same
  // way.
  return "defaults";
}

std::string_view portStateName(PortState state) {
  switch (state) {
    case PortState::opened:
      return "opened";
    case PortState::failed:
      return "failed";
    case PortState::lost:
      return "lost";
    case PortState::reopened:
      return "reopened";
  }
  return "failed";
}

std::string_view noStatusName(NoStatusReason reason) {
  switch (reason) {
    case NoStatusReason::esc:
      return "esc";
    case NoStatusReason::telemetry:
      return "telemetry";
    case NoStatusReason::restart:
      return "restart";
    case NoStatusReason::statusTimeOut:
      return "status time-out";
    case NoStatusReason::exit:
      return "exit";
    case NoStatusReason::portNotOpen:
      return "port not open";
    case NoStatusReason::interrupted:
      return "interrupted";
  }
  return "exit";
}

std::string_view sessionModeName(SessionMode mode) {
  switch (mode) {
    case SessionMode::interactive:
      return "interactive";
    case SessionMode::rangeTest:
      return "range test";
    case SessionMode::responder:
      return "responder";
  }
  return "interactive";
}

// The second packet of three in message 7 is written as "message":7,"packet":2,"of":3.
void addPacketPlace(JsonObject& line, const MessagePlace& place, int packet) {
  line.add("message", place.message).add("packet", packet).add("of", place.packets);
}

}  // namespace

// The lambdas all return const char*, as std::visit needs one common result type. The names are
// literals, so the returned view stays valid.
std::string_view eventName(const LinkEvent& event) {
  return std::visit(Overloaded{
                        [](const SessionStarted&) { return "session"; },
                        [](const PortEvent&) { return "port"; },
                        [](const UnitAddressFound&) { return "unit_address"; },
                        [](const MessageStarted&) { return "message"; },
                        [](const PacketSent&) { return "packet"; },
                        [](const StatusReceived&) { return "status"; },
                        [](const TimedOut&) { return "timeout"; },
                        [](const NoStatus&) { return "no_status"; },
                        [](const MessageReceived&) { return "received"; },
                        [](const PacketLost&) { return "lost"; },
                        [](const UnitTestEnded&) { return "unit_test"; },
                        [](const ResetSent&) { return "reset"; },
                        [](const NodeAddressSet&) { return "node_address"; },
                        [](const ModeChanged&) { return "mode"; },
                        [](const EchoChecked&) { return "echo"; },
                        [](const NotEchoed&) { return "not_echoed"; },
                        [](const Outage&) { return "outage"; },
                        [](const GpsEvent&) { return "gps"; },
                        [](const SessionEnded&) { return "end"; },
                    },
                    event);
}

std::string eventLine(const LinkEvent& event, const WallTime& time, std::string_view version,
                      std::string_view position) {
  JsonObject line = lineStart(eventName(event), time);
  // Each handler appends its own members to the `line` opened above. Text held in code-page bytes
  // goes through glyphText, hexBytes or addBytes; passed to add directly, its upper half would
  // mostly turn into replacement characters.
  std::visit(
      Overloaded{
          [&](const SessionStarted& e) {
            line.add("version", version)
                .add("mode", sessionModeName(e.mode))
                .add("port", glyphText(e.portName))
                .add("path", e.path)
                .add("device", e.device)
                .add("baud", glyphText(e.baud))
                .add("to", e.toAddress)
                .add("broadcast", e.broadcast)
                .add("telemetry", e.telemetry)
                .add("settings", settingsName(e.settings));
          },
          [&](const PortEvent& e) {
            line.add("state", portStateName(e.state))
                .add("port", glyphText(e.portName))
                .add("device", e.device);
            // A port change without a reason has no such member, rather than an empty one.
            if (!e.reason.empty()) line.add("reason", e.reason);
          },
          [&](const UnitAddressFound& e) { line.add("address", e.address).add("tries", e.tries); },
          [&](const MessageStarted& e) {
            // "to" is the word "broadcast" or a number here, so a reader of the log has to accept
            // both types. The session and mode events keep "to" a number and carry a separate
            // flag.
            line.add("message", e.place.message);
            if (e.place.broadcast) {
              line.add("to", "broadcast");
            } else {
              line.add("to", e.place.toAddress);
            }
            line.add("telemetry", e.place.telemetry)
                .addBytes("text", "hex", e.text)
                .add("packets", e.place.packets);
          },
          [&](const PacketSent& e) {
            addPacketPlace(line, e.place, e.packet);
            line.add("number", e.number).add("attempts", e.attempts);
          },
          [&](const StatusReceived& e) {
            addPacketPlace(line, e.place, e.packet);
            line.add("code", e.code).add("status", glyphText(e.text)).add("ms", e.milliseconds);
          },
          [&](const TimedOut& e) {
            addPacketPlace(line, e.place, e.packet);
            line.add("attempts", e.attempts);
          },
          [&](const NoStatus& e) {
            addPacketPlace(line, e.place, e.packet);
            line.add("reason", noStatusName(e.reason));
          },
          [&](const MessageReceived& e) {
            line.add("from", e.from)
                .add("to", e.toAddress)
                .addBytes("text", "hex", e.text)
                .add("packets", e.packets);
          },
          [&](const PacketLost& e) { line.add("kind", e.kind).add("text", glyphText(e.text)); },
          [&](const UnitTestEnded& e) {
            line.add("test", e.test == UnitTestKind::selfTest ? "self test" : "battery")
                .add("outcome", glyphText(e.outcome))
                .add("hex", hexBytes(e.reply));
          },
          [&](const ResetSent&) {},
          [&](const NodeAddressSet& e) {
            // The address has a meaning only when the command went out, so it is left out
            // otherwise.
            if (e.result == NodeAddressResult::sent) {
              line.add("result", "sent").add("address", e.address);
            } else {
              line.add("result", "not changed");
            }
          },
          [&](const ModeChanged& e) {
            line.add("to", e.toAddress).add("broadcast", e.broadcast).add("telemetry", e.telemetry);
          },
          [&](const EchoChecked& e) {
            line.add("message", e.message).add("result", echoResultText(e.result));
            // A time of 0 would still be written: the test is whether the optional holds a value,
            // not what the value is.
            if (e.milliseconds) line.add("ms", *e.milliseconds);
            if (e.result == EchoResult::corrupted) line.addBytes("text", "hex", e.text);
          },
          [&](const NotEchoed& e) {
            line.add("from", e.from)
                .addBytes("text", "hex", e.text)
                .add("reason", notEchoedReasonText(e.reason));
          },
          [&](const Outage& e) {
            // The start on the wall clock, as far before this line's time as it was.
            WallTime start = time;
            // `at` and `start` are on the monotonic clock, so only their difference can be carried
            // over. With `at` 100.0 and `start` 97.5, 2500 ms are taken off the line's time.
            // `time` must therefore belong to the same moment as `at`. The start keeps this line's
            // UTC offset.
            start.epochMilliseconds -= std::llround((e.at - e.start) * 1000);
            line.add("kind", e.kind == OutageKind::port ? "port" : "unit")
                .add("start", isoLocalTime(start))
                .add("seconds", e.seconds);
          },
          [&](const GpsEvent& e) { addGpsChange(line, e.change); },
          [&](const SessionEnded& e) { line.add("status", e.status); },
      },
      event);
  // Added after the visit, so the position is the last member whatever the kind of event.
  if (!position.empty()) line.addRaw("pos", position);
  return line.str() + "\n";
}

std::string summaryLine(const LinkStatistics& statistics, const WallTime& time,
                        std::string_view distance) {
  // JsonObject builds only objects, so the array is put together by hand. As in key(), a length of
  // 1 means that just the opening bracket is there and no comma is due; with no destinations the
  // result is "[]".
  std::string destinations = "[";
  for (const DestinationStatistics& destination : statistics.destinations) {
    if (destinations.size() > 1) destinations += ',';
    destinations += destinationJson(destination);
  }
  destinations += "]";

  const Delivery total = overallDelivery(statistics);
  JsonObject delivery;
  delivery.add("sent", total.sent).add("delivered", total.delivered);
  // The counts are written in either case; only the percentage can be null.
  if (const auto percent = total.percent()) {
    delivery.add("percent", *percent);
  } else {
    delivery.addNull("percent");
  }
  JsonObject received;
  for (const auto& [from, messages] : statistics.receivedFrom) {
    received.add(std::to_string(from), messages);
  }
  JsonObject lost;
  // Index 0 holds the reports of kind 1, so the names run from "1" to "3". All three are written,
  // zeros included.
  for (size_t kind = 0; kind < 3; ++kind)
    lost.add(std::to_string(kind + 1), statistics.lostReports[kind]);

  const OutageFigures figures = outageFigures(statistics);
  JsonObject outages;
  outages.add("count", figures.count)
      .add("port", figures.port)
      .add("unit", figures.unit)
      .add("longest", figures.longestSeconds);
  // An availability that could not be worked out is null, not 0, which would read as a link that
  // was down throughout.
  if (figures.availablePercent) {
    outages.add("available", *figures.availablePercent);
  } else {
    outages.addNull("available");
  }

  // The parts above are finished text by now, so the order of the calls here alone decides the
  // order of the members in the line.
  JsonObject line = lineStart("summary", time);
  line.addRaw("destinations", destinations)
      .addRaw("delivery", delivery.str())
      .addRaw("outages", outages.str())
      .addRaw("received", received.str())
      .addRaw("lost", lost.str());
  // The last three members appear only when they apply: echoes once at least one message is
  // counted, the responder's figures when that flag is set, the distance when the caller passes
  // one. A reader must not count on them.
  if (statistics.echoes.messages() > 0) line.addRaw("echo", echoJson(statistics.echoes));
  if (statistics.responder) line.addRaw("responder", responderJson(statistics.responderEchoes));
  if (!distance.empty()) line.addRaw("distance", distance);
  return line.str() + "\n";
}

}  // namespace kl
