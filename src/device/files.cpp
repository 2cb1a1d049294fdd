#include "device/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <vector>

#include "device/write_all.h"

namespace kl {

namespace {

// As many links as the system itself follows before it gives up with ELOOP.
constexpr size_t kMostLinks = 40;

// Closes the descriptor when it goes out of scope.
struct Descriptor {
  explicit Descriptor(int fd) : fd(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Where a save of a name lands: the end of the chain of symlinks that starts at it (the name
// itself when it is no link), and the owners of the links on the way.
struct Destination {
  std::filesystem::path path;
  std::vector<uid_t> linkOwners;
};

int findDestination(std::string_view name, Destination& destination) {
  std::filesystem::path path{name};
  for (;;) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) {
      if (errno == ENOENT) break;  // a new file, or the missing target of a link
      return errno;
    }
    if (!S_ISLNK(status.st_mode)) break;
    if (destination.linkOwners.size() == kMostLinks) return ELOOP;
    destination.linkOwners.push_back(status.st_uid);
    char target[PATH_MAX];
    const ssize_t length = ::readlink(path.c_str(), target, sizeof target);
    if (length < 0) return errno;
    if (static_cast<size_t>(length) == sizeof target) return ENAMETOOLONG;
    // A relative target counts from the link's own directory; an absolute one stands alone.
    path = path.parent_path() / std::string_view(target, static_cast<size_t>(length));
  }
  destination.path = std::move(path);
  return 0;
}

// Root may be led by links only into a file of whoever could have made them: every link and the
// target belong to root, or all to the owner of the working directory.
bool rootMayFollow(const Destination& destination, const struct stat& target,
                   uid_t directoryOwner) {
  auto allBelongTo = [&](uid_t owner) {
    return target.st_uid == owner &&
           std::all_of(destination.linkOwners.begin(), destination.linkOwners.end(),
                       [owner](uid_t linkOwner) { return linkOwner == owner; });
  };
  return allBelongTo(0) || allBelongTo(directoryOwner);
}

// The new file takes the old one's place: its owner and group when root saves, and its mode
// without the execute, set-ID and sticky bits, which a settings file never needs.
int takeOverOwnerAndMode(int fd, const struct stat& old, bool root) {
  if (!S_ISREG(old.st_mode)) return 0;
  if (root) {
    struct stat now {};
    if (::fstat(fd, &now) != 0) return errno;
    if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
      return errno;
    }
  }
  if (::fchmod(fd, old.st_mode & 0666) != 0) return errno;
  return 0;
}

}  // namespace

FileContents readRegularFile(std::string_view name, size_t limit) {
  const std::string path{name};
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return {std::nullopt, errno};
  if (!S_ISREG(status.st_mode)) return {std::nullopt, kNotARegularFile};
  const Descriptor file{::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (file.fd < 0) return {std::nullopt, errno};
  // The name may have been swapped for something else between the check and the open.
  if (::fstat(file.fd, &status) != 0) return {std::nullopt, errno};
  if (!S_ISREG(status.st_mode)) return {std::nullopt, kNotARegularFile};
  std::string contents(limit, '\0');
  size_t got = 0;
  while (got < contents.size()) {
    const ssize_t n = ::read(file.fd, contents.data() + got, contents.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a failed read ends the contents like the end of the file
    got += static_cast<size_t>(n);
  }
  contents.resize(got);
  return {std::move(contents), 0};
}

// The temporary file is renamed over the old one only once it has been written completely, so a
// full disk keeps the old file.
FileResult replaceFileContents(std::string_view name, std::string_view bytes) {
  Destination destination;
  if (const int error = findDestination(name, destination); error != 0) return {error};
  const std::string base = destination.path.filename();
  if (base.empty() || base == "." || base == "..") return {EISDIR};  // a link to a directory
  std::filesystem::path directory = destination.path.parent_path();
  if (directory.empty()) directory = ".";
  // From here on every step works in this one directory, whatever the links on its path do
  // meanwhile.
  const Descriptor folder{::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (folder.fd < 0) return {errno};

  struct stat old {};
  const bool exists = ::fstatat(folder.fd, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return {errno};
  const bool root = ::geteuid() == 0;
  if (root && !destination.linkOwners.empty()) {
    struct stat workingDirectory {};
    if (::stat(".", &workingDirectory) != 0) return {errno};
    if (!exists || !rootMayFollow(destination, old, workingDirectory.st_uid)) {
      return {kSymlinkNotFollowed};
    }
  }
  return {replaceInDirectory(folder.fd, base, bytes)};
}

int replaceInDirectory(int folder, const std::string& base, std::string_view bytes) {
  struct stat old {};
  const bool exists = ::fstatat(folder, base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
  if (!exists && errno != ENOENT) return errno;
  // A file that could not be opened for writing in place is not replaced either.
  if (exists && ::faccessat(folder, base.c_str(), W_OK, 0) != 0) return errno;

  const std::string temp = base + "." + std::to_string(::getpid()) + ".tmp";
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  int fd = ::openat(folder, temp.c_str(), flags, 0666);
  if (fd < 0 && errno == EEXIST) {
    ::unlinkat(folder, temp.c_str(), 0);  // left behind by an earlier run of this process id
    fd = ::openat(folder, temp.c_str(), flags, 0666);
  }
  if (fd < 0) return errno;
  int error = exists ? takeOverOwnerAndMode(fd, old, ::geteuid() == 0) : 0;
  if (error == 0) error = writeAll(fd, bytes.data(), bytes.size());
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(folder, temp.c_str(), folder, base.c_str()) != 0) {
    error = errno;
  }
  if (error != 0) ::unlinkat(folder, temp.c_str(), 0);
  return error;
}

bool sameFile(std::string_view first, std::string_view second) {
  struct stat a {};
  struct stat b {};
  return ::stat(std::string{first}.c_str(), &a) == 0 &&
         ::stat(std::string{second}.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

std::string fileNameOf(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return std::string{slash == std::string_view::npos ? path : path.substr(slash + 1)};
}

std::string fileErrorText(int error) {
  struct Reason {
    int error;
    const char* text;
  };
  static constexpr Reason kReasons[] = {
      {kSymlinkNotFollowed, "SYMLINK NOT FOLLOWED"},
      {kNotARegularFile, "NOT A REGULAR FILE"},
      {EROFS, "READ-ONLY FILE SYSTEM"},
      {ENOSPC, "NO SPACE LEFT ON DEVICE"},
      {EDQUOT, "DISK QUOTA EXCEEDED"},
      {EFBIG, "FILE TOO LARGE"},
      {EACCES, "PERMISSION DENIED"},
      {EPERM, "OPERATION NOT PERMITTED"},
      {ENOENT, "NO SUCH FILE OR DIRECTORY"},
      {ENOTDIR, "NOT A DIRECTORY"},
      {EISDIR, "IS A DIRECTORY"},
      {EEXIST, "FILE EXISTS"},
      {ELOOP, "TOO MANY LEVELS OF SYMBOLIC LINKS"},
      {ENAMETOOLONG, "FILE NAME TOO LONG"},
      {EIO, "INPUT/OUTPUT ERROR"},
      {EBUSY, "DEVICE OR RESOURCE BUSY"},
      {ETXTBSY, "TEXT FILE BUSY"},
      {EXDEV, "INVALID CROSS-DEVICE LINK"},
      {EMFILE, "TOO MANY OPEN FILES"},
      {ENFILE, "TOO MANY OPEN FILES IN SYSTEM"},
      {ENOMEM, "CANNOT ALLOCATE MEMORY"},
      {EINVAL, "INVALID ARGUMENT"},
      {ESTALE, "STALE FILE HANDLE"},
      {EINTR, "INTERRUPTED SYSTEM CALL"},
  };
  for (const Reason& reason : kReasons) {
    if (reason.error == error) return reason.text;
  }
  return "ERROR " + std::to_string(error);
}

}  // namespace kl
