// kltest: the link-test terminal for Kestrel Link radio data-link units.
#include <cstdio>

#include "core/startup.h"
#include "core/terminal_state.h"
#include "device/host_devices.h"

int main() {
  try {
    kl::HostDevices host;
    kl::Console console;
    kl::TerminalState state(console, host);
    return kl::runTerminal(state);
  } catch (const kl::TerminationRequested& request) {
    return 128 + request.signal;
  } catch (const kl::TerminalUnusable& failure) {
    // Said once the terminal is back as it was.
    if (!failure.message.empty()) std::fprintf(stderr, "%s\n", failure.message.c_str());
    return failure.exitStatus;
  }
}
