// The console: an exact model of the 80 x 25 colour text screen that every operation writes
// and reads back. The host display only paints this model; tests read it cell by cell.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace kl {

inline constexpr int kScreenRows = 25;
inline constexpr int kScreenColumns = 80;

// Colour numbers of the PC text palette: 16 foreground and 8 background numbers.
struct ColorPair {
  uint8_t foreground = 7;
  uint8_t background = 0;
  friend bool operator==(ColorPair, ColorPair) = default;
};
inline constexpr ColorPair kNormalColors{7, 0};
inline constexpr ColorPair kInverseColors{0, 7};
inline constexpr ColorPair kHighlightColors{15, 1};

struct Cell {
  uint8_t code = ' ';
  ColorPair colors = kNormalColors;
  friend bool operator==(const Cell&, const Cell&) = default;
};

struct Cursor {
  int row = 1;
  int column = 1;
  bool pending = false;  // the last cell of `row` was written; the move to the next row is due
  bool visible = true;
  int startLine = 6;  // scan lines of the cursor's shape
  int stopLine = 7;
};

struct Console {
  std::array<std::array<Cell, kScreenColumns>, kScreenRows> cells{};
  ColorPair colors = kNormalColors;
  Cursor cursor;
  // Counts every change to cells or cursor, so that the display repaints only when needed.
  uint64_t generation = 0;
  // Counts the clears of the whole screen: a screen drawn after one stands until the next.
  uint64_t clears = 0;
};

// Fill every cell with a blank in the current colours; cursor to row 1, column 1.
void clearScreen(Console& console);
// Colour pair for the cells written from now on.
void setColors(Console& console, int foreground, int background);
// Position only: visibility and shape stay as they are.
void moveCursor(Console& console, int row, int column);
// Position and visibility; a visible cursor takes the shape of scan lines 5 to 7.
void moveCursor(Console& console, int row, int column, bool visible);
void moveCursor(Console& console, int row, int column, bool visible, int startLine, int stopLine);
// The cursor position; after column 80 has been written it reports column 1 of the next row.
int cursorRow(const Console& console);
int cursorColumn(const Console& console);
// Write bytes at the cursor under the fit rule; control codes 7..13, 21 and 28..31 are not shown.
void printText(Console& console, std::string_view text);
// printText, then move to column 1 of the next row (80 characters and a line end fill one row).
void printLine(Console& console, std::string_view text);
// As printText and printLine, but every byte shows as its glyph, control codes included: for
// text that comes from outside, which must stay on its own rows, and for cells copied back.
void printGlyphs(Console& console, std::string_view text);
void printGlyphLine(Console& console, std::string_view text);
// A 16-bit number as a sign position, its digits and one trailing blank: " 5 ", "-3 ", " 12 ".
void printNumber(Console& console, int number);
void printNumberLine(Console& console, int number);
// The character code shown in a cell (row 1..25, column 1..80).
uint8_t readCell(const Console& console, int row, int column);
// The colours of a cell; for tests and the host display.
ColorPair cellColors(const Console& console, int row, int column);

}  // namespace kl
