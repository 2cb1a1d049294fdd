#include "device/headless_devices.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "device/record_files.h"

namespace kl {

namespace {

constexpr std::array<int, 4> kEndingSignals = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;
constexpr double kLateSeconds = 50e-6;
constexpr int kExitAtOnce = 128 + SIGINT;

// What the handlers may touch.
volatile sig_atomic_t gEndingSignal = 0;
volatile sig_atomic_t gInterrupts = 0;
std::array<struct sigaction, 4> gPreviousActions{};

// Async-signal-safe. The first ending signal is kept for the nap to throw; a second Ctrl+C, when
// the first has already ended the run and its records are being written, ends the program at
// once.
void onEndingSignal(int signal) {
  if (signal == SIGINT) {
    gInterrupts = gInterrupts + 1;
    if (gInterrupts >= 2) _exit(kExitAtOnce);
  }
  if (gEndingSignal == 0) gEndingSignal = signal;
}

timespec toTimespec(double seconds) {
  const double whole = std::floor(seconds);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(whole);
  ts.tv_nsec = std::min(static_cast<long>((seconds - whole) * 1e9), 999999999L);
  return ts;
}

}  // namespace

HeadlessDevices::HeadlessDevices() {
  gEndingSignal = 0;
  gInterrupts = 0;
  sigset_t blocked;
  sigemptyset(&blocked);
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    sigemptyset(&action.sa_mask);
    sigaction(kEndingSignals[i], &action, &gPreviousActions[i]);
    sigaddset(&blocked, kEndingSignals[i]);
  }
  // Outside the naps the signals wait: the terminal's operations are never cut short halfway.
  sigprocmask(SIG_BLOCK, &blocked, &previousMask_);
  napMask_ = previousMask_;
  for (int signal : kEndingSignals) sigdelset(&napMask_, signal);
}

HeadlessDevices::~HeadlessDevices() {
  port_.close();
  sigprocmask(SIG_SETMASK, &previousMask_, nullptr);
  for (size_t i = 0; i < kEndingSignals.size(); ++i) {
    sigaction(kEndingSignals[i], &gPreviousActions[i], nullptr);
  }
}

int16_t HeadlessDevices::openSerial(std::string_view spec, int recordLength) {
  const int16_t result = port_.open(spec, recordLength);
  if (result == kPortAlreadyOpen) return result;
  LinkEvent event;
  event.kind = EventKind::port;
  event.at = monotonicSeconds();
  event.portName = std::string{spec.substr(0, spec.find(':') + 1)};
  event.what = result == kNoError ? "opened" : "failed";
  if (result != kNoError) event.reason = "the port cannot be opened";
  record(event);
  portWasLost_ = false;
  return result;
}

void HeadlessDevices::closeSerial() {
  port_.close();
  portWasLost_ = false;
}

int16_t HeadlessDevices::bytesWaiting(int32_t& count) {
  reviveSerial();
  return port_.bytesWaiting(count);
}

int16_t HeadlessDevices::readBytes(int32_t count, std::string& bytes) {
  reviveSerial();
  return port_.readBytes(count, bytes);
}

int16_t HeadlessDevices::writeBytes(std::string_view bytes) {
  reviveSerial();
  return port_.writeBytes(bytes);
}

void HeadlessDevices::record(const LinkEvent& event) {
  if (!onRecord) return;
  if ((event.kind == EventKind::session || event.kind == EventKind::port) && event.device.empty()) {
    LinkEvent withDevice = event;
    withDevice.device = deviceForPort(event.portName);
    onRecord(withDevice);
    return;
  }
  onRecord(event);
}

void HeadlessDevices::reviveSerial() {
  if (port_.isLost()) port_.reopenIfDue(HostClock::monotonicSeconds());
  notePortState();
}

void HeadlessDevices::notePortState() {
  if (port_.isLost() == portWasLost_) return;
  portWasLost_ = port_.isLost();
  LinkEvent event;
  event.kind = EventKind::port;
  event.at = monotonicSeconds();
  const std::string& spec = port_.openedSpec();
  event.portName = spec.substr(0, spec.find(':') + 1);
  event.what = portWasLost_ ? "lost" : "reopened";
  record(event);
}

bool HeadlessDevices::serialReady() {
  int32_t waiting = 0;
  return port_.isOpen() && port_.bytesWaiting(waiting) == kNoError && waiting > 0;
}

void HeadlessDevices::nap(const Console&, unsigned wakeOn) {
  napWithin(wakeOn, std::nullopt);
}

void HeadlessDevices::napAtMost(const Console&, unsigned wakeOn, double seconds) {
  const double until = HostClock::monotonicSeconds() + seconds;
  double left = seconds;
  while (left > 0) {
    napWithin(wakeOn, left);
    if ((wakeOn & kWakeOnSerial) != 0 && serialReady()) return;
    if ((wakeOn & kWakeOnTick) != 0) return;
    left = until - HostClock::monotonicSeconds();
  }
}

void HeadlessDevices::napWithin(unsigned wakeOn, std::optional<double> atMostSeconds) {
  reviveSerial();
  const bool wantSerial = (wakeOn & kWakeOnSerial) != 0;
  std::optional<double> timeout = 0.0;
  if (!(wantSerial && serialReady())) {
    timeout = napTimeout((wakeOn & kWakeOnTick) != 0, clock_.exactSecondsSinceMidnight(),
                         std::nullopt, 0);
    if (const std::optional<double> reopenAt = port_.nextReopenAt()) {
      const double untilReopen = std::max(0.0, *reopenAt - HostClock::monotonicSeconds());
      timeout = timeout ? std::min(*timeout, untilReopen) : untilReopen;
    }
    if (timeout) *timeout += kLateSeconds;
    if (atMostSeconds) timeout = std::min(timeout.value_or(*atMostSeconds), *atMostSeconds);
  }
  pollfd watch{-1, 0, 0};
  nfds_t count = 0;
  if (port_.descriptor() >= 0) {
    watch = {port_.descriptor(), static_cast<short>(wantSerial ? POLLIN : 0), 0};
    count = 1;
  }
  timespec limit{};
  if (timeout) limit = toTimespec(*timeout);
  // The ending signals get through only here, so a signal that came meanwhile is taken now.
  const int ready = ::ppoll(&watch, count, timeout ? &limit : nullptr, &napMask_);
  if (gEndingSignal != 0) {
    const int signal = gEndingSignal;
    gEndingSignal = 0;
    // From here a second Ctrl+C is let through at once, to end the program straight away.
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    if (signal == SIGINT) sigprocmask(SIG_UNBLOCK, &interrupt, nullptr);
    throw TerminationRequested{signal};
  }
  if (ready > 0 && (watch.revents & kGone) != 0) {
    port_.markLost();
    notePortState();
  }
}

}  // namespace kl
