// Reports after the fact: session logs read back into the same statistics the sessions kept, each
// session's summary as it printed it, several runs side by side (as text or JSON), and the chart
// and the CSV made from the logs. No terminal, port or unit is touched.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/chart.h"
#include "record/distance_bands.h"
#include "record/echo_join.h"
#include "record/link_statistics.h"
#include "record/log_reader.h"
#include "record/packet_csv.h"
#include "record/position_record.h"

namespace kl {

// One session of a log (a log that sessions were appended to holds several).
struct SessionReport {
  std::string log;  // the log's file name, without its folder
  int number = 1;   // the session's place in its log
  std::string started;
  std::string lastTime;  // of its last line
  std::optional<LoggedSession> settings;
  LinkStatistics statistics;
  bool chartWanted = true;
  ChartRecord chart;             // only when a chart is asked for
  bool endedCleanly = false;     // its end event is there
  bool statusTimesKnown = true;  // every status carried its time
  std::string loggedSummary;     // the log's own summary event without its time; empty: none
  bool csvWanted = true;
  PacketCsv csv;
  // Where each packet that counts for the delivery had its outcome, from the lines' positions;
  // kept only once a line has carried one.
  std::vector<PlacedOutcome> placed;
  int unplacedBeforeFirstPosition = 0;
  // Each message's echo joined to its last placed outcome (by its count among the outcomes).
  EchoJoin placedEchoes;
  bool echoes = false;     // the session watched its messages' echoes
  bool positions = false;  // the session had positions asked for: a gps event or a position
  // The map the session drew, drawn again from the lines' positions: only when one is asked for.
  std::unique_ptr<PositionRecord> map;
};

// What is kept beside the figures of the summary: a log of any length is read in the memory of
// its status times alone when neither is asked for.
struct LogReadOptions {
  bool chart = true;    // the marks of every packet
  bool csv = true;      // the rows of every packet
  std::string mapPath;  // the points of every packet and the track, for this map; empty: none
};

// The log's sessions appended to `sessions`; `notes` gets what was skipped (a last line cut short).
// False with the line for standard error when the file cannot be read or holds a line that is not
// one of a log.
bool readSessionLog(const std::string& path, std::vector<SessionReport>& sessions,
                    std::string& notes, std::string& error, const LogReadOptions& options = {});

// "run.jsonl", "run.jsonl #2" for a log's later sessions.
std::string sessionName(const SessionReport& session);
// The session's heading and the summary it printed (recomputed), and whether it ended cleanly.
std::string sessionReportText(const SessionReport& session);
// The summary line the session wrote, recomputed from its events and stamped with the epoch.
std::string recomputedSummaryJson(const SessionReport& session);
// The sessions side by side: rows aligned, three columns to a block of at most 80 characters.
std::string comparisonText(const std::vector<SessionReport>& sessions);
// The same comparison as one JSON object.
std::string comparisonJson(const std::vector<SessionReport>& sessions);

struct ReportRequest {
  std::vector<std::string> logs;
  bool json = false;
  std::string chartPath;  // one log only
  std::string csvPath;
  std::string mapPath;  // one log only
};
struct ReportOutcome {
  int exitStatus = 0;
  std::string standardOutput;
  std::string standardError;
};
ReportOutcome runReport(const ReportRequest& request);

}  // namespace kl
