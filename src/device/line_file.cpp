/*
 * Cuts a file into lines from one buffer: next() searches the bytes from start_ on and reads 64
 * KiB more only when they yield no line. open() must succeed first; it resets the buffer, so one
 * object can read several files in turn.
 */
#include "device/line_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kl {

namespace {
constexpr size_t kReadSize = 1 << 16;
}

LineFile::~LineFile() {
  close();
}

bool LineFile::open(const std::string& path, int& error) {
  close();
  // O_NONBLOCK: a pipe or a device under the name must not hold the program up at the open.
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    error = errno;
    return false;
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  // Reads must block again: an empty pipe would otherwise fail with EAGAIN, which next() reports
  // as an error.
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  buffer_.clear();
  start_ = 0;
  atEnd_ = false;
  return true;
}

bool LineFile::next(std::string& line, bool& ended, int& error) {
  error = 0;
  for (;;) {
    const size_t end = buffer_.find('\n', start_);
    if (end != std::string::npos) {
      line.assign(buffer_, start_, end - start_);
      // With "ab\ncd" held from 0, end is 2 and start_ becomes 3, at the 'c'.
      start_ = end + 1;
      ended = true;
      return true;
    }
    if (buffer_.size() - start_ >= kLongestLine) {
      line.assign(buffer_, start_, kLongestLine);
      start_ += kLongestLine;
      ended = true;
      return true;
    }
    if (atEnd_) {
      // A file that finishes with a line end yields no extra empty line.
      if (start_ >= buffer_.size()) return false;
      line.assign(buffer_, start_, std::string::npos);
      start_ = buffer_.size();
      ended = false;
      return true;
    }
    buffer_.erase(0, start_);
    start_ = 0;
    const size_t held = buffer_.size();
    buffer_.resize(held + kReadSize);
    const ssize_t got = ::read(fd_, buffer_.data() + held, kReadSize);
    if (got < 0 && errno == EINTR) {
      // Without this cut the zeros added by resize() would pass for file content.
      buffer_.resize(held);
      continue;
    }
    if (got < 0) {
      error = errno;
      buffer_.resize(held);
      return false;
    }
    buffer_.resize(held + static_cast<size_t>(got));
    if (got == 0) atEnd_ = true;
  }
}

void LineFile::close() {
  if (fd_ >= 0) ::close(fd_);
  // Lets close() run again without closing a reused descriptor number.
  fd_ = -1;
}

}  // namespace kl
