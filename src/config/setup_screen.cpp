// Not built yet: the entry does nothing until its operations land.
#include "config/setup_screen.h"

#include "core/main_loop.h"

namespace kl {

void runSetupScreen(TerminalState& ts) {
  ts.key.clear();
}

}  // namespace kl
