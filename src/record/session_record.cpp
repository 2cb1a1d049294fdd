#include "record/session_record.h"

#include <csignal>

#include "kl_version.h"

#include "device/files.h"
#include "record/chart.h"
#include "record/json_lines.h"

namespace kl {

std::string fileReason(int error) {
  // The reasons of no system call (a symlink root will not follow) have only the screen's words.
  return error > 0 ? systemReason(error) : fileErrorText(error);
}

bool startRecording(SessionRecord& record, const RecordOptions& options, std::string& error) {
  record.options = options;
  if (record.options.version.empty()) record.options.version = KL_VERSION;
  if (!options.csvPath.empty()) {
    if (const FileResult written = replaceFileContents(options.csvPath, kPacketCsvHeader);
        !written) {
      error = "kltest: cannot write the CSV " + options.csvPath + ": " + fileReason(written.error);
      return false;
    }
  }
  if (options.logPath.empty()) return true;
  record.csv.session = fileNameOf(options.logPath);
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
    countEvent(record.statistics, event, static_cast<double>(time.epochMilliseconds) / 1000);
  }
  if (!record.options.logPath.empty()) {
    writeLogLine(record, eventLine(event, time, record.options.version));
  }
  if (!record.options.csvPath.empty()) {
    const std::string stamp = isoLocalTime(time);
    addCsvEvent(record.csv, event,
                CsvStamp{.time = stamp, .position = std::nullopt, .statusTimeKnown = true});
  }
}

void SessionRecord::record(const LinkEvent& event) {
  takeEvent(*this, event, wallClock());
}

void writeSummaryLine(SessionRecord& record) {
  if (!record.options.logPath.empty()) {
    writeLogLine(record, summaryLine(record.statistics, record.wallClock()));
  }
}

void finishRecording(SessionRecord& record) {
  record.log.close();
  if (!record.options.chartPath.empty()) {
    const std::string svg = chartSvg(record.statistics, summaryText(record.statistics));
    if (!replaceFileContents(record.options.chartPath, svg)) {
      record.chartError = "kltest: the chart " + record.options.chartPath + " could not be written";
    }
  }
  if (!record.options.csvPath.empty()) {
    endCsvMessage(record.csv, isoLocalTime(record.wallClock()));
    const std::string csv = std::string{kPacketCsvHeader} + record.csv.rows;
    if (const FileResult written = replaceFileContents(record.options.csvPath, csv); !written) {
      record.csvError = "kltest: the CSV " + record.options.csvPath +
                        " could not be written: " + fileReason(written.error);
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
  if (!record.csvError.empty()) ending.standardError += record.csvError + "\n";
  return ending;
}

}  // namespace kl
