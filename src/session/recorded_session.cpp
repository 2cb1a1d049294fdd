#include "session/recorded_session.h"

#include <cstdio>

#include "cli/exit_status.h"
#include "core/startup.h"
#include "core/terminal_state.h"
#include "device/headless_devices.h"
#include "device/host_devices.h"
#include "device/port_state.h"
#include "device/record_files.h"
#include "screen/main_screen.h"

namespace kl {

int runInteractiveSession(const RecordOptions& options) {
  SessionRecord record;
  std::string error;
  if (!startRecording(record, options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitUsageError;
  }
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
  } catch (const TerminationRequested& request) {
    // Ended while the terminal was being taken over (the notice of a window too small).
    signal = request.signal;
    status = exitStatusForSignal(request.signal);
  }
  // The terminal is back as it was from here.
  if (!unusable.empty()) std::fprintf(stderr, "%s\n", unusable.c_str());
  if (!portFailure.empty()) std::fprintf(stderr, "%s\n", portFailure.c_str());
  const RecordEnding ending = recordEnding(record, signal);
  std::fputs(ending.standardOutput.c_str(), stdout);
  std::fputs(ending.standardError.c_str(), stderr);
  std::fflush(stdout);
  return status;
}

int runRangeTestSession(const RangeTestPlan& plan, std::optional<double> minDeliveryPercent,
                        RecordOptions options) {
  // The range test always ends with its summary.
  options.summary = true;
  SessionRecord record;
  std::string error;
  if (!startRecording(record, options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kExitUsageError;
  }
  RangeTestResult result;
  {
    HeadlessDevices host;
    host.onPortChange = [&record](const PortChange& change) { record.record(change); };
    result = runRangeTest(
        host, plan, minDeliveryPercent, record, record,
        standardOutputIsTerminal() ? ProgressStyle::inPlace : ProgressStyle::linePerMessage);
  }
  const RecordEnding ending = recordEnding(record, result.signal);
  std::fputs(result.standardError.c_str(), stderr);
  std::fputs(ending.standardOutput.c_str(), stdout);
  std::fputs(ending.standardError.c_str(), stderr);
  std::fflush(stdout);
  return result.exitStatus;
}

}  // namespace kl
