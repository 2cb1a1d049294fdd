// The message entry line: the five editing operations of the key dispatch.
#pragma once

#include "core/terminal_state.h"

namespace kl {

void clearMessageLine(TerminalState& ts);    // DEL
void eraseLastCharacter(TerminalState& ts);  // BACKSPACE
void sendMessageLine(TerminalState& ts);     // ENTER
void sendTestPattern(TerminalState& ts);     // F1
void typeCharacter(TerminalState& ts);       // a character of code 32..255

}  // namespace kl
