// Not built yet: the entry does nothing until its operations land.
#include "core/line_editor.h"

#include "core/main_loop.h"

namespace kl {

void clearMessageLine(TerminalState& ts) {
  ts.key.clear();
}

void eraseLastCharacter(TerminalState& ts) {
  ts.key.clear();
}

void sendMessageLine(TerminalState& ts) {
  ts.key.clear();
}

void sendTestPattern(TerminalState& ts) {
  ts.key.clear();
}

void typeCharacter(TerminalState& ts) {
  ts.key.clear();
}

}  // namespace kl
