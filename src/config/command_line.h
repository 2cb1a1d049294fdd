// kltest's command line: the options of one run, parsed with GNU conventions into one record.
// Parsing prints nothing and ends nothing; the program's main says what it found and exits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/gps_client.h"
#include "record/distance_bands.h"
#include "record/geodesy.h"

namespace kl {

// Everything the command line asks of one run. The defaults are what kltest does with no
// options: the full-screen terminal on the port RFTST.CFG names, nothing recorded.
struct KlTestOptions {
  // The device "COM1:" or "COM2:" stands for in this run (--com1, --com2), ahead of ./COMn and
  // /dev/ttySn; empty: the usual lookup. RFTST.CFG still holds only the port name.
  std::string com1Device;
  std::string com2Device;

  // --log FILE: the session log (JSON Lines) appended to FILE; empty: no log.
  std::string logPath;
  // --summary: the link statistics go to standard output when the session ends (also whenever
  // a log is kept; always in the range test).
  bool summary = false;
  // --chart FILE: an SVG picture of the run written to FILE at its end; empty: no chart.
  std::string chartPath;
  // --csv FILE: one row per packet outcome, written to FILE at the end (or from the logs).
  std::string csvPath;

  // --report LOG...: the summaries of session logs, compared side by side when there are
  // several; --json: the comparison as one JSON object instead.
  bool report = false;
  bool json = false;
  std::vector<std::string> reportLogs;

  // --gps[=HOST[:PORT]]: positions from gpsd (default localhost:2947) on every record; none: no
  // positions, no socket. The four below are taken only with it.
  std::optional<GpsdAddress> gps;
  // --base LAT,LON: where distances are measured from; none: the session's first fix.
  std::optional<GeoPoint> base;
  // --band M: the width of the delivery-by-distance bands in metres.
  int bandMetres = kDefaultBandMetres;
  // --range-at PCT: the delivery the range figure holds to.
  double rangeAtPercent = kDefaultRangeAtPercent;
  // --map FILE: a map of the packets' outcomes, its format by the extension; empty: no map.
  std::string mapPath;

  // --range-test: the unattended range test instead of the full screen. The fields below are
  // taken only then; the parser refuses them without it.
  bool rangeTest = false;
  // --count N: messages to send; 0 sends until Ctrl+C.
  int count = 100;
  // --interval SECONDS: from the start of one message to the start of the next (an exchange
  // that takes longer is followed at once); 0 sends back to back.
  double intervalSeconds = 1.0;
  // --to ADDRESS: the remote unit 1..15 the messages go to; empty: RFTST.CFG's TO address.
  std::optional<int> toAddress;
  // --broadcast: the messages go to all units (never together with toAddress).
  bool broadcast = false;
  // --text TEXT: the message, with every "{n}" replaced by the message number (from 1); see
  // rangeTestMessage. Its bytes go out as given.
  std::string text = "RANGE TEST {n}";
  // --status-timeout SECONDS: a packet whose status has not come by then counts as no status,
  // and its message ends as ESC ends it. Always more than 0.
  double statusTimeoutSeconds = 5.0;
  // --min-delivery PERCENT (0..100): below this delivery the range test ends with
  // kExitBelowMinDelivery; empty: the delivery does not decide the exit status.
  std::optional<double> minDeliveryPercent;
  // --echo: each message's echo from the TO address is awaited up to --echo-timeout SECONDS
  // (0.1..600) and counted; the text must name its message with "{n}".
  bool echo = false;
  double echoTimeoutSeconds = 5.0;
  // --min-echo PERCENT (with --echo): below this echo rate the range test ends with
  // kExitBelowMinDelivery.
  std::optional<double> minEchoPercent;

  // --responder: the far end, headless: every whole message addressed to this unit is sent back
  // to its source. Takes --count (echoes, then exit; count is 0, until stopped, without it),
  // --log, --summary and --chart; no other option of the range test.
  bool responder = false;
};

enum class CommandLineAction {
  RunTerminal,  // the full-screen terminal, or the range test when options.rangeTest
  ShowHelp,     // usageText() on standard output, exit status 0
  ShowVersion,  // versionText() on standard output, exit status 0
  ListPorts,    // the serial devices and the port names on standard output, exit status 0
  Report,       // the report of options.reportLogs: no terminal, port or unit
  UsageError,   // `error` and "Try 'kltest --help'." on standard error, exit status 2
};

struct ParseOutcome {
  CommandLineAction action = CommandLineAction::RunTerminal;
  KlTestOptions options;
  // For UsageError: the one line that names the problem, without the "kltest: " in front.
  std::string error;
};

// The command line as main receives it (argv[0] is the program's name). Leaves argv as it was;
// uses getopt_long, so it is not to be called from two threads at once.
ParseOutcome parseCommandLine(int argc, char** argv);

// The range test's message number `number`: `pattern` with every "{n}" replaced by the number.
std::string rangeTestMessage(std::string_view pattern, long long number);

// The usage: one option a line, the range test's own options apart.
std::string usageText();
// "kltest VERSION\n".
std::string versionText();

}  // namespace kl
