/*
 * Simulates the far end of a serial line on a pseudo-terminal and waits for work on it.
 * openPtyLink fills a PtyLink step by step and hands a half-built one to closePtyLink, which copes
 * with each stage. The descriptors are non-blocking, so the caller sleeps in waitForLinkOrControl
 * and then reads. catchStopSignals must run before the first wait, because it fills the waitMask
 * that the wait gives to ppoll.
 */
#include "device/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "device/host_serial.h"

namespace kl {

namespace {

// Nothing here sets this back to 0, and a later signal overwrites an earlier one.
volatile sig_atomic_t stopSignal = 0;
// The signal mask inside the wait: the stop signals are blocked everywhere else.
sigset_t waitMask;

void onStopSignal(int signal) {
  stopSignal = signal;
}

}  // namespace

// linkPath is set only once the symlink is made, so a failed open leaves alone whatever stands at
// the path. The target is compared while the master is still open and the slave name cannot pass
// to another pseudo-terminal.
void closePtyLink(PtyLink& link) {
  if (!link.linkPath.empty()) {
    char target[256];
    const ssize_t n = readlink(link.linkPath.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == link.slavePath) {
      unlink(link.linkPath.c_str());
    }
  }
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
  // lstat looks at the link itself, stat at what it leads to. A link whose old slave name is in
  // use again therefore counts as existing and is refused.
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
    // Without raw mode the line discipline would echo the master's bytes back to it and hold them
    // until a line end.
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, speed);
    cfsetospeed(&tio, speed);
    tcsetattr(link.slave, TCSANOW, &tio);
  }
  // The link comes last, so whoever finds it finds a line already set up. symlink fails if
  // something has appeared at the path since the lstat.
  if (symlink(link.slavePath.c_str(), path.c_str()) != 0) {
    error = "cannot make the link " + path + ": " + std::strerror(errno);
    closePtyLink(link);
    return false;
  }
  link.linkPath = path;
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

// A full line may take only some of the bytes, or none, and the caller must keep the rest. An
// error also gives 0.
size_t writeToPty(PtyLink& link, std::string_view bytes) {
  if (link.master < 0) return 0;
  const ssize_t n = write(link.master, bytes.data(), bytes.size());
  return n < 0 ? 0 : static_cast<size_t>(n);
}

std::string readFromPty(PtyLink& link) {
  char buffer[1024];
  const ssize_t n = read(link.master, buffer, sizeof buffer);
  if (n <= 0) return {};
  return std::string(buffer, static_cast<size_t>(n));
}

bool makeControlFifo(const std::string& path, int& fd, std::string& error) {
  fd = -1;
  if (mkfifo(path.c_str(), 0600) != 0) {
    error = "cannot make the control FIFO " + path + ": " + std::strerror(errno);
    return false;
  }
  // Open for writing too, so that the FIFO never reports a hang-up between two writers.
  fd = open(path.c_str(), O_RDWR | O_NONBLOCK);
  return true;
}

void removeControlFifo(int fd, const std::string& path) {
  if (fd < 0) return;
  close(fd);
  unlink(path.c_str());
}

// Reads until the FIFO is drained: 1200 bytes come as 512, 512 and 176, then EAGAIN ends the loop.
// A blocking descriptor would hang there.
std::string readControlFifo(int fd) {
  std::string bytes;
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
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
  // waitMask starts as the mask in force before this call, so other signals keep their state; the
  // three are then removed in case they were already blocked.
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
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

LinkWait waitForLinkOrControl(const PtyLink& link, int controlFd, double seconds) {
  timespec timeout{};
  timespec* limit = nullptr;
  if (std::isfinite(seconds)) {
    timeout.tv_sec = static_cast<time_t>(seconds);
    timeout.tv_nsec = static_cast<long>((seconds - static_cast<double>(timeout.tv_sec)) * 1e9);
    limit = &timeout;
  }
  pollfd fds[2];
  nfds_t count = 0;
  // An index of -1 means not polled; with the link closed the FIFO takes slot 0.
  int masterIndex = -1;
  int controlIndex = -1;
  if (link.master >= 0) {
    masterIndex = static_cast<int>(count);
    fds[count++] = pollfd{link.master, POLLIN, 0};
  }
  if (controlFd >= 0) {
    controlIndex = static_cast<int>(count);
    fds[count++] = pollfd{controlFd, POLLIN, 0};
  }
  LinkWait result;
  // ppoll swaps in waitMask and sleeps as one step, so a stop signal already pending ends it at
  // once with EINTR. A timeout leaves the outcome at ready with both flags false.
  const int ready = ppoll(fds, count, limit, &waitMask);
  if (ready < 0) {
    if (errno == EINTR) {
      result.outcome = LinkWaitOutcome::interrupted;
    } else {
      result.outcome = LinkWaitOutcome::failed;
      result.error = std::strerror(errno);
    }
    return result;
  }
  result.lineReadable = masterIndex >= 0 && (fds[masterIndex].revents & POLLIN) != 0;
  result.controlReadable = controlIndex >= 0 && (fds[controlIndex].revents & POLLIN) != 0;
  return result;
}

}  // namespace kl
