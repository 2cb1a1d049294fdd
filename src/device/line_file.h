// A text file read a line at a time through a fixed buffer, so that reading a log of any length
// holds no more than its longest line.
#pragma once

#include <cstddef>
#include <string>

namespace kl {

class LineFile {
 public:
  static constexpr size_t kLongestLine = 1 << 20;

  LineFile() = default;
  ~LineFile();
  LineFile(const LineFile&) = delete;
  LineFile& operator=(const LineFile&) = delete;

  // False with `error` (an errno) when `path` cannot be opened for reading.
  bool open(const std::string& path, int& error);
  // The next line without its line end. False at the end of the file, or with `error` set when a
  // read failed (a directory under the name: EISDIR). `ended` tells whether the line had its line
  // end: the last line of a file cut short has none. A line longer than kLongestLine comes in
  // pieces of that length, so that a file with no line end (a device, a binary) is never held
  // whole.
  bool next(std::string& line, bool& ended, int& error);
  void close();

 private:
  int fd_ = -1;
  std::string buffer_;
  size_t start_ = 0;
  bool atEnd_ = false;
};

}  // namespace kl
