/*
 * Gives a simulated serial line its host side: a pseudo-terminal reached through a symbolic link,
 * a FIFO for control input, and a single wait that covers both and the stop signals. The slave
 * side is held open here, so closes by other programs are learned from an inotify watch, after
 * which a left-over exclusive flag can be released. Descriptors are non-blocking, so reads and
 * writes return at once and the sleeping is done in the wait. catchStopSignals has to run before
 * that wait, which uses the signal mask it prepares.
 */
#include "device/pty_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "device/host_serial.h"
#include "device/timespec.h"

namespace kl {

namespace {

// A handler may interrupt the program between two instructions, so it does no more than store into
// this type, which is written in one piece. The value is not reset: a stop once caught stays
// caught.
volatile sig_atomic_t stopSignal = 0;
// The signal mask inside the wait: the stop signals are blocked everywhere else.
sigset_t waitMask;

void onStopSignal(int signal) {
  stopSignal = signal;
}

}  // namespace

// Works on a half-made link too, since fields not yet filled are empty or -1. The reset at the end
// makes a second call do nothing, where stale numbers could close descriptors reused elsewhere.
void closePtyLink(PtyLink& link) {
  if (!link.linkPath.empty()) {
    char target[256];
    const ssize_t n = readlink(link.linkPath.c_str(), target, sizeof target - 1);
    // readlink adds no terminating zero, so the text is cut by the returned length. A link that
    // meanwhile leads to another terminal is left in place.
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == link.slavePath) {
      unlink(link.linkPath.c_str());
    }
  }
  if (link.closeWatch >= 0) close(link.closeWatch);
  if (link.slave >= 0) close(link.slave);
  if (link.master >= 0) close(link.master);
  link = PtyLink{};
}

bool openPtyLink(PtyLink& link, const std::string& path, int baud, std::string& error) {
  speed_t speed = 0;
  if (!termiosSpeed(baud, speed)) {
    error = "unsupported baud rate " + std::to_string(baud);
    return false;
  }
  struct stat st {};
  // lstat sees the link itself and stat what it leads to: a link whose target is gone is replaced,
  // while a file or a link with a live target is refused.
  if (lstat(path.c_str(), &st) == 0) {
    struct stat target {};
    if (S_ISLNK(st.st_mode) && stat(path.c_str(), &target) != 0) {
      unlink(path.c_str());  // a link left dangling by an earlier run
    } else {
      error = path + " already exists; remove it or give another path with --link";
      return false;
    }
  }
  link.master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (link.master < 0 || grantpt(link.master) != 0 || unlockpt(link.master) != 0) {
    // The error text is made before closePtyLink, whose own calls may change errno.
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    closePtyLink(link);
    return false;
  }
  const char* name = ptsname(link.master);
  if (name == nullptr) {
    error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    closePtyLink(link);
    return false;
  }
  link.slavePath = name;
  link.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (link.slave < 0) {
    error = "cannot open " + link.slavePath + ": " + std::strerror(errno);
    closePtyLink(link);
    return false;
  }
  // A serial line from the start: raw 8N1 at the unit's speed, until the terminal sets its own.
  termios tio{};
  if (tcgetattr(link.slave, &tio) == 0) {
    cfmakeraw(&tio);
    // CLOCAL ignores the modem control lines, which a pseudo-terminal does not have, and CREAD
    // lets input through.
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tcsetattr(link.slave, TCSANOW, &tio);
  }
  if (symlink(link.slavePath.c_str(), path.c_str()) != 0) {
    error = "cannot make the link " + path + ": " + std::strerror(errno);
    closePtyLink(link);
    return false;
  }
  // Set only once the link is made, so that closing after a failed symlink leaves the path alone.
  link.linkPath = path;
  link.closeWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (link.closeWatch < 0 || inotify_add_watch(link.closeWatch, link.slavePath.c_str(),
                                               IN_CLOSE_WRITE | IN_CLOSE_NOWRITE) < 0) {
    error = "cannot watch " + link.slavePath + ": " + std::strerror(errno);
    closePtyLink(link);
    return false;
  }
  return true;
}

bool ptyLinkOpen(const PtyLink& link) {
  return link.master >= 0;
}

// The pseudo-terminal keeps the speed the terminal set on its side.
int ptyLineSpeed(const PtyLink& link) {
  termios tio{};
  if (link.slave < 0 || tcgetattr(link.slave, &tio) != 0) return 0;
  return baudForSpeed(cfgetospeed(&tio));
}

size_t writeToPty(PtyLink& link, std::string_view bytes) {
  if (link.master < 0) return 0;
  // The master does not block: when the line has room for 6 of 10 bytes this returns 6, and a full
  // line or an error counts as 0. The caller keeps the rest.
  const ssize_t n = write(link.master, bytes.data(), bytes.size());
  return n < 0 ? 0 : static_cast<size_t>(n);
}

std::string readFromPty(PtyLink& link) {
  char buffer[1024];
  const ssize_t n = read(link.master, buffer, sizeof buffer);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

namespace {

// Whether a process other than this one has the device `rdev` open.
bool heldByAnotherProcess(dev_t rdev) {
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return true;  // cannot tell: leave the flag alone
  const std::string self = std::to_string(getpid());
  bool held = false;
  while (!held) {
    const dirent* entry = readdir(proc);
    if (entry == nullptr) break;
    const std::string pid = entry->d_name;
    // Names that are not all digits are not processes. This process is passed over because it
    // holds the slave itself and would always be found.
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    const std::string fdDir = "/proc/" + pid + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) continue;  // gone meanwhile, or not ours to see
    while (const dirent* fd = readdir(fds)) {
      struct stat node {};
      if (fd->d_name[0] == '.') continue;
      // stat follows the descriptor's link to the open file, and comparing device numbers finds
      // the terminal whatever name it was opened by.
      if (stat((fdDir + "/" + fd->d_name).c_str(), &node) == 0 && S_ISCHR(node.st_mode) &&
          node.st_rdev == rdev) {
        held = true;
        break;
      }
    }
    closedir(fds);
  }
  closedir(proc);
  return held;
}

}  // namespace

bool ptyExclusive(const PtyLink& link) {
  int exclusive = 0;
  return link.slave >= 0 && ioctl(link.slave, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}

ExclusiveAfterClose releaseStaleExclusive(PtyLink& link) {
  if (link.closeWatch >= 0) {
    char events[4096];
    // Unread events would keep the watch readable and end the next wait at once. They are drained
    // before the flag is checked, so a close during the check still wakes the next wait.
    while (read(link.closeWatch, events, sizeof events) > 0) {
    }
  }
  if (!ptyExclusive(link)) return ExclusiveAfterClose::notSet;
  struct stat node {};
  // The order matters: the flag is cleared in the last test, reached only when no other holder was
  // found. A failing step reports the line as still held.
  if (fstat(link.slave, &node) != 0 || heldByAnotherProcess(node.st_rdev) ||
      ioctl(link.slave, TIOCNXCL) != 0) {
    return ExclusiveAfterClose::stillHeld;
  }
  return ExclusiveAfterClose::cleared;
}

namespace {

bool isFifo(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// A FIFO left behind by a klsim that was killed has no reader: opening it to write without
// waiting fails with ENXIO. One that a running klsim reads opens.
bool unreadFifo(const std::string& path) {
  if (!isFifo(path)) return false;
  const int writer = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) {
    close(writer);
    return false;
  }
  return errno == ENXIO;
}

int makeFifo(const std::string& path) {
  // Hands back errno as a value, since the calls that follow in makeControlFifo would overwrite
  // it.
  return mkfifo(path.c_str(), 0600) == 0 ? 0 : errno;
}

}  // namespace

bool makeControlFifo(const std::string& path, int& fd, std::string& error) {
  fd = -1;
  int failure = makeFifo(path);
  if (failure == EEXIST && unreadFifo(path)) {
    unlink(path.c_str());
    failure = makeFifo(path);
  }
  if (failure != 0) {
    // A FIFO still in the way has a reader or could not be replaced; another kind of file there
    // gives the system's own text.
    const bool inUse = failure == EEXIST && isFifo(path);
    error = "cannot make the control FIFO " + path + ": " +
            (inUse ? "in use by another program" : std::strerror(failure));
    return false;
  }
  // Open for writing too, so that the FIFO never reports a hang-up between two writers.
  fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open the control FIFO " + path + ": " + std::strerror(errno);
    unlink(path.c_str());
    return false;
  }
  return true;
}

void removeControlFifo(int fd, const std::string& path) {
  // makeControlFifo leaves -1 on failure, so a path that belongs to another program is not removed
  // here.
  if (fd < 0) return;
  close(fd);
  unlink(path.c_str());
}

std::string readControlFifo(int fd) {
  std::string bytes;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // Ends when the non-blocking read finds nothing more: 1200 bytes arrive as 512, 512 and 176.
    if (n <= 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  return bytes;
}

void catchStopSignals() {
  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  // The stop signals arrive only inside ppoll, so none is lost between a check and the wait.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  // The mask saved above is the one the program started with, which may itself block these
  // signals. Taking them out lets them through during the wait.
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGHUP);
}

int stopSignalCaught() {
  return stopSignal;
}

std::string signalDescription(int signal) {
  return strsignal(signal);
}

LinkWait waitForLinksOrControl(const std::vector<const PtyLink*>& links, int controlFd,
                               double seconds) {
  timespec timeout{};
  timespec* limit = nullptr;
  // Infinity leaves the limit null, which makes ppoll wait without end; 0 seconds only looks and
  // returns.
  if (std::isfinite(seconds)) {
    timeout = toTimespec(seconds);
    limit = &timeout;
  }
  // For each link its line and its close watch, then the FIFO; -1 where one is not open.
  std::vector<pollfd> fds;
  for (const PtyLink* link : links) {
    fds.push_back(pollfd{link->master, POLLIN, 0});
    fds.push_back(pollfd{link->closeWatch, POLLIN, 0});
  }
  fds.push_back(pollfd{controlFd, POLLIN, 0});
  LinkWait result;
  // A stop signal already pending ends the wait at once. On interruption or failure the two
  // vectors stay empty, so the outcome must be checked before indexing them. A timeout counts as
  // ready with every flag false.
  const int ready = ppoll(fds.data(), fds.size(), limit, &waitMask);
  if (ready < 0) {
    if (errno == EINTR) {
      result.outcome = LinkWaitOutcome::interrupted;
    } else {
      result.outcome = LinkWaitOutcome::failed;
      result.error = std::strerror(errno);
    }
    return result;
  }
  const auto readable = [](const pollfd& p) { return p.fd >= 0 && (p.revents & POLLIN) != 0; };
  for (size_t i = 0; i < links.size(); ++i) {
    // Two links fill entries 0 to 3, link 1 having its line at 2 and its watch at 3, and the FIFO
    // comes last at 4.
    result.lineReadable.push_back(readable(fds[2 * i]));
    result.lineClosed.push_back(readable(fds[2 * i + 1]));
  }
  result.controlReadable = readable(fds.back());
  return result;
}

}  // namespace kl
