#include "device/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kl {

namespace {

bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::optional<std::string> readRegularFile(std::string_view name, size_t limit) {
  const std::string path{name};
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The name may have been swapped for something else between the check and the open.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string contents(limit, '\0');
  size_t got = 0;
  while (got < contents.size()) {
    const ssize_t n = ::read(fd, contents.data() + got, contents.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed read ends the contents like the end of the file
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  contents.resize(got);
  return contents;
}

// The temporary file is renamed over the old one only once it has been written completely, so a
// full disk keeps the old file.
bool replaceFileContents(std::string_view name, std::string_view bytes) {
  const std::string path{name};
  struct stat old {};
  const bool exists = ::stat(path.c_str(), &old) == 0;
  // A file that could not be opened for writing in place is not replaced either.
  if (exists && ::access(path.c_str(), W_OK) != 0) return false;

  const std::string temp = path + "." + std::to_string(::getpid()) + ".tmp";
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY | O_CLOEXEC;
  int fd = ::open(temp.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(temp.c_str());  // left behind by an earlier run of this process id
    fd = ::open(temp.c_str(), flags, 0666);
  }
  if (fd < 0) return false;
  bool ok = true;
  if (exists && S_ISREG(old.st_mode)) ok = ::fchmod(fd, old.st_mode & 07777) == 0;
  ok = ok && writeAll(fd, bytes) && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

}  // namespace kl
