// Line input with echo, and the number reading used on the typed text.
#pragma once

#include <string>
#include <string_view>

#include "device/console.h"
#include "device/devices.h"

namespace kl {

// Write the prompt at the cursor, let the operator type one line with echo (BACKSPACE edits,
// ENTER ends) and return it without the ENTER. With `stayOnRow` the cursor stays on the
// prompt's row after ENTER; otherwise it moves to column 1 of the next row.
std::string inputLine(Console& console, DeviceServices& devices, std::string_view prompt,
                      bool stayOnRow);

// The number at the start of the text: leading blanks skipped, an optional sign, digits with an
// optional fraction; conversion stops at the first character that does not fit; no digits give 0.
double numericValue(std::string_view text);

// The nearest 32-bit integer (an exact half goes to the even neighbour), of which only the low four
// bits remain (two's complement): always 0..15.
int lowNibbleOfNearest(double value);

}  // namespace kl
