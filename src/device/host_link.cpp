/*
 * Puts reopening and event reporting around a serial port. Reads, writes and byte counts first
 * pass through revive(), which retries a lost port when due and reports a changed state. A nap
 * takes its time limit from napLimit(), polls the entry from watch() and hands the result to
 * afterPoll(), where a hang-up becomes a loss. Port events go out through the services'
 * portChanged().
 */
#include "device/host_link.h"

#include <algorithm>

#include "device/host_clock.h"
#include "device/record_files.h"

namespace kl {

namespace {

constexpr short kGone = POLLHUP | POLLERR | POLLNVAL;

// Past the moment rather than just before it, so that a nap until the next tick wakes once.
constexpr double kLateSeconds = 50e-6;

}  // namespace

DeviceError HostLink::open(std::string_view spec, int recordLength) {
  const DeviceError result = port_.open(spec, recordLength);
  // The port in use stays as it was, so no event goes out and the held device and lost flag keep
  // their values.
  if (result == kPortAlreadyOpen) return result;
  PortChange change = portOpenChange(services_, spec, result, HostClock::monotonicSeconds());
  if (result == kNoError) {
    heldDevice_ = deviceForPort(change.portName);
    change.device = heldDevice_;
  }
  services_.portChanged(change);
  portWasLost_ = false;
  return result;
}

void HostLink::close() {
  port_.close();
  portWasLost_ = false;
}

DeviceError HostLink::bytesWaiting(int32_t& count) {
  revive();
  return port_.bytesWaiting(count);
}

DeviceError HostLink::readBytes(int32_t count, std::string& bytes) {
  revive();
  return port_.readBytes(count, bytes);
}

DeviceError HostLink::writeBytes(std::string_view bytes) {
  revive();
  return port_.writeBytes(bytes);
}

bool HostLink::ready() {
  int32_t waiting = 0;
  return port_.isOpen() && port_.bytesWaiting(waiting) == kNoError && waiting > 0;
}

void HostLink::revive() {
  if (port_.isLost()) port_.reopenIfDue(HostClock::monotonicSeconds());
  notePortState();
}

void HostLink::notePortState() {
  if (port_.isLost() == portWasLost_) return;
  portWasLost_ = port_.isLost();
  PortChange event;
  event.at = HostClock::monotonicSeconds();
  const std::string& spec = port_.openedSpec();
  // "COM2:4800,N,8,1" gives "COM2:". Without a colon, npos + 1 wraps to 0 and the name is empty.
  event.portName = spec.substr(0, spec.find(':') + 1);
  event.state = portWasLost_ ? PortState::lost : PortState::reopened;
  // Looked up again only on a return, since the link may now lead to another device; a loss names
  // the device held until then.
  if (!portWasLost_) heldDevice_ = deviceForPort(event.portName);
  event.device = heldDevice_;
  services_.portChanged(event);
}

std::optional<double> HostLink::napLimit(std::optional<double> timeout,
                                         std::optional<double> atMostSeconds) const {
  // A lost port wakes even a nap without a time limit for its next reopen.
  if (const std::optional<double> reopenAt = port_.nextReopenAt()) {
    const double untilReopen = std::max(0.0, *reopenAt - HostClock::monotonicSeconds());
    timeout = timeout ? std::min(*timeout, untilReopen) : untilReopen;
  }
  if (timeout) *timeout += kLateSeconds;
  // Applied after the lateness is added, so the caller's cap is never exceeded: a 0.4 s timeout
  // with a reopen due in 0.25 s gives 0.25005 s, and a cap of 0.1 s makes it 0.1 s.
  if (atMostSeconds) timeout = std::min(timeout.value_or(*atMostSeconds), *atMostSeconds);
  return timeout;
}

std::optional<pollfd> HostLink::watch(bool wantBytes) const {
  if (port_.descriptor() < 0) return std::nullopt;
  // With no events requested, poll() still reports POLLHUP, POLLERR and POLLNVAL.
  return pollfd{port_.descriptor(), static_cast<short>(wantBytes ? POLLIN : 0), 0};
}

void HostLink::afterPoll(const pollfd& entry) {
  if ((entry.revents & kGone) == 0) return;
  port_.markLost();
  notePortState();
}

void reportWithDevice(const std::function<void(const PortChange& change)>& onPortChange,
                      const PortChange& change) {
  if (!onPortChange) return;
  if (change.device.empty()) {
    PortChange withDevice = change;
    withDevice.device = deviceForPort(change.portName);
    onPortChange(withDevice);
    return;
  }
  onPortChange(change);
}

void napInTurns(unsigned wakeOn, double seconds, const std::function<void(double left)>& napFor,
                const std::function<bool()>& woken) {
  const double until = HostClock::monotonicSeconds() + seconds;
  double left = seconds;
  while (left > 0) {
    napFor(left);
    if (woken()) return;
    if ((wakeOn & kWakeOnTick) != 0) return;
    // Measured against the fixed end, so interrupted turns don't lengthen the whole nap.
    left = until - HostClock::monotonicSeconds();
  }
}

}  // namespace kl
