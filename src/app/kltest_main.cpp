// kltest: the link-test terminal for Kestrel Link radio data-link units.
#include <cstdio>

#include "cli/exit_status.h"
#include "config/command_line.h"
#include "device/host_signals.h"
#include "device/port_probe.h"
#include "device/record_files.h"
#include "session/recorded_session.h"
#include "session/report.h"
#include "session/responder.h"

namespace {

// Gathers what every session kind records. The responder, the range test and the interactive
// terminal all get their options through here, so a new recording option has to be copied in this
// one place.
kl::RecordOptions recordOptionsOf(const kl::KlTestOptions& options) {
  kl::RecordOptions record;
  record.logPath = options.logPath;
  record.summary = options.summary;
  record.chartPath = options.chartPath;
  record.csvPath = options.csvPath;
  // `options.gps` may be dereferenced only inside this check. Without it `positions` keeps its
  // defaults, and base, band, range percentage and map path are not passed on.
  if (options.gps) {
    record.positions = {.enabled = true,
                        .gpsd = *options.gps,
                        .base = options.base,
                        .bandMetres = options.bandMetres,
                        .rangeAtPercent = options.rangeAtPercent,
                        .mapPath = options.mapPath};
  }
  return record;
}

// The plan leaves out `minDeliveryPercent`, which main hands to the session as an argument of its
// own, while `minEchoPercent` travels inside the plan.
kl::RangeTestPlan rangeTestPlanOf(const kl::KlTestOptions& options) {
  kl::RangeTestPlan plan;
  plan.count = options.count;
  plan.intervalSeconds = options.intervalSeconds;
  plan.toAddress = options.toAddress;
  plan.broadcast = options.broadcast;
  plan.text = options.text;
  plan.statusTimeoutSeconds = options.statusTimeoutSeconds;
  plan.echo = options.echo;
  plan.echoTimeoutSeconds = options.echoTimeoutSeconds;
  plan.minEchoPercent = options.minEchoPercent;
  return plan;
}

// What only goes to standard output: its failure (a closed pipe, a full disk) is said on standard
// error and the status tells it.
int printOnly(const std::string& text) {
  kl::printStandardOutput(text);
  // Asked only after the text has been printed, since the answer becomes the exit status.
  return kl::reportStandardOutputFailure() ? kl::kExitOutputFailed : kl::kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before any output: under the default action of SIGPIPE, writing to a closed pipe would
  // end the process before printOnly could report it.
  kl::ignoreWriteSignals();
  // Everything the command line can refuse is refused here, before the terminal, a port or a
  // file is touched.
  const kl::ParseOutcome command = kl::parseCommandLine(argc, argv);
  const kl::KlTestOptions& options = command.options;
  switch (command.action) {
    case kl::CommandLineAction::ShowHelp:
      return printOnly(kl::usageText());
    case kl::CommandLineAction::ShowVersion:
      return printOnly(kl::versionText());
    case kl::CommandLineAction::UsageError:
      std::fprintf(stderr, "kltest: %s\nTry 'kltest --help'.\n", command.error.c_str());
      return kl::kExitUsageError;
    case kl::CommandLineAction::ListPorts:
      // This case returns from inside the switch and never reaches the same call below, so the
      // overrides have to be set here before the ports are listed.
      kl::setPortDeviceOverrides(options.com1Device, options.com2Device);
      return printOnly(kl::listSerialPorts());
    case kl::CommandLineAction::Report: {
      const kl::ReportOutcome report = kl::runReport({.logs = options.reportLogs,
                                                      .json = options.json,
                                                      .chartPath = options.chartPath,
                                                      .csvPath = options.csvPath,
                                                      .mapPath = options.mapPath});
      const int printed = printOnly(report.standardOutput);
      std::fputs(report.standardError.c_str(), stderr);
      // The report's own failure outranks a failed print: with `exitStatus` at kExitOk and a full
      // disk the result is kExitOutputFailed, otherwise the report's status stands.
      return report.exitStatus != kl::kExitOk ? report.exitStatus : printed;
    }
    case kl::CommandLineAction::RunTerminal:
      break;
  }
  kl::setPortDeviceOverrides(options.com1Device, options.com2Device);
  // Tested before `rangeTest`, so the responder wins if both are set.
  if (options.responder) {
    return kl::runResponderSession(kl::ResponderPlan{.count = options.count},
                                   recordOptionsOf(options));
  }
  if (options.rangeTest) {
    return kl::runRangeTestSession(rangeTestPlanOf(options), options.minDeliveryPercent,
                                   recordOptionsOf(options));
  }
  return kl::runInteractiveSession(recordOptionsOf(options));
}
