/*
 * Plays the host for the terminal in a time of its own that moves only when a nap or a direct
 * advanceTo moves it. Keys, serial bytes and actions wait in queues kept in time order; a nap
 * finds the earliest one ahead with nextEventTime and jumps there through advanceTo, which runs
 * the actions due on the way. Polls and reads then take only what has arrived by now_. The port's
 * opening, loss and return pass through portChanged, which records the change before the hook
 * hears it.
 */
#include "device/virtual_devices.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "device/clock.h"
#include "device/record_files.h"

namespace kl {

namespace {
// A test whose terminal code never settles would otherwise advance virtual time for ever.
constexpr double kRunawaySeconds = 6 * 3600.0;
// Infinity is later than every real event, so std::min drops it as soon as one exists.
constexpr double kNever = std::numeric_limits<double>::infinity();
}  // namespace

VirtualDevices::VirtualDevices(double startSecondsSinceMidnight)
    : start_(startSecondsSinceMidnight), now_(startSecondsSinceMidnight) {}

std::string VirtualDevices::pollKey() {
  if (!keyReady()) return {};
  std::string key = std::move(keys_.front().key);
  keys_.pop_front();
  return key;
}

void VirtualDevices::beep() {
  beepTimes_.push_back(now_);
}

void VirtualDevices::present(const Console&) {}

// An open while one is held returns before anything is recorded. Otherwise the outcome goes into
// the history and is then told as a port change.
DeviceError VirtualDevices::openSerial(std::string_view spec, int recordLength) {
  if (portOpen_) return kPortAlreadyOpen;
  const size_t colon = spec.find(':');
  // The name keeps its colon: "COM1:9600" gives "COM1:", and portChecks must be keyed the same way
  // to match. A spec without a colon is the name as a whole.
  const std::string_view portName =
      colon == std::string_view::npos ? spec : spec.substr(0, colon + 1);
  PortDiagnosis failure = openFailure;
  // A reason set in openFailure wins; openFails alone supplies the general one.
  if (openFails && failure.reason == kNoError) failure.reason = kPortUnavailable;
  if (failure.reason != kNoError) {
    failure.portName = std::string{portName};
    if (failure.device.empty()) failure.device = checkOf(portName).device;
    portHistory_.failed(failure);
    portChanged(portOpenChange(*this, spec, failure.reason, now_));
    return failure.reason;
  }
  portOpen_ = true;
  openedSpec_ = std::string{spec};
  lastRecordLength_ = recordLength;
  ++openCount_;
  portHistory_.opened(portName, checkOf(portName).device);
  portChanged(portOpenChange(*this, spec, kNoError, now_));
  return kNoError;
}

void VirtualDevices::losePort() {
  if (!portOpen_ || portLost_) return;
  portLost_ = true;
  // Bytes still on their way are dropped together with those already arrived.
  rx_.clear();
  tellOpenPort(PortState::lost);
}

void VirtualDevices::restorePort() {
  if (!portOpen_ || !portLost_) return;
  portLost_ = false;
  tellOpenPort(PortState::reopened);
}

void VirtualDevices::tellOpenPort(PortState state) {
  const std::string portName = openedSpec_.substr(0, openedSpec_.find(':') + 1);
  portChanged(PortChange{.at = now_,
                         .state = state,
                         .portName = portName,
                         .device = checkOf(portName).device,
                         .reason = {}});
}

void VirtualDevices::closeSerial() {
  if (!portOpen_) return;
  portOpen_ = false;
  portLost_ = false;
  ++closeCount_;
  portHistory_.closed();
}

std::optional<PortDiagnosis> VirtualDevices::lastOpenFailure() const {
  return portHistory_.lastFailure();
}

bool VirtualDevices::portEverOpened() const {
  return portHistory_.everOpened();
}

// What opens and failures have taught comes first; portChecks answers only for a name the history
// does not know.
PortStatus VirtualDevices::portStatus(std::string_view portName) {
  if (const std::optional<PortStatus> known = portHistory_.known(portName)) return *known;
  return PortStatus{PortStatus::Known::notOpenedYet, checkOf(portName)};
}

PortDiagnosis VirtualDevices::checkOf(std::string_view portName) const {
  PortDiagnosis check;
  if (const auto listed = portChecks.find(portName); listed != portChecks.end()) {
    check = listed->second;
  }
  check.portName = std::string{portName};
  return check;
}

DeviceError VirtualDevices::bytesWaiting(int32_t& count) {
  if (!portOpen_) return kPortNotOpen;
  if (portLost_) return kPortIoFailed;
  count = static_cast<int32_t>(bytesArrived());
  return kNoError;
}

DeviceError VirtualDevices::readBytes(int32_t count, std::string& bytes) {
  if (!portOpen_) return kPortNotOpen;
  if (portLost_) return kPortIoFailed;
  // A negative count reads nothing, and a count beyond what has arrived gives a short read without
  // an error: 10 asked with 3 arrived gives 3.
  const size_t take = std::min(bytesArrived(), static_cast<size_t>(std::max(count, 0)));
  bytes.clear();
  for (size_t i = 0; i < take; ++i) {
    bytes += rx_.front().byte;
    rx_.pop_front();
  }
  return kNoError;
}

DeviceError VirtualDevices::writeBytes(std::string_view bytes) {
  if (!portOpen_) return kPortNotOpen;
  if (portLost_) return kPortIoFailed;
  // Recorded before the hook runs, so a scripted unit already finds this write in writes().
  writes_.push_back(Write{now_, std::string{bytes}});
  if (onWrite) onWrite(bytes);
  return kNoError;
}

double VirtualDevices::secondsSinceMidnight() {
  return tickFloor(std::fmod(now_, kSecondsPerDay));
}

// Returns at once, with time standing still, when an awaited key or byte is ready. Otherwise it
// stops at the next event of any kind, even one wakeOn does not name, so callers must check again
// for what they want.
void VirtualDevices::nap(const Console&, unsigned wakeOn) {
  if ((wakeOn & kWakeOnKey) && keyReady()) return;
  if ((wakeOn & kWakeOnSerial) && portOpen_ && bytesArrived() > 0) return;
  ++napCount_;
  const double event = nextEventTime();
  double until = event;
  if (wakeOn & kWakeOnTick) {
    // Clock readings change only at ticks; the tick is computed on the wrapped reading so that a
    // wait across midnight behaves as on the host.
    const double dayStart = now_ - std::fmod(now_, kSecondsPerDay);
    // At now_ = 90000 the clock reads 3600 and dayStart is 86400; the tick after 3600 is found and
    // moved back onto the running time.
    until = std::min(event, dayStart + nextTickAfter(now_ - dayStart));
  }
  if (until == kNever) {
    if (!onQuiescent) throw Quiescent{};
    onQuiescent();
    return;
  }
  advanceTo(until);
}

// The limit keeps the target finite, so an empty schedule just uses up the time and never counts
// as quiescent. A negative limit counts as zero.
void VirtualDevices::napAtMost(const Console&, unsigned wakeOn, double seconds) {
  if ((wakeOn & kWakeOnKey) && keyReady()) return;
  if ((wakeOn & kWakeOnSerial) && portOpen_ && bytesArrived() > 0) return;
  ++napCount_;
  double until = now_ + std::max(seconds, 0.0);
  if (wakeOn & kWakeOnTick) {
    const double dayStart = now_ - std::fmod(now_, kSecondsPerDay);
    until = std::min(until, dayStart + nextTickAfter(now_ - dayStart));
  }
  // Stop at the first event on the way: it may be what the caller waits for.
  advanceTo(std::min(until, nextEventTime()));
}

void VirtualDevices::portChanged(const PortChange& change) {
  portChanges_.push_back(change);
  if (onPortChange) onPortChange(portChanges_.back());
}

// A time already past is ignored. The runaway limit counts from the start, not per call: begun at
// 36000, any target beyond 57600 throws before the clock moves or an action runs.
void VirtualDevices::advanceTo(double time) {
  if (time < now_) return;
  if (time - start_ > kRunawaySeconds) {
    throw std::runtime_error("virtual time ran away: the terminal never settled");
  }
  // Actions may schedule more actions; run everything due, in time order.
  while (!actions_.empty() && actions_.begin()->first <= time) {
    auto due = actions_.begin();
    now_ = std::max(now_, due->first);
    // Taken out of the map before it is called, since the action may itself schedule or advance
    // time; the loop then looks up the earliest entry afresh.
    auto action = std::move(due->second);
    actions_.erase(due);
    action();
  }
  now_ = time;
}

void VirtualDevices::pressKey(std::string key) {
  pressKeyAfter(0, std::move(key));
}

void VirtualDevices::pressKeyAfter(double delaySeconds, std::string key) {
  const double time = now_ + delaySeconds;
  // Inserting after equal times keeps keys pressed at the same moment in order, and keyReady
  // relies on the front being the earliest.
  auto at = std::upper_bound(keys_.begin(), keys_.end(), time,
                             [](double t, const TimedKey& k) { return t < k.time; });
  keys_.insert(at, TimedKey{time, std::move(key)});
}

std::string VirtualDevices::allWrittenBytes() const {
  std::string all;
  for (const Write& write : writes_) all += write.bytes;
  return all;
}

// With a delay of 0.5 and 0.01 per byte, three bytes arrive 0.50, 0.51 and 0.52 seconds from now.
// Deliveries that overlap are interleaved by arrival time.
void VirtualDevices::deliver(std::string_view bytes, double delaySeconds, double secondsPerByte) {
  double time = now_ + delaySeconds;
  for (char byte : bytes) {
    auto at = std::upper_bound(rx_.begin(), rx_.end(), time,
                               [](double t, const TimedByte& b) { return t < b.time; });
    rx_.insert(at, TimedByte{time, byte});
    time += secondsPerByte;
  }
}

void VirtualDevices::schedule(double delaySeconds, std::function<void()> action) {
  // A negative delay means now. Actions due at the same time run in the order they were scheduled,
  // as the multimap keeps equal keys so.
  actions_.emplace(now_ + std::max(delaySeconds, 0.0), std::move(action));
}

bool VirtualDevices::keyReady() const {
  return !keys_.empty() && keys_.front().time <= now_;
}

// The queue is sorted, so the first byte still ahead ends the count.
size_t VirtualDevices::bytesArrived() const {
  size_t count = 0;
  for (const TimedByte& byte : rx_) {
    if (byte.time > now_) break;
    ++count;
  }
  return count;
}

// Bytes and keys already arrived are passed over: an unread key would otherwise hold a nap that
// waits for something else at the present moment. An action due right now does count, as advanceTo
// will run and remove it.
double VirtualDevices::nextEventTime() const {
  double next = kNever;
  if (!actions_.empty()) next = std::min(next, actions_.begin()->first);
  for (const TimedByte& byte : rx_) {
    if (byte.time > now_) {
      next = std::min(next, byte.time);
      break;
    }
  }
  for (const TimedKey& key : keys_) {
    if (key.time > now_) {
      next = std::min(next, key.time);
      break;
    }
  }
  return next;
}

}  // namespace kl
