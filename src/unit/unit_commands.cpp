// Not built yet: the entry does nothing until its operations land.
#include "unit/unit_commands.h"

#include "core/main_loop.h"

namespace kl {

void setNodeAddress(TerminalState& ts) {
  ts.key.clear();
}

void testBattery(TerminalState& ts) {
  ts.key.clear();
}

void runSelfTest(TerminalState& ts) {
  ts.key.clear();
}

void resetUnit(TerminalState& ts) {
  ts.key.clear();
}

}  // namespace kl
