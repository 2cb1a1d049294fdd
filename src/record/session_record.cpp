/*
 * Feeds each link event to the statistics, the chart, the positions, the log and the CSV, as far
 * as the options ask for them, and writes the results at the end. startRecording opens the outputs
 * and takeEvent is the one way in for events. At the end endSessionAt, writeSummaryLine,
 * finishRecording and endRecording follow in that order, since each uses figures or errors the
 * earlier ones leave in the record. A failed write is kept there as a text or a count, which
 * recordEnding turns into messages.
 */
#include "record/session_record.h"

#include <csignal>

#include "kl_version.h"

#include "cli/exit_status.h"
#include "device/files.h"
#include "device/port_state.h"
#include "record/chart.h"
#include "record/json_lines.h"
#include "record/log_reader.h"

namespace kl {

std::string fileReason(int error) {
  // The reasons of no system call (a symlink root will not follow) have only the screen's words.
  return error > 0 ? systemReason(error) : fileErrorText(error);
}

bool startRecording(SessionRecord& record, const RecordOptions& options, std::string& error) {
  record.options = options;
  if (record.options.version.empty()) record.options.version = KL_VERSION;
  std::string shown;
  // The chart's path is only tried (nothing is made there yet), so it goes first.
  if (!options.chartPath.empty()) {
    const int failure =
        openOutputFile(options.chartPath, OutputWrite::replace, record.chartFile, shown);
    if (failure != 0) {
      error = "kltest: cannot write the chart " + printable(options.chartPath) + ": " +
              outputErrorText(failure, printable(shown));
      return false;
    }
  }
  if (!options.csvPath.empty()) {
    const int failure =
        openOutputFile(options.csvPath, OutputWrite::replace, record.csvFile, shown);
    if (failure != 0) {
      error = "kltest: cannot write the CSV " + printable(options.csvPath) + ": " +
              outputErrorText(failure, printable(shown));
      return false;
    }
    // Compared only now because both files have to be opened first.
    if (!options.chartPath.empty() && sameOutputFile(record.csvFile, record.chartFile)) {
      error = "kltest: --csv and --chart name the same file " + printable(options.csvPath);
      return false;
    }
  }
  // Runs with positions switched off too, since placeEvent looks at the copied options to see
  // whether it has anything to do.
  startPositions(record.positions, options.positions);
  const std::string& mapPath = options.positions.mapPath;
  if (options.positions.enabled && !mapPath.empty()) {
    // Compares the paths as text, before the map's file is opened.
    if (mapPath == options.chartPath || mapPath == options.logPath) {
      error = "kltest: --map names the same file as --" +
              std::string(mapPath == options.chartPath ? "chart" : "log") + ": " +
              printable(mapPath);
      return false;
    }
    const int failure =
        openOutputFile(mapPath, OutputWrite::replace, record.positions.mapFile, shown);
    if (failure != 0) {
      error = "kltest: cannot write the map " + printable(mapPath) + ": " +
              outputErrorText(failure, printable(shown));
      return false;
    }
  }
  // Without a log `logging` stays false, and writeLogLine returns on the empty path before it
  // could count a line as lost.
  if (options.logPath.empty()) return true;
  if (!options.chartPath.empty() && options.chartPath == options.logPath) {
    error = "kltest: --log and --chart name the same file " + printable(options.logPath);
    return false;
  }
  if (!options.csvPath.empty()) {
    // The session's number is taken from the log before this session adds its own lines to it.
    record.csv.session =
        loggedSessionName(fileNameOf(options.logPath), nextSessionInLog(options.logPath));
  }
  const int failure = openOutputFile(options.logPath, OutputWrite::append, record.log, shown);
  if (failure != 0) {
    error = "kltest: cannot open the log " + printable(options.logPath) + ": " +
            outputErrorText(failure, printable(shown));
    return false;
  }
  // The same file under another spelling passes the text comparison above, so the opened files are
  // compared as well.
  if (!options.chartPath.empty() && sameOutputFile(record.log, record.chartFile)) {
    abandonOutputFile(record.log);
    error = "kltest: --log and --chart name the same file " + printable(options.logPath);
    return false;
  }
  if (!options.csvPath.empty() && sameOutputFile(record.log, record.csvFile)) {
    abandonOutputFile(record.log);
    error = "kltest: --log and --csv name the same file " + printable(options.logPath);
    return false;
  }
  record.logging = true;
  return true;
}

// When the third of ten lines fails, eventsLost ends at 8: the failed line and the seven after it,
// which are counted without another attempt to write.
void writeLogLine(SessionRecord& record, const std::string& line) {
  if (record.options.logPath.empty()) return;
  if (!record.logging) {
    record.eventsLost += 1;
    return;
  }
  const int error = appendOutputLine(record.log, line);
  if (error == 0) return;
  // A log that cannot be written must not hold the terminal up: it stops here.
  record.logging = false;
  record.logError = error;
  record.eventsLost += 1;
  closeOutputFile(record.log);
}

void takeEvent(SessionRecord& record, const LinkEvent& event, const WallTime& time) {
  // The figures only serve a summary, a log or a chart: without one of them nothing is kept, so
  // that a terminal left running for days holds no more than at its start.
  const RecordOptions& asked = record.options;
  if (asked.summary || !asked.logPath.empty() || !asked.chartPath.empty()) {
    countEvent(record.statistics, event);
  }
  // The chart is placed on the times the log's lines carry, so that a chart drawn again from the
  // log is the same picture.
  if (!asked.chartPath.empty()) {
    record.chart.record(restampedAt(event, wallSeconds(time)));
  }
  // Has to come before the log and the CSV: the log line contains the text it returns, and the CSV
  // row takes the linePosition it sets.
  const std::string position = placeEvent(record.positions, event, time);
  if (!record.options.logPath.empty()) {
    writeLogLine(record, eventLine(event, time, record.options.version, position));
  }
  if (!record.options.csvPath.empty()) {
    const std::string stamp = isoLocalTime(time);
    addCsvEvent(
        record.csv, event,
        CsvStamp{
            .time = stamp, .position = record.positions.linePosition, .statusTimeKnown = true});
  }
}

// The clock is read once, so an outage carries the same stamp as the event that ended it and
// follows it in the log.
void SessionRecord::record(const LinkEvent& event) {
  const WallTime time = wallClock();
  takeEvent(*this, event, time);
  // Outages go straight to takeEvent, not back through record, so they are not themselves examined
  // for ending an outage.
  for (const Outage& outage : outagesEndedBy(outages, event)) takeEvent(*this, outage, time);
}

// Call it before the summary and the chart are made: the outages still open are counted here, and
// endedAt closes the span of the figures.
void endSessionAt(SessionRecord& record, double at) {
  const WallTime time = record.wallClock();
  for (const Outage& outage : outagesAtEnd(record.outages, at)) takeEvent(record, outage, time);
  record.statistics.endedAt = at;
}

void writeSummaryLine(SessionRecord& record) {
  if (!record.options.logPath.empty()) {
    // With positions switched off the summary line gets an empty distance part.
    const std::string distance = record.options.positions.enabled
                                     ? distanceJson(positionFigures(record.positions))
                                     : std::string{};
    writeLogLine(record, summaryLine(record.statistics, record.wallClock(), distance));
  }
}

// The outputs do not depend on each other: a failed one leaves its error text and the next is
// still written. Each file is closed whether or not its write succeeded.
void finishRecording(SessionRecord& record) {
  if (!record.options.chartPath.empty()) {
    const std::string svg = chartSvg(record.chart, summaryText(record.statistics));
    if (const int error = replaceOutputContents(record.chartFile, svg); error != 0) {
      record.chartError = "kltest: the chart " + printable(record.options.chartPath) +
                          " could not be written: " + systemReason(error);
    }
    closeOutputFile(record.chartFile);
  }
  if (!record.options.csvPath.empty()) {
    // Ends the message still open before the rows are made from what the CSV record holds.
    endCsvMessage(record.csv, isoLocalTime(record.wallClock()));
    const std::string csv = std::string{kPacketCsvHeader} + packetCsvRows(record.csv);
    if (const int error = replaceOutputContents(record.csvFile, csv); error != 0) {
      record.csvError = "kltest: the CSV " + printable(record.options.csvPath) +
                        " could not be written: " + systemReason(error);
    }
    closeOutputFile(record.csvFile);
  }
  if (record.options.positions.enabled && !record.options.positions.mapPath.empty()) {
    // The map and the chart both carry the session's summary text.
    const std::string document = mapContents(record.positions, summaryText(record.statistics));
    if (const int error = replaceOutputContents(record.positions.mapFile, document); error != 0) {
      record.positions.mapError = "kltest: the map " + printable(record.options.positions.mapPath) +
                                  " could not be written: " + systemReason(error);
    }
    closeOutputFile(record.positions.mapFile);
  }
}

// Run it after finishRecording, whose error texts decide the status.
int endRecording(SessionRecord& record, int exitStatus) {
  const auto failed = [&record] {
    // Looks at the record anew at each call, so the second check also sees a loss caused by the
    // end event.
    return standardOutputError() != 0 || !record.chartError.empty() || !record.csvError.empty() ||
           !record.positions.mapError.empty() || record.eventsLost > 0;
  };
  // Only a status of kExitOk gives way to an output failure; a status of 143 after a signal stays
  // 143.
  int status = exitStatus == kExitOk && failed() ? kExitOutputFailed : exitStatus;
  if (!record.options.logPath.empty()) {
    // Written directly rather than through takeEvent, so the end event does not enter the
    // statistics, the chart or the CSV.
    SessionEnded end;
    end.status = status;
    writeLogLine(record, eventLine(end, record.wallClock(), record.options.version));
  }
  closeOutputFile(record.log);
  // The end event itself may be the line that did not fit.
  if (status == kExitOk && failed()) status = kExitOutputFailed;
  return status;
}

RecordEnding recordEnding(const SessionRecord& record, int signal) {
  RecordEnding ending;
  const bool wanted = record.options.summary || !record.options.logPath.empty();
  // A log brings the summary with it even when none was asked for. After SIGHUP only the summary
  // is left out, and the failures below are still reported.
  if (wanted && signal != SIGHUP) {
    ending.standardOutput = summaryText(record.statistics);
    if (record.options.positions.enabled) {
      ending.standardOutput += distanceSummaryText(positionFigures(record.positions));
    }
  }
  // The count is above 0 only after a write failed, so logError then holds the reason of the first
  // failure.
  if (record.eventsLost > 0) {
    ending.standardError +=
        "kltest: the log " + printable(record.options.logPath) + " stopped (" +
        systemReason(record.logError) + "); " + std::to_string(record.eventsLost) +
        (record.eventsLost == 1 ? " event was" : " events were") + " not written\n";
  }
  // The stored error texts have no line end, so it is added here.
  if (!record.chartError.empty()) ending.standardError += record.chartError + "\n";
  if (!record.csvError.empty()) ending.standardError += record.csvError + "\n";
  if (!record.positions.mapError.empty()) {
    ending.standardError += record.positions.mapError + "\n";
  }
  return ending;
}

}  // namespace kl
