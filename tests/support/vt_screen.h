// What a terminal of the xterm family makes of a program's output: the cells it shows, the
// cursor, the modes, and every byte of the stream that is not part of an ordinary drawing
// sequence (a stray control character, a title or other string command, an 8-bit control, a
// sequence such a program has no business sending). The one terminal model of the project: the
// tests read a program's terminal through it, and the benchmarks watch kltest, tio and picocom
// with it. A stray still acts on the screen as such a terminal would act on it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kl::test {

class VtScreen {
 public:
  // `utf8`: the stream is read as UTF-8, as a terminal in a UTF-8 locale reads it; otherwise every
  // byte is one character and bytes from 0x80 up count as strays (a program in an ASCII locale
  // has no reason to send them, and 0x80..0x9F are C1 controls to an 8-bit terminal).
  VtScreen(int rows, int columns, bool utf8);

  void feed(std::string_view bytes);
  size_t offset() const { return offset_; }  // bytes fed so far

  int rows() const { return rows_; }
  int columns() const { return columns_; }
  // Cells counted from 1, as UTF-8 text.
  std::string text(int row, int column, int length) const;
  std::string row(int row) const { return text(row, 1, columns_); }
  // Nothing but blanks in the row.
  bool rowIsBlank(int row) const;
  // The row (1-based) where `text` stands, or 0.
  int find(std::string_view text) const;
  // Every row, numbered, for failure messages.
  std::string dump() const;

  int cursorRow() const { return active().cursorRow; }
  int cursorColumn() const { return active().cursorColumn; }
  bool cursorVisible() const { return decMode(25); }
  bool alternateScreen() const { return alternate_; }
  // The parameter of the last cursor style request (CSI n SP q), if any came.
  std::optional<int> cursorStyle() const { return cursorStyle_; }
  // A DEC private mode (CSI ? n h / l, with the save and restore forms CSI ? n s / r).
  bool decMode(int mode) const;
  // The graphic rendition is the terminal's default: no colour, no attribute.
  bool renditionDefault() const { return foreground_ == 0 && background_ == 0 && attributes_ == 0; }

  struct Event {
    size_t offset;  // of the byte that started it
    std::string what;
  };
  // Everything outside the drawing set, in stream order. A BEL that rings the bell is not a stray
  // but a bell.
  const std::vector<Event>& strays() const { return strays_; }
  std::vector<Event> straysFrom(size_t offset) const;
  const std::vector<size_t>& bells() const { return bells_; }
  size_t bellsFrom(size_t offset) const;
  // Erase-display requests (CSI J), which a program sends only to clear or repaint.
  const std::vector<size_t>& displayErases() const { return displayErases_; }

 private:
  struct Buffer {
    std::vector<std::u32string> cells;
    int cursorRow = 1;
    int cursorColumn = 1;
    bool wrapPending = false;
  };
  enum class State { ground, escape, designate, csi, string, stringEscape };

  Buffer& active() { return alternate_ ? alternateBuffer_ : mainBuffer_; }
  const Buffer& active() const { return alternate_ ? alternateBuffer_ : mainBuffer_; }

  void stray(std::string what);
  void byte(unsigned char b);
  void ground(unsigned char b);
  void control(unsigned char b);
  void escape(unsigned char b);
  void csiDispatch(unsigned char final);
  void sgr(const std::vector<int>& params);
  void setDecMode(int mode, bool on);

  void print(char32_t c);
  void lineFeed();
  void reverseLineFeed();
  void scrollUp(int top, int bottom, int count);
  void scrollDown(int top, int bottom, int count);
  void moveTo(int row, int column);
  void eraseCells(int row, int first, int last);
  void clearBuffer(Buffer& buffer);
  void reset();

  int rows_;
  int columns_;
  bool utf8_;
  size_t offset_ = 0;
  size_t sequenceStart_ = 0;

  Buffer mainBuffer_;
  Buffer alternateBuffer_;
  bool alternate_ = false;
  struct Saved {
    int row = 1;
    int column = 1;
  } saved_;
  int scrollTop_ = 1;
  int scrollBottom_;
  bool insertMode_ = false;
  bool autoWrap_ = true;  // DEC mode 7, read for every character
  std::map<int, bool> decModes_;
  std::map<int, bool> savedDecModes_;
  std::optional<int> cursorStyle_;
  int foreground_ = 0;  // 0: default
  int background_ = 0;
  unsigned attributes_ = 0;
  char32_t lastPrinted_ = U' ';

  State state_ = State::ground;
  std::string sequence_;  // parameter and intermediate bytes of the sequence being read
  bool stringIsOsc_ = false;
  char32_t utf8Value_ = 0;
  int utf8Left_ = 0;
  int utf8Length_ = 0;

  std::vector<Event> strays_;
  std::vector<size_t> bells_;
  std::vector<size_t> displayErases_;
};

// UTF-8 of a code point.
std::string utf8(char32_t c);
// Bytes as readable text: printable ASCII as it is, everything else as \xNN.
std::string visible(std::string_view bytes);

}  // namespace kl::test
