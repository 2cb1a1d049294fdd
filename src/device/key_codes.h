// The PC keyboard's scan codes of the keys the terminal knows, and the key of two characters
// they make: code 0 followed by the scan code.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace kl {

namespace scan {
inline constexpr uint8_t kShiftTab = 15;
inline constexpr uint8_t kF1 = 59;  // F2 to F10 follow: 60 to 68
inline constexpr uint8_t kHome = 71;
inline constexpr uint8_t kUp = 72;
inline constexpr uint8_t kPageUp = 73;
inline constexpr uint8_t kLeft = 75;
inline constexpr uint8_t kRight = 77;
inline constexpr uint8_t kEnd = 79;
inline constexpr uint8_t kDown = 80;
inline constexpr uint8_t kPageDown = 81;
inline constexpr uint8_t kInsert = 82;
inline constexpr uint8_t kDelete = 83;
inline constexpr uint8_t kF11 = 133;
inline constexpr uint8_t kF12 = 134;

// ALT with the letters A to Z, in the order of the alphabet.
inline constexpr std::array<uint8_t, 26> kAltLetters = {30, 48, 46, 32, 18, 33, 34, 35, 23,
                                                        36, 37, 38, 50, 49, 24, 25, 16, 19,
                                                        31, 20, 22, 47, 17, 45, 21, 44};

// The scan code of ALT with `letter` (either case; 'A' to 'Z' or 'a' to 'z').
constexpr uint8_t altLetter(char letter) {
  const int index = (letter >= 'a') ? letter - 'a' : letter - 'A';
  return kAltLetters[static_cast<size_t>(index)];
}
}  // namespace scan

// A key of two characters: code 0 followed by the PC keyboard scan code.
inline std::string extendedKey(uint8_t scanCode) {
  return std::string{'\0', static_cast<char>(scanCode)};
}

}  // namespace kl
