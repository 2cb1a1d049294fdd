// Learning the local unit's address, the greeting, and the one-second pause.
#pragma once

#include "core/terminal_state.h"

namespace kl {

inline constexpr int kPollTries = 8;

void pollUnitAddress(TerminalState& ts);
// One series of tries and no dialog: myAddress stays 0 when the unit never answered.
void pollUnitAddressOnce(TerminalState& ts);
void showGreeting(TerminalState& ts);
void pauseOneSecond(TerminalState& ts);

}  // namespace kl
