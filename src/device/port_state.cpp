/*
 * Keeps the outcomes of port opens and turns them into the texts a user reads. A history takes in
 * successes and failures through opened, failed and closed, and known answers from it under the
 * port's name. The describing functions build on one reason text, so a failure reads the same on a
 * screen and on standard error. Names go through printable on their way into a message.
 */
#include "device/port_state.h"

#include <cstring>
#include <utility>

namespace kl {

namespace {

// With pid 812 and the name "tio" this gives " (tio, process 812)", without a name " (process
// 812)". A pid of 0 or less means no holder is known, and the reason then stands alone.
std::string holderText(const PortDiagnosis& d) {
  if (d.holderPid <= 0) return {};
  const std::string process = "process " + std::to_string(d.holderPid);
  if (d.holderName.empty()) return " (" + process + ")";
  return " (" + printable(d.holderName) + ", " + process + ")";
}

std::string systemErrorText(int error) {
  if (error == 0) return {};
  char buffer[256] = {};
  // The GNU strerror_r returns the text, which need not be in the buffer.
  return std::string(" (") + ::strerror_r(error, buffer, sizeof buffer) + ")";
}

}  // namespace

// A device name comes from the file system and may hold any byte: control bytes must not reach
// the screen or the operator's terminal as such.
std::string printable(std::string_view text) {
  std::string shown(text);
  for (char& c : shown) {
    // Plain char may be signed, and a UTF-8 byte such as 0xC3 would then compare as negative and
    // become '?'. As unsigned it is 195 and passes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '?';
  }
  return shown;
}

void PortOpenHistory::opened(std::string_view portName, std::string device) {
  everOpened_ = true;
  lastFailure_.reset();
  // The old failure under this name must go, or known would report it again once the port is
  // closed. Failures of other names stay.
  if (const auto found = failureByName_.find(portName); found != failureByName_.end()) {
    failureByName_.erase(found);
  }
  openName_ = std::string(portName);
  openDevice_ = std::move(device);
}

void PortOpenHistory::failed(const PortDiagnosis& failure) {
  lastFailure_ = failure;
  // A later failure under the same name replaces the earlier one, so known gives the latest
  // reason.
  failureByName_.insert_or_assign(failure.portName, failure);
}

std::optional<PortStatus> PortOpenHistory::known(std::string_view portName) const {
  // closed empties openName_, so the check for empty keeps an empty port name from matching a port
  // that is no longer open. The open port is looked at before the failures.
  if (!openName_.empty() && openName_ == portName) {
    PortStatus status{PortStatus::Known::openNow, {}};
    status.diagnosis.portName = openName_;
    status.diagnosis.device = openDevice_;
    return status;
  }
  if (const auto found = failureByName_.find(portName); found != failureByName_.end()) {
    return PortStatus{PortStatus::Known::openFailed, found->second};
  }
  return std::nullopt;
}

std::string portReasonText(const PortDiagnosis& d) {
  switch (d.reason) {
    case kNoError:
      return "ok";
    case kNoSuchDevice:
      return "no such device";
    case kPermissionDenied:
      if (d.group.empty()) return "permission denied";
      return "permission denied - add your user to the group " + printable(d.group) +
             " and log in again";
    case kPortInUse:
      return "in use by another program" + holderText(d);
    case kNotASerialDevice:
      return "not a serial device";
    case kOperatorTerminal:
      return "the terminal kltest runs in";
    case kUnsupportedRate:
      return "unsupported baud rate " + printable(d.rate);
    case kBadLineSettings:
      return "unsupported line settings";
    case kHeldByEndedProgram:
      return "held exclusively by a program that has ended";
    case kSessionTerminal:
      return "the terminal of another session" + holderText(d);
    case kSystemConsole:
      return "the system console";
    case kVirtualTerminal:
      return "a virtual terminal";
    case kPtyMultiplexer:
      return "the pseudo-terminal multiplexer";
    case kOpenElsewhere:
      return "open in another program" + holderText(d);
    case kBadPortName:
      return "not a port name";
    case kPortAlreadyOpen:
      return "a port is open already";
    default:
      // A reason without a text of its own shows the system's error when there is one: EIO gives
      // "cannot be used (Input/output error)", 0 just "cannot be used".
      return "cannot be used" + systemErrorText(d.systemError);
  }
}

std::string describePortFailure(const PortDiagnosis& d) {
  // A port name such as "COM2:" brings its own colon, so a space is enough here.
  std::string text = printable(d.portName) + " ";
  if (!d.device.empty()) text += printable(d.device) + ": ";
  return text + portReasonText(d);
}

std::string describePortStatus(const PortStatus& status) {
  const PortDiagnosis& d = status.diagnosis;
  const std::string device = printable(d.device);
  const std::string lead = device.empty() ? std::string() : device + ": ";
  switch (status.known) {
    case PortStatus::Known::openNow:
      return lead + "OK";
    case PortStatus::Known::openFailed:
      return lead + portReasonText(d);
    case PortStatus::Known::notOpenedYet:
      break;
  }
  // Here the reason comes from a look at the device and not from an open, so "ok" is left out:
  // nothing has shown yet that the port opens.
  std::string marked = (device.empty() ? "" : device + " ") + "(not opened yet)";
  if (d.reason == kNoError) return marked;
  return marked + ": " + portReasonText(d);
}

std::string portFailureAtExit(const DeviceServices& devices) {
  if (devices.portEverOpened()) return {};
  const std::optional<PortDiagnosis> failure = devices.lastOpenFailure();
  if (!failure) return {};
  return "kltest: " + describePortFailure(*failure);
}

}  // namespace kl
