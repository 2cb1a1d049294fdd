// RFTST.CFG: the serial port, baud rate and TO address kept between runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/terminal_state.h"

namespace kl {

inline constexpr std::string_view kConfigFileName = "RFTST.CFG";

// Split file contents into text items by the reader's rules. Reading stops at the first item
// that cannot begin (end of file or CTRL+Z); `readFailed` tells whether that happened before
// `wanted` items were read.
std::vector<std::string> readConfigItems(std::string_view contents, size_t wanted,
                                         bool& readFailed);
// The exact bytes of a saved configuration line.
std::string formatConfigLine(const TerminalState& ts);

void loadConfiguration(TerminalState& ts);
void saveConfiguration(TerminalState& ts);
void openConfiguredPort(TerminalState& ts);

}  // namespace kl
