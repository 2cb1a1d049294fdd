// Not built yet: the entry does nothing until its operations land.
#include "screen/help_screen.h"

#include "core/main_loop.h"

namespace kl {

void showHelp(TerminalState& ts) {
  ts.key.clear();
  continueAt(LoopEntry::restartScreen);
}

}  // namespace kl
