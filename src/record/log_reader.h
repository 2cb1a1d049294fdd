// The session log read back: each line parsed into the link event the session logged, so that
// the statistics, the summary, the chart and the CSV are made from a log by the same code that
// made them in the session.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "record/geodesy.h"
#include "record/link_event.h"

namespace kl {

// The session line's settings as the log shows them (UTF-8, glyphs for code-page bytes).
struct LoggedSession {
  std::string version;
  std::string mode;  // "interactive", "range test", or any mode a later version writes
  std::string port;
  std::string baud;
  std::optional<int> toAddress;
  bool broadcast = false;
};

// Where the event's line says the unit was (its "pos" member).
struct LoggedPosition {
  double lat = 0;
  double lon = 0;
  std::optional<double> distanceMetres;
};

struct LogLine {
  std::string name;  // the "event" member: "session", "status", "summary", "gps" ...
  std::string time;  // as written
  // The kinds the statistics take; none for the summary and for kinds this reader leaves aside.
  std::optional<LinkEvent> event;
  std::optional<LoggedSession> session;  // for a session line
  std::optional<LoggedPosition> position;
  // A status line without its status time (an older log): the times cannot be given.
  bool statusTimeMissing = false;
  std::string summaryJson;  // for a summary line: the line without its time, as JSON
};

inline constexpr int kMostPacketsInAMessage = 255;

// What the reader carries from one line to the next: the message the packets belong to.
struct LogReading {
  MessagePlace message;
};

// "2024-05-01T14:03:22.123+02:00" as seconds since the epoch; none for any other text.
std::optional<double> isoTimeSeconds(std::string_view text);
// The link's availability as a log's summary line gives it (its members without the time); none
// when it has none.
std::optional<double> loggedAvailability(const std::string& summaryJson);

// The log's summary line (its members without the time) has `member`: an older version's lacks
// the figures it did not keep.
bool loggedSummaryHas(const std::string& summaryJson, const char* member);

// What the session measured its distances with, as its summary's "distance" gives it; none of it
// in a log without.
struct LoggedDistanceSettings {
  bool logged = false;  // the summary has the figures: its session had positions asked for
  std::optional<int> bandMetres;
  std::optional<double> rangeAtPercent;
  std::optional<GeoPoint> base;
};
LoggedDistanceSettings loggedDistanceSettings(const std::string& summaryJson);

// One line without its line end; none with `why` when it is not a line of a kltest log.
std::optional<LogLine> readLogLine(LogReading& reading, std::string_view line, std::string& why);

// The name a session of a log goes by in the report and the CSV: "run.jsonl" for a log's first
// session, "run.jsonl #2" for the next one appended to it.
std::string loggedSessionName(std::string_view logName, int number);
// The number the report will give a session appended now to the log at `path` (1 when there is
// none): each session line after the first starts the next session.
int nextSessionInLog(const std::string& path);

// Glyph text as the log writes it back to the code-page bytes it shows.
std::string codePageBytes(std::string_view glyphs);

}  // namespace kl
