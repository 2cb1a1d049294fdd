// A small model of an xterm-like screen, fed with what a program writes to its terminal, so that
// the benchmarks can see when a text appears in a given cell. It keeps characters only (no
// colours) and understands the control sequences curses sends for TERM=xterm-256color.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

class ScreenModel {
 public:
  ScreenModel(int rows, int columns);

  void feed(const char* bytes, size_t count);

  // Rows and columns count from 1, as on the terminal's own screen.
  std::string text(int row, int column, int length) const;
  std::string row(int row) const;
  bool rowIsBlank(int row) const;
  int cursorRow() const { return row_ + 1; }
  int cursorColumn() const { return column_ + 1; }
  bool cursorVisible() const { return cursorVisible_; }
  // Bumped whenever a cell changes; cheap to compare.
  unsigned long changes() const { return changes_; }

 private:
  enum class State { Ground, Escape, EscapeCharset, Csi, String, StringEscape };

  void control(unsigned char c);
  void escape(unsigned char c);
  void csi(unsigned char final);
  void put(char32_t ch);
  void lineFeed();
  void scrollUp(int top, int bottom, int count);
  void scrollDown(int top, int bottom, int count);
  void eraseCells(int row, int from, int to);
  char32_t& cell(int row, int column) {
    return cells_[static_cast<size_t>(row * columns_ + column)];
  }
  char32_t cellAt(int row, int column) const {
    return cells_[static_cast<size_t>(row * columns_ + column)];
  }
  int parameter(size_t index, int fallback) const;

  int rows_;
  int columns_;
  std::vector<char32_t> cells_;
  int row_ = 0;
  int column_ = 0;
  bool wrapPending_ = false;
  bool cursorVisible_ = true;
  int top_ = 0;
  int bottom_;
  int savedRow_ = 0;
  int savedColumn_ = 0;
  bool lineDrawing_ = false;
  char32_t last_ = U' ';
  unsigned long changes_ = 0;

  State state_ = State::Ground;
  std::string params_;
  char private_ = 0;
  std::string intermediates_;
  char32_t utf8Value_ = 0;
  int utf8Left_ = 0;
};

}  // namespace bench
