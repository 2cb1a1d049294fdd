/*
 * Turns a stream of terminal output into a grid of cells, a cursor, a set of modes and a log of
 * unexpected sequences. Bytes go one at a time through a state machine that either draws a
 * character, obeys a control, or collects a CSI sequence and dispatches it once its final byte
 * comes. Parser state lives in members, so a sequence or a UTF-8 character may be split across
 * feeds. Drawing goes to whichever of two buffers is active, while the scroll margins, the saved
 * cursor and the rendition are shared by both. Cursor and cell coordinates count from 1, and every
 * cell access subtracts 1.
 */
#include "support/vt_screen.h"

#include <algorithm>
#include <cstdio>

namespace kl::test {

namespace {

std::string hexByte(unsigned char b) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", b);
  return text;
}

// The numeric parameters of a CSI sequence; an empty one is -1 (its default).
std::vector<int> numbers(std::string_view text) {
  // "5;;12" gives {5, -1, 12}, and a colon separates just as a semicolon does.
  std::vector<int> out;
  int value = -1;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      value = (value < 0 ? 0 : value) * 10 + (c - '0');
      // The cap keeps the next multiplication by ten inside an int, however many digits the
      // program sends.
      value = std::min(value, 100000);
    } else if (c == ';' || c == ':') {
      out.push_back(value);
      value = -1;
    }
  }
  // Pushed even when nothing was read, so the result has at least one element and callers may use
  // p[0] unchecked.
  out.push_back(value);
  return out;
}

// Zero counts as missing here, so CSI 0 A moves up one row like CSI A. Sequences in which 0 has a
// meaning of its own, such as J and K, read p[0] directly instead.
int param(const std::vector<int>& params, size_t index, int fallback) {
  if (index >= params.size() || params[index] <= 0) return fallback;
  return params[index];
}

}  // namespace

// The lead byte carries the top bits and each following byte six more: U+20AC becomes E2 82 AC.
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

std::string visible(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // The backslash is escaped too, as \x5c, so a \x in the result can only come from an escaped
    // byte.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out += c;
    } else {
      char text[8];
      std::snprintf(text, sizeof text, "\\x%02x", b);
      out += text;
    }
  }
  return out;
}

// The scroll region starts as the whole screen. Both sizes must be at least 1, because the cursor
// is clamped to 1..rows_ and 1..columns_.
VtScreen::VtScreen(int rows, int columns, bool utf8)
    : rows_(rows), columns_(columns), utf8_(utf8), scrollBottom_(rows) {
  clearBuffer(mainBuffer_);
  clearBuffer(alternateBuffer_);
}

// Resets the cells only. The buffer's cursor and pending wrap stay as they were, so a caller that
// wants them changed does that itself.
void VtScreen::clearBuffer(Buffer& buffer) {
  buffer.cells.assign(static_cast<size_t>(rows_),
                      std::u32string(static_cast<size_t>(columns_), U' '));
}

std::string VtScreen::text(int row, int column, int length) const {
  std::string out;
  if (row < 1 || row > rows_) return out;
  const std::u32string& cells = active().cells[static_cast<size_t>(row - 1)];
  // Clips to the screen without shifting the range: column -1 with length 4 ends before column 3
  // and so yields columns 1 and 2.
  for (int c = std::max(column, 1); c < column + length && c <= columns_; ++c) {
    out += utf8(cells[static_cast<size_t>(c - 1)]);
  }
  return out;
}

bool VtScreen::rowIsBlank(int row) const {
  // A row off the screen counts as blank. Colours are not kept per cell, so a row of coloured
  // blanks is blank as well.
  if (row < 1 || row > rows_) return true;
  const std::u32string& cells = active().cells[static_cast<size_t>(row - 1)];
  return cells.find_first_not_of(U' ') == std::u32string::npos;
}

int VtScreen::find(std::string_view wanted) const {
  for (int r = 1; r <= rows_; ++r) {
    // Matches within one row only, so text that wrapped onto the next row is not found. The
    // topmost match wins.
    if (row(r).find(wanted) != std::string::npos) return r;
  }
  return 0;
}

std::string VtScreen::dump() const {
  std::string out;
  for (int r = 1; r <= rows_; ++r) {
    char number[16];
    std::snprintf(number, sizeof number, "%2d|", r);
    out += number + row(r) + "|\n";
  }
  char cursor[96];
  std::snprintf(cursor, sizeof cursor, "cursor %d,%d %s%s\n", cursorRow(), cursorColumn(),
                cursorVisible() ? "visible" : "hidden", alternate_ ? ", alternate screen" : "");
  return out + cursor;
}

bool VtScreen::decMode(int mode) const {
  // The map holds just the modes the stream has set or reset since the start or the last full
  // reset; others fall back to the defaults below.
  const auto found = decModes_.find(mode);
  if (found != decModes_.end()) return found->second;
  return mode == 25 || mode == 7;  // the cursor is shown and lines wrap until told otherwise
}

std::vector<VtScreen::Event> VtScreen::straysFrom(size_t from) const {
  std::vector<Event> out;
  for (const Event& event : strays_) {
    // An offset() taken before a feed is the index of the next byte, hence >=. A sequence already
    // begun at that point carries its earlier start and is left out.
    if (event.offset >= from) out.push_back(event);
  }
  return out;
}

size_t VtScreen::bellsFrom(size_t from) const {
  return static_cast<size_t>(
      std::count_if(bells_.begin(), bells_.end(), [&](size_t at) { return at >= from; }));
}

void VtScreen::stray(std::string what) {
  // Stamped with the start of the sequence, not the current byte. Code that goes on to treat the
  // current byte as a new start must therefore call this before it moves sequenceStart_.
  strays_.push_back(Event{sequenceStart_, std::move(what)});
}

void VtScreen::feed(std::string_view bytes) {
  for (const char c : bytes) {
    byte(static_cast<unsigned char>(c));
    // Raised after the byte is handled, so that inside the handlers offset_ is the index of the
    // byte in hand.
    ++offset_;
  }
}

void VtScreen::byte(unsigned char b) {
  switch (state_) {
    case State::ground:
      // A character of several bytes starts at its lead byte.
      if (utf8Left_ == 0) sequenceStart_ = offset_;
      ground(b);
      return;
    case State::escape:
      escape(b);
      return;
    case State::designate:
      // Only the ASCII set keeps text readable; the line-drawing set turns letters into lines.
      if (b != 'B') stray("character set designation " + hexByte(b));
      state_ = State::ground;
      return;
    case State::csi:
      if (b >= 0x40 && b <= 0x7E) {
        state_ = State::ground;
        csiDispatch(b);
      } else if (b >= 0x20 && b <= 0x3F) {
        sequence_ += static_cast<char>(b);
      } else {
        // A control or 8-bit byte ends the sequence unexecuted and is then handled as fresh input:
        // in ESC [ 3 LF the line feed still happens. The state must be ground before ground(b)
        // runs, since an ESC there moves it on to escape.
        stray("CSI " + visible(sequence_) + " cut short by " + hexByte(b));
        state_ = State::ground;
        sequenceStart_ = offset_;
        ground(b);
      }
      return;
    case State::string:
      // The contents of a string are dropped. It ends at ESC backslash, or at BEL if it is an
      // operating system command.
      if (b == 0x1B) {
        state_ = State::stringEscape;
      } else if (b == 0x07 && stringIsOsc_) {
        state_ = State::ground;
      }
      return;
    case State::stringEscape:
      state_ = b == '\\' ? State::ground : State::string;
      return;
  }
}

void VtScreen::ground(unsigned char b) {
  if (utf8Left_ > 0) {
    if ((b & 0xC0) == 0x80) {
      // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC.
      utf8Value_ = (utf8Value_ << 6) | (b & 0x3F);
      if (--utf8Left_ == 0) {
        // A value that would have fitted in fewer bytes is refused: C0 AF decodes to 0x2F, which
        // needs only one. utf8Length_ is needed because utf8Left_ has reached 0 by now.
        const bool overlong = (utf8Length_ == 2 && utf8Value_ < 0x80) ||
                              (utf8Length_ == 3 && utf8Value_ < 0x800) ||
                              (utf8Length_ == 4 && utf8Value_ < 0x10000);
        if (overlong || utf8Value_ > 0x10FFFF) {
          stray("malformed UTF-8");
        } else if (utf8Value_ >= 0x80 && utf8Value_ <= 0x9F) {
          stray("C1 control U+00" + hexByte(static_cast<unsigned char>(utf8Value_)).substr(2));
        } else {
          print(utf8Value_);
        }
      }
      return;
    }
    // The stray is stamped with the lead byte's offset. The byte in hand then starts afresh and
    // falls through to the tests below, so E2 41 logs a stray and still prints "A".
    stray("UTF-8 sequence cut short");
    utf8Left_ = 0;
    sequenceStart_ = offset_;
  }
  if (b < 0x20 || b == 0x7F) {
    control(b);
    return;
  }
  if (b < 0x80) {
    print(b);
    return;
  }
  // Without UTF-8 such a byte is logged and draws nothing, and the cursor stays put.
  if (!utf8_) {
    stray("8-bit byte " + hexByte(b));
    return;
  }
  if ((b & 0xE0) == 0xC0) {
    utf8Value_ = b & 0x1F;
    utf8Left_ = 1;
  } else if ((b & 0xF0) == 0xE0) {
    utf8Value_ = b & 0x0F;
    utf8Left_ = 2;
  } else if ((b & 0xF8) == 0xF0) {
    utf8Value_ = b & 0x07;
    utf8Left_ = 3;
  } else {
    // Reached by a continuation byte with no lead before it and by F8 to FF.
    stray("byte " + hexByte(b) + " outside UTF-8");
    return;
  }
  utf8Length_ = utf8Left_ + 1;
}

void VtScreen::control(unsigned char b) {
  Buffer& buffer = active();
  switch (b) {
    case 0x07:
      bells_.push_back(offset_);
      return;
    case 0x08:
      buffer.wrapPending = false;
      if (buffer.cursorColumn > 1) --buffer.cursorColumn;
      return;
    case 0x09:
      buffer.wrapPending = false;
      // Tab stops stand at every eighth column: columns 1 to 8 go to 9, column 9 goes to 17. The
      // last column is the limit, so a tab does not wrap.
      buffer.cursorColumn = std::min(columns_, (buffer.cursorColumn - 1) / 8 * 8 + 9);
      return;
    case 0x0A:
    case 0x0B:
    case 0x0C:
      // The column is kept; going back to column 1 takes a carriage return.
      lineFeed();
      return;
    case 0x0D:
      buffer.wrapPending = false;
      buffer.cursorColumn = 1;
      return;
    case 0x1B:
      state_ = State::escape;
      return;
    default:
      stray("control " + hexByte(b));
  }
}

void VtScreen::escape(unsigned char b) {
  Buffer& buffer = active();
  // Set first because most escapes end with this byte. The cases that open a longer sequence
  // overwrite it.
  state_ = State::ground;
  switch (b) {
    case '[':
      sequence_.clear();
      state_ = State::csi;
      return;
    case ']':
      // Logged at the opening, so a string that is never terminated is reported too.
      stray("operating system command (ESC ])");
      stringIsOsc_ = true;
      state_ = State::string;
      return;
    case 'P':
    case 'X':
    case '^':
    case '_':
      stray(std::string("string command ESC ") + static_cast<char>(b));
      stringIsOsc_ = false;
      state_ = State::string;
      return;
    case '(':
    case ')':
    case '*':
    case '+':
      state_ = State::designate;
      return;
    case '7':
      // One slot serves both buffers, and modes 1048 and 1049 and CSI s write to it as well.
      // Before any save it holds row 1, column 1.
      saved_ = Saved{buffer.cursorRow, buffer.cursorColumn};
      return;
    case '8':
      moveTo(saved_.row, saved_.column);
      return;
    case '=':
    case '>':
      return;  // keypad modes
    case 'D':
      lineFeed();
      return;
    case 'E':
      lineFeed();
      buffer.cursorColumn = 1;
      return;
    case 'M':
      reverseLineFeed();
      return;
    case 'c':
      stray("ESC c");
      reset();
      return;
    case 0x1B:
      stray("ESC ESC");
      // The second ESC begins a sequence of its own, so its offset becomes the new start.
      sequenceStart_ = offset_;
      state_ = State::escape;
      return;
    default:
      if (b < 0x20) {
        stray("ESC followed by control " + hexByte(b));
        sequenceStart_ = offset_;
        ground(b);
      } else {
        stray("ESC " + visible(std::string(1, static_cast<char>(b))));
      }
  }
}

void VtScreen::setDecMode(int mode, bool on) {
  // Stays bound to the buffer that was active on entry, so after the switch below it still names
  // the main screen, whose cursor the alternate one takes over.
  Buffer& before = active();
  if (mode == 1049 || mode == 1047 || mode == 47) {
    // Asking for the alternate screen while it is already shown neither clears it again nor
    // overwrites the saved cursor.
    if (on && !alternate_) {
      if (mode == 1049) saved_ = Saved{before.cursorRow, before.cursorColumn};
      alternate_ = true;
      if (mode == 1049) clearBuffer(alternateBuffer_);
      alternateBuffer_.cursorRow = before.cursorRow;
      alternateBuffer_.cursorColumn = before.cursorColumn;
    } else if (!on && alternate_) {
      if (mode == 1047) clearBuffer(alternateBuffer_);
      // Must come before moveTo, which acts on the active buffer: the cursor to restore is the
      // main screen's. Modes 47 and 1047 leave that cursor where it stood at the switch.
      alternate_ = false;
      if (mode == 1049) moveTo(saved_.row, saved_.column);
    }
  } else if (mode == 1048) {
    if (on) {
      saved_ = Saved{before.cursorRow, before.cursorColumn};
    } else {
      moveTo(saved_.row, saved_.column);
    }
  }
  // Recorded for every mode, including those with no effect here, so that decMode() can report
  // them.
  decModes_[mode] = on;
  if (mode == 7) autoWrap_ = on;
}

// The event logs and offset_ are kept, so positions still count from the start of the whole
// stream.
void VtScreen::reset() {
  clearBuffer(mainBuffer_);
  clearBuffer(alternateBuffer_);
  mainBuffer_.cursorRow = mainBuffer_.cursorColumn = 1;
  mainBuffer_.wrapPending = false;
  alternate_ = false;
  saved_ = Saved{};
  scrollTop_ = 1;
  scrollBottom_ = rows_;
  insertMode_ = false;
  autoWrap_ = true;
  decModes_.clear();
  foreground_ = background_ = 0;
  attributes_ = 0;
}

void VtScreen::csiDispatch(unsigned char final) {
  std::string prefix;
  std::string intermediates;
  std::string parameters;
  // Sorts the collected bytes into three parts: for CSI ? 25 h the prefix is "?" and the
  // parameters are "25". A marker counts as prefix only ahead of the first parameter byte.
  for (const char c : sequence_) {
    if (c >= 0x20 && c <= 0x2F) {
      intermediates += c;
    } else if ((c == '?' || c == '>' || c == '<' || c == '=') && parameters.empty()) {
      prefix += c;
    } else {
      parameters += c;
    }
  }
  const std::vector<int> p = numbers(parameters);
  const std::string name = "CSI " + visible(sequence_) + static_cast<char>(final);
  Buffer& buffer = active();

  if (prefix == "?" && intermediates.empty()) {
    for (const int mode : p) {
      if (mode < 0) continue;
      if (final == 'h' || final == 'l') {
        setDecMode(mode, final == 'h');
      } else if (final == 's') {
        // Saves the effective value, so a mode the stream never touched is saved with its default.
        // Restoring a mode that was never saved does nothing.
        savedDecModes_[mode] = decMode(mode);
      } else if (final == 'r') {
        const auto found = savedDecModes_.find(mode);
        if (found != savedDecModes_.end()) setDecMode(mode, found->second);
      } else {
        stray(name);
        // Leaves at once, so a sequence with several modes is logged a single time.
        return;
      }
    }
    return;
  }
  if (!prefix.empty()) {
    stray(name);
    return;
  }
  if (intermediates == " " && final == 'q') {
    cursorStyle_ = std::max(p[0], 0);
    return;
  }
  if (!intermediates.empty()) {
    stray(name);
    return;
  }

  const int n = param(p, 0, 1);
  const int row = buffer.cursorRow;
  const int column = buffer.cursorColumn;
  switch (final) {
    case '@': {
      std::u32string& line = buffer.cells[static_cast<size_t>(row - 1)];
      // No more than the cells from the cursor to the right edge: at column 78 of 80 that is 3.
      // The resize then drops what was pushed past the edge.
      const int count = std::min(n, columns_ - column + 1);
      line.insert(static_cast<size_t>(column - 1), static_cast<size_t>(count), U' ');
      line.resize(static_cast<size_t>(columns_));
      buffer.wrapPending = false;
      return;
    }
    case 'A':
      // The top margin stops the cursor unless it starts above it. With margins 5 to 10, going up
      // 9 from row 7 ends at 5, from row 3 at 1.
      moveTo(std::max(row - n, row >= scrollTop_ ? scrollTop_ : 1), column);
      return;
    case 'B':
      moveTo(std::min(row + n, row <= scrollBottom_ ? scrollBottom_ : rows_), column);
      return;
    case 'C':
    case 'a':
      moveTo(row, column + n);
      return;
    case 'D':
      moveTo(row, column - n);
      return;
    case 'E':
      moveTo(row + n, 1);
      return;
    case 'F':
      moveTo(row - n, 1);
      return;
    case 'G':
    case '`':
      moveTo(row, n);
      return;
    case 'H':
    case 'f':
      moveTo(param(p, 0, 1), param(p, 1, 1));
      return;
    case 'd':
      moveTo(n, column);
      return;
    case 'e':
      moveTo(row + n, column);
      return;
    case 'J': {
      // Logged for every J, whatever its mode. The erasing below leaves the cursor where it is.
      displayErases_.push_back(sequenceStart_);
      const int mode = std::max(p[0], 0);
      if (mode == 0 || mode == 2) {
        for (int r = mode == 2 ? 1 : row + 1; r <= rows_; ++r) eraseCells(r, 1, columns_);
        if (mode == 0) eraseCells(row, column, columns_);
      }
      if (mode == 1) {
        for (int r = 1; r < row; ++r) eraseCells(r, 1, columns_);
        // The cell under the cursor is erased too, as it is in mode 0.
        eraseCells(row, 1, column);
      }
      return;
    }
    case 'K': {
      const int mode = std::max(p[0], 0);
      if (mode == 0) eraseCells(row, column, columns_);
      if (mode == 1) eraseCells(row, 1, column);
      if (mode == 2) eraseCells(row, 1, columns_);
      return;
    }
    case 'L':
      // Ignored when the cursor is outside the scroll region. Inside it, the cursor row acts as
      // the top margin, so rows above stay and rows pushed past the bottom margin are lost.
      if (row >= scrollTop_ && row <= scrollBottom_) {
        scrollDown(row, scrollBottom_, n);
        buffer.cursorColumn = 1;
      }
      return;
    case 'M':
      if (row >= scrollTop_ && row <= scrollBottom_) {
        scrollUp(row, scrollBottom_, n);
        buffer.cursorColumn = 1;
      }
      return;
    case 'P': {
      std::u32string& line = buffer.cells[static_cast<size_t>(row - 1)];
      const int count = std::min(n, columns_ - column + 1);
      // The rest of the row moves left, and the resize fills the right end with blanks.
      line.erase(static_cast<size_t>(column - 1), static_cast<size_t>(count));
      line.resize(static_cast<size_t>(columns_), U' ');
      buffer.wrapPending = false;
      return;
    }
    case 'S':
      scrollUp(scrollTop_, scrollBottom_, n);
      return;
    case 'T':
      scrollDown(scrollTop_, scrollBottom_, n);
      return;
    case 'X':
      eraseCells(row, column, std::min(columns_, column + n - 1));
      buffer.wrapPending = false;
      return;
    case 'b':
      // Capped at one screenful, since the count can be as large as 100000.
      for (int i = 0; i < n && i < rows_ * columns_; ++i) print(lastPrinted_);
      return;
    case 'h':
    case 'l':
      for (const int mode : p) {
        if (mode == 4) {
          insertMode_ = final == 'h';
        } else {
          stray(name);
        }
      }
      return;
    case 'm':
      sgr(p);
      return;
    case 'r': {
      const int top = param(p, 0, 1);
      const int bottom = param(p, 1, rows_);
      // An impossible region leaves the margins as they were, but the cursor goes home either way.
      if (top < bottom && bottom <= rows_) {
        scrollTop_ = top;
        scrollBottom_ = bottom;
      }
      moveTo(1, 1);
      return;
    }
    case 't':
      return;  // window operations: the title stack and the like, nothing on the screen
    case 's':  // the cursor saved and restored the SCO way, which kltest has no reason to use
      stray(name);
      saved_ = Saved{row, column};
      return;
    case 'u':
      stray(name);
      moveTo(saved_.row, saved_.column);
      return;
    default:
      stray(name);
  }
}

void VtScreen::sgr(const std::vector<int>& params) {
  for (size_t i = 0; i < params.size(); ++i) {
    // An empty parameter counts as 0, so a bare CSI m resets everything.
    const int code = std::max(params[i], 0);
    if (code == 0) {
      foreground_ = background_ = 0;
      attributes_ = 0;
    } else if (code >= 1 && code <= 9) {
      // Bit n stands for code n. Code 22 clears bits 1 and 2 together, while 23 to 29 clear the
      // bit 20 below them: 24 undoes 4.
      attributes_ |= 1U << code;
    } else if (code == 22) {
      attributes_ &= ~((1U << 1) | (1U << 2));
    } else if (code >= 23 && code <= 29) {
      attributes_ &= ~(1U << (code - 20));
    } else if ((code >= 30 && code <= 37) || (code >= 90 && code <= 97)) {
      foreground_ = code;
    } else if (code == 39) {
      foreground_ = 0;
    } else if ((code >= 40 && code <= 47) || (code >= 100 && code <= 107)) {
      background_ = code;
    } else if (code == 49) {
      background_ = 0;
    } else if (code == 38 || code == 48) {
      const int kind = i + 1 < params.size() ? params[i + 1] : -1;
      // Steps over the colour's own numbers, which would otherwise be read as codes: in 38;5;196;1
      // the next code read is the 1. The colour itself is not kept; 1000 + code merely marks it as
      // not the default.
      const size_t skip = kind == 5 ? 2 : kind == 2 ? 4 : 1;
      (code == 38 ? foreground_ : background_) = 1000 + code;
      i += skip;
    }
  }
}

void VtScreen::print(char32_t c) {
  Buffer& buffer = active();
  // A wrap is put off until the next character. On 80 columns the 80th leaves the cursor at column
  // 80, and the 81st goes to column 1 of the next row, or overwrites column 80 when wrapping is
  // off.
  if (buffer.wrapPending) {
    buffer.wrapPending = false;
    if (autoWrap_) {
      buffer.cursorColumn = 1;
      lineFeed();
    }
  }
  // Taken only after the wrap above, which may have changed the cursor row. Each code point fills
  // one cell, whatever its width.
  std::u32string& line = buffer.cells[static_cast<size_t>(buffer.cursorRow - 1)];
  if (insertMode_) {
    line.insert(static_cast<size_t>(buffer.cursorColumn - 1), 1, U' ');
    line.resize(static_cast<size_t>(columns_));
  }
  line[static_cast<size_t>(buffer.cursorColumn - 1)] = c;
  lastPrinted_ = c;
  if (buffer.cursorColumn == columns_) {
    buffer.wrapPending = true;
  } else {
    ++buffer.cursorColumn;
  }
}

void VtScreen::lineFeed() {
  Buffer& buffer = active();
  buffer.wrapPending = false;
  // Only the bottom margin scrolls. Below the region the cursor moves down and then stays on the
  // last row.
  if (buffer.cursorRow == scrollBottom_) {
    scrollUp(scrollTop_, scrollBottom_, 1);
  } else if (buffer.cursorRow < rows_) {
    ++buffer.cursorRow;
  }
}

void VtScreen::reverseLineFeed() {
  Buffer& buffer = active();
  buffer.wrapPending = false;
  // The mirror of lineFeed(): the top margin scrolls, and above it the cursor stops at row 1.
  if (buffer.cursorRow == scrollTop_) {
    scrollDown(scrollTop_, scrollBottom_, 1);
  } else if (buffer.cursorRow > 1) {
    --buffer.cursorRow;
  }
}

void VtScreen::scrollUp(int top, int bottom, int count) {
  auto& cells = active().cells;
  count = std::min(count, bottom - top + 1);
  // Goes downwards so that each row is read before it is overwritten. For rows 5 to 10 and a count
  // of 2, row 5 takes row 7, and rows 9 and 10 become blank.
  for (int r = top; r <= bottom; ++r) {
    const int from = r + count;
    cells[static_cast<size_t>(r - 1)] = from <= bottom
                                            ? cells[static_cast<size_t>(from - 1)]
                                            : std::u32string(static_cast<size_t>(columns_), U' ');
  }
}

void VtScreen::scrollDown(int top, int bottom, int count) {
  auto& cells = active().cells;
  count = std::min(count, bottom - top + 1);
  // Goes upwards for the same reason: the source rows lie above their targets.
  for (int r = bottom; r >= top; --r) {
    const int from = r - count;
    cells[static_cast<size_t>(r - 1)] = from >= top
                                            ? cells[static_cast<size_t>(from - 1)]
                                            : std::u32string(static_cast<size_t>(columns_), U' ');
  }
}

// Clamps to the whole screen, not to the scroll margins, so callers may pass positions beyond the
// edges. Any explicit move also cancels a pending wrap.
void VtScreen::moveTo(int row, int column) {
  Buffer& buffer = active();
  buffer.cursorRow = std::clamp(row, 1, rows_);
  buffer.cursorColumn = std::clamp(column, 1, columns_);
  buffer.wrapPending = false;
}

// Both ends are included and the columns are clipped, but the row must be on the screen. The
// cursor and a pending wrap are untouched.
void VtScreen::eraseCells(int row, int first, int last) {
  std::u32string& line = active().cells[static_cast<size_t>(row - 1)];
  for (int c = std::max(first, 1); c <= std::min(last, columns_); ++c) {
    line[static_cast<size_t>(c - 1)] = U' ';
  }
}

}  // namespace kl::test
