/*
 * Reads kltest's command line into a ParseOutcome: what to do and the options for it, or one line
 * of error. The values go into a Reading, through a table whose rows point at its fields;
 * readOptions fills it, checkCombinations judges the options against each other, and only then are
 * they copied into the outcome. The usage text comes from the same table, so a row added there is
 * both read and listed. The rows hold raw pointers, so the Reading has to stay in place for as
 * long as its table is used.
 */
#include "config/command_line.h"

#include <climits>
#include <string>
#include <vector>

#include "cli/option_table.h"
#include "core/terminal_state.h"
#include "kl_version.h"
#include "record/drive_map.h"

namespace kl {

namespace {

// More than a heading: checkCombinations compares a row's group with this constant to find the
// options that need --range-test. Moving a row into or out of the group changes which command
// lines are refused.
constexpr std::string_view kRangeTestGroup = "Options of the range test (with --range-test):";
// Also a key for the checks: in a live session, options of this group are refused without --gps.
constexpr std::string_view kPositionGroup = "Positions from gpsd:";

// The longest interval or status time-out taken: a day.
constexpr double kLongestWaitSeconds = 86400;

// What the table reads into, beside the options record: the fields that the record keeps in
// another form, and which options were on the command line.
struct Reading {
  // Most rows write straight into this record; its initial values are what an option not given
  // leaves in place.
  KlTestOptions options;
  bool listPorts = false;
  // This and the two percentages are copied into the options only when their option was given, so
  // a 0 here is never taken for a request.
  int toAddress = 0;
  double minDeliveryPercent = 0;
  double minEchoPercent = 0;
  // One flag for each table row, by index. The checks follow every row's `given` pointer without a
  // null test, so the table must not have more rows than this array has places.
  bool given[64] = {};
};

bool readMessageText(std::string_view value, KlTestOptions& options, std::string& why) {
  if (value.empty()) {
    why = "expected a text to send";
    return false;
  }
  for (const char c : value) {
    // The cast keeps bytes above 127, such as those of UTF-8 letters, from counting as negative
    // and being refused where char is signed.
    if (static_cast<unsigned char>(c) < 32) {
      why = "expected characters that can be typed (no control characters)";
      return false;
    }
  }
  options.text = value;
  return true;
}

// The Given options: each by its own reader.
bool readGivenOption(const OptionSpec& spec, std::string_view value, KlTestOptions& options,
                     std::string& why) {
  if (spec.name == "gps") {
    // A bare --gps arrives here as an empty value, since its value is optional. On failure the
    // option is left empty and `why` goes into the error line.
    options.gps = parseGpsdAddress(value, why);
    return options.gps.has_value();
  }
  if (spec.name == "base") {
    options.base = parseGeoPoint(value, why);
    return options.base.has_value();
  }
  if (spec.name == "map") {
    if (value.empty()) {
      why = "expected a file name";
      return false;
    }
    // Checked while the command line is read, so that a wrong ending is refused at once and not
    // after a session has been run.
    if (!mapFormatFor(value)) {
      why = "expected a file ending in .geojson, .json, .kml, .gpx or .svg";
      return false;
    }
    options.mapPath = value;
    return true;
  }
  // Every other Given row ends up here, today only "text". A new Given option needs its own branch
  // above, or its value would become the message text.
  return readMessageText(value, options, why);
}

// kltest's options, in the order the usage lists them; each marks `r.given` at its own index.
std::vector<OptionSpec> optionTable(Reading& r) {
  KlTestOptions& o = r.options;
  // The defaults named in the help texts are only words: no row sets one, so a change of default
  // in the options record has to be repeated here. The limits inside a `rule` are likewise written
  // by hand. Designated initializers must follow the order of OptionSpec's members.
  std::vector<OptionSpec> table{
      {.name = "help",
       .shortName = 'h',
       .unit = OptionUnit::Help,
       .help = "show this help and exit"},
      {.name = "version",
       .shortName = 'V',
       .unit = OptionUnit::Version,
       .help = "show the version and exit"},
      {.name = "list-ports",
       .shortName = 'L',
       .unit = OptionUnit::Switch,
       .field = &r.listPorts,
       .help = "list serial ports and what COM1: and COM2: are"},
      {.name = "com1",
       .unit = OptionUnit::Text,
       .field = &o.com1Device,
       .valueName = "DEVICE",
       .rule = "expected a device path",
       .help = "the device COM1: stands for in this run"},
      {.name = "com2",
       .unit = OptionUnit::Text,
       .field = &o.com2Device,
       .valueName = "DEVICE",
       .rule = "expected a device path",
       .help = "the device COM2: stands for in this run"},
      {.name = "log",
       .unit = OptionUnit::Text,
       .field = &o.logPath,
       .valueName = "FILE",
       .rule = "expected a file name",
       .help = "append a session log (JSON Lines) to FILE"},
      {.name = "summary",
       .unit = OptionUnit::Switch,
       .field = &o.summary,
       .help = "print the link statistics when the session ends"},
      {.name = "chart",
       .unit = OptionUnit::Text,
       .field = &o.chartPath,
       .valueName = "FILE",
       .rule = "expected a file name",
       .help = "write an SVG chart of the session to FILE"},
      {.name = "csv",
       .unit = OptionUnit::Text,
       .field = &o.csvPath,
       .valueName = "FILE",
       .rule = "expected a file name",
       .help = "write every packet's outcome to FILE as CSV"},
      {.name = "report",
       .unit = OptionUnit::Switch,
       .field = &o.report,
       .help = "the summaries of the LOG files given, side by side"},
      {.name = "json",
       .unit = OptionUnit::Switch,
       .field = &o.json,
       .help = "with --report: the comparison as JSON"},
      {.name = "gps",
       .unit = OptionUnit::Given,
       .valueName = "HOST[:PORT]",
       .group = kPositionGroup,
       .help = "positions from gpsd (localhost:2947) on every\nrecord",
       .optionalValue = true},
      {.name = "base",
       .unit = OptionUnit::Given,
       .valueName = "LAT,LON",
       .group = kPositionGroup,
       .help = "measure distances from here (default: the\nfirst fix)"},
      {.name = "band",
       .unit = OptionUnit::Count,
       .field = &o.bandMetres,
       .least = 1,
       .most = kMostBandMetres,
       .valueName = "M",
       .rule = "expected metres from 1 to 100000",
       .group = kPositionGroup,
       .help = "delivery by distance in bands of M metres\n(default 100)"},
      {.name = "range-at",
       .unit = OptionUnit::Percent,
       .field = &o.rangeAtPercent,
       .valueName = "PCT",
       .group = kPositionGroup,
       .help = "the range is where delivery holds PCT (default 90)"},
      {.name = "map",
       .unit = OptionUnit::Given,
       .valueName = "FILE",
       .group = kPositionGroup,
       .help = "write a map: .geojson, .json, .kml, .gpx or .svg"},
      {.name = "range-test",
       .unit = OptionUnit::Switch,
       .field = &o.rangeTest,
       .help = "an unattended range test, no full screen"},
      {.name = "count",
       .unit = OptionUnit::Count,
       .field = &o.count,
       .least = 0,
       .most = INT_MAX,
       .valueName = "N",
       .rule = "expected a number of messages from 0 (until Ctrl+C) to 2147483647",
       .group = kRangeTestGroup,
       .help = "messages to send (default 100; 0: until Ctrl+C)"},
      {.name = "interval",
       .unit = OptionUnit::Seconds,
       .field = &o.intervalSeconds,
       .least = 0,
       .most = kLongestWaitSeconds,
       .valueName = "SECONDS",
       .group = kRangeTestGroup,
       .help = "between the starts of two messages (default 1)"},
      {.name = "to",
       .unit = OptionUnit::Count,
       .field = &r.toAddress,
       .least = 1,
       .most = 15,
       .valueName = "ADDRESS",
       .rule = "expected a unit address from 1 to 15",
       .group = kRangeTestGroup,
       .help = "the remote unit 1..15 (default: RFTST.CFG's)"},
      {.name = "broadcast",
       .unit = OptionUnit::Switch,
       .field = &o.broadcast,
       .group = kRangeTestGroup,
       .help = "send to all units"},
      {.name = "text",
       .unit = OptionUnit::Given,
       .valueName = "TEXT",
       .group = kRangeTestGroup,
       .help = "message text, {n} its number (\"RANGE TEST {n}\")"},
      {.name = "status-timeout",
       .unit = OptionUnit::Seconds,
       .field = &o.statusTimeoutSeconds,
       .least = 0.001,
       .most = kLongestWaitSeconds,
       .valueName = "SECONDS",
       .group = kRangeTestGroup,
       .help = "wait this long for a status (default 5)"},
      {.name = "min-delivery",
       .unit = OptionUnit::Percent,
       .field = &r.minDeliveryPercent,
       .valueName = "PERCENT",
       .group = kRangeTestGroup,
       .help = "exit status 1 below this delivery"},
      {.name = "echo",
       .unit = OptionUnit::Switch,
       .field = &o.echo,
       .group = kRangeTestGroup,
       .help = "await each message's echo from the TO address"},
      {.name = "echo-timeout",
       .unit = OptionUnit::Seconds,
       .field = &o.echoTimeoutSeconds,
       .least = 0.1,
       .most = 600,
       .valueName = "SECONDS",
       .group = kRangeTestGroup,
       .help = "wait this long for an echo (default 5)"},
      {.name = "min-echo",
       .unit = OptionUnit::Percent,
       .field = &r.minEchoPercent,
       .valueName = "PERCENT",
       .group = kRangeTestGroup,
       .help = "exit status 1 below this echo rate"},
      {.name = "responder",
       .unit = OptionUnit::Switch,
       .field = &o.responder,
       .help = "the far end: send every message back, no full screen\n"
               "(takes --count, --log, --summary, --chart, --csv)"},
  };
  // Done after the table is complete, so a row can be inserted anywhere without renumbering.
  for (size_t i = 0; i < table.size() && i < std::size(r.given); ++i) table[i].given = &r.given[i];
  return table;
}

// The checks that need the whole command line.
std::string checkCombinations(const std::vector<OptionSpec>& table, const Reading& r) {
  // A name that is in no row counts as not given, so a misspelt name here would silently turn its
  // check off.
  const auto given = [&](std::string_view name) {
    for (const OptionSpec& spec : table) {
      if (spec.name == name) return *spec.given;
    }
    return false;
  };
  // Only the report takes arguments that are not options.
  if (!r.options.report && !r.options.reportLogs.empty()) {
    return unexpectedArgument(r.options.reportLogs.front());
  }
  // The names --com1 and --com2 may stay because they set which devices the listing shows for
  // COM1: and COM2:. Since --report is a row like the others, it is refused here before its own
  // checks.
  if (r.listPorts) {
    for (const OptionSpec& spec : table) {
      if (*spec.given && spec.name != "list-ports" && spec.name != "com1" && spec.name != "com2") {
        return "--" + std::string(spec.name) + " cannot be combined with --list-ports";
      }
    }
  }
  if (r.options.report) {
    for (const OptionSpec& spec : table) {
      // The other rows are refused, among them --gps and --base. A new option that the report
      // should accept has to be added to this list.
      const bool belongs = spec.name == "report" || spec.name == "json" || spec.name == "chart" ||
                           spec.name == "csv" || spec.name == "map";
      if (*spec.given && !belongs) {
        return "--" + std::string(spec.name) + " cannot be combined with --report";
      }
    }
    if (r.options.reportLogs.empty()) return "--report needs at least one log";
    if (given("chart") && r.options.reportLogs.size() > 1) {
      return "--chart draws one log: give one log with it";
    }
    if (given("map") && r.options.reportLogs.size() > 1) {
      return "--map draws one log: give one log with it";
    }
    // Leaving here is what lets --map go without --gps in a report; the check further down would
    // refuse it.
    return {};
  }
  if (given("json")) return "--json is an option of --report";
  if (r.options.responder) {
    if (r.options.rangeTest) return "--responder and --range-test cannot be combined";
    for (const OptionSpec& spec : table) {
      // The --count option stands in the range test's group but serves the responder too, as the
      // number of echoes to send.
      if (*spec.given && spec.group == kRangeTestGroup && spec.name != "count") {
        return "--" + std::string(spec.name) + " is an option of the range test: it cannot be " +
               "used with --responder";
      }
    }
    return {};
  }
  if (!r.options.rangeTest) {
    for (const OptionSpec& spec : table) {
      // For example "--interval 2" alone is refused: the full-screen terminal has no use for it.
      // The first such row in table order is the one named, not the first one typed.
      if (*spec.given && spec.group == kRangeTestGroup) {
        return "--" + std::string(spec.name) + " is an option of the range test: it needs " +
               "--range-test";
      }
    }
  }
  // --gps is in this group itself, but once it has been read the record holds an address and the
  // loop is skipped.
  if (!r.options.gps) {
    for (const OptionSpec& spec : table) {
      if (*spec.given && spec.group == kPositionGroup) {
        return "--" + std::string(spec.name) + " needs --gps";
      }
    }
  }
  if (given("to") && r.options.broadcast) return "--to and --broadcast cannot be combined";
  if (r.options.echo && r.options.broadcast) {
    return "--echo and --broadcast cannot be combined: a broadcast has no one far end";
  }
  // When both are given without --echo, the message names --echo-timeout only.
  if (!r.options.echo && (given("echo-timeout") || given("min-echo"))) {
    return std::string("--") + (given("echo-timeout") ? "echo-timeout" : "min-echo") +
           " needs --echo";
  }
  if (r.options.echo && r.options.text.find("{n}") == std::string::npos) {
    return "--text needs {n} with --echo, so that each echo names its message";
  }
  // The CSV is written at the start: over the log or the chart it would lose them.
  const std::string& csv = r.options.csvPath;
  // An empty path means that no such file was asked for. Without the first test, a command line
  // naming no files would compare equal and be refused.
  if (!csv.empty() && (csv == r.options.logPath || csv == r.options.chartPath)) {
    return "--csv names the file of --" + std::string{csv == r.options.logPath ? "log" : "chart"};
  }

  // The longest message is the one with the highest number; an endless run leaves room for
  // every number a message can have.
  const long long lastNumber = r.options.count == 0 ? INT_MAX : r.options.count;
  // With "RANGE TEST {n}" and a count of 100 the longest message is "RANGE TEST 100", 14 bytes;
  // with a count of 0 it is "RANGE TEST 2147483647", 21 bytes. If {n} stands in the text twice,
  // both numbers count.
  const std::string longest = rangeTestMessage(r.options.text, lastNumber);
  const size_t limit = r.options.broadcast ? kShortMessageLimit : kMessageLineLimit;
  if (longest.size() > limit) {
    return "--text makes a message of " + std::to_string(longest.size()) + " bytes (number " +
           std::to_string(lastNumber) + "); at most " + std::to_string(limit) +
           (r.options.broadcast ? " with --broadcast" : "") + " go in one message";
  }
  return {};
}

}  // namespace

ParseOutcome parseCommandLine(int argc, char** argv) {
  ParseOutcome outcome;
  Reading r;
  const std::vector<OptionSpec> table = optionTable(r);
  // With an argc of 0 there is no program name to skip, and starting at argv + 1 would put the
  // begin of the range behind its end.
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const auto readGiven = [&r](const OptionSpec& spec, std::string_view value, std::string& why) {
    return readGivenOption(spec, value, r.options, why);
  };
  // Reading stops at the first help, version or fault, so the order typed decides: "--help
  // --bogus" shows the help, "--bogus --help" is a usage error. In these cases the combinations
  // are not checked.
  switch (readOptions(args, table, readGiven, outcome.error, &r.options.reportLogs)) {
    case OptionsOutcome::Help:
      outcome.action = CommandLineAction::ShowHelp;
      return outcome;
    case OptionsOutcome::Version:
      outcome.action = CommandLineAction::ShowVersion;
      return outcome;
    case OptionsOutcome::Error:
      outcome.action = CommandLineAction::UsageError;
      return outcome;
    case OptionsOutcome::Run:
      break;
  }
  // Runs only after a complete reading, because a rule such as --to against --broadcast has to
  // hold in whichever order the two were typed.
  outcome.error = checkCombinations(table, r);
  if (!outcome.error.empty()) {
    outcome.action = CommandLineAction::UsageError;
    return outcome;
  }
  outcome.options = r.options;
  for (const OptionSpec& spec : table) {
    if (!*spec.given) continue;
    if (spec.name == "to") outcome.options.toAddress = r.toAddress;
    if (spec.name == "min-delivery") outcome.options.minDeliveryPercent = r.minDeliveryPercent;
    if (spec.name == "min-echo") outcome.options.minEchoPercent = r.minEchoPercent;
  }
  // The number alone cannot answer this: a typed "--count 100" looks the same as an untouched
  // default of 100.
  const auto countGiven = [&] {
    for (const OptionSpec& spec : table) {
      if (spec.name == "count") return *spec.given;
    }
    return false;
  };
  // The responder runs until stopped unless it is told how many echoes to send.
  if (outcome.options.responder && !countGiven()) outcome.options.count = 0;
  // RunTerminal also stands for the range test and the responder; the flags in outcome.options
  // tell them apart.
  outcome.action = r.listPorts        ? CommandLineAction::ListPorts
                   : r.options.report ? CommandLineAction::Report
                                      : CommandLineAction::RunTerminal;
  return outcome;
}

// Puts the number in place of each {n}: "A{n}B{n}" with 7 gives "A7B7". The search goes on behind
// each mark in the pattern, not in the message being built, and a pattern without a mark comes
// back unchanged.
std::string rangeTestMessage(std::string_view pattern, long long number) {
  static constexpr std::string_view kNumberMark = "{n}";
  const std::string digits = std::to_string(number);
  std::string message;
  size_t from = 0;
  for (size_t at = pattern.find(kNumberMark); at != std::string_view::npos;
       at = pattern.find(kNumberMark, from)) {
    message.append(pattern.substr(from, at - from));
    message += digits;
    from = at + kNumberMark.size();
  }
  // The rest behind the last mark. If the pattern ends with a mark, `from` equals its size, where
  // substr is still allowed and gives an empty text.
  message.append(pattern.substr(from));
  return message;
}

std::string usageText() {
  // The table needs fields to point at, but nothing is read into them here; only names, groups and
  // help texts are used.
  Reading scratch;
  // The exit statuses in this text are written by hand and have to be kept in step with the
  // constants in cli/exit_status.h.
  return "Usage: kltest [OPTION]...\n"
         "  or:  kltest --report [--json] [--chart FILE] [--csv FILE] [--map FILE] LOG...\n"
         "The link-test terminal for Kestrel Link radio data-link units. With no option,\n"
         "the full screen on the port, baud rate and TO address of ./RFTST.CFG.\n"
         "\n" +
         optionsUsage(optionTable(scratch)) +
         "\n"
         "Exit status: 0 ended as asked; 1 the terminal cannot be used, or the range\n"
         "test's delivery fell below --min-delivery or its echo rate below --min-echo;\n"
         "2 a usage error, an output file that cannot be used, or a log that cannot be\n"
         "read; 3 the range test or the responder cannot use the unit or the port, or\n"
         "gpsd cannot be reached; 4 standard output, the log, the chart, the CSV or the\n"
         "map failed; 128+N ended by signal N.\n"
         "Keys, files and examples: man kltest\n";
}

std::string versionText() {
  // KL_VERSION has to be a string literal, as it is joined to its neighbours by the compiler.
  return "kltest " KL_VERSION "\n";
}

}  // namespace kl
