/*
 * Keeps the text screen as a grid of cells with a cursor and current colours. Printing applies the
 * fit rule once to the whole text, then puts its bytes one by one; line ends and wrapping go
 * through newLine, which scrolls at the bottom. Writing column 80 only marks a move as pending, so
 * a full bottom row does not scroll until more is written. The helpers leave the generation count
 * to the printing functions.
 */
#include "device/console.h"

#include <string>

namespace kl {

namespace {

bool isControlCode(uint8_t code) {
  return (code >= 7 && code <= 13) || code == 21 || (code >= 28 && code <= 31);
}

void scrollUp(Console& console) {
  // Top to bottom, so each row is copied up before it is overwritten.
  for (int row = 0; row + 1 < kScreenRows; ++row) console.cells[row] = console.cells[row + 1];
  for (Cell& cell : console.cells[kScreenRows - 1]) cell = Cell{' ', console.colors};
}

// Column 1 of the next row; scrolls the screen when the cursor leaves the last row.
void newLine(Console& console) {
  Cursor& cursor = console.cursor;
  // The due move is used up here: after 80 characters a line end goes down one row, not two.
  cursor.pending = false;
  cursor.column = 1;
  if (cursor.row == kScreenRows) {
    scrollUp(console);
  } else {
    ++cursor.row;
  }
}

void putGlyph(Console& console, uint8_t code) {
  Cursor& cursor = console.cursor;
  if (cursor.pending) newLine(console);
  console.cells[cursor.row - 1][cursor.column - 1] = Cell{code, console.colors};
  if (cursor.column == kScreenColumns) {
    cursor.pending = true;
  } else {
    ++cursor.column;
  }
}

void putCode(Console& console, uint8_t code) {
  if (isControlCode(code)) {
    // Both codes end the line, so 13 followed by 10 goes down two rows; the other control codes
    // leave the cursor alone.
    if (code == 10 || code == 13) newLine(console);
    return;
  }
  putGlyph(console, code);
}

// The fit rule: a text that does not fit the rest of the row starts on the next one.
void fitText(Console& console, std::string_view text) {
  const int column = cursorColumn(console);
  const int cellsLeft = kScreenColumns - column + 1;
  // At column 71 ten cells are left: 10 bytes stay, 11 start on the next row. Control codes count
  // too. From column 1 a longer text just wraps.
  if (column != 1 && static_cast<int>(text.size()) > cellsLeft) newLine(console);
}

bool inside(int row, int column) {
  return row >= 1 && row <= kScreenRows && column >= 1 && column <= kScreenColumns;
}

}  // namespace

void clearScreen(Console& console) {
  for (auto& row : console.cells)
    for (Cell& cell : row) cell = Cell{' ', console.colors};
  console.cursor.row = 1;
  console.cursor.column = 1;
  console.cursor.pending = false;
  ++console.generation;
  ++console.clears;
}

void setColors(Console& console, int foreground, int background) {
  console.colors =
      ColorPair{static_cast<uint8_t>(foreground & 0x0F), static_cast<uint8_t>(background & 0x07)};
}

void moveCursor(Console& console, int row, int column) {
  // A position off the screen is ignored whole; even a pending move stays due.
  if (!inside(row, column)) return;
  console.cursor.row = row;
  console.cursor.column = column;
  console.cursor.pending = false;
  ++console.generation;
}

void moveCursor(Console& console, int row, int column, bool visible) {
  moveCursor(console, row, column);
  console.cursor.visible = visible;
  if (visible) {
    console.cursor.startLine = 5;
    console.cursor.stopLine = 7;
  }
}

void moveCursor(Console& console, int row, int column, bool visible, int startLine, int stopLine) {
  moveCursor(console, row, column, visible);
  console.cursor.startLine = startLine;
  console.cursor.stopLine = stopLine;
}

int cursorRow(const Console& console) {
  const Cursor& cursor = console.cursor;
  // On row 25 the due move will scroll, so the row reported stays 25.
  if (cursor.pending && cursor.row < kScreenRows) return cursor.row + 1;
  return cursor.row;
}

int cursorColumn(const Console& console) {
  return console.cursor.pending ? 1 : console.cursor.column;
}

void printText(Console& console, std::string_view text) {
  fitText(console, text);
  for (char byte : text) putCode(console, static_cast<uint8_t>(byte));
  ++console.generation;
}

void printGlyphs(Console& console, std::string_view text) {
  fitText(console, text);
  for (char byte : text) putGlyph(console, static_cast<uint8_t>(byte));
  ++console.generation;
}

void printGlyphLine(Console& console, std::string_view text) {
  printGlyphs(console, text);
  newLine(console);
  ++console.generation;
}

void printLine(Console& console, std::string_view text) {
  printText(console, text);
  newLine(console);
  ++console.generation;
}

namespace {
std::string numberText(int number) {
  // Wraps to 16 bits: 40000 prints as -25536. Held as int, so that -32768 can be negated.
  const int value = static_cast<int16_t>(number);
  std::string text = value < 0 ? "-" : " ";
  text += std::to_string(value < 0 ? -value : value);
  text += ' ';
  return text;
}
}  // namespace

void printNumber(Console& console, int number) {
  printText(console, numberText(number));
}

void printNumberLine(Console& console, int number) {
  printLine(console, numberText(number));
}

uint8_t readCell(const Console& console, int row, int column) {
  // A blank cell gives 32, not 0.
  if (!inside(row, column)) return 0;
  return console.cells[row - 1][column - 1].code;
}

ColorPair cellColors(const Console& console, int row, int column) {
  if (!inside(row, column)) return {};
  return console.cells[row - 1][column - 1].colors;
}

}  // namespace kl
