// Not built yet.
#include "device/host_console.h"

namespace kl {
HostConsole::HostConsole() = default;
HostConsole::~HostConsole() = default;
int HostConsole::inputDescriptor() const {
  return 0;
}
void HostConsole::readInput() {}
void HostConsole::readInput(double) {}
std::string HostConsole::pollKey(double) {
  return {};
}
bool HostConsole::keyReady(double) const {
  return false;
}
std::optional<double> HostConsole::pendingKeyDeadline() const {
  return std::nullopt;
}
void HostConsole::present(const Console&) {}
void HostConsole::handleResize() {}
int HostConsole::signalDescriptor() const {
  return -1;
}
void HostConsole::handleSignals() {}
void HostConsole::beep() {}
}  // namespace kl
