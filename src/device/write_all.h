// Writing a whole buffer to a file descriptor, for the files and the host terminal alike.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace kl {

// Write all `length` bytes, going on after a short write or an interrupted call. Returns 0 when
// every byte went out, otherwise the errno of the write that failed. Async-signal-safe: it calls
// write() alone, so the signal handlers may use it.
inline int writeAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    const ssize_t n = ::write(fd, bytes, length);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;  // nothing taken and no reason given: going on would spin
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace kl
