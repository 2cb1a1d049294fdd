#include "device/host_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include "device/devices.h"
#include "device/write_all.h"

namespace kl {

namespace {

// Signals whose default ends the process without a core dump, and SIGQUIT, which the terminal
// has always ended by: they end the program with 128 + N through the pipe. The real-time
// signals join them at run time (their numbers are only known then).
constexpr int kEndingSignals[] = {
    SIGHUP,    SIGINT,    SIGQUIT, SIGTERM, SIGUSR1, SIGUSR2,
    SIGALRM,   SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
};
// Signals whose default dumps core: the terminal and the port are put back in the handler, then
// the signal does what it would have done.
constexpr int kCrashSignals[] = {SIGSEGV, SIGBUS, SIGFPE,  SIGILL,
                                 SIGABRT, SIGSYS, SIGTRAP, SIGXCPU};
// Signals that a failed write raises: ignored, so that the write fails with EPIPE or EFBIG and
// is handled where it happens.
constexpr int kWriteSignals[] = {SIGPIPE, SIGXFSZ};
// Signals that only tell the program something: they go through the pipe too.
constexpr int kNoticeSignals[] = {SIGWINCH, SIGTSTP, SIGCONT};

// What the handlers need; they may touch nothing else.
int gSignalPipe[2] = {-1, -1};
volatile sig_atomic_t gRestoreArmed = 0;
int gTerminalFd = -1;
termios gTerminalModes;
bool gHaveTerminalModes = false;
char gRestoreBytes[1024];
size_t gRestoreLength = 0;
bool gInstalled = false;

struct sigaction gPreviousActions[NSIG];
bool gHandled[NSIG] = {};
stack_t gPreviousAltStack;
alignas(16) char gAltStack[64 * 1024];

// The ports to put back: a slot is in use while its descriptor is not -1. The descriptor is
// written last when a slot is filled and first when it is emptied, so a handler never sees half
// a slot.
struct PortSlot {
  volatile sig_atomic_t fd = -1;
  termios original{};
};
PortSlot gPorts[4];

// Async-signal-safe: only write() and tcsetattr().
void restoreTerminalNow() {
  if (gRestoreArmed == 0) return;
  (void)writeAll(gTerminalFd, gRestoreBytes, gRestoreLength);
  if (gHaveTerminalModes) tcsetattr(gTerminalFd, TCSADRAIN, &gTerminalModes);
}

void onPipedSignal(int signal) {
  const int savedErrno = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a signal that ends the program or repaints it.
  [[maybe_unused]] const ssize_t n = write(gSignalPipe[1], &byte, 1);
  errno = savedErrno;
}

void onCrashSignal(int signal) {
  restoreTerminalNow();
  restoreRegisteredPorts();
  // Let the signal do what it would have done without us (normally: end with a core dump).
  sigaction(signal, &gPreviousActions[signal], nullptr);
  raise(signal);
}

void install(int signal, void (*handler)(int), int flags) {
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigfillset(&action.sa_mask);
  if (sigaction(signal, &action, &gPreviousActions[signal]) == 0) gHandled[signal] = true;
}

}  // namespace

bool endsTheProgram(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) return true;
  return std::find(std::begin(kEndingSignals), std::end(kEndingSignals), signal) !=
         std::end(kEndingSignals);
}

bool isCrashSignal(int signal) {
  return std::find(std::begin(kCrashSignals), std::end(kCrashSignals), signal) !=
         std::end(kCrashSignals);
}

HostSignals::HostSignals() {
  if (gInstalled) throw std::logic_error("the signals are already taken over");
  if (pipe2(gSignalPipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    throw TerminalUnusable{
        kExitTerminalUnusable,
        std::string("kltest: cannot make the signal pipe: ") + std::strerror(errno)};
  }
  gInstalled = true;
  for (int signal : kEndingSignals) install(signal, onPipedSignal, SA_RESTART);
  for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal) {
    install(signal, onPipedSignal, SA_RESTART);
  }
  for (int signal : kNoticeSignals) install(signal, onPipedSignal, SA_RESTART);

  struct sigaction ignore;
  std::memset(&ignore, 0, sizeof ignore);
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signal : kWriteSignals) {
    if (sigaction(signal, &ignore, &gPreviousActions[signal]) == 0) gHandled[signal] = true;
  }

  // A stack overflow must still be able to put the terminal back.
  stack_t altStack;
  altStack.ss_sp = gAltStack;
  altStack.ss_size = sizeof gAltStack;
  altStack.ss_flags = 0;
  sigaltstack(&altStack, &gPreviousAltStack);
  for (int signal : kCrashSignals) install(signal, onCrashSignal, SA_ONSTACK);
}

HostSignals::~HostSignals() {
  disarmCrashRestore();
  for (int signal = 1; signal < NSIG; ++signal) {
    if (!gHandled[signal]) continue;
    sigaction(signal, &gPreviousActions[signal], nullptr);
    gHandled[signal] = false;
  }
  sigaltstack(&gPreviousAltStack, nullptr);
  close(gSignalPipe[0]);
  close(gSignalPipe[1]);
  gSignalPipe[0] = gSignalPipe[1] = -1;
  gInstalled = false;
}

int HostSignals::descriptor() const {
  return gSignalPipe[0];
}

ArrivedSignals HostSignals::take() {
  ArrivedSignals arrived;
  unsigned char signals[64];
  for (;;) {
    const ssize_t n = read(gSignalPipe[0], signals, sizeof signals);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const int signal = signals[i];
      if (signal == SIGWINCH) {
        arrived.resized = true;
      } else if (signal == SIGTSTP) {
        arrived.stopRequested = true;
      } else if (signal == SIGCONT) {
        arrived.continued = true;
      } else if (arrived.ending == 0) {
        arrived.ending = signal;
      }
    }
  }
  return arrived;
}

void HostSignals::armCrashRestore(int terminalFd, const termios* modes,
                                  std::string_view restoreBytes) {
  gRestoreArmed = 0;
  gTerminalFd = terminalFd;
  gHaveTerminalModes = modes != nullptr;
  if (modes != nullptr) gTerminalModes = *modes;
  gRestoreLength = std::min(restoreBytes.size(), sizeof gRestoreBytes);
  std::memcpy(gRestoreBytes, restoreBytes.data(), gRestoreLength);
  gRestoreArmed = 1;
}

void HostSignals::disarmCrashRestore() {
  gRestoreArmed = 0;
}

void HostSignals::stopProcess() {
  raise(SIGSTOP);
}

void ignoreWriteSignals() {
  for (int signal : kWriteSignals) std::signal(signal, SIG_IGN);
}

void registerPortForRestore(int fd, const termios& original) {
  if (fd < 0) return;
  unregisterPortForRestore(fd);
  for (PortSlot& slot : gPorts) {
    if (slot.fd != -1) continue;
    slot.original = original;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    slot.fd = fd;
    return;
  }
}

void unregisterPortForRestore(int fd) {
  for (PortSlot& slot : gPorts) {
    if (slot.fd == fd) slot.fd = -1;
  }
  std::atomic_signal_fence(std::memory_order_seq_cst);
}

void restoreRegisteredPorts() {
  for (const PortSlot& slot : gPorts) {
    const int fd = slot.fd;
    if (fd < 0) continue;
    // Exclusive mode outlives the descriptor while anyone else holds the tty open: a user who
    // is not root could not open the port again.
    (void)ioctl(fd, TIOCNXCL);
    (void)tcsetattr(fd, TCSANOW, &slot.original);
  }
}

}  // namespace kl
