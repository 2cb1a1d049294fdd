// Not built yet: the entry does nothing until its operations land.
#include "unit/control_keys.h"

#include "core/main_loop.h"

namespace kl {

void toggleBroadcast(TerminalState& ts) {
  ts.key.clear();
}

void toggleTelemetry(TerminalState& ts) {
  ts.key.clear();
}

void stepToAddress(TerminalState& ts, int step) {
  (void)step;
  ts.key.clear();
}

void readUnitAddress(TerminalState& ts) {
  ts.key.clear();
  continueAt(LoopEntry::restartScreen);
}

void clearTerminal(TerminalState& ts) {
  ts.key.clear();
  continueAt(LoopEntry::restartScreen);
}

void confirmExit(TerminalState& ts) {
  ts.key.clear();
}

void openSetup(TerminalState& ts) {
  ts.key.clear();
  continueAt(LoopEntry::restartScreen);
}

void endSendBeforeRestart(TerminalState& ts) {
  ts.key.clear();
}

}  // namespace kl
