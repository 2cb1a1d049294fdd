// kltest: the link-test terminal for Kestrel Link radio data-link units.
#include <cstdio>
#include <string>

#include "core/startup.h"
#include "core/terminal_state.h"
#include "device/host_devices.h"
#include "device/port_state.h"

int main() {
  int status = 0;
  // Said once more on standard error when the run ends without ever having opened its port.
  std::string portFailure;
  {
    kl::HostDevices host;
    kl::Console console;
    kl::TerminalState state(console, host);
    try {
      status = kl::runTerminal(state);
    } catch (const kl::TerminationRequested& request) {
      status = 128 + request.signal;
    }
    portFailure = kl::portFailureAtExit(host);
  }  // the terminal is restored here
  if (!portFailure.empty()) std::fprintf(stderr, "%s\n", portFailure.c_str());
  return status;
}
