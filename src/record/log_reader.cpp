/*
 * Reads a session log, one JSON object to a line, back into link events. readLogLine checks a
 * line's time and event name, then eventOf builds the event through small member readers that give
 * a default for a missing or mistyped member instead of failing. LogReading carries the current
 * message from its own line to the packet lines that follow, so lines must be read in the order of
 * the log. The summary line is kept as JSON text, from which other functions take the availability
 * and the distance settings.
 */
#include "record/log_reader.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "device/cp437.h"
#include "device/line_file.h"

namespace kl {

namespace {

using nlohmann::json;

// The JSON type decides, not the value: 3 is taken, while 3.0 and "3" give none.
std::optional<long long> integerMember(const json& line, const char* name) {
  const auto found = line.find(name);
  if (found == line.end() || !found->is_number_integer()) return std::nullopt;
  return found->get<long long>();
}

// A missing member and a logged 0 look the same here. Where the difference matters, as for "of" in
// packetPlace, integerMember is used instead.
int intMember(const json& line, const char* name) {
  return static_cast<int>(integerMember(line, name).value_or(0));
}

// Whole numbers are accepted too, so 250 and 250.0 read alike.
std::optional<double> numberMember(const json& line, const char* name) {
  const auto found = line.find(name);
  if (found == line.end() || !found->is_number()) return std::nullopt;
  return found->get<double>();
}

// A member of another type also reads as empty, so a numeric "to" can be compared with "broadcast"
// without a type check first.
std::string textMember(const json& line, const char* name) {
  const auto found = line.find(name);
  if (found == line.end() || !found->is_string()) return {};
  return found->get<std::string>();
}

// Only a JSON true counts; 1 or "true" reads as false.
bool flagMember(const json& line, const char* name) {
  const auto found = line.find(name);
  return found != line.end() && found->is_boolean() && found->get<bool>();
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The exact bytes from the "hex" member; from the glyphs when the hex is missing or broken.
std::string bytesMember(const json& line, const char* glyphName, const char* hexName) {
  const std::string hex = textMember(line, hexName);
  std::string bytes;
  // An empty hex member is whole and means no bytes, whereas a missing one must fall back to the
  // glyphs; the contains test tells them apart. An odd length is refused before the loop, which
  // reads two digits at a time.
  bool whole = hex.size() % 2 == 0 && line.contains(hexName);
  for (size_t i = 0; whole && i < hex.size(); i += 2) {
    const int high = hexDigit(hex[i]);
    const int low = hexDigit(hex[i + 1]);
    if (high < 0 || low < 0) whole = false;
    // "4F4B" gives 4 * 16 + 15 = 79 and 4 * 16 + 11 = 75, "OK". After a bad digit the byte added
    // is meaningless, but whole is false by then, so the loop stops and the bytes are dropped.
    bytes += static_cast<char>(high * 16 + low);
  }
  // The glyphs are second choice because codes that share a glyph cannot be told apart from it,
  // and an unknown glyph becomes '?'.
  return whole ? bytes : codePageBytes(textMember(line, glyphName));
}

// An unknown or missing name reads as failed. The name tables below work the same way: the last
// return is both a real value and the fallback, so an odd name never rejects the line.
PortState portStateOf(std::string_view name) {
  if (name == "opened") return PortState::opened;
  if (name == "lost") return PortState::lost;
  if (name == "reopened") return PortState::reopened;
  return PortState::failed;
}

SettingsSource settingsOf(std::string_view name) {
  if (name == "RFTST.CFG") return SettingsSource::configFile;
  if (name == "set-up screen") return SettingsSource::setupScreen;
  return SettingsSource::defaults;
}

// An unknown reason becomes exit, which countNoStatus counts as a sent packet without status,
// unlike "port not open" and "interrupted".
NoStatusReason noStatusReasonOf(std::string_view name) {
  if (name == "esc") return NoStatusReason::esc;
  if (name == "telemetry") return NoStatusReason::telemetry;
  if (name == "restart") return NoStatusReason::restart;
  if (name == "status time-out") return NoStatusReason::statusTimeOut;
  if (name == "port not open") return NoStatusReason::portNotOpen;
  if (name == "interrupted") return NoStatusReason::interrupted;
  return NoStatusReason::exit;
}

SessionMode sessionModeOf(std::string_view name) {
  if (name == "range test") return SessionMode::rangeTest;
  if (name == "responder") return SessionMode::responder;
  return SessionMode::interactive;
}

// An unknown result is taken as missing, so it cannot pass for an echo that came back.
EchoResult echoResultOf(std::string_view name) {
  if (name == "intact") return EchoResult::intact;
  if (name == "corrupted") return EchoResult::corrupted;
  if (name == "late") return EchoResult::late;
  return EchoResult::missing;
}

NotEchoedReason notEchoedReasonOf(std::string_view name) {
  if (name == "own echo") return NotEchoedReason::ownEcho;
  if (name == "empty") return NotEchoedReason::empty;
  if (name == "too long") return NotEchoedReason::tooLong;
  return NotEchoedReason::queueFull;
}

// The packet a line names, in the message the reader last saw start.
MessagePlace packetPlace(const LogReading& reading, const json& line) {
  // Packet lines are read for their message number and, if given, its packet count; the
  // destination is copied from the last message line. After a message to 2, the status lines that
  // follow it are therefore counted for 2.
  MessagePlace place = reading.message;
  place.message = intMember(line, "message");
  if (const auto of = integerMember(line, "of")) place.packets = static_cast<int>(*of);
  return place;
}

// Gives the event for a line's name, and puts into read what the event itself cannot carry. No
// event is not an error: readLogLine still returns the line.
std::optional<LinkEvent> eventOf(LogReading& reading, const std::string& name, const json& line,
                                 double at, LogLine& read) {
  if (name == "session") {
    LoggedSession session{.version = textMember(line, "version"),
                          .mode = textMember(line, "mode"),
                          .port = textMember(line, "port"),
                          .baud = textMember(line, "baud"),
                          .toAddress = std::nullopt,
                          .broadcast = flagMember(line, "broadcast")};
    // The logged session keeps a missing address as none, while the event below has to make do
    // with 0.
    if (const auto to = integerMember(line, "to")) session.toAddress = static_cast<int>(*to);
    // Kept with its texts as the log spells them; the event gets port and baud as code page bytes.
    read.session = session;
    return SessionStarted{.at = at,
                          .mode = sessionModeOf(session.mode),
                          .settings = settingsOf(textMember(line, "settings")),
                          .portName = codePageBytes(session.port),
                          .path = textMember(line, "path"),
                          .device = textMember(line, "device"),
                          .baud = codePageBytes(session.baud),
                          .toAddress = session.toAddress.value_or(0),
                          .broadcast = session.broadcast,
                          .telemetry = flagMember(line, "telemetry")};
  }
  if (name == "port") {
    return PortChange{.at = at,
                      .state = portStateOf(textMember(line, "state")),
                      .portName = codePageBytes(textMember(line, "port")),
                      .device = textMember(line, "device"),
                      .reason = textMember(line, "reason")};
  }
  if (name == "unit_address") {
    return UnitAddressFound{
        .at = at, .address = intMember(line, "address"), .tries = intMember(line, "tries")};
  }
  if (name == "message") {
    // The member holds either the word "broadcast" or an address as a number, and a broadcast gets
    // address 0, as recordMessage stores it.
    const bool broadcast = textMember(line, "to") == "broadcast";
    // Stored in the reading, not just in the event, because packetPlace takes its destination from
    // here for the lines to come.
    reading.message = MessagePlace{.message = intMember(line, "message"),
                                   .packets = intMember(line, "packets"),
                                   .toAddress = broadcast ? 0 : intMember(line, "to"),
                                   .broadcast = broadcast,
                                   .telemetry = flagMember(line, "telemetry")};
    return MessageStarted{
        .at = at, .place = reading.message, .text = bytesMember(line, "text", "hex")};
  }
  if (name == "packet") {
    return PacketSent{.at = at,
                      .place = packetPlace(reading, line),
                      .packet = intMember(line, "packet"),
                      .number = intMember(line, "number"),
                      .attempts = intMember(line, "attempts"),
                      // The log holds when the packet went out whole, not its first lead byte.
                      .firstLeadAt = at,
                      .unansweredSince = std::nullopt};
  }
  if (name == "status") {
    const std::optional<double> ms = numberMember(line, "ms");
    // The event carries 0 for a missing time, so this flag is what tells it from a measured 0 ms.
    read.statusTimeMissing = !ms;
    // The status is turned back into code page bytes, the form in which statusKindOf compares it
    // with the codec's texts.
    return StatusReceived{.at = at,
                          .place = packetPlace(reading, line),
                          .packet = intMember(line, "packet"),
                          .code = intMember(line, "code"),
                          .text = codePageBytes(textMember(line, "status")),
                          .milliseconds = ms.value_or(0)};
  }
  if (name == "timeout") {
    return TimedOut{.at = at,
                    .place = packetPlace(reading, line),
                    .packet = intMember(line, "packet"),
                    .attempts = intMember(line, "attempts"),
                    .firstLeadAt = at};
  }
  if (name == "no_status") {
    return NoStatus{.at = at,
                    .place = packetPlace(reading, line),
                    .packet = intMember(line, "packet"),
                    .reason = noStatusReasonOf(textMember(line, "reason"))};
  }
  if (name == "received") {
    return MessageReceived{.at = at,
                           .from = intMember(line, "from"),
                           .toAddress = intMember(line, "to"),
                           .text = bytesMember(line, "text", "hex"),
                           .packets = intMember(line, "packets")};
  }
  if (name == "lost") {
    return PacketLost{
        .at = at, .kind = intMember(line, "kind"), .text = codePageBytes(textMember(line, "text"))};
  }
  if (name == "unit_test") {
    // No glyph member is named for the reply, so missing or broken hex normally leaves it empty.
    std::string reply = bytesMember(line, "", "hex");
    return UnitTestEnded{.at = at,
                         .test = textMember(line, "test") == "self test" ? UnitTestKind::selfTest
                                                                         : UnitTestKind::battery,
                         .outcome = codePageBytes(textMember(line, "outcome")),
                         .reply = std::move(reply)};
  }
  if (name == "reset") return ResetSent{.at = at};
  if (name == "node_address") {
    // Only a sent address is read; for an address left as it was, the event holds 0.
    const bool sent = textMember(line, "result") == "sent";
    return NodeAddressSet{.at = at,
                          .result = sent ? NodeAddressResult::sent : NodeAddressResult::notChanged,
                          .address = sent ? intMember(line, "address") : 0};
  }
  if (name == "mode") {
    return ModeChanged{.at = at,
                       .toAddress = intMember(line, "to"),
                       .broadcast = flagMember(line, "broadcast"),
                       .telemetry = flagMember(line, "telemetry")};
  }
  if (name == "end") return SessionEnded{.at = at, .status = intMember(line, "status")};
  if (name == "outage") {
    // An unreadable start falls back to the line's own time, and any kind but "unit" is taken as a
    // port outage.
    return Outage{.at = at,
                  .kind = textMember(line, "kind") == "unit" ? OutageKind::unit : OutageKind::port,
                  .start = isoTimeSeconds(textMember(line, "start")).value_or(at),
                  .seconds = numberMember(line, "seconds").value_or(0)};
  }
  if (name == "echo") {
    const EchoResult result = echoResultOf(textMember(line, "result"));
    // The time stays optional, so an echo without one is not taken for an echo after 0 ms. The
    // text is read for a corrupted echo only.
    return EchoChecked{
        .at = at,
        .message = intMember(line, "message"),
        .result = result,
        .milliseconds = numberMember(line, "ms"),
        .text = result == EchoResult::corrupted ? bytesMember(line, "text", "hex") : std::string{}};
  }
  if (name == "not_echoed") {
    return NotEchoed{.at = at,
                     .from = intMember(line, "from"),
                     .text = bytesMember(line, "text", "hex"),
                     .reason = notEchoedReasonOf(textMember(line, "reason"))};
  }
  // The summary, and kinds that other versions write (positions, outages, echoes): read, not
  // counted.
  return std::nullopt;
}

// The packet count of the message an event names; none for the events that name no message.
std::optional<int> packetsOf(const LinkEvent& event) {
  // std::visit needs the same return type from every handler, hence the type written out on each;
  // a bare nullopt would otherwise give a type of its own. As there is no catch-all, a new event
  // type has to be sorted into one of the two groups.
  return std::visit(
      Overloaded{
          [](const MessageStarted& e) -> std::optional<int> { return e.place.packets; },
          [](const PacketSent& e) -> std::optional<int> { return e.place.packets; },
          [](const StatusReceived& e) -> std::optional<int> { return e.place.packets; },
          [](const TimedOut& e) -> std::optional<int> { return e.place.packets; },
          [](const NoStatus& e) -> std::optional<int> { return e.place.packets; },
          [](const SessionStarted&) -> std::optional<int> { return std::nullopt; },
          [](const PortEvent&) -> std::optional<int> { return std::nullopt; },
          [](const UnitAddressFound&) -> std::optional<int> { return std::nullopt; },
          [](const MessageReceived&) -> std::optional<int> { return std::nullopt; },
          [](const PacketLost&) -> std::optional<int> { return std::nullopt; },
          [](const UnitTestEnded&) -> std::optional<int> { return std::nullopt; },
          [](const ResetSent&) -> std::optional<int> { return std::nullopt; },
          [](const NodeAddressSet&) -> std::optional<int> { return std::nullopt; },
          [](const ModeChanged&) -> std::optional<int> { return std::nullopt; },
          [](const EchoChecked&) -> std::optional<int> { return std::nullopt; },
          [](const NotEchoed&) -> std::optional<int> { return std::nullopt; },
          [](const Outage&) -> std::optional<int> { return std::nullopt; },
          [](const GpsEvent&) -> std::optional<int> { return std::nullopt; },
          [](const SessionEnded&) -> std::optional<int> { return std::nullopt; },
      },
      event);
}

// Half a position is no position: without both coordinates nothing is returned. The distance may
// be missing on its own.
std::optional<LoggedPosition> positionOf(const json& line) {
  const auto found = line.find("pos");
  if (found == line.end() || !found->is_object()) return std::nullopt;
  const auto lat = numberMember(*found, "lat");
  const auto lon = numberMember(*found, "lon");
  if (!lat || !lon) return std::nullopt;
  return LoggedPosition{
      .lat = *lat, .lon = *lon, .distanceMetres = numberMember(*found, "distance_m")};
}

}  // namespace

// The link's availability as the log's summary gives it; none in a log without one.
std::optional<double> loggedAvailability(const std::string& summaryJson) {
  // With exceptions turned off, text that does not parse, an empty one included, gives a discarded
  // value. That is not an object, so the test below covers it.
  const json summary = json::parse(summaryJson, nullptr, false);
  if (!summary.is_object() || !summary.contains("outages")) return std::nullopt;
  const json& outages = summary["outages"];
  // Each contains test comes before its look-up, because operator[] on a const object must not be
  // given a key that is absent.
  if (!outages.is_object() || !outages.contains("available") || !outages["available"].is_number()) {
    return std::nullopt;
  }
  return outages["available"].get<double>();
}

// Tells only whether the member is there; its type and value are not looked at, so a null counts
// as well.
bool loggedSummaryHas(const std::string& summaryJson, const char* member) {
  const json summary = json::parse(summaryJson, nullptr, false);
  return summary.is_object() && summary.contains(member);
}

LoggedDistanceSettings loggedDistanceSettings(const std::string& summaryJson) {
  LoggedDistanceSettings settings;
  const json summary = json::parse(summaryJson, nullptr, false);
  if (!summary.is_object()) return settings;
  const auto distance = summary.find("distance");
  if (distance == summary.end() || !distance->is_object()) return settings;
  // Set as soon as the distance object is found, so a caller can tell a log without distance
  // settings from one whose members could not be read.
  settings.logged = true;
  if (const auto band = numberMember(*distance, "band_m")) {
    // The fraction is cut off: 250.9 becomes 250. Without a number the default stays.
    settings.bandMetres = static_cast<int>(*band);
  }
  settings.rangeAtPercent = numberMember(*distance, "range_at");
  const auto base = distance->find("base");
  if (base != distance->end() && base->is_object()) {
    const auto lat = numberMember(*base, "lat");
    const auto lon = numberMember(*base, "lon");
    // A base needs both coordinates; with one of them missing it is left unset.
    if (lat && lon) settings.base = GeoPoint{.lat = *lat, .lon = *lon};
  }
  return settings;
}

std::optional<double> isoTimeSeconds(std::string_view text) {
  // 2024-05-01T14:03:22.123+02:00
  if (text.size() != 29) return std::nullopt;
  // The digits of each field at its place, and the separators between them.
  const auto digits = [text](size_t at, size_t count, int& value) {
    const char* first = text.data() + at;
    const auto [end, error] = std::from_chars(first, first + count, value);
    // from_chars stops quietly at the first character that is no digit, so the end test refuses a
    // field like "5:". It also takes a minus sign, so "-5" would fill a two-digit field; the test
    // of the value turns that away.
    return error == std::errc{} && end == first + count && value >= 0;
  };
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  int offsetHours = 0, offsetMinutes = 0;
  const char sign = text[23];
  if (!digits(0, 4, year) || !digits(5, 2, month) || !digits(8, 2, day) || !digits(11, 2, hour) ||
      !digits(14, 2, minute) || !digits(17, 2, second) || !digits(20, 3, millisecond) ||
      !digits(24, 2, offsetHours) || !digits(27, 2, offsetMinutes) || text[4] != '-' ||
      text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text[19] != '.' ||
      text[26] != ':' || (sign != '+' && sign != '-')) {
    return std::nullopt;
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year},
                            std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() refuses days the month does not have, such as 30 February. Second 60 is let through
  // for a leap second and lands on the first second of the next minute.
  if (!date.ok() || hour > 23 || minute > 59 || second > 60 || offsetMinutes > 59) {
    return std::nullopt;
  }
  // Days since 1970-01-01, negative for earlier dates.
  const long long days = sys_days{date}.time_since_epoch().count();
  // The offset is how far local time is ahead of UTC, so it is subtracted: 14:03:22 at +02:00 is
  // 50602 - 7200 = 43402 seconds into the day, 12:03:22 UTC.
  const long long offset = (sign == '-' ? -1 : 1) * (offsetHours * 3600LL + offsetMinutes * 60LL);
  const long long seconds = days * 86400 + hour * 3600LL + minute * 60LL + second - offset;
  // As the session counts its events for the chart: the same double from the same millisecond.
  return static_cast<double>(seconds * 1000 + millisecond) / 1000;
}

std::string codePageBytes(std::string_view glyphs) {
  // Built on the first call and kept for the later ones. Where codes share a glyph, the highest
  // code wins, as each assignment replaces the one before.
  static const std::map<std::string, char> codes = [] {
    std::map<std::string, char> table;
    // Upwards, so that a blank reads back as the space rather than as code 0.
    for (int code = 0; code <= 255; ++code) {
      table[cp437::glyphUtf8(static_cast<uint8_t>(code))] = static_cast<char>(code);
    }
    return table;
  }();
  std::string bytes;
  for (size_t i = 0; i < glyphs.size();) {
    const auto lead = static_cast<uint8_t>(glyphs[i]);
    // The first byte of a UTF-8 character gives its length: below 0x80 one byte, from 0xF0 four,
    // from 0xE0 three, otherwise two. A character led by 0xE2 thus takes three bytes and comes out
    // as one.
    const size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // substr stops at the end of the text, so a character cut short there is looked up as it is
    // and, if not found, becomes '?'. The step past the end then finishes the loop.
    const auto found = codes.find(std::string{glyphs.substr(i, length)});
    bytes += found != codes.end() ? found->second : '?';
    i += length;
  }
  return bytes;
}

std::optional<LogLine> readLogLine(LogReading& reading, std::string_view text, std::string& why) {
  const json line = json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Valid JSON that is not an object, such as a bare number or a list, is refused with the same
  // reason. why is written only when a line is refused.
  if (line.is_discarded() || !line.is_object()) {
    why = "not JSON";
    return std::nullopt;
  }
  LogLine read;
  read.time = textMember(line, "time");
  read.name = textMember(line, "event");
  const std::optional<double> at = isoTimeSeconds(read.time);
  // Every event needs a time, so a line without a readable one is refused before eventOf can
  // change the reading.
  if (!at || read.name.empty()) {
    why = "no time or no event";
    return std::nullopt;
  }
  read.event = eventOf(reading, read.name, line, *at, read);
  // A packet number is one byte: a count beyond it is no message a session sent, and the packets
  // a report lists as not sent stay few.
  if (const std::optional<int> packets = read.event ? packetsOf(*read.event) : std::nullopt;
      packets && (*packets < 0 || *packets > kMostPacketsInAMessage)) {
    why = "a message of " + std::to_string(*packets) + " packets";
    return std::nullopt;
  }
  // Looked for on every accepted line, whatever its event, even one that gives no link event.
  read.position = positionOf(line);
  if (read.name == "summary") {
    // Works on a copy, since the time is taken out before the text is made. The result is what
    // loggedAvailability, loggedSummaryHas and loggedDistanceSettings parse again.
    json summary = line;
    summary.erase("time");
    read.summaryJson = summary.dump();
  }
  return read;
}

std::string loggedSessionName(std::string_view logName, int number) {
  // The first session goes by the log's bare name; the second gets " #2" after it.
  if (number <= 1) return std::string{logName};
  return std::string{logName} + " #" + std::to_string(number);
}

int nextSessionInLog(const std::string& path) {
  LineFile file;
  int error = 0;
  // A log that cannot be opened, for one because it does not exist yet, counts as having no
  // sessions, so the next one is number 1.
  if (!file.open(path, error)) return 1;
  int sessionLines = 0;
  std::string text;
  bool ended = false;
  while (file.next(text, ended, error)) {
    // Only the rare line that may be one is parsed.
    if (text.find("\"event\":\"session\"") == std::string::npos) continue;
    const json line = json::parse(text, nullptr, false);
    // The searched text may also stand in a nested object, so the parsed line must have it as its
    // own event.
    if (line.is_object() && textMember(line, "event") == "session") ++sessionLines;
  }
  // Lines before the first session line belong to the first session, and so does that line.
  return sessionLines + 1;
}

}  // namespace kl
