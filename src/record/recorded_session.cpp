/*
 * Opens the records, runs the terminal with its link events handed to them, and prints the ending
 * only after the inner block has destroyed the console and restored the screen.
 */
#include "record/recorded_session.h"

#include <cstdio>

#include "core/startup.h"
#include "core/terminal_state.h"
#include "device/host_devices.h"

namespace kl {

namespace {

constexpr int kLogCannotBeOpened = 2;

}  // namespace

int runInteractiveSession(const RecordOptions& options) {
  SessionRecord record;
  std::string error;
  if (!startRecording(record, options, error)) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return kLogCannotBeOpened;
  }
  int status = 0;
  int signal = 0;
  {
    HostDevices host;
    Console console;
    TerminalState state(console, host);
    // The handler refers to the record, which is declared outside this block and so outlives the
    // host.
    host.onRecord = [&record](const LinkEvent& event) { takeEvent(record, event, wallTimeNow()); };
    try {
      status = runTerminal(state);
    } catch (const TerminationRequested& request) {
      signal = request.signal;
      // Signal 15 gives status 143.
      status = 128 + request.signal;
    }
    // Needs the terminal state, so it runs before the block ends.
    closeRecording(record, state, status);
  }  // the terminal is restored here
  const RecordEnding ending = recordEnding(record, signal);
  std::fputs(ending.standardOutput.c_str(), stdout);
  std::fputs(ending.standardError.c_str(), stderr);
  std::fflush(stdout);
  return status;
}

}  // namespace kl
