#include "device/line_input.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

namespace kl {

namespace {

constexpr char kBackspace = 8;
constexpr char kEnter = 13;
constexpr char kEsc = 27;

std::string nextKey(Console& console, DeviceServices& devices) {
  for (;;) {
    std::string key = devices.pollKey();
    if (!key.empty()) return key;
    devices.nap(console, kWakeOnKey);
  }
}

bool isDigit(char ch) {
  return ch >= '0' && ch <= '9';
}

}  // namespace

std::string inputLine(Console& console, DeviceServices& devices, std::string_view prompt,
                      bool stayOnRow, EscKey esc) {
  printText(console, prompt);
  // The line lives on the row the prompt ends on. A character is taken only while it still fits
  // on that row, so the echo never wraps onto the next one.
  const int row = console.cursor.row;
  std::string typed;
  for (;;) {
    const std::string key = nextKey(console, devices);
    if (key.size() != 1) continue;  // extended keys
    const char ch = key[0];
    if (ch == kEnter) break;
    if (ch == kEsc && esc == EscKey::cancels) {
      typed.clear();
      break;
    }
    if (ch == kBackspace) {
      if (typed.empty()) continue;
      typed.pop_back();
      const int column = console.cursor.pending ? kScreenColumns : console.cursor.column - 1;
      moveCursor(console, row, column);
      printText(console, " ");
      moveCursor(console, row, column);
      continue;
    }
    if (static_cast<uint8_t>(ch) < 32) continue;  // ESC and the other control bytes
    if (console.cursor.pending) continue;         // the row is full
    typed += ch;
    printText(console, key);
  }
  if (stayOnRow) {
    // A row filled to column 80 would otherwise report the next row.
    if (console.cursor.pending) moveCursor(console, row, kScreenColumns);
  } else if (row < kScreenRows) {
    moveCursor(console, row + 1, 1);
  } else {
    // Going on below the last row would scroll the screen; stay on it instead.
    moveCursor(console, row, 1);
  }
  return typed;
}

double numericValue(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && text[at] == ' ') ++at;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
    negative = text[at] == '-';
    ++at;
  }
  const size_t start = at;
  bool nonZeroWhole = false;
  while (at < text.size() && isDigit(text[at])) nonZeroWhole |= text[at++] != '0';
  size_t digits = at - start;
  if (at < text.size() && text[at] == '.') {
    const size_t point = at++;
    while (at < text.size() && isDigit(text[at])) ++at;
    digits += at - point - 1;
  }
  if (digits == 0) return 0;

  // strtod rather than the floating-point from_chars, which would bring in the maths library
  // for no other use; the text is plain digits here and LC_NUMERIC stays "C".
  const std::string number(text.substr(start, at - start));
  errno = 0;
  double magnitude = std::strtod(number.c_str(), nullptr);
  if (errno == ERANGE) {
    // Too many digits for a double: too large becomes infinity, too small becomes 0.
    magnitude = nonZeroWhole ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return negative ? -magnitude : magnitude;
}

int32_t nearestInteger(double value) {
  if (std::isnan(value)) return 0;
  // Outside the 32-bit range the nearest 32-bit integer is the range's end (saturation).
  constexpr double kLowest = std::numeric_limits<int32_t>::min();
  constexpr double kHighest = std::numeric_limits<int32_t>::max();
  if (value <= kLowest) return std::numeric_limits<int32_t>::min();
  if (value >= kHighest) return std::numeric_limits<int32_t>::max();

  double nearest = std::floor(value);
  const double fraction = value - nearest;
  const bool odd = static_cast<int64_t>(nearest) % 2 != 0;
  if (fraction > 0.5 || (fraction == 0.5 && odd)) nearest += 1;
  return static_cast<int32_t>(nearest);
}

int lowNibbleOfNearest(double value) {
  return static_cast<int>(nearestInteger(value) & 15);
}

}  // namespace kl
