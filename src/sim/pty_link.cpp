/*
 * Drives the simulator in real time on a pseudo-terminal. runSimulator opens the trace, sets up
 * the signals, makes the link and the optional control FIFO, then loops: it brings SimState up to
 * the present, hands the waiting bytes to the line, follows plugging and unplugging, writes the
 * trace and sleeps in ppoll until the next event, input or stop signal. Input from the terminal
 * and the FIFO goes back into the same SimState. Times are seconds on a steady clock, counted from
 * just before the loop.
 */
#include "sim/pty_link.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/simulator.h"
#include "sim/trace.h"

namespace kl::sim {

namespace {

// Zero until a stop signal comes, then its number, which the last trace line names. A handler may
// safely set no more than such a flag.
volatile sig_atomic_t stopSignal = 0;

void onStopSignal(int signal) {
  stopSignal = signal;
}

struct Speed {
  int baud;
  speed_t constant;
};
// The B constants are codes that need not equal the speed as a number, so both directions go
// through this table.
constexpr Speed kSpeeds[] = {{1200, B1200},   {2400, B2400},   {4800, B4800},   {9600, B9600},
                             {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200}};

speed_t speedConstant(int baud) {
  for (const auto& s : kSpeeds) {
    if (s.baud == baud) return s.constant;
  }
  return B4800;
}

int baudOf(speed_t constant) {
  for (const auto& s : kSpeeds) {
    if (s.constant == constant) return s.baud;
  }
  // Zero stands for a speed outside the table; lineSpeedSeen ignores it, so the last known speed
  // stays in force.
  return 0;
}

// Owns both descriptors, with -1 for closed. linkPath is filled once the symlink exists, so
// closeLink does not touch a path that this link did not make.
struct PtyLink {
  int master = -1;
  int slave = -1;  // held open so that the line stays up while the terminal closes and reopens it
  std::string slavePath;
  std::string linkPath;
};

// Works on a half-open link too, because the parts are checked one by one; openLink relies on that
// when it fails midway.
void closeLink(PtyLink& link) {
  if (!link.linkPath.empty()) {
    char target[256];
    const ssize_t n = readlink(link.linkPath.c_str(), target, sizeof target - 1);
    // readlink adds no terminating zero, so the length comes from n. The link is removed if it
    // still points to this slave; another process may have put its own there since.
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == link.slavePath) {
      unlink(link.linkPath.c_str());
    }
  }
  if (link.slave >= 0) close(link.slave);
  if (link.master >= 0) close(link.master);
  link = PtyLink{};
}

bool openLink(PtyLink& link, const std::string& path, int baud, std::string& error) {
  struct stat st {};
  // lstat looks at the link itself and stat at its target. Both are needed to tell a dangling
  // link, which is replaced, from a live link or an ordinary file, which is refused.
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
    // The message is built before closeLink because closing may change errno.
    error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    closeLink(link);
    return false;
  }
  const char* name = ptsname(link.master);
  if (name == nullptr) {
    error = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
    closeLink(link);
    return false;
  }
  link.slavePath = name;
  link.slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (link.slave < 0) {
    error = "cannot open " + link.slavePath + ": " + std::strerror(errno);
    closeLink(link);
    return false;
  }
  // A serial line from the start: raw 8N1 at the unit's speed, until the terminal sets its own.
  termios tio{};
  if (tcgetattr(link.slave, &tio) == 0) {
    // Without raw mode the line discipline would echo the unit's bytes back to the master and
    // translate line ends.
    cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    cfsetispeed(&tio, speedConstant(baud));
    cfsetospeed(&tio, speedConstant(baud));
    tcsetattr(link.slave, TCSANOW, &tio);
  }
  if (symlink(link.slavePath.c_str(), path.c_str()) != 0) {
    error = "cannot make the link " + path + ": " + std::strerror(errno);
    closeLink(link);
    return false;
  }
  link.linkPath = path;
  return true;
}

// The speed the terminal has set on its side of the line; the pseudo-terminal keeps it.
int lineSpeed(const PtyLink& link) {
  termios tio{};
  if (link.slave < 0 || tcgetattr(link.slave, &tio) != 0) return 0;
  return baudOf(cfgetospeed(&tio));
}

struct TraceOut {
  std::FILE* file = nullptr;
  bool owned = false;
};

void writeTrace(TraceOut& out, std::vector<std::string>& lines) {
  if (out.file != nullptr) {
    for (const auto& line : lines) std::fprintf(out.file, "%s\n", line.c_str());
    if (!lines.empty()) std::fflush(out.file);
  }
  // Cleared even when there is no file, as in quiet mode, so that lines do not pile up.
  lines.clear();
}

void writeLine(PtyLink& link, SimState& st) {
  if (st.toTerminal.empty()) return;
  std::string bytes;
  for (const auto& chunk : st.toTerminal) bytes += chunk.bytes;
  // Emptied before the link is checked: bytes that fall due while the unit is unplugged are gone
  // and do not turn up after a replug.
  st.toTerminal.clear();
  if (link.master < 0) return;
  const ssize_t n = write(link.master, bytes.data(), bytes.size());
  // The size is cast to signed because write returns -1 on failure, which would look like a huge
  // count if compared as unsigned. With 14 bytes waiting, a return of 10 reports 4 lost and -1
  // reports 14.
  if (n < static_cast<ssize_t>(bytes.size()) && !st.settings.quiet) {
    const size_t lost = n < 0 ? bytes.size() : bytes.size() - static_cast<size_t>(n);
    st.trace.push_back(
        traceLine(st.now, "klsim", std::to_string(lost) + " bytes dropped: nobody reads the line"));
  }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void readControl(int fd, std::string& partial, SimState& st, double now) {
  char buffer[512];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    partial.append(buffer, static_cast<size_t>(n));
  }
  size_t end = 0;
  // A read may end in the middle of a line: "unplug 3\nlo" runs "unplug 3" and leaves "lo" in
  // partial until the rest arrives.
  while ((end = partial.find('\n')) != std::string::npos) {
    std::string line = partial.substr(0, end);
    partial.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    ControlCommand command;
    std::string error;
    if (parseControlCommand(line, command, error)) {
      applyControl(st, now, command, line);
    } else {
      // applyControl brings the clock forward itself; a rejected line needs it done here, so that
      // its trace line has the right time.
      advanceTo(st, now);
      st.trace.push_back(traceLine(st.now, "klsim", "control: " + error));
    }
  }
  if (partial.size() > 4096) partial.clear();
}

}  // namespace

int runSimulator(const SimOptions& options) {
  TraceOut out;
  if (!options.quiet) {
    if (options.tracePath.empty()) {
      out.file = stdout;
    } else {
      out.file = std::fopen(options.tracePath.c_str(), "w");
      if (out.file == nullptr) {
        std::fprintf(stderr, "klsim: cannot write the trace to %s: %s\n", options.tracePath.c_str(),
                     std::strerror(errno));
        return 1;
      }
      out.owned = true;
    }
  }

  struct sigaction action {};
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
  // A trace written to a pipe whose reader has gone then fails with an error in place of killing
  // the process before the link is removed.
  signal(SIGPIPE, SIG_IGN);
  // The stop signals arrive only inside ppoll, so none is lost between a check and the wait.
  sigset_t stopSignals;
  sigset_t waitMask;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  sigprocmask(SIG_BLOCK, &stopSignals, &waitMask);
  // The parent process may have left these signals blocked, so they are taken out of the saved
  // mask explicitly.
  sigdelset(&waitMask, SIGINT);
  sigdelset(&waitMask, SIGTERM);
  sigdelset(&waitMask, SIGHUP);

  int status = 0;
  PtyLink link;
  std::string error;
  if (!openLink(link, options.linkPath, options.baud, error)) {
    std::fprintf(stderr, "klsim: %s\n", error.c_str());
    if (out.owned) std::fclose(out.file);
    return 1;
  }
  int control = -1;
  if (!options.controlPath.empty()) {
    if (mkfifo(options.controlPath.c_str(), 0600) != 0) {
      std::fprintf(stderr, "klsim: cannot make the control FIFO %s: %s\n",
                   options.controlPath.c_str(), std::strerror(errno));
      closeLink(link);
      if (out.owned) std::fclose(out.file);
      return 1;
    }
    // Open for writing too, so that the FIFO never reports a hang-up between two writers.
    control = open(options.controlPath.c_str(), O_RDWR | O_NONBLOCK);
  }

  const auto start = std::chrono::steady_clock::now();
  SimState st = makeSimState(options);
  if (!options.quiet) {
    st.trace.push_back(traceLine(0, "klsim", "link " + options.linkPath + " -> " + link.slavePath));
  }
  std::string controlText;

  while (stopSignal == 0) {
    double now = secondsSince(start);
    if (link.master >= 0) lineSpeedSeen(st, now, lineSpeed(link));
    advanceTo(st, now);
    writeLine(link, st);
    if (!st.plugged && link.master >= 0) {
      closeLink(link);
    } else if (st.plugged && link.master < 0) {
      // The new pseudo-terminal starts at the unit's present speed, which may differ from
      // options.baud once the terminal has changed it.
      if (!openLink(link, options.linkPath, st.lineBaud, error)) {
        st.trace.push_back(traceLine(st.now, "klsim", error));
        status = 1;
        break;
      }
      st.trace.push_back(
          traceLine(st.now, "klsim", "link " + options.linkPath + " -> " + link.slavePath));
      continue;
    }
    writeTrace(out, st.trace);

    timespec timeout{};
    timespec* limit = nullptr;
    const double next = nextEventTime(st);
    if (std::isfinite(next)) {
      // The clock is read again since the work above took time, and an overdue event gives 0. For
      // a wait of 2.25 s, tv_sec is 2 and tv_nsec 250000000. With no finite event time, limit
      // stays null and ppoll waits without a timeout.
      const double wait = std::max(0.0, next - secondsSince(start));
      timeout.tv_sec = static_cast<time_t>(wait);
      timeout.tv_nsec = static_cast<long>((wait - static_cast<double>(timeout.tv_sec)) * 1e9);
      limit = &timeout;
    }
    pollfd fds[2];
    nfds_t count = 0;
    int masterIndex = -1;
    int controlIndex = -1;
    if (link.master >= 0) {
      masterIndex = static_cast<int>(count);
      fds[count++] = pollfd{link.master, POLLIN, 0};
    }
    if (control >= 0) {
      controlIndex = static_cast<int>(count);
      fds[count++] = pollfd{control, POLLIN, 0};
    }
    const int ready = ppoll(fds, count, limit, &waitMask);
    if (ready < 0) {
      if (errno == EINTR) continue;
      st.trace.push_back(traceLine(st.now, "klsim", std::string("poll: ") + std::strerror(errno)));
      status = 1;
      break;
    }
    if (masterIndex >= 0 && (fds[masterIndex].revents & POLLIN) != 0) {
      char buffer[1024];
      const ssize_t n = read(link.master, buffer, sizeof buffer);
      if (n > 0) {
        // The terminal may have changed its speed during the wait, and receiveFromTerminal needs
        // the new one to decide whether the bytes are garbled.
        lineSpeedSeen(st, secondsSince(start), lineSpeed(link));
        receiveFromTerminal(st, secondsSince(start),
                            std::string_view(buffer, static_cast<size_t>(n)));
      }
    }
    if (controlIndex >= 0 && (fds[controlIndex].revents & POLLIN) != 0) {
      readControl(control, controlText, st, secondsSince(start));
    }
  }

  advanceTo(st, secondsSince(start));
  if (stopSignal != 0) {
    st.trace.push_back(
        traceLine(st.now, "klsim", std::string("stopped by ") + strsignal(stopSignal)));
  }
  writeTrace(out, st.trace);
  closeLink(link);
  if (control >= 0) {
    close(control);
    unlink(options.controlPath.c_str());
  }
  if (out.owned) std::fclose(out.file);
  return status;
}

}  // namespace kl::sim
