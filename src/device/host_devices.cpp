#include "device/host_devices.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <vector>

#include "device/record_files.h"
#include "device/timespec.h"

namespace kl {

namespace {

constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;

// Async-signal-safe: the port goes back as it was found, then the program ends as Ctrl+C ends it.
void onSecondInterrupt(int) {
  restoreRegisteredPorts();
  _exit(128 + SIGINT);
}

}  // namespace

// Nothing runs while the window is too small: the operator enlarges it or quits first.
HostDevices::HostDevices(HostDisplay display) {
  if (display == HostDisplay::none) {
    signals_.emplace();
    return;
  }
  console_.emplace();
  console_->waitUntilLargeEnough();
}

// The port goes back as it was found before the terminal does.
HostDevices::~HostDevices() {
  link_.close();
}

// Key timing runs on the console's own monotonic clock, so that a lone ESC typed just before
// midnight still turns into a key.
std::string HostDevices::pollKey() {
  if (!console_) return {};
  const double now = HostConsole::inputClock();
  if (!keyboardGone_) console_->readInput(now);
  return console_->pollKey(now);
}

void HostDevices::beep() {
  if (console_) console_->beep();
}

// A window too small for the screen holds the program at its notice until it is enlarged.
void HostDevices::present(const Console& console) {
  if (!console_) return;
  console_->present(console);
  while (console_->tooSmall()) {
    console_->waitUntilLargeEnough();
    console_->present(console);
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
      [&] { return keyWaits(wakeOn) || ((wakeOn & kWakeOnSerial) != 0 && link_.ready()); });
}

bool HostDevices::keyWaits(unsigned wakeOn) const {
  return console_ && (wakeOn & kWakeOnKey) != 0 && console_->keyReady(HostConsole::inputClock());
}

int HostDevices::signalDescriptor() const {
  return console_ ? console_->signalDescriptor() : signals_->descriptor();
}

void HostDevices::napWithin(const Console& console, unsigned wakeOn,
                            std::optional<double> atMostSeconds) {
  present(console);
  link_.revive();
  const bool wantKey = console_ && (wakeOn & kWakeOnKey) != 0;
  const bool wantSerial = (wakeOn & kWakeOnSerial) != 0;
  const double keyClock = HostConsole::inputClock();
  // Something already waiting ends the nap at once, but the signals are looked at all the same:
  // a line that never falls silent must not keep a SIGTERM from being served.
  const bool readyNow = keyWaits(wakeOn) || (wantSerial && link_.ready());

  pollfd watch[4];
  nfds_t count = 0;
  int keyIndex = -1;
  int serialIndex = -1;
  if (wantKey && !keyboardGone_ && console_->inputDescriptor() >= 0) {
    keyIndex = static_cast<int>(count);
    watch[count++] = {console_->inputDescriptor(), POLLIN, 0};
  }
  if (const std::optional<pollfd> port = link_.watch(wantSerial)) {
    serialIndex = static_cast<int>(count);
    watch[count++] = *port;
  }
  int gpsIndex = -1;
  const GpsWait gpsd = gps_ ? gpsWait(*gps_) : GpsWait{};
  if (gpsd.fd >= 0) {
    gpsIndex = static_cast<int>(count);
    watch[count++] = {gpsd.fd, static_cast<short>(gpsd.forWriting ? POLLOUT : POLLIN), 0};
  }
  const int signalIndex = static_cast<int>(count);
  watch[count++] = {signalDescriptor(), POLLIN, 0};

  std::optional<double> timeout = 0.0;
  if (!readyNow) {
    timeout = napTimeout((wakeOn & kWakeOnTick) != 0, clock_.exactSecondsSinceMidnight(),
                         wantKey ? console_->pendingKeyDeadline() : std::nullopt, keyClock);
    timeout = link_.napLimit(timeout, atMostSeconds);
    if (gpsd.wakeAt) {
      const double left = std::max(0.0, *gpsd.wakeAt - HostClock::monotonicSeconds());
      if (!timeout || *timeout > left) timeout = left;
    }
  }
  timespec limit{};
  if (timeout) limit = toTimespec(*timeout);
  const int ready = ::ppoll(watch, count, timeout ? &limit : nullptr, nullptr);
  if (gps_ && ((gpsIndex >= 0 && watch[gpsIndex].revents != 0) ||
               (gpsd.wakeAt && HostClock::monotonicSeconds() >= *gpsd.wakeAt))) {
    serviceGps();
  }
  if (ready <= 0) return;  // the time is up, or a signal interrupted (its pipe tells the rest)

  if (keyIndex >= 0) {
    const short events = watch[keyIndex].revents;
    if ((events & POLLIN) != 0) console_->readInput(HostConsole::inputClock());
    if ((events & kGone) != 0) keyboardGone_ = true;
  }
  if (serialIndex >= 0) link_.afterPoll(watch[serialIndex]);
  if ((watch[signalIndex].revents & POLLIN) != 0) handleSignals();
}

void HostDevices::attachGps(std::unique_ptr<GpsClient> client) {
  gps_ = std::move(client);
}

std::optional<GpsFix> HostDevices::gpsFixNow() const {
  if (!gps_) return std::nullopt;
  return gpsFix(*gps_, HostClock::monotonicSeconds());
}

void HostDevices::serviceGps() {
  const double now = HostClock::monotonicSeconds();
  std::vector<GpsChange> changes;
  serviceGpsClient(*gps_, now, changes);
  for (const GpsChange& change : changes) {
    if (onGpsChange) onGpsChange(change);
  }
  const std::optional<GpsFix> fix = gpsFix(*gps_, now);
  if (fix && fix->at != lastFixAt_) {
    lastFixAt_ = fix->at;
    if (onGpsFix) onGpsFix(*fix);
  }
}

void HostDevices::handleSignals() {
  if (console_) {
    console_->handleSignals();
    return;
  }
  const ArrivedSignals arrived = signals_->take();
  if (arrived.stopRequested) HostSignals::stopProcess();
  if (arrived.ending == 0) return;
  if (arrived.ending == SIGINT) {
    // What the first Ctrl+C started (the records, the summary) a second one does not wait for.
    struct sigaction action {};
    action.sa_handler = onSecondInterrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
  }
  throw TerminationRequested{arrived.ending};
}

}  // namespace kl
