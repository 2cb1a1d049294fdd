// kltest: the link-test terminal for Kestrel Link radio data-link units.
#include <cstdio>
#include <string>

#include "config/command_line.h"
#include "core/startup.h"
#include "core/terminal_state.h"
#include "device/exit_status.h"
#include "device/host_devices.h"
#include "device/port_probe.h"
#include "device/port_state.h"

namespace {

// The full screen until the operator ends it; returns the exit status.
int runFullScreen() {
  int status = kl::kExitOk;
  // Said once more, after the terminal is back, when the run never had its port.
  std::string portFailure;
  try {
    kl::HostDevices host;
    kl::Console console;
    kl::TerminalState state(console, host);
    try {
      status = kl::runTerminal(state);
    } catch (...) {
      portFailure = kl::portFailureAtExit(host);
      throw;
    }
    portFailure = kl::portFailureAtExit(host);
  } catch (const kl::TerminationRequested& request) {
    status = kl::exitStatusForSignal(request.signal);
  } catch (const kl::TerminalUnusable& failure) {
    // Said once the terminal is back as it was.
    if (!failure.message.empty()) std::fprintf(stderr, "%s\n", failure.message.c_str());
    status = failure.exitStatus;
  }
  if (!portFailure.empty()) std::fprintf(stderr, "%s\n", portFailure.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // Everything the command line can refuse is refused here, before the terminal, a port or a
  // file is touched.
  const kl::ParseOutcome command = kl::parseCommandLine(argc, argv);
  const kl::KlTestOptions& options = command.options;
  switch (command.action) {
    case kl::CommandLineAction::ShowHelp:
      std::fputs(kl::usageText().c_str(), stdout);
      return kl::kExitOk;
    case kl::CommandLineAction::ShowVersion:
      std::fputs(kl::versionText().c_str(), stdout);
      return kl::kExitOk;
    case kl::CommandLineAction::UsageError:
      std::fprintf(stderr, "kltest: %s\nTry 'kltest --help'.\n", command.error.c_str());
      return kl::kExitUsageError;
    case kl::CommandLineAction::ListPorts:
      kl::setPortDeviceOverrides(options.com1Device, options.com2Device);
      std::fputs(kl::listSerialPorts().c_str(), stdout);
      return kl::kExitOk;
    case kl::CommandLineAction::RunTerminal:
      break;
  }
  if (!options.logPath.empty() || options.summary || !options.chartPath.empty() ||
      options.rangeTest) {
    std::fputs("kltest: this build does not have the record options yet\n", stderr);
    return kl::kExitUsageError;
  }
  kl::setPortDeviceOverrides(options.com1Device, options.com2Device);
  return runFullScreen();
}
