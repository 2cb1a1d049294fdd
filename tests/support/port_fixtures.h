// Stand-ins for what happens around a serial device: a child process that does something the
// test process must not (change its user, its terminals), another program holding a device
// under its lock, and a watch that reports every open of a file.
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace kl::test {

// Runs `body` in a child process and returns the text it produced, so that a test can change
// who it is or what its terminals are without touching the test process.
inline std::string inChild(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipeFds[0]);
    const std::string text = body();
    (void)!::write(pipeFds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string text;
  char buffer[512];
  ssize_t n = 0;
  while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipeFds[0]);
  ::waitpid(child, nullptr, 0);
  return text;
}

// The name this process, and so each child it forks, has in the kernel's tables.
inline std::string ownProcessName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// How another program keeps a device to itself.
enum class Hold {
  advisoryLock,     // flock
  exclusiveMode,    // the tty's TIOCEXCL, no lock
  sessionTerminal,  // the controlling terminal of a session it leads
};

// Another program holding a device (under its advisory lock, unless told otherwise) until the
// object goes.
class LockHolder {
 public:
  explicit LockHolder(const std::string& device, Hold hold = Hold::advisoryLock) {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      bool held = false;
      if (hold == Hold::sessionTerminal) {
        // A session leader without a terminal gets the first tty it opens without O_NOCTTY.
        held = ::setsid() > 0 && ::open(device.c_str(), O_RDWR | O_NONBLOCK) >= 0;
      } else {
        const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        held = fd >= 0 && (hold == Hold::advisoryLock ? ::flock(fd, LOCK_EX | LOCK_NB) == 0
                                                      : ::ioctl(fd, TIOCEXCL) == 0);
      }
      const char answer = held ? 'y' : 'n';
      (void)!::write(ready[1], &answer, 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    locked_ = ::read(ready[0], &held, 1) == 1 && held == 'y';
    ::close(ready[0]);
  }
  ~LockHolder() { end(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return locked_; }
  pid_t pid() const { return pid_; }
  // Ends the program now, as kill -9 would.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool locked_ = false;
};

// The far side of a pseudo-terminal in a process of its own, as klsim keeps it: the master and
// the slave both held open until the object goes.
class PtyFarSide {
 public:
  PtyFarSide() {
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      int master = -1;
      int slave = -1;
      char name[256] = {};
      if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) name[0] = '\0';
      (void)!::write(ready[1], name, std::strlen(name) + 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char name[256] = {};
    ssize_t n = 0;
    size_t got = 0;
    while (got < sizeof name - 1 && (n = ::read(ready[0], name + got, sizeof name - 1 - got)) > 0) {
      got += static_cast<size_t>(n);
      if (name[got - 1] == '\0') break;
    }
    ::close(ready[0]);
    slavePath_ = name;
  }
  ~PtyFarSide() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  PtyFarSide(const PtyFarSide&) = delete;
  PtyFarSide& operator=(const PtyFarSide&) = delete;

  // Empty when the pseudo-terminal could not be made.
  const std::string& slavePath() const { return slavePath_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string slavePath_;
};

// Reports every open of the watched files.
class OpenWatch {
 public:
  OpenWatch() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~OpenWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool watch(const std::string& path) {
    return ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0;
  }
  // Openings seen since the last call.
  int opens() {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd_, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_OPEN) != 0) ++count;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

 private:
  int fd_;
};

}  // namespace kl::test
