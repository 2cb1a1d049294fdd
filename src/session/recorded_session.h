// The interactive terminal with its records: the log opened before the screen starts, every link
// event counted and logged, and once the terminal is restored the summary on standard output and
// any failure of the log on standard error.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "device/gps_client.h"
#include "record/session_record.h"
#include "session/range_test.h"

namespace kl {

// Runs the whole interactive session on the host; returns the exit status (2 when the log cannot
// be opened, 128 + N after signal N).
// Before the terminal, the port or a file is touched: gpsd reached when positions are asked for
// (`gps` holds its client), then the records started. The exit status when either cannot be,
// with its reason on standard error.
std::optional<int> startSession(SessionRecord& record, const RecordOptions& options,
                                std::unique_ptr<GpsClient>& gps);
// The summary on standard output, then the end event with the status the program really ends
// with, then what went wrong on standard error. Returns that status.
int endSession(SessionRecord& record, int signal, int status);

int runInteractiveSession(const RecordOptions& options);

class HostDevices;
// A session with no screen on the host (the range test, the responder): started, `run` with the
// host's devices, the record and the progress style standard output suits, then ended. Returns the
// exit status.
using UnattendedRun = std::function<RangeTestResult(HostDevices&, SessionRecord&, ProgressStyle)>;
int runUnattendedSession(const RecordOptions& options, const UnattendedRun& run);

// Runs the unattended range test on the host, with no screen: progress and summary on standard
// output, the reason on standard error when the unit or the port cannot be used. Returns the exit
// status (0; 1 below `minDeliveryPercent`; 2 for a log that cannot be opened; 3 when the unit or
// the port cannot be used; 128 + N after signal N other than the first Ctrl+C, which ends the test
// early as planned).
int runRangeTestSession(const RangeTestPlan& plan, std::optional<double> minDeliveryPercent,
                        RecordOptions options);

}  // namespace kl
