// The trace: one time-stamped line per frame or event, readable by an engineer.
#pragma once

#include <string>
#include <string_view>

namespace kl::sim {

// "00 00 01 31"
std::string hexBytes(std::string_view bytes);
// Quoted; STX and ETX as <STX> and <ETX>, other control and 8-bit bytes as \xNN.
std::string safeText(std::string_view bytes);
// "     3.104  T>U  what": seconds since start, then who speaks ("T>U" from the terminal to the
// unit, "U>T" back, "radio" for the network behind the unit, "klsim" for the simulator).
std::string traceLine(double seconds, std::string_view who, std::string_view what);
// Meaning of a status code as the terminal shows it; 221 in words of the unit's own choice.
std::string statusCodeName(unsigned code);

}  // namespace kl::sim
