// The message entry line: the five editing operations of the key dispatch.
#pragma once

#include <cstddef>

#include "core/terminal_state.h"

namespace kl {

// The longest message line; typing its last character sends it.
inline constexpr size_t kMessageLineLimit = 79;
// The same in broadcast and telemetry mode, whose messages go in one packet.
inline constexpr size_t kShortMessageLimit = 30;

void clearMessageLine(TerminalState& ts);    // DEL
void eraseLastCharacter(TerminalState& ts);  // BACKSPACE
void sendMessageLine(TerminalState& ts);     // ENTER
void sendTestPattern(TerminalState& ts);     // F1
void typeCharacter(TerminalState& ts);       // a character of code 32..255

}  // namespace kl
