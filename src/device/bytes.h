// Reading a byte string's bytes as the unsigned values they carry on the line or the keyboard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kl {

// The byte at `index`, counted from 0.
inline uint8_t byteAt(std::string_view bytes, size_t index) {
  return static_cast<uint8_t>(bytes[index]);
}

}  // namespace kl
