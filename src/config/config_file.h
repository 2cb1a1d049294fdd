// RFTST.CFG: the serial port, baud rate and TO address kept between runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/terminal_state.h"
#include "device/files.h"

namespace kl {

inline constexpr std::string_view kConfigFileName = "RFTST.CFG";

// The most of the file that is ever read. Three items of a few characters fill 19 bytes; the
// bound keeps a huge or endless file out of memory. Reading stops there as at the end of the
// file: an item still running at the bound is assigned cut short, and items not begun by then
// are a read failure.
inline constexpr size_t kConfigReadLimit = 4096;

// Split file contents into text items by the reader's rules, at most `wanted` of them. Reading
// stops at the first item that cannot begin (end of the contents or CTRL+Z); `readFailed` tells
// whether that happened before `wanted` items were read.
std::vector<std::string> readConfigItems(std::string_view contents, size_t wanted,
                                         bool& readFailed);
// The exact bytes of a saved configuration line.
std::string formatConfigLine(const TerminalState& ts);

// Read the settings from RFTST.CFG into ts; false (and errorCode set) when there is no file to
// read: the settings keep what they had.
bool readConfiguration(TerminalState& ts);
// Read the settings from RFTST.CFG, or run the set-up screen when the file cannot be opened.
void loadConfiguration(TerminalState& ts);
// Write the settings to RFTST.CFG. A failed save sets `errorCode`, leaves the old file whole and
// tells why in its result.
FileResult saveConfiguration(TerminalState& ts);

}  // namespace kl
