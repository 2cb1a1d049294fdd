// kltest: the link-test terminal for Kestrel Link radio data-link units.
#include <cstdio>
#include <string>

#include "core/startup.h"
#include "core/terminal_state.h"
#include "device/host_devices.h"
#include "device/port_state.h"

int main() {
  int status = 0;
  // Said once more, after the terminal is back, when the run never had its port.
  std::string portFailure;
  try {
    kl::HostDevices host;
    kl::Console console;
    kl::TerminalState state(console, host);
    try {
      status = kl::runTerminal(state);
    } catch (...) {
      portFailure = kl::portFailureAtExit(host);
      throw;
    }
    portFailure = kl::portFailureAtExit(host);
  } catch (const kl::TerminationRequested& request) {
    status = 128 + request.signal;
  } catch (const kl::TerminalUnusable& failure) {
    // Said once the terminal is back as it was.
    if (!failure.message.empty()) std::fprintf(stderr, "%s\n", failure.message.c_str());
    status = failure.exitStatus;
  }
  if (!portFailure.empty()) std::fprintf(stderr, "%s\n", portFailure.c_str());
  return status;
}
