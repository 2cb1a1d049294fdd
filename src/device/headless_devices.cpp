/*
 * Runs the serial port, the clock and signal handling for a program without a screen, and reports
 * port changes as link events through onRecord. The byte calls and the naps first try to revive a
 * lost port, then compare its state with portWasLost_ so that a change is recorded once. Both
 * kinds of nap end in napWithin, which waits in one ppoll() on the port and the signal descriptor.
 * An ending signal leaves there as an exception.
 */
#include "device/headless_devices.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>

#include "device/record_files.h"
#include "device/timespec.h"

namespace kl {

namespace {

// ppoll() reports these even when no events were asked for, so a hang-up also ends a nap that does
// not wait for serial bytes.
constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;
// Past the moment rather than just before it, so that a nap until the next tick wakes once.
constexpr double kLateSeconds = 50e-6;

// Async-signal-safe: the port goes back as it was found, then the program ends as Ctrl+C ends it.
void onSecondInterrupt(int) {
  // Must come first: _exit runs no destructors, so nothing later would put the port back.
  restoreRegisteredPorts();
  _exit(128 + SIGINT);
}

}  // namespace

HeadlessDevices::HeadlessDevices() = default;

HeadlessDevices::~HeadlessDevices() {
  port_.close();
}

// Failed opens are recorded too; an attempt on a port already open changes nothing and leaves no
// record.
DeviceError HeadlessDevices::openSerial(std::string_view spec, int recordLength) {
  const DeviceError result = port_.open(spec, recordLength);
  if (result == kPortAlreadyOpen) return result;
  record(portOpenEvent(*this, spec, result, monotonicSeconds()));
  portWasLost_ = false;
  return result;
}

void HeadlessDevices::closeSerial() {
  port_.close();
  // Without this, closing a lost port would later be noted as "reopened".
  portWasLost_ = false;
}

DeviceError HeadlessDevices::bytesWaiting(int32_t& count) {
  reviveSerial();
  return port_.bytesWaiting(count);
}

DeviceError HeadlessDevices::readBytes(int32_t count, std::string& bytes) {
  reviveSerial();
  return port_.readBytes(count, bytes);
}

DeviceError HeadlessDevices::writeBytes(std::string_view bytes) {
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
  // Keeps the name with its colon: "COM1:9600" gives "COM1:". Without a colon, npos + 1 wraps to 0
  // and the name is empty.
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
  // The end is fixed once, so early wake-ups for a signal or a reopen attempt do not lengthen the
  // nap.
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
  // Zero still polls, so signals are handled even while bytes keep arriving; nullopt sleeps
  // without limit.
  std::optional<double> timeout = 0.0;
  if (!(wantSerial && serialReady())) {
    timeout = napTimeout((wakeOn & kWakeOnTick) != 0, clock_.exactSecondsSinceMidnight(),
                         std::nullopt, 0);
    if (const std::optional<double> reopenAt = port_.nextReopenAt()) {
      const double untilReopen = std::max(0.0, *reopenAt - HostClock::monotonicSeconds());
      timeout = timeout ? std::min(*timeout, untilReopen) : untilReopen;
    }
    if (timeout) *timeout += kLateSeconds;
    // Capped after the lateness is added: a tick 0.03 s away gives 0.03005, but a limit of 0.02
    // stays 0.02.
    if (atMostSeconds) timeout = std::min(timeout.value_or(*atMostSeconds), *atMostSeconds);
  }
  pollfd watch[2];
  nfds_t count = 0;
  int serialIndex = -1;
  if (port_.descriptor() >= 0) {
    serialIndex = static_cast<int>(count);
    watch[count++] = {port_.descriptor(), static_cast<short>(wantSerial ? POLLIN : 0), 0};
  }
  const int signalIndex = static_cast<int>(count);
  watch[count++] = {signals_.descriptor(), POLLIN, 0};
  timespec limit{};
  if (timeout) limit = toTimespec(*timeout);
  const int ready = ::ppoll(watch, count, timeout ? &limit : nullptr, nullptr);
  if (ready <= 0) return;
  if (serialIndex >= 0 && (watch[serialIndex].revents & kGone) != 0) {
    // Noted before the signals, whose handling may throw.
    port_.markLost();
    notePortState();
  }
  if ((watch[signalIndex].revents & POLLIN) != 0) handleSignals();
}

void HeadlessDevices::handleSignals() {
  const ArrivedSignals arrived = signals_.take();
  if (arrived.stopRequested) HostSignals::stopProcess();
  if (arrived.ending == 0) return;
  if (arrived.ending == SIGINT) {
    // What the first Ctrl+C started (the records, the summary) a second one does not wait for.
    struct sigaction action {};
    action.sa_handler = onSecondInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
  }
  // Thrown after the handler is in place, so a second Ctrl+C during the unwinding already meets
  // it.
  throw TerminationRequested{arrived.ending};
}

}  // namespace kl
