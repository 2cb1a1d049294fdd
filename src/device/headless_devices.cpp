/*
 * Passes serial calls on to a link and puts the program to sleep until the port, a signal or a
 * time limit wakes it. Both kinds of nap end up in napWithin, which waits on the port and the
 * signal descriptor in a single ppoll and then serves whichever woke it. A signal that ends the
 * program leaves handleSignals as a TerminationRequested exception, so it passes through nap and
 * napAtMost to their caller.
 */
#include "device/headless_devices.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>

#include "device/record_files.h"
#include "device/timespec.h"

namespace kl {

namespace {

// Async-signal-safe: the port goes back as it was found, then the program ends as Ctrl+C ends it.
void onSecondInterrupt(int) {
  restoreRegisteredPorts();
  // _exit runs no destructors, so the ports must be restored before it. SIGINT is 2, which makes
  // the exit status 130.
  _exit(128 + SIGINT);
}

}  // namespace

HeadlessDevices::HeadlessDevices() = default;

HeadlessDevices::~HeadlessDevices() {
  link_.close();
}

DeviceError HeadlessDevices::openSerial(std::string_view spec, int recordLength) {
  return link_.open(spec, recordLength);
}

void HeadlessDevices::closeSerial() {
  link_.close();
}

DeviceError HeadlessDevices::bytesWaiting(int32_t& count) {
  return link_.bytesWaiting(count);
}

DeviceError HeadlessDevices::readBytes(int32_t count, std::string& bytes) {
  return link_.readBytes(count, bytes);
}

DeviceError HeadlessDevices::writeBytes(std::string_view bytes) {
  return link_.writeBytes(bytes);
}

void HeadlessDevices::portChanged(const PortChange& change) {
  reportWithDevice(onPortChange, change);
}

std::string HeadlessDevices::portDevice(std::string_view portName) const {
  return deviceForPort(portName);
}

std::string HeadlessDevices::portPath(std::string_view portName) const {
  return hostPathForPort(portName);
}

void HeadlessDevices::nap(const Console&, unsigned wakeOn) {
  napWithin(wakeOn, std::nullopt);
}

void HeadlessDevices::napAtMost(const Console&, unsigned wakeOn, double seconds) {
  napInTurns(
      wakeOn, seconds, [&](double left) { napWithin(wakeOn, left); },
      [&] { return (wakeOn & kWakeOnSerial) != 0 && link_.ready(); });
}

void HeadlessDevices::napWithin(unsigned wakeOn, std::optional<double> atMostSeconds) {
  link_.revive();
  const bool wantSerial = (wakeOn & kWakeOnSerial) != 0;
  // With 0 ppoll only looks and returns, yet signals are still noticed. An empty timeout becomes a
  // null pointer below, a wait without limit.
  std::optional<double> timeout = 0.0;
  if (!(wantSerial && link_.ready())) {
    timeout = napTimeout((wakeOn & kWakeOnTick) != 0, clock_.exactSecondsSinceMidnight(),
                         std::nullopt, 0);
    timeout = link_.napLimit(timeout, atMostSeconds);
  }
  pollfd watch[2];
  nfds_t count = 0;
  int serialIndex = -1;
  // Without a port to watch, the signal descriptor takes slot 0, hence the remembered indices.
  if (const std::optional<pollfd> port = link_.watch(wantSerial)) {
    serialIndex = static_cast<int>(count);
    watch[count++] = *port;
  }
  const int signalIndex = static_cast<int>(count);
  watch[count++] = {signals_.descriptor(), POLLIN, 0};
  timespec limit{};
  if (timeout) limit = toTimespec(*timeout);
  const int ready = ::ppoll(watch, count, timeout ? &limit : nullptr, nullptr);
  // Covers a timeout and a failed or interrupted wait; neither leaves a descriptor to serve.
  if (ready <= 0) return;
  // Before the signals, because handleSignals may throw and the port's event would then go
  // unserved.
  if (serialIndex >= 0) link_.afterPoll(watch[serialIndex]);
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
  throw TerminationRequested{arrived.ending};
}

}  // namespace kl
