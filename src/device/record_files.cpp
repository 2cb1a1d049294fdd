#include "device/record_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>

#include "device/files.h"
#include "device/host_serial.h"
#include "device/port_state.h"
#include "device/write_all.h"

namespace kl {

WallTime wallTimeNow() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  tm local{};
  const time_t seconds = now.tv_sec;
  ::localtime_r(&seconds, &local);
  WallTime time;
  // Cut down to whole milliseconds: 5 s and 250999999 ns give 5250.
  time.epochMilliseconds = static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
  time.utcOffsetSeconds = static_cast<int>(local.tm_gmtoff);
  return time;
}

namespace {

// As many links as the system itself follows before it gives up with ELOOP.
constexpr size_t kMostLinks = 40;
// The file systems' magic number of /proc.
constexpr long kProcMagic = 0x9fa0;

int gStandardOutputError = 0;

std::deque<std::string> partsOf(std::string_view path) {
  std::deque<std::string> parts;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = std::min(path.find('/', start), path.size());
    if (slash > start) parts.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

// The virtual terminals, serial ports, consoles and pseudo-terminals by their numbers (sysfs has
// no pseudo-terminals), every other terminal (USB adapters and the like) by sysfs's tty class.
bool isTerminalDevice(const struct stat& status) {
  if (!S_ISCHR(status.st_mode)) return false;
  const unsigned majorNumber = major(status.st_rdev);
  if (majorNumber == 4 || majorNumber == 5 || (majorNumber >= 136 && majorNumber <= 143)) {
    return true;
  }
  char link[64];
  std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u/subsystem", majorNumber,
                minor(status.st_rdev));
  char target[PATH_MAX];
  const ssize_t length = ::readlink(link, target, sizeof target);
  if (length <= 0) return false;
  return std::string_view(target, static_cast<size_t>(length)).ends_with("/tty");
}

void replaceDescriptor(int& fd, int next) {
  if (fd >= 0) ::close(fd);
  fd = next;
}

// Where a path ends: the directory that holds the last part (open), its name there, and what is
// under the name. `throughKernel`: a link of /proc that stands for a descriptor already open
// (/dev/stdout, "pipe:[12]"), which only the kernel can follow: it is written as it is.
struct PathEnd {
  int directory = -1;
  std::string name;
  bool exists = false;
  struct stat status {};
  bool throughKernel = false;
};

// Follows the path one part at a time from a held directory, so that each link is looked at
// before it is followed, and the directory found is the one the file is written in.
int walkPath(std::string_view path, PathEnd& end, std::string& shown) {
  if (path.empty()) return ENOENT;
  if (path.back() == '/') return EISDIR;
  std::deque<std::string> rest = partsOf(path);
  std::string reached = path.front() == '/' ? "/" : "";
  int directory = ::open(reached.empty() ? "." : "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return errno;
  size_t links = 0;
  const auto fail = [&](int error, const std::string& part) {
    ::close(directory);
    shown = reached + part;
    return error;
  };
  while (!rest.empty()) {
    const std::string part = rest.front();
    rest.pop_front();
    const bool last = rest.empty();
    if (part == "." || part == "..") {
      if (last) return fail(EISDIR, part);
      if (part == "..") {
        replaceDescriptor(directory, ::openat(directory, "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (directory < 0) return errno;
        reached += "../";
      }
      continue;
    }
    struct stat status {};
    if (::fstatat(directory, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT || !last) return fail(errno, part);
      end = PathEnd{directory, part, false, {}, false};
      return 0;
    }
    if (S_ISLNK(status.st_mode)) {
      struct stat holder {};
      if (::fstat(directory, &holder) != 0) return fail(errno, part);
      // Nobody but the user and the directory's owner can have put a link there that leads this
      // user's write somewhere else.
      if (status.st_uid != ::geteuid() && status.st_uid != holder.st_uid) {
        return fail(kForeignSymlink, part);
      }
      if (++links > kMostLinks) return fail(ELOOP, part);
      char target[PATH_MAX];
      const ssize_t length = ::readlinkat(directory, part.c_str(), target, sizeof target);
      if (length < 0) return fail(errno, part);
      if (static_cast<size_t>(length) == sizeof target) return fail(ENAMETOOLONG, part);
      const std::string_view leadsTo(target, static_cast<size_t>(length));
      struct statfs system {};
      if (last && ::fstatfs(directory, &system) == 0 && system.f_type == kProcMagic) {
        if (::fstatat(directory, part.c_str(), &status, 0) != 0) return fail(errno, part);
        end = PathEnd{directory, part, true, status, true};
        return 0;
      }
      std::deque<std::string> more = partsOf(leadsTo);
      if (more.empty() || leadsTo.back() == '/') more.emplace_back(".");
      rest.insert(rest.begin(), more.begin(), more.end());
      if (leadsTo.front() == '/') {
        replaceDescriptor(directory, ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (directory < 0) return errno;
        reached = "/";
      }
      continue;
    }
    if (last) {
      end = PathEnd{directory, part, true, status, false};
      return 0;
    }
    if (!S_ISDIR(status.st_mode)) return fail(ENOTDIR, part);
    const int next =
        ::openat(directory, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(errno, part);
    replaceDescriptor(directory, next);
    reached += part + "/";
  }
  return fail(EISDIR, "");  // the path named a directory: "/" or a link to one
}

// The descriptor `name` stands for when `directory` is this process's own /proc/self/fd; else -1.
int ownDescriptor(int directory, const std::string& name) {
  struct stat held {};
  struct stat own {};
  if (::fstat(directory, &held) != 0 || ::stat("/proc/self/fd", &own) != 0) return -1;
  if (held.st_dev != own.st_dev || held.st_ino != own.st_ino) return -1;
  int fd = 0;
  for (const char c : name) {
    if (c < '0' || c > '9' || fd > 100000) return -1;
    fd = fd * 10 + (c - '0');
  }
  return name.empty() || ::fcntl(fd, F_GETFD) < 0 ? -1 : fd;
}

// A log whose last line has no line end (a full disk, another writer) gets one, so that the next
// line stands on its own.
int endLastLine(const OutputFile& file, off_t size) {
  if (size <= 0) return 0;
  const int reader = ::openat(file.directory, file.name.c_str(),
                              O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (reader < 0) return 0;  // not readable: there is no way to tell
  char lastByte = '\n';
  struct stat status {};
  const bool same = ::fstat(reader, &status) == 0 && status.st_ino == file.fileInode &&
                    status.st_dev == file.fileDevice;
  const bool read = same && ::pread(reader, &lastByte, 1, size - 1) == 1;
  ::close(reader);
  if (!read || lastByte == '\n') return 0;
  return writeAll(file.fd, "\n", 1);
}

}  // namespace

OutputFile::~OutputFile() {
  closeOutputFile(*this);
}

void closeOutputFile(OutputFile& file) {
  replaceDescriptor(file.fd, -1);
  replaceDescriptor(file.directory, -1);
}

void abandonOutputFile(OutputFile& file) {
  if (file.fd >= 0 && !file.existed && file.directory >= 0) {
    ::unlinkat(file.directory, file.name.c_str(), 0);
  }
  closeOutputFile(file);
}

int openOutputFile(std::string_view path, OutputWrite how, OutputFile& file, std::string& shown) {
  closeOutputFile(file);
  file.path = std::string{path};
  file.how = how;
  file.inPlace = false;
  shown.clear();
  PathEnd end;
  if (const int error = walkPath(path, end, shown); error != 0) return error;
  file.directory = end.directory;
  file.name = end.name;
  file.existed = end.exists;
  if (end.name.empty()) return EISDIR;
  struct stat holder {};
  if (::fstat(file.directory, &holder) != 0) return errno;
  file.directoryDevice = holder.st_dev;
  file.directoryInode = holder.st_ino;
  if (end.exists) {
    if (S_ISDIR(end.status.st_mode)) return EISDIR;
    if (isTerminalDevice(end.status)) return kOutputIsTerminal;
    // In a directory everyone may write to (as /tmp), anyone may have put a file or a hard link
    // there for this write to land in; a rename over it is harmless, writing into it is not.
    const bool shared = (holder.st_mode & S_ISVTX) != 0 && (holder.st_mode & S_IWOTH) != 0;
    const bool renamedOver = how == OutputWrite::replace && S_ISREG(end.status.st_mode);
    const bool trusted = (end.status.st_uid == ::geteuid() || end.status.st_uid == holder.st_uid) &&
                         (end.status.st_nlink <= 1 || !S_ISREG(end.status.st_mode));
    if (shared && !renamedOver && !end.throughKernel && !trusted) {
      shown = file.path;
      return kForeignFile;
    }
    file.inPlace = end.throughKernel || !S_ISREG(end.status.st_mode);
    file.fileDevice = end.status.st_dev;
    file.fileInode = end.status.st_ino;
  }

  if (how == OutputWrite::replace && !file.inPlace) {
    if (end.exists && ::faccessat(file.directory, file.name.c_str(), W_OK, 0) != 0) return errno;
    // Whatever would stop the rename at the end (no such folder, a read-only mount, no right to
    // write the directory) stops the temporary file now.
    const std::string probe = file.name + "." + std::to_string(::getpid()) + ".tmp";
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = ::openat(file.directory, probe.c_str(), flags, 0600);
    if (fd < 0 && errno == EEXIST) {
      ::unlinkat(file.directory, probe.c_str(), 0);
      fd = ::openat(file.directory, probe.c_str(), flags, 0600);
    }
    if (fd < 0) return errno;
    ::close(fd);
    ::unlinkat(file.directory, probe.c_str(), 0);
    return 0;
  }

  if (end.throughKernel) {
    if (const int own = ownDescriptor(file.directory, file.name); own >= 0) {
      // One of this process's own (standard output): shared, so that what it prints and what
      // is written here follow one another instead of overwriting each other.
      file.fd = ::fcntl(own, F_DUPFD_CLOEXEC, 0);
      if (file.fd < 0) return errno;
      return 0;
    }
  }
  int flags = O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC;
  // A descriptor's file (standard output sent to a file) is added to, as the summary is.
  if (how == OutputWrite::append || end.throughKernel) flags |= O_APPEND;
  if (!end.throughKernel) flags |= O_NOFOLLOW;
  if (!end.exists) flags |= O_CREAT | O_EXCL;
  file.fd = ::openat(file.directory, file.name.c_str(), flags, 0666);
  if (file.fd < 0 && errno == ENXIO && S_ISFIFO(end.status.st_mode)) return kFifoWithoutReader;
  if (file.fd < 0) return errno;
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return errno;
  if (isTerminalDevice(opened)) {
    replaceDescriptor(file.fd, -1);
    return kOutputIsTerminal;
  }
  file.inPlace = end.throughKernel || !S_ISREG(opened.st_mode);
  file.fileDevice = opened.st_dev;
  file.fileInode = opened.st_ino;
  // Opened without waiting for a FIFO's reader; written with waiting, so that no line is cut.
  const int status = ::fcntl(file.fd, F_GETFL);
  if (status >= 0) ::fcntl(file.fd, F_SETFL, status & ~O_NONBLOCK);
  if (how == OutputWrite::append && !file.inPlace) return endLastLine(file, opened.st_size);
  return 0;
}

std::string outputErrorText(int error, std::string_view shown) {
  switch (error) {
    case kForeignSymlink:
      return std::string{shown} +
             " is a symbolic link of another user in a directory not theirs, not followed";
    case kOutputIsTerminal:
      return "a terminal, not a file";
    case kFifoWithoutReader:
      return "a FIFO that no program reads";
    case kForeignFile:
      return std::string{shown} +
             " is another user's file or a second link in a directory everyone may write to";
    default:
      return systemReason(error);
  }
}

bool sameOutputFile(const OutputFile& a, const OutputFile& b) {
  if (a.path == b.path) return true;
  if (a.fileInode != 0 && a.fileDevice == b.fileDevice && a.fileInode == b.fileInode) return true;
  // A file not made yet is known by its name in its directory.
  return a.directoryInode != 0 && a.directoryDevice == b.directoryDevice &&
         a.directoryInode == b.directoryInode && a.name == b.name;
}

int appendOutputLine(OutputFile& file, std::string_view line) {
  if (file.fd < 0) return EBADF;
  const off_t start = file.inPlace ? -1 : ::lseek(file.fd, 0, SEEK_END);
  const int error = writeAll(file.fd, line.data(), line.size());
  // The line is all there or not at all: what the system took of it goes again.
  if (error != 0 && start >= 0) (void)::ftruncate(file.fd, start);
  return error;
}

int replaceOutputContents(OutputFile& file, std::string_view bytes) {
  if (file.inPlace) {
    if (file.fd < 0) return EBADF;
    return writeAll(file.fd, bytes.data(), bytes.size());
  }
  if (file.directory < 0) return EBADF;
  return replaceInDirectory(file.directory, file.name, bytes);
}

void printStandardOutput(std::string_view text) {
  if (gStandardOutputError != 0 || text.empty()) return;
  errno = 0;
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (!written || std::fflush(stdout) != 0) gStandardOutputError = errno != 0 ? errno : EIO;
}

int standardOutputError() {
  return gStandardOutputError;
}

bool reportStandardOutputFailure() {
  if (gStandardOutputError == 0) return false;
  std::fprintf(stderr, "kltest: standard output could not be written: %s\n",
               systemReason(gStandardOutputError).c_str());
  return true;
}

std::string systemReason(int error) {
  char buffer[256] = {};
  // The GNU strerror_r returns the text, which may or may not be in the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

PortChange portOpenChange(const DeviceServices& devices, std::string_view spec, DeviceError result,
                          double at) {
  PortChange event;
  event.at = at;
  const size_t colon = spec.find(':');
  event.portName = std::string{colon == std::string_view::npos ? spec : spec.substr(0, colon + 1)};
  event.state = result == kNoError ? PortState::opened : PortState::failed;
  if (result != kNoError) {
    const std::optional<PortDiagnosis> failure = devices.lastOpenFailure();
    if (failure) {
      event.device = failure->device;
      event.reason = portReasonText(*failure);
    }
  }
  return event;
}

bool standardOutputIsTerminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

std::string deviceForPort(std::string_view portName) {
  std::string path = hostPathForPort(portName);
  if (path.empty()) return {};
  char resolved[PATH_MAX] = {};
  // A path that cannot be resolved, such as an absent device, is still returned as it stands.
  if (::realpath(path.c_str(), resolved) == nullptr) return path;
  return resolved;
}

}  // namespace kl
