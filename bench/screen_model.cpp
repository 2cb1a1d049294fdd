/*
 * Turns a terminal's output bytes into a grid of characters that can be read back as UTF-8. feed()
 * runs a state machine over the bytes: plain text goes to put(), control bytes to control(), and
 * escape sequences to escape() and csi(), which move the cursor, erase or scroll. Parser state,
 * cursor and scroll region live in the object, so a sequence may be split between two feed()
 * calls. Positions count from 0 inside and from 1 in text(), row() and rowIsBlank(). Every path
 * that writes cells also raises changes_.
 */
#include "screen_model.h"

#include <algorithm>
#include <cstdlib>

namespace bench {

namespace {

// The range of the code point picks one to four bytes; the lead byte carries the top bits and each
// following byte six more. U+2500, for example, becomes E2 94 80.
void appendUtf8(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out += static_cast<char>(ch);
  } else if (ch < 0x800) {
    out += static_cast<char>(0xC0 | (ch >> 6));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    out += static_cast<char>(0xE0 | (ch >> 12));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (ch >> 18));
    out += static_cast<char>(0x80 | ((ch >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((ch >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (ch & 0x3F));
  }
}

// The DEC line-drawing set that curses selects with ESC ( 0.
char32_t lineDrawing(char32_t ch) {
  switch (ch) {
    case U'j':
      return U'\u2518';
    case U'k':
      return U'\u2510';
    case U'l':
      return U'\u250C';
    case U'm':
      return U'\u2514';
    case U'n':
      return U'\u253C';
    case U'q':
      return U'\u2500';
    case U't':
      return U'\u251C';
    case U'u':
      return U'\u2524';
    case U'v':
      return U'\u2534';
    case U'w':
      return U'\u252C';
    case U'x':
      return U'\u2502';
    case U'a':
      return U'\u2592';
    case U'`':
      return U'\u25C6';
    case U'~':
      return U'\u00B7';
    // Anything without an entry passes through, including glyphs already translated, so putting
    // last_ again keeps a line-drawing character as it is.
    default:
      return ch;
  }
}

}  // namespace

// Both sizes must be at least 1, since cursor moves clamp to rows_ - 1 and columns_ - 1. The
// scroll region starts as the whole screen, with bottom_ inclusive.
ScreenModel::ScreenModel(int rows, int columns)
    : rows_(rows),
      columns_(columns),
      cells_(static_cast<size_t>(rows * columns), U' '),
      bottom_(rows - 1) {}

void ScreenModel::feed(const char* bytes, size_t count) {
  for (size_t i = 0; i < count; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    switch (state_) {
      case State::Ground:
        if (utf8Left_ > 0) {
          if ((c & 0xC0) == 0x80) {
            // Each continuation byte adds six bits, and the character is put only when the last
            // one arrives: C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
            utf8Value_ = (utf8Value_ << 6) | (c & 0x3F);
            if (--utf8Left_ == 0) put(utf8Value_);
            continue;
          }
          utf8Left_ = 0;  // a broken sequence: take the byte afresh
        }
        if (c == 0x1B) {
          state_ = State::Escape;
        } else if (c < 0x20 || c == 0x7F) {
          control(c);
        } else if (c < 0x80) {
          put(c);
        } else if ((c & 0xE0) == 0xC0) {
          utf8Value_ = c & 0x1F;
          utf8Left_ = 1;
        } else if ((c & 0xF0) == 0xE0) {
          utf8Value_ = c & 0x0F;
          utf8Left_ = 2;
        } else if ((c & 0xF8) == 0xF0) {
          // Bytes that fit none of these patterns, such as a stray continuation byte, are dropped
          // without touching the screen.
          utf8Value_ = c & 0x07;
          utf8Left_ = 3;
        }
        break;
      case State::Escape:
        escape(c);
        break;
      case State::EscapeCharset:
        // Only the set chosen with "(" affects drawing; for the other three the selecting byte is
        // still consumed here, so that it isn't printed as text.
        if (intermediates_ == "(") lineDrawing_ = (c == '0');
        state_ = State::Ground;
        break;
      case State::Csi:
        if (c >= 0x40 && c <= 0x7E) {
          csi(c);
          state_ = State::Ground;
        } else if (c >= 0x3C && c <= 0x3F && params_.empty() && private_ == 0) {
          private_ = static_cast<char>(c);
        } else if ((c >= '0' && c <= '9') || c == ';' || c == ':') {
          params_ += static_cast<char>(c);
        } else if (c >= 0x20 && c <= 0x2F) {
          intermediates_ += static_cast<char>(c);
        } else if (c == 0x1B) {
          state_ = State::Escape;
        } else if (c < 0x20) {
          control(c);
        }
        break;
      case State::String:  // OSC, DCS and the like: skipped to BEL or ST
        if (c == 0x07) state_ = State::Ground;
        if (c == 0x1B) state_ = State::StringEscape;
        break;
      case State::StringEscape:
        // An ESC inside a string ends it only when a backslash follows; otherwise both bytes are
        // skipped as content.
        state_ = (c == '\\') ? State::Ground : State::String;
        break;
    }
  }
}

void ScreenModel::control(unsigned char c) {
  switch (c) {
    case '\b':
      if (column_ > 0) --column_;
      wrapPending_ = false;
      break;
    case '\t':
      // Moves to the next multiple of 8 without writing cells: column 10 goes to 16, and so does
      // column 8. The last column is the limit.
      column_ = std::min(columns_ - 1, (column_ / 8 + 1) * 8);
      wrapPending_ = false;
      break;
    case '\n':
    case 0x0B:
    case 0x0C:
      lineFeed();
      break;
    case '\r':
      column_ = 0;
      wrapPending_ = false;
      break;
    case 0x0E:
      lineDrawing_ = true;
      break;
    case 0x0F:
      lineDrawing_ = false;
      break;
    default:
      break;
  }
}

void ScreenModel::escape(unsigned char c) {
  // Ground is the default outcome; the cases that open a longer sequence override it below.
  state_ = State::Ground;
  switch (c) {
    case '[':
      state_ = State::Csi;
      params_.clear();
      intermediates_.clear();
      private_ = 0;
      break;
    case ']':
    case 'P':
    case '_':
    case '^':
    case 'X':
      state_ = State::String;
      break;
    case '(':
    case ')':
    case '*':
    case '+':
      intermediates_.assign(1, static_cast<char>(c));
      state_ = State::EscapeCharset;
      break;
    case '7':
      savedRow_ = row_;
      savedColumn_ = column_;
      break;
    case '8':
      row_ = savedRow_;
      column_ = savedColumn_;
      wrapPending_ = false;
      break;
    case 'D':
      lineFeed();
      break;
    case 'E':
      column_ = 0;
      lineFeed();
      break;
    case 'M':
      wrapPending_ = false;
      // At the top of the region the contents move down instead of the cursor.
      if (row_ == top_) {
        scrollDown(top_, bottom_, 1);
      } else if (row_ > 0) {
        --row_;
      }
      break;
    case 'c':
      std::fill(cells_.begin(), cells_.end(), U' ');
      ++changes_;
      row_ = column_ = 0;
      top_ = 0;
      bottom_ = rows_ - 1;
      wrapPending_ = false;
      break;
    default:  // ESC = and ESC > (keypad modes), ST and others change no cell
      break;
  }
}

// Finds the parameter by skipping index semicolons. With "5;10", index 1 starts at offset 2 and
// gives 10. Missing, empty and zero values all give the fallback.
int ScreenModel::parameter(size_t index, int fallback) const {
  size_t start = 0;
  for (size_t i = 0; i < index; ++i) {
    start = params_.find(';', start);
    if (start == std::string::npos) return fallback;
    ++start;
  }
  if (start >= params_.size() || params_[start] == ';') return fallback;
  const int value = std::atoi(params_.c_str() + start);
  return value == 0 ? fallback : value;
}

void ScreenModel::csi(unsigned char final) {
  if (private_ != 0) {
    if (private_ == '?' && (final == 'h' || final == 'l')) {
      // The added semicolons make each mode match as a whole number, so 25 is found in "1049;25"
      // but not in "1025".
      const std::string modes = ";" + params_ + ";";
      if (modes.find(";25;") != std::string::npos) cursorVisible_ = (final == 'h');
      if (final == 'h' &&
          (modes.find(";1049;") != std::string::npos || modes.find(";47;") != std::string::npos)) {
        // Entering the alternate screen just blanks the single grid. The earlier contents are not
        // kept, and leaving it changes no cell.
        std::fill(cells_.begin(), cells_.end(), U' ');
        ++changes_;
      }
    }
    return;
  }
  // This return and the one above leave wrapPending_ as it was.
  if (!intermediates_.empty()) return;  // cursor style (SP q) and the like
  const int n = parameter(0, 1);
  switch (final) {
    case 'A':
      // The region's edge stops the cursor only if it starts on the inner side of it. With top_ at
      // 2, moving up 10 from row 5 stops at 2, while from row 1 it reaches 0.
      row_ = std::max(row_ < top_ ? 0 : top_, row_ - n);
      break;
    case 'B':
    case 'e':
      row_ = std::min(row_ > bottom_ ? rows_ - 1 : bottom_, row_ + n);
      break;
    case 'C':
    case 'a':
      column_ = std::min(columns_ - 1, column_ + n);
      break;
    case 'D':
      column_ = std::max(0, column_ - n);
      break;
    case 'E':
      row_ = std::min(rows_ - 1, row_ + n);
      column_ = 0;
      break;
    case 'F':
      row_ = std::max(0, row_ - n);
      column_ = 0;
      break;
    case 'G':
    case '`':
      column_ = std::clamp(n - 1, 0, columns_ - 1);
      break;
    case 'd':
      row_ = std::clamp(n - 1, 0, rows_ - 1);
      break;
    case 'H':
    case 'f':
      row_ = std::clamp(parameter(0, 1) - 1, 0, rows_ - 1);
      column_ = std::clamp(parameter(1, 1) - 1, 0, columns_ - 1);
      break;
    case 'J': {
      const int mode = parameter(0, 0);
      if (mode == 0) {
        eraseCells(row_, column_, columns_ - 1);
        for (int r = row_ + 1; r < rows_; ++r) eraseCells(r, 0, columns_ - 1);
      } else if (mode == 1) {
        for (int r = 0; r < row_; ++r) eraseCells(r, 0, columns_ - 1);
        eraseCells(row_, 0, column_);
      } else {
        for (int r = 0; r < rows_; ++r) eraseCells(r, 0, columns_ - 1);
      }
      break;
    }
    case 'K': {
      const int mode = parameter(0, 0);
      if (mode == 0) eraseCells(row_, column_, columns_ - 1);
      if (mode == 1) eraseCells(row_, 0, column_);
      if (mode == 2) eraseCells(row_, 0, columns_ - 1);
      break;
    }
    case 'X':
      // The cell under the cursor counts as the first of the n, hence the - 1.
      eraseCells(row_, column_, std::min(columns_ - 1, column_ + n - 1));
      break;
    case '@':
      // Runs from the right so that each cell is read before it is overwritten. With 8 columns,
      // the cursor at 2 and n = 3, cell 7 takes cell 4 and cells 2 to 4 become blank.
      for (int c = columns_ - 1; c >= column_; --c) {
        cell(row_, c) = (c - n >= column_) ? cellAt(row_, c - n) : U' ';
      }
      ++changes_;
      break;
    case 'P':
      // The mirror case: runs from the left, and blanks enter at the end of the row.
      for (int c = column_; c < columns_; ++c) {
        cell(row_, c) = (c + n < columns_) ? cellAt(row_, c + n) : U' ';
      }
      ++changes_;
      break;
    case 'L':
      // Lines are inserted by scrolling just the part of the region from the cursor down; outside
      // the region the cells stay put.
      if (row_ >= top_ && row_ <= bottom_) scrollDown(row_, bottom_, n);
      column_ = 0;
      break;
    case 'M':
      if (row_ >= top_ && row_ <= bottom_) scrollUp(row_, bottom_, n);
      column_ = 0;
      break;
    case 'S':
      scrollUp(top_, bottom_, n);
      break;
    case 'T':
      scrollDown(top_, bottom_, n);
      break;
    case 'r':
      top_ = std::clamp(parameter(0, 1) - 1, 0, rows_ - 1);
      bottom_ = std::clamp(parameter(1, rows_) - 1, 0, rows_ - 1);
      // A region needs at least two rows. "5;5" gives 4 and 4 and so selects the whole screen.
      if (bottom_ <= top_) {
        top_ = 0;
        bottom_ = rows_ - 1;
      }
      row_ = column_ = 0;
      break;
    case 'b':
      for (int i = 0; i < n; ++i) put(last_);
      break;
    case 's':
      savedRow_ = row_;
      savedColumn_ = column_;
      break;
    case 'u':
      row_ = savedRow_;
      column_ = savedColumn_;
      break;
    default:  // SGR, modes, reports, window operations: no cell changes
      // Returning here keeps a pending wrap alive, so a colour change after the last column
      // doesn't make the next character overwrite that cell.
      return;
  }
  // Repeating goes through put(), which has already set the flag correctly for the new position.
  if (final != 'b') wrapPending_ = false;
}

// Writing in the last column leaves the cursor there and only notes the wrap. On 80 columns the
// 80th character stays on its row, and the 81st first moves to column 0 of the next. A carriage
// return and line feed in between thus produce no extra empty row.
void ScreenModel::put(char32_t ch) {
  if (lineDrawing_) ch = lineDrawing(ch);
  if (wrapPending_) {
    column_ = 0;
    lineFeed();
  }
  cell(row_, column_) = ch;
  ++changes_;
  last_ = ch;
  if (column_ == columns_ - 1) {
    wrapPending_ = true;
  } else {
    ++column_;
  }
}

// Scrolls only when the cursor is exactly on the region's last row. Below the region it moves down
// and then stays on the screen's last row. The column is left alone.
void ScreenModel::lineFeed() {
  wrapPending_ = false;
  if (row_ == bottom_) {
    scrollUp(top_, bottom_, 1);
  } else if (row_ < rows_ - 1) {
    ++row_;
  }
}

// Copies from the top down so that source rows are still intact. For rows 0 to 4 and a count of 2,
// rows 0 to 2 take 2 to 4, and 3 and 4 become blank. A count as large as the region blanks all of
// it.
void ScreenModel::scrollUp(int top, int bottom, int count) {
  for (int r = top; r <= bottom; ++r) {
    for (int c = 0; c < columns_; ++c) {
      cell(r, c) = (r + count <= bottom) ? cellAt(r + count, c) : U' ';
    }
  }
  ++changes_;
}

// Works from the bottom up for the same reason, with blank rows entering at the top.
void ScreenModel::scrollDown(int top, int bottom, int count) {
  for (int r = bottom; r >= top; --r) {
    for (int c = 0; c < columns_; ++c) {
      cell(r, c) = (r - count >= top) ? cellAt(r - count, c) : U' ';
    }
  }
  ++changes_;
}

// Both ends are inclusive. The counter rises even if the cells were blank already, so a new value
// doesn't prove that the text differs.
void ScreenModel::eraseCells(int row, int from, int to) {
  for (int c = from; c <= to; ++c) cell(row, c) = U' ';
  ++changes_;
}

// The length counts cells, not bytes, and the range is clipped to the row: column 0 with length 3
// yields the first two cells. A row off the screen gives an empty string.
std::string ScreenModel::text(int row, int column, int length) const {
  std::string out;
  const int r = row - 1;
  if (r < 0 || r >= rows_) return out;
  for (int c = column - 1; c < column - 1 + length && c < columns_; ++c) {
    if (c >= 0) appendUtf8(out, cellAt(r, c));
  }
  return out;
}

std::string ScreenModel::row(int row) const {
  return text(row, 1, columns_);
}

// Spaces that were written and cells that were erased look the same here, and a row off the screen
// counts as blank.
bool ScreenModel::rowIsBlank(int row) const {
  const int r = row - 1;
  if (r < 0 || r >= rows_) return true;
  for (int c = 0; c < columns_; ++c) {
    if (cellAt(r, c) != U' ') return false;
  }
  return true;
}

}  // namespace bench
