// Not built yet: the entry does nothing until its operations land.
#include "screen/main_screen.h"

#include "core/main_loop.h"

namespace kl {

void drawMainScreen(TerminalState& ts) {
  ts.key.clear();
}

void clearReceivedWindow(TerminalState& ts) {
  ts.key.clear();
}

void clearSentWindow(TerminalState& ts) {
  ts.key.clear();
}

void clearEntryArea(TerminalState& ts) {
  ts.key.clear();
}

void scrollReceivedWindow(TerminalState& ts) {
  ts.key.clear();
}

void writeHeaderValue(TerminalState& ts, int column, int value) {
  (void)ts;
  (void)column;
  (void)value;
}

}  // namespace kl
