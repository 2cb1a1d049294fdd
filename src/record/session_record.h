// The records of one session as the host keeps them: the link statistics (always), the session
// log when one is asked for, and at the end the summary and the chart. Fed with every link event
// the device services hand on.
#pragma once

#include <cstdint>
#include <string>

#include "core/terminal_state.h"
#include "device/link_event.h"
#include "device/record_files.h"
#include "record/link_statistics.h"

namespace kl {

// What the command line asks to be recorded.
struct RecordOptions {
  std::string logPath;    // empty: no log
  bool summary = false;   // the summary on standard output at the end (also whenever logging)
  std::string chartPath;  // empty: no chart
  std::string version;    // the program's, for the session event
};

struct SessionRecord {
  RecordOptions options;
  LinkStatistics statistics;
  AppendFile log;
  // The log is open and no write has failed. After a failure nothing more is written.
  bool logging = false;
  int logError = 0;          // the errno of the write that failed
  long long eventsLost = 0;  // lines not written since then, the failed one among them
  std::string chartError;    // why the chart could not be written
};

// Take the options and open the log. False with the line for standard error when the log cannot
// be opened: the program then ends before anything else starts.
bool startRecording(SessionRecord& record, const RecordOptions& options, std::string& error);

// One event: counted in the statistics and, when logging, written as one line stamped `time`.
void takeEvent(SessionRecord& record, const LinkEvent& event, const WallTime& time);
// A line of the log; after a failed write the line is counted as lost.
void writeLogLine(SessionRecord& record, const std::string& line);

// The session ends with `exitStatus`: a packet still waiting has ended without a status, then the
// summary and end events go into the log and the chart is written. Runs while the device services
// still take events.
void closeRecording(SessionRecord& record, TerminalState& ts, int exitStatus);

// What goes to standard output and standard error once the terminal is restored: the summary
// (when asked for, and not after a hang-up, `signal` SIGHUP) and the log's or chart's failure.
struct RecordEnding {
  std::string standardOutput;
  std::string standardError;
};
RecordEnding recordEnding(const SessionRecord& record, int signal);

}  // namespace kl
