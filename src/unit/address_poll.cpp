// Not built yet: the entry does nothing until its operations land.
#include "unit/address_poll.h"

#include "core/main_loop.h"

namespace kl {

void pollUnitAddress(TerminalState& ts) {
  ts.key.clear();
}

void showGreeting(TerminalState& ts) {
  ts.key.clear();
}

void pauseOneSecond(TerminalState& ts) {
  ts.key.clear();
}

}  // namespace kl
