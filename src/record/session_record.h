// The records of one session as the host keeps them: the link statistics, the session log when
// one is asked for, and at the end the summary and the chart. The session's event sink: each
// event goes on to the statistics, the chart's record and the log.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "device/record_files.h"
#include "record/chart.h"
#include "record/event_sink.h"
#include "record/link_statistics.h"
#include "record/outages.h"
#include "record/packet_csv.h"
#include "record/position_record.h"

namespace kl {

// What the command line asks to be recorded.
struct RecordOptions {
  std::string logPath;    // empty: no log
  bool summary = false;   // the summary on standard output at the end (also whenever logging)
  std::string chartPath;  // empty: no chart
  std::string csvPath;    // empty: no CSV of the packets
  std::string version;    // the program's, for the session event
  PositionOptions positions;
};

struct SessionRecord final : EventSink {
  // Stamped with the wall clock's time now; an outage the event ends follows it.
  void record(const LinkEvent& event) override;

  RecordOptions options;
  std::function<WallTime()> wallClock = wallTimeNow;
  LinkStatistics statistics;
  OutageWatch outages;
  ChartRecord chart;         // only with a chart to draw
  PositionRecord positions;  // only with positions asked for
  OutputFile log;
  OutputFile chartFile;  // checked at the start, written at the end
  OutputFile csvFile;    // the same
  // The log is open and no write has failed. After a failure nothing more is written.
  bool logging = false;
  int logError = 0;          // the errno of the write that failed
  long long eventsLost = 0;  // lines not written since then, the failed one among them
  std::string chartError;
  // When the session ended: the summary line's time and the end of the link's figures.
  std::optional<WallTime> summaryTime;  // why the chart could not be written
  PacketCsv csv;
  std::string csvError;  // why the CSV could not be written
};

// Why a file could not be written, for standard error: the system's words, or ours where no
// system call failed.
std::string fileReason(int error);

// Take the options, check the chart's and the CSV's paths and open the log, before the port or the
// terminal is touched. False with the line for standard error when an output cannot be written,
// is a terminal, or is another output's file: the program then ends with a usage error.
bool startRecording(SessionRecord& record, const RecordOptions& options, std::string& error);

// One event: counted in the statistics and, when logging, written as one line stamped `time`
// (with the fresh fix's "pos" when positions are asked for).
void takeEvent(SessionRecord& record, const LinkEvent& event, const WallTime& time);
// A line of the log; after a failed write the line is counted as lost.
void writeLogLine(SessionRecord& record, const std::string& line);

// The session ends at `at` (the device services' monotonic clock): the outages that last end with
// it, and the link's availability is taken up to it.
void endSessionAt(SessionRecord& record, double at);

// The session is ending: the summary goes into the log (when there is one), then finishRecording
// writes the chart, the CSV and the map. Both run while the operations still hand their events.
void writeSummaryLine(SessionRecord& record);
void finishRecording(SessionRecord& record);
// Last of all, once standard output has had everything: the status the program really ends with
// (`exitStatus`, or the output failure's when that was 0 and standard output, the chart or the
// log failed), written as the log's end event. Returns that status.
int endRecording(SessionRecord& record, int exitStatus);

// What goes to standard output and standard error once the terminal is restored: the summary
// (when asked for, and not after a hang-up, `signal` SIGHUP) and the log's or chart's failure.
struct RecordEnding {
  std::string standardOutput;
  std::string standardError;
};
RecordEnding recordEnding(const SessionRecord& record, int signal);

}  // namespace kl
