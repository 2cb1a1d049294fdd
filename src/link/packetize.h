// Cutting the message line into packet texts and listing them in the sent window.
#pragma once

#include <string_view>
#include <vector>

#include "core/terminal_state.h"

namespace kl {

inline constexpr int kPacketTextLimit = 32;

// The packet texts of a message: STX and ETX around it, cut into texts of at most 32 bytes. A
// message of 30 bytes or fewer goes in one; a longer one fills the first with STX and 31 bytes,
// the middle ones with 32, and ends with the rest and ETX.
std::vector<Text> cutIntoPacketTexts(std::string_view message);

// Cut messageLine into the packet slots, list them in the sent window and show that sending has
// begun.
void packetizeMessage(TerminalState& ts);

}  // namespace kl
