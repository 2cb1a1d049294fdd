// Code page 437, the character set of the PC text screen: the glyph of every code (control codes
// included, as the screen shows them), the byte a typed character stands for, and a plain ASCII
// stand-in for terminals that cannot show the glyphs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kl::cp437 {

// The Unicode character showing the glyph of `code`: 0x01 is U+263A, 0x1B is U+2190, 0xDB is
// U+2588. Code 0 shows as a blank.
char32_t glyph(uint8_t code);
// The glyph of `code` in UTF-8.
std::string glyphUtf8(uint8_t code);
// A printable ASCII character standing in for `code` where glyphs cannot be shown: printable
// ASCII as itself, the others a look-alike ('C' for 0x80, '+' for a box corner) or '?'.
char asciiStandIn(uint8_t code);
// The code a typed character stands for. Characters whose code is a control code (below 32)
// give none: a typed U+2190 must not act as ESC.
std::optional<uint8_t> typedCode(char32_t character);

}  // namespace kl::cp437
