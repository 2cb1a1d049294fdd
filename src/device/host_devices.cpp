#include "device/host_devices.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "device/timespec.h"

#include "device/record_files.h"

namespace kl {

namespace {

constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;

// Past the moment rather than just before it, so that a nap until the next tick wakes once.
constexpr double kLateSeconds = 50e-6;

}  // namespace

// Nothing runs while the window is too small: the operator enlarges it or quits first.
HostDevices::HostDevices() {
  console_.waitUntilLargeEnough();
}

HostDevices::~HostDevices() = default;

// Key timing runs on the console's own monotonic clock, so that a lone ESC typed just before
// midnight still turns into a key.
std::string HostDevices::pollKey() {
  const double now = HostConsole::inputClock();
  if (!keyboardGone_) console_.readInput(now);
  return console_.pollKey(now);
}

void HostDevices::beep() {
  console_.beep();
}

// A window too small for the screen holds the program at its notice until it is enlarged.
void HostDevices::present(const Console& console) {
  console_.present(console);
  while (console_.tooSmall()) {
    console_.waitUntilLargeEnough();
    console_.present(console);
  }
}

DeviceError HostDevices::openSerial(std::string_view spec, int recordLength) {
  const DeviceError result = port_.open(spec, recordLength);
  if (result == kPortAlreadyOpen) return result;
  record(portOpenEvent(*this, spec, result, monotonicSeconds()));
  portWasLost_ = false;
  return result;
}

void HostDevices::record(const LinkEvent& event) {
  if (!onRecord) return;
  if ((event.kind == EventKind::session || event.kind == EventKind::port) && event.device.empty()) {
    LinkEvent withDevice = event;
    withDevice.device = deviceForPort(event.portName);
    onRecord(withDevice);
    return;
  }
  onRecord(event);
}

void HostDevices::notePortState() {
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

void HostDevices::closeSerial() {
  port_.close();
  portWasLost_ = false;
}

DeviceError HostDevices::bytesWaiting(int32_t& count) {
  reviveSerial();
  return port_.bytesWaiting(count);
}

DeviceError HostDevices::readBytes(int32_t count, std::string& bytes) {
  reviveSerial();
  return port_.readBytes(count, bytes);
}

DeviceError HostDevices::writeBytes(std::string_view bytes) {
  reviveSerial();
  return port_.writeBytes(bytes);
}

// A port whose device went away comes back by itself, with the settings it had, as soon as the
// device does; the terminal only ever saw its operations fail meanwhile.
void HostDevices::reviveSerial() {
  if (port_.isLost()) port_.reopenIfDue(HostClock::monotonicSeconds());
  notePortState();
}

double HostDevices::secondsSinceMidnight() {
  return clock_.secondsSinceMidnight();
}

bool HostDevices::serialReady() {
  int32_t waiting = 0;
  return port_.isOpen() && port_.bytesWaiting(waiting) == kNoError && waiting > 0;
}

void HostDevices::nap(const Console& console, unsigned wakeOn) {
  napWithin(console, wakeOn, std::nullopt);
}

// The whole time unless a wake source is ready: a signal or a resize that interrupts the nap
// does not cut short the reply reader's quiet time.
void HostDevices::napAtMost(const Console& console, unsigned wakeOn, double seconds) {
  const double until = HostClock::monotonicSeconds() + seconds;
  double left = seconds;
  while (left > 0) {
    napWithin(console, wakeOn, left);
    const bool keyWaits =
        (wakeOn & kWakeOnKey) != 0 && console_.keyReady(HostConsole::inputClock());
    if (keyWaits || ((wakeOn & kWakeOnSerial) != 0 && serialReady())) return;
    if ((wakeOn & kWakeOnTick) != 0) return;
    left = until - HostClock::monotonicSeconds();
  }
}

void HostDevices::napWithin(const Console& console, unsigned wakeOn,
                            std::optional<double> atMostSeconds) {
  present(console);
  reviveSerial();
  const bool wantKey = (wakeOn & kWakeOnKey) != 0;
  const bool wantSerial = (wakeOn & kWakeOnSerial) != 0;
  const double keyClock = HostConsole::inputClock();
  // Something already waiting ends the nap at once, but the signals are looked at all the same:
  // a line that never falls silent must not keep a SIGTERM from being served.
  const bool readyNow = (wantKey && console_.keyReady(keyClock)) || (wantSerial && serialReady());

  pollfd watch[3];
  nfds_t count = 0;
  int keyIndex = -1;
  int serialIndex = -1;
  int signalIndex = -1;
  if (wantKey && !keyboardGone_ && console_.inputDescriptor() >= 0) {
    keyIndex = static_cast<int>(count);
    watch[count++] = {console_.inputDescriptor(), POLLIN, 0};
  }
  // The port is watched for a hang-up even when its bytes cannot end the nap, so that a device
  // that goes away is let go at once, whatever the terminal is waiting for.
  if (port_.descriptor() >= 0) {
    serialIndex = static_cast<int>(count);
    watch[count++] = {port_.descriptor(), static_cast<short>(wantSerial ? POLLIN : 0), 0};
  }
  if (console_.signalDescriptor() >= 0) {
    signalIndex = static_cast<int>(count);
    watch[count++] = {console_.signalDescriptor(), POLLIN, 0};
  }

  std::optional<double> timeout = 0.0;
  if (!readyNow) {
    timeout = napTimeout((wakeOn & kWakeOnTick) != 0, clock_.exactSecondsSinceMidnight(),
                         wantKey ? console_.pendingKeyDeadline() : std::nullopt, keyClock);
    // A lost port wakes even a nap without a time limit for its next reopen.
    if (const std::optional<double> reopenAt = port_.nextReopenAt()) {
      const double untilReopen = std::max(0.0, *reopenAt - HostClock::monotonicSeconds());
      timeout = timeout ? std::min(*timeout, untilReopen) : untilReopen;
    }
    if (timeout) *timeout += kLateSeconds;
    if (atMostSeconds) timeout = std::min(timeout.value_or(*atMostSeconds), *atMostSeconds);
  }
  timespec limit{};
  if (timeout) limit = toTimespec(*timeout);
  const int ready = ::ppoll(watch, count, timeout ? &limit : nullptr, nullptr);
  if (ready <= 0) return;  // the time is up, or a signal interrupted (its pipe tells the rest)

  if (keyIndex >= 0) {
    const short events = watch[keyIndex].revents;
    if ((events & POLLIN) != 0) console_.readInput(HostConsole::inputClock());
    if ((events & kGone) != 0) keyboardGone_ = true;
  }
  if (serialIndex >= 0 && (watch[serialIndex].revents & kGone) != 0) {
    port_.markLost();
    notePortState();
  }
  if (signalIndex >= 0 && (watch[signalIndex].revents & POLLIN) != 0) console_.handleSignals();
}

}  // namespace kl
