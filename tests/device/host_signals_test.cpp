// The host's signals: which signals end the program and which take the crash path, checked
// against what the system does with each by default; the pipe they arrive through; and the
// serial port's settings and exclusive mode, put back from a crash handler.
#include "device/host_signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kl {
namespace {

std::string nameOf(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX)
    return "SIGRTMIN+" + std::to_string(signal - SIGRTMIN);
  const char* abbreviation = sigabbrev_np(signal);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation : std::to_string(signal);
}

// Whether `signal` with its default action ends a process (a child that raises it).
bool defaultEndsTheProcess(int signal) {
  const pid_t child = fork();
  if (child == 0) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0);
    struct sigaction fallback;
    std::memset(&fallback, 0, sizeof fallback);
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, WUNTRACED);
  if (WIFSTOPPED(status)) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return false;
  }
  return WIFSIGNALED(status);
}

TEST(HostSignalsKinds, EverySignalWhoseDefaultEndsTheProcessEndsTheProgramOrCrashesIt) {
  for (int signal = 1; signal <= SIGRTMAX; ++signal) {
    // Taken by the C library for its threads; no program can catch them.
    if (signal > SIGSYS && signal < SIGRTMIN) continue;
    const bool ends = endsTheProgram(signal);
    const bool crashes = isCrashSignal(signal);
    EXPECT_FALSE(ends && crashes) << nameOf(signal);
    if (signal == SIGKILL || signal == SIGPIPE || signal == SIGXFSZ) {
      // SIGKILL cannot be caught; SIGPIPE and SIGXFSZ are ignored (a failed write is handled
      // where it is).
      EXPECT_FALSE(ends || crashes) << nameOf(signal);
      continue;
    }
    EXPECT_EQ(ends || crashes, defaultEndsTheProcess(signal)) << nameOf(signal);
  }
}

TEST(HostSignalsKinds, TheSignalsThatDumpCoreTakeTheCrashPath) {
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGSYS, SIGTRAP, SIGXCPU}) {
    EXPECT_TRUE(isCrashSignal(signal)) << nameOf(signal);
  }
  // SIGQUIT has always ended the program with 128 + 3, as an operator's quit.
  EXPECT_TRUE(endsTheProgram(SIGQUIT));
}

TEST(HostSignalsPipe, WhatArrivesIsReportedOnceAndSigpipeIsIgnored) {
  HostSignals signals;
  raise(SIGWINCH);
  raise(SIGPIPE);  // would end this test program if it were not ignored
  raise(SIGXFSZ);  // so would this, with a core dump
  raise(SIGUSR1);
  raise(SIGRTMIN + 3);
  const ArrivedSignals arrived = signals.take();
  EXPECT_TRUE(arrived.resized);
  EXPECT_FALSE(arrived.stopRequested);
  EXPECT_FALSE(arrived.continued);
  EXPECT_EQ(arrived.ending, SIGUSR1) << "the first ending signal counts";
  const ArrivedSignals again = signals.take();
  EXPECT_FALSE(again.resized);
  EXPECT_EQ(again.ending, 0);
  raise(SIGCONT);
  EXPECT_TRUE(signals.take().continued);
}

TEST(HostSignalsPipe, TheHandlersFoundAtStartReturn) {
  struct sigaction before;
  sigaction(SIGUSR2, nullptr, &before);
  struct sigaction pipeBefore;
  sigaction(SIGPIPE, nullptr, &pipeBefore);
  {
    HostSignals signals;
    struct sigaction during;
    sigaction(SIGUSR2, nullptr, &during);
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after;
  sigaction(SIGUSR2, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  sigaction(SIGPIPE, nullptr, &after);
  EXPECT_EQ(after.sa_handler, pipeBefore.sa_handler);
}

// A serial line stand-in: a pseudo-terminal whose far side the test holds, so that its
// exclusive mode outlives any one descriptor, as on a real port held open by another program.
class PortStandIn {
 public:
  PortStandIn() {
    if (openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) return;
    tcgetattr(slave_, &original_);
  }
  ~PortStandIn() {
    for (int fd : {master_, slave_}) {
      if (fd >= 0) close(fd);
    }
  }
  bool ready() const { return slave_ >= 0; }
  int fd() const { return slave_; }
  const termios& original() const { return original_; }

  // As the port's open leaves it: raw and exclusive.
  void takeOver() const {
    termios raw = original_;
    cfmakeraw(&raw);
    cfsetispeed(&raw, B4800);
    cfsetospeed(&raw, B4800);
    tcsetattr(slave_, TCSANOW, &raw);
    ioctl(slave_, TIOCEXCL);
  }
  bool exclusive() const {
    int on = 0;
    return ioctl(slave_, TIOCGEXCL, &on) == 0 && on != 0;
  }
  bool settingsAsFound() const {
    termios now{};
    tcgetattr(slave_, &now);
    return now.c_iflag == original_.c_iflag && now.c_oflag == original_.c_oflag &&
           now.c_cflag == original_.c_cflag && now.c_lflag == original_.c_lflag &&
           cfgetospeed(&now) == cfgetospeed(&original_);
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  termios original_{};
};

TEST(HostSignalsPort, ARegisteredPortIsPutBackAndAnUnregisteredOneIsLeftAlone) {
  PortStandIn port;
  ASSERT_TRUE(port.ready());
  port.takeOver();
  registerPortForRestore(port.fd(), port.original());
  restoreRegisteredPorts();
  EXPECT_TRUE(port.settingsAsFound());
  EXPECT_FALSE(port.exclusive());

  port.takeOver();
  unregisterPortForRestore(port.fd());
  restoreRegisteredPorts();
  EXPECT_FALSE(port.settingsAsFound());
  EXPECT_TRUE(port.exclusive());
}

class HostSignalsCrash : public testing::TestWithParam<int> {};

TEST_P(HostSignalsCrash, PutsTheRegisteredPortBackAndStillDiesOfTheSignal) {
  PortStandIn port;
  ASSERT_TRUE(port.ready());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    prctl(PR_SET_DUMPABLE, 0);
    HostSignals signals;
    port.takeOver();
    registerPortForRestore(port.fd(), port.original());
    raise(GetParam());
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
  EXPECT_EQ(WTERMSIG(status), GetParam());
  EXPECT_TRUE(port.settingsAsFound());
  EXPECT_FALSE(port.exclusive());
}

INSTANTIATE_TEST_SUITE_P(Signals, HostSignalsCrash,
                         testing::Values(SIGSYS, SIGTRAP, SIGXCPU, SIGABRT),
                         [](const testing::TestParamInfo<int>& info) {
                           return std::string(sigabbrev_np(info.param));
                         });

}  // namespace
}  // namespace kl
