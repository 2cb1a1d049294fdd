// kltest: the link-test terminal for Kestrel Link radio data-link units.
#include <cstdio>

#include "cli/exit_status.h"
#include "config/command_line.h"
#include "device/port_probe.h"
#include "session/recorded_session.h"
#include "session/report.h"

namespace {

kl::RecordOptions recordOptionsOf(const kl::KlTestOptions& options) {
  kl::RecordOptions record;
  record.logPath = options.logPath;
  record.summary = options.summary;
  record.chartPath = options.chartPath;
  record.csvPath = options.csvPath;
  return record;
}

kl::RangeTestPlan rangeTestPlanOf(const kl::KlTestOptions& options) {
  kl::RangeTestPlan plan;
  plan.count = options.count;
  plan.intervalSeconds = options.intervalSeconds;
  plan.toAddress = options.toAddress;
  plan.broadcast = options.broadcast;
  plan.text = options.text;
  plan.statusTimeoutSeconds = options.statusTimeoutSeconds;
  return plan;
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
    case kl::CommandLineAction::Report: {
      const kl::ReportOutcome report = kl::runReport({.logs = options.reportLogs,
                                                      .json = options.json,
                                                      .chartPath = options.chartPath,
                                                      .csvPath = options.csvPath});
      std::fputs(report.standardOutput.c_str(), stdout);
      std::fputs(report.standardError.c_str(), stderr);
      return report.exitStatus;
    }
    case kl::CommandLineAction::RunTerminal:
      break;
  }
  kl::setPortDeviceOverrides(options.com1Device, options.com2Device);
  if (options.rangeTest) {
    return kl::runRangeTestSession(rangeTestPlanOf(options), options.minDeliveryPercent,
                                   recordOptionsOf(options));
  }
  return kl::runInteractiveSession(recordOptionsOf(options));
}
