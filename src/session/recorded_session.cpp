#include "session/recorded_session.h"

#include <cstdio>

#include "cli/exit_status.h"
#include "config/config_file.h"
#include "core/link_reports.h"
#include "core/startup.h"
#include "core/terminal_state.h"
#include "device/host_devices.h"
#include "device/host_link.h"
#include "device/port_state.h"
#include "device/record_files.h"
#include "device/virtual_devices.h"
#include "screen/main_screen.h"
#include "session/position_session.h"

namespace kl {

std::optional<int> startSession(SessionRecord& record, const RecordOptions& options,
                                std::unique_ptr<GpsClient>& gps) {
  std::string error;
  if (!reachGpsd(options.positions, gps, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitUnitUnusable;
  }
  if (!startRecording(record, options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitUsageError;
  }
  return std::nullopt;
}

int endSession(SessionRecord& record, int signal, int status) {
  printStandardOutput(recordEnding(record, signal).standardOutput);
  status = endRecording(record, status);
  std::fputs(recordEnding(record, signal).standardError.c_str(), stderr);
  reportStandardOutputFailure();
  return status;
}

namespace {

// The terminal was never taken over (the notice of a window too small, a terminal that cannot be
// used): the log still has the session, with the settings it would have run with, and its end.
void recordSessionNeverStarted(SessionRecord& record, int status) {
  VirtualDevices none;
  Console console;
  TerminalState state(console, none);
  state.events = &record;
  const bool fromFile = readConfiguration(state);
  SessionStarted session{
      .at = none.monotonicSeconds(),
      .mode = SessionMode::interactive,
      .settings = fromFile ? SettingsSource::configFile : SettingsSource::defaults,
      .portName = state.comPort,
      .path = hostPathForPort(state.comPort),
      .device = deviceForPort(state.comPort),
      .baud = state.baudRate,
      .toAddress = state.toAddress,
      .broadcast = false,
      .telemetry = false};
  record.record(session);
  closeRecording(record, state, status);
}

}  // namespace

int runInteractiveSession(const RecordOptions& options) {
  SessionRecord record;
  std::unique_ptr<GpsClient> gps;
  if (const std::optional<int> refused = startSession(record, options, gps)) return *refused;
  int status = 0;
  int signal = 0;
  std::string unusable;
  std::string portFailure;
  try {
    HostDevices host;
    Console console;
    TerminalState state(console, host);
    state.events = &record;
    host.onPortChange = [&record, &state](const PortChange& change) {
      record.record(change);
      showPortChange(state, change);
    };
    wirePositions(host, record, std::move(gps));
    try {
      status = runTerminal(state);
    } catch (const TerminationRequested& request) {
      signal = request.signal;
      status = exitStatusForSignal(request.signal);
    } catch (const TerminalUnusable& failure) {
      unusable = failure.message;
      status = failure.exitStatus;
    }
    // Said once more, after the terminal is back, when the run never had its port.
    portFailure = portFailureAtExit(host);
    closeRecording(record, state, status);
  } catch (const TerminalUnusable& failure) {
    // The terminal could not be taken over at all.
    unusable = failure.message;
    status = failure.exitStatus;
    recordSessionNeverStarted(record, status);
  } catch (const TerminationRequested& request) {
    // Ended while the terminal was being taken over (the notice of a window too small).
    signal = request.signal;
    status = exitStatusForSignal(request.signal);
    recordSessionNeverStarted(record, status);
  }
  // The terminal is back as it was from here.
  if (!unusable.empty()) std::fprintf(stderr, "%s\n", unusable.c_str());
  if (!portFailure.empty()) std::fprintf(stderr, "%s\n", portFailure.c_str());
  return endSession(record, signal, status);
}

int runUnattendedSession(const RecordOptions& options, const UnattendedRun& run) {
  SessionRecord record;
  std::unique_ptr<GpsClient> gps;
  if (const std::optional<int> refused = startSession(record, options, gps)) return *refused;
  RangeTestResult result;
  {
    HostDevices host(HostDisplay::none);
    host.onPortChange = [&record](const PortChange& change) { record.record(change); };
    wirePositions(host, record, std::move(gps));
    result =
        run(host, record,
            standardOutputIsTerminal() ? ProgressStyle::inPlace : ProgressStyle::linePerMessage);
    record.positions.fixNow = nullptr;  // the host's gpsd goes with it
  }
  std::fputs(result.standardError.c_str(), stderr);
  return endSession(record, result.signal, result.exitStatus);
}

int runRangeTestSession(const RangeTestPlan& plan, std::optional<double> minDeliveryPercent,
                        RecordOptions options) {
  // The range test always ends with its summary.
  options.summary = true;
  return runUnattendedSession(
      options, [&](HostDevices& host, SessionRecord& record, ProgressStyle progress) {
        return runRangeTest(host, plan, minDeliveryPercent, record, record, progress);
      });
}

}  // namespace kl
