// Line input with echo, and the number reading used on the typed text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/console.h"
#include "device/devices.h"

namespace kl {

// What ESC does while a line is typed: nothing, or it ends the line and throws the typing away.
enum class EscKey { ignored, cancels };

// Write the prompt at the cursor, let the operator type one line with echo (BACKSPACE edits,
// ENTER ends) and return it without the ENTER. With `stayOnRow` the cursor stays on the
// prompt's row after ENTER; otherwise it moves to column 1 of the next row. When ESC cancels, it
// ends the line as ENTER does and the text returned is empty.
std::string inputLine(Console& console, DeviceServices& devices, std::string_view prompt,
                      bool stayOnRow, EscKey esc = EscKey::ignored);

// The number at the start of the text: leading blanks skipped, an optional sign, digits with an
// optional fraction; conversion stops at the first character that does not fit; no digits give 0.
double numericValue(std::string_view text);

// The nearest 32-bit integer (an exact half goes to the even neighbour); values beyond the range
// give its ends, and NaN gives 0.
int32_t nearestInteger(double value);

// The nearest 32-bit integer, of which only the low four bits remain (two's complement): always
// 0..15.
int lowNibbleOfNearest(double value);

}  // namespace kl
