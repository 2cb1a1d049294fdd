#include "device/host_devices.h"

#include <poll.h>

#include "device/record_files.h"
#include "device/timespec.h"

namespace kl {

namespace {

constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;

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
  return link_.open(spec, recordLength);
}

void HostDevices::portChanged(const PortChange& change) {
  reportWithDevice(onPortChange, change);
}

std::string HostDevices::portDevice(std::string_view portName) const {
  return deviceForPort(portName);
}

std::string HostDevices::portPath(std::string_view portName) const {
  return hostPathForPort(portName);
}

void HostDevices::closeSerial() {
  link_.close();
}

DeviceError HostDevices::bytesWaiting(int32_t& count) {
  return link_.bytesWaiting(count);
}

DeviceError HostDevices::readBytes(int32_t count, std::string& bytes) {
  return link_.readBytes(count, bytes);
}

DeviceError HostDevices::writeBytes(std::string_view bytes) {
  return link_.writeBytes(bytes);
}

double HostDevices::secondsSinceMidnight() {
  return clock_.secondsSinceMidnight();
}

void HostDevices::nap(const Console& console, unsigned wakeOn) {
  napWithin(console, wakeOn, std::nullopt);
}

void HostDevices::napAtMost(const Console& console, unsigned wakeOn, double seconds) {
  napInTurns(
      wakeOn, seconds, [&](double left) { napWithin(console, wakeOn, left); },
      [&] {
        const bool keyWaits =
            (wakeOn & kWakeOnKey) != 0 && console_.keyReady(HostConsole::inputClock());
        return keyWaits || ((wakeOn & kWakeOnSerial) != 0 && link_.ready());
      });
}

void HostDevices::napWithin(const Console& console, unsigned wakeOn,
                            std::optional<double> atMostSeconds) {
  present(console);
  link_.revive();
  const bool wantKey = (wakeOn & kWakeOnKey) != 0;
  const bool wantSerial = (wakeOn & kWakeOnSerial) != 0;
  const double keyClock = HostConsole::inputClock();
  // Something already waiting ends the nap at once, but the signals are looked at all the same:
  // a line that never falls silent must not keep a SIGTERM from being served.
  const bool readyNow = (wantKey && console_.keyReady(keyClock)) || (wantSerial && link_.ready());

  pollfd watch[3];
  nfds_t count = 0;
  int keyIndex = -1;
  int serialIndex = -1;
  int signalIndex = -1;
  if (wantKey && !keyboardGone_ && console_.inputDescriptor() >= 0) {
    keyIndex = static_cast<int>(count);
    watch[count++] = {console_.inputDescriptor(), POLLIN, 0};
  }
  if (const std::optional<pollfd> port = link_.watch(wantSerial)) {
    serialIndex = static_cast<int>(count);
    watch[count++] = *port;
  }
  if (console_.signalDescriptor() >= 0) {
    signalIndex = static_cast<int>(count);
    watch[count++] = {console_.signalDescriptor(), POLLIN, 0};
  }

  std::optional<double> timeout = 0.0;
  if (!readyNow) {
    timeout = napTimeout((wakeOn & kWakeOnTick) != 0, clock_.exactSecondsSinceMidnight(),
                         wantKey ? console_.pendingKeyDeadline() : std::nullopt, keyClock);
    timeout = link_.napLimit(timeout, atMostSeconds);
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
  if (serialIndex >= 0) link_.afterPoll(watch[serialIndex]);
  if (signalIndex >= 0 && (watch[signalIndex].revents & POLLIN) != 0) console_.handleSignals();
}

}  // namespace kl
