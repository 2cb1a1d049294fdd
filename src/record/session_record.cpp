#include "record/session_record.h"

#include <csignal>

#include "kl_version.h"

#include "device/files.h"
#include "record/json_lines.h"

namespace kl {

bool startRecording(SessionRecord& record, const RecordOptions& options, std::string& error) {
  record.options = options;
  if (record.options.version.empty()) record.options.version = KL_VERSION;
  if (options.logPath.empty()) return true;
  int openError = 0;
  if (!record.log.open(options.logPath, openError)) {
    error = "kltest: cannot open the log " + options.logPath + ": " + systemReason(openError);
    return false;
  }
  record.logging = true;
  return true;
}

void writeLogLine(SessionRecord& record, const std::string& line) {
  if (record.options.logPath.empty()) return;
  if (!record.logging) {
    record.eventsLost += 1;
    return;
  }
  int error = 0;
  if (record.log.append(line, error)) return;
  // A log that cannot be written must not hold the terminal up: it stops here.
  record.logging = false;
  record.logError = error;
  record.eventsLost += 1;
  record.log.close();
}

void takeEvent(SessionRecord& record, const LinkEvent& event, const WallTime& time) {
  // The figures only serve a summary, a log or a chart: without one of them nothing is kept, so
  // that a terminal left running for days holds no more than at its start.
  const RecordOptions& asked = record.options;
  if (asked.summary || !asked.logPath.empty() || !asked.chartPath.empty()) {
    countEvent(record.statistics, event);
  }
  if (!asked.chartPath.empty()) record.chart.record(event);
  if (!record.options.logPath.empty()) {
    writeLogLine(record, eventLine(event, time, record.options.version));
  }
}

void SessionRecord::record(const LinkEvent& event) {
  const WallTime time = wallClock();
  takeEvent(*this, event, time);
  for (const Outage& outage : outagesEndedBy(outages, event)) takeEvent(*this, outage, time);
}

void endSessionAt(SessionRecord& record, double at) {
  const WallTime time = record.wallClock();
  for (const Outage& outage : outagesAtEnd(record.outages, at)) takeEvent(record, outage, time);
  record.statistics.endedAt = at;
}

void writeSummaryLine(SessionRecord& record) {
  if (!record.options.logPath.empty()) {
    writeLogLine(record, summaryLine(record.statistics, record.wallClock()));
  }
}

void finishRecording(SessionRecord& record) {
  record.log.close();
  if (!record.options.chartPath.empty()) {
    const std::string svg = chartSvg(record.chart, summaryText(record.statistics));
    if (!replaceFileContents(record.options.chartPath, svg)) {
      record.chartError = "kltest: the chart " + record.options.chartPath + " could not be written";
    }
  }
}

RecordEnding recordEnding(const SessionRecord& record, int signal) {
  RecordEnding ending;
  const bool wanted = record.options.summary || !record.options.logPath.empty();
  if (wanted && signal != SIGHUP) ending.standardOutput = summaryText(record.statistics);
  if (record.eventsLost > 0) {
    ending.standardError +=
        "kltest: the log " + record.options.logPath + " stopped (" + systemReason(record.logError) +
        "); " + std::to_string(record.eventsLost) +
        (record.eventsLost == 1 ? " event was" : " events were") + " not written\n";
  }
  if (!record.chartError.empty()) ending.standardError += record.chartError + "\n";
  return ending;
}

}  // namespace kl
