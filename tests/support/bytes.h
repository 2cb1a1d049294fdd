// Bytes written as numbers and characters: bytes({0x02, 'H', 'i', 0x03}). Lets a test spell out a
// frame with its control bytes and zeros, which a string literal would cut short or hide.
#pragma once

#include <initializer_list>
#include <string>

namespace kl::test {

inline std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (const int value : values) out += static_cast<char>(value);
  return out;
}

}  // namespace kl::test
