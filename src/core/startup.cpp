#include "core/startup.h"

#include "config/config_file.h"
#include "core/main_loop.h"
#include "core/services.h"
#include "unit/address_poll.h"

namespace kl {

int runTerminal(TerminalState& ts) {
  // The state arrives with its initial values and the error trap is armed: from here on no
  // failure stops the program.
  try {
    loadConfiguration(ts);
    // After the set-up screen the port is already open; this open is then refused harmlessly.
    openConfiguredPort(ts);
    clearScreen(ts.console);
    pollUnitAddress(ts);
    showGreeting(ts);
    runMainLoop(ts, LoopEntry::restartScreen);
  } catch (const ProgramExit& exit) {
    return exit.status;
  }
}

}  // namespace kl
