// kltest: the link-test terminal for Kestrel Link radio data-link units.
#include <cstdio>

#include "config/command_line.h"
#include "core/startup.h"
#include "core/terminal_state.h"
#include "device/exit_status.h"
#include "device/host_devices.h"

int main(int argc, char** argv) {
  // Everything the command line can refuse is refused here, before the terminal, a port or a
  // file is touched.
  const kl::ParseOutcome command = kl::parseCommandLine(argc, argv);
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
    case kl::CommandLineAction::RunTerminal:
      break;
  }
  const kl::KlTestOptions& options = command.options;
  if (command.action == kl::CommandLineAction::ListPorts || !options.com1Device.empty() ||
      !options.com2Device.empty() || !options.logPath.empty() || options.summary ||
      !options.chartPath.empty() || options.rangeTest) {
    std::fputs("kltest: this build does not have the port and record options yet\n", stderr);
    return kl::kExitUsageError;
  }

  try {
    kl::HostDevices host;
    kl::Console console;
    kl::TerminalState state(console, host);
    return kl::runTerminal(state);
  } catch (const kl::TerminationRequested& request) {
    return kl::exitStatusForSignal(request.signal);
  } catch (const kl::TerminalUnusable& failure) {
    // Said once the terminal is back as it was.
    if (!failure.message.empty()) std::fprintf(stderr, "%s\n", failure.message.c_str());
    return failure.exitStatus;
  }
}
