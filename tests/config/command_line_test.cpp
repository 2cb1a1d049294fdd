/*
 * Checks what a kltest command line turns into: an action with its options, or a usage error with
 * its message. parse() builds an argument vector and calls parseCommandLine, and the parameter
 * tables pair arguments with a predicate, an action or the error text. Two of the suites are
 * instantiated a second time for the echo and responder options and reuse the same test bodies.
 * The range test's message is checked for its length limits and for how its number is filled in.
 * The usage tests hold usageText() against a fixed list and against the manual page in the source
 * tree.
 */
#include "config/command_line.h"

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <initializer_list>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

// The command line "kltest ARGS...", parsed.
ParseOutcome parse(const std::vector<std::string>& args) {
  // The program name takes the first place, as in main, so the arguments under test start at index
  // 1.
  std::vector<std::string> storage{"kltest"};
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into the strings of `storage`, so they are taken only once it is complete:
  // adding a string later could move the others and leave the pointers dangling.
  for (std::string& arg : storage) argv.push_back(arg.data());
  // Closes the vector with a null pointer, as main's argv is closed. The count passed below comes
  // from `storage` and so leaves it out.
  argv.push_back(nullptr);
  return parseCommandLine(static_cast<int>(storage.size()), argv.data());
}

// One string per command line, with a space between arguments. It serves only to build the names
// of the test cases.
std::string joined(const std::vector<std::string>& args) {
  std::string text;
  for (const std::string& arg : args) text += (text.empty() ? "" : " ") + arg;
  return text;
}

// Fixes the defaults that the other tests and the range test itself start from. A changed default
// has to be changed here too.
TEST(CommandLine, NoOptionRunsTheTerminalWithNothingRecorded) {
  const ParseOutcome outcome = parse({});
  ASSERT_EQ(outcome.action, CommandLineAction::RunTerminal) << outcome.error;
  const KlTestOptions& o = outcome.options;
  EXPECT_EQ(o.com1Device, "");
  EXPECT_EQ(o.com2Device, "");
  EXPECT_EQ(o.logPath, "");
  EXPECT_FALSE(o.summary);
  EXPECT_EQ(o.chartPath, "");
  EXPECT_FALSE(o.rangeTest);
  EXPECT_EQ(o.count, 100);
  EXPECT_EQ(o.intervalSeconds, 1.0);
  // An optional and not a number, because "not given" must differ from a given value. The same
  // holds for the minimum delivery below, where 0 percent is a value the user may ask for.
  EXPECT_FALSE(o.toAddress.has_value());
  EXPECT_FALSE(o.broadcast);
  EXPECT_EQ(o.text, "RANGE TEST {n}");
  EXPECT_EQ(o.statusTimeoutSeconds, 5.0);
  EXPECT_FALSE(o.minDeliveryPercent.has_value());
}

// A row gives the arguments, a predicate over the parsed options and a description that is printed
// when the predicate fails. The predicate lets each row look at just the fields it concerns.
struct AcceptedCase {
  std::vector<std::string> args;
  std::function<bool(const KlTestOptions&)> holds;
  std::string what;
};

// gtest shows the case, not the bytes of the record.
[[maybe_unused]] void PrintTo(const AcceptedCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args);
}

class AcceptedOptions : public ::testing::TestWithParam<AcceptedCase> {};

// The body shared by both AcceptedOptions tables. Each row must lead to RunTerminal, so command
// lines that end in a report, a port list or a help text belong in other suites.
TEST_P(AcceptedOptions, LandInTheirField) {
  const ParseOutcome outcome = parse(GetParam().args);
  // Stops the case on a wrong action and prints the parser's error, which says more than a failed
  // predicate on options that were never completed.
  ASSERT_EQ(outcome.action, CommandLineAction::RunTerminal) << outcome.error;
  EXPECT_TRUE(GetParam().holds(outcome.options)) << GetParam().what;
}

// Kept at namespace scope so that the lambda in the first row can read it without a capture.
const std::string kById = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K1VQK-if00-port0";

// The rows cover the ways to write a value, the limits of each range and how options affect one
// another. Limits appear as accepted values here and one step further out among the refused ones:
// --to takes 1 and 15 here, and 0 and 16 fail there.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, AcceptedOptions,
    ::testing::Values(
        AcceptedCase{{"--com1", kById},
                     [](const KlTestOptions& o) { return o.com1Device == kById; },
                     "--com1 DEVICE"},
        AcceptedCase{{"--com2=/dev/ttyUSB1"},
                     [](const KlTestOptions& o) {
                       // Looks at the other port as well, so an override stored in the wrong field
                       // is noticed.
                       return o.com2Device == "/dev/ttyUSB1" && o.com1Device.empty();
                     },
                     "--com2=DEVICE"},
        AcceptedCase{{"--log", "run.jsonl", "--summary", "--chart=run.svg"},
                     [](const KlTestOptions& o) {
                       // Log, summary and chart are not tied to the range test, so the row also
                       // checks that they do not switch it on.
                       return o.logPath == "run.jsonl" && o.summary && o.chartPath == "run.svg" &&
                              !o.rangeTest;
                     },
                     "the records of an interactive session"},
        AcceptedCase{{"--log", "first", "--log", "second"},
                     [](const KlTestOptions& o) { return o.logPath == "second"; },
                     "the last of a repeated option counts"},
        AcceptedCase{{"--sum", "--range-t"},
                     [](const KlTestOptions& o) { return o.summary && o.rangeTest; },
                     "an unambiguous start of a long name"},
        AcceptedCase{{"--count", "20", "--range-test"},
                     [](const KlTestOptions& o) { return o.rangeTest && o.count == 20; },
                     "--range-test after its options"},
        AcceptedCase{{"--range-test", "--count", "0"},
                     [](const KlTestOptions& o) { return o.count == 0; },
                     "--count 0: until Ctrl+C"},
        AcceptedCase{{"--range-test", "--count=2147483647"},
                     [](const KlTestOptions& o) { return o.count == 2147483647; },
                     "the largest count"},
        AcceptedCase{{"--range-test", "--interval", "0.2"},
                     [](const KlTestOptions& o) { return o.intervalSeconds == 0.2; },
                     "a fraction of a second"},
        AcceptedCase{{"--range-test", "--interval=0"},
                     [](const KlTestOptions& o) { return o.intervalSeconds == 0; },
                     "back to back"},
        AcceptedCase{{"--range-test", "--interval", "86400"},
                     [](const KlTestOptions& o) { return o.intervalSeconds == 86400; },
                     "the longest interval"},
        AcceptedCase{{"--range-test", "--to", "1"},
                     [](const KlTestOptions& o) { return o.toAddress == 1; },
                     "the lowest address"},
        AcceptedCase{{"--range-test", "--to", "15"},
                     [](const KlTestOptions& o) { return o.toAddress == 15 && !o.broadcast; },
                     "the highest address"},
        AcceptedCase{{"--range-test", "--broadcast"},
                     [](const KlTestOptions& o) { return o.broadcast && !o.toAddress; },
                     "--broadcast"},
        AcceptedCase{{"--range-test", "--text", "HELLO {n} \xB0\xDB"},
                     [](const KlTestOptions& o) { return o.text == "HELLO {n} \xB0\xDB"; },
                     "a text with bytes of the upper half"},
        AcceptedCase{{"--range-test", "--status-timeout", "0.5"},
                     [](const KlTestOptions& o) { return o.statusTimeoutSeconds == 0.5; },
                     "a short status time-out"},
        AcceptedCase{{"--range-test", "--min-delivery", "95.5"},
                     [](const KlTestOptions& o) { return o.minDeliveryPercent == 95.5; },
                     "a fractional percentage"},
        AcceptedCase{{"--range-test", "--min-delivery=0"},
                     [](const KlTestOptions& o) { return o.minDeliveryPercent == 0.0; },
                     "0 percent"},
        AcceptedCase{{"--range-test", "--min-delivery", "90%"},
                     [](const KlTestOptions& o) { return o.minDeliveryPercent == 90.0; },
                     "a percentage with its sign"},
        AcceptedCase{{"--range-test", "--min-delivery", "100"},
                     [](const KlTestOptions& o) { return o.minDeliveryPercent == 100.0; },
                     "100 percent"},
        AcceptedCase{{"--"},
                     [](const KlTestOptions& o) { return !o.rangeTest; },
                     "a lone -- ends the options"},
        AcceptedCase{{"--gps"},
                     [](const KlTestOptions& o) {
                       // A bare --gps fills in host and port and leaves the related options at
                       // their defaults: no base, bands of 100 metres, the range at 90 percent and
                       // no map.
                       return o.gps && o.gps->host == "localhost" && o.gps->port == 2947 &&
                              !o.base && o.bandMetres == 100 && o.rangeAtPercent == 90 &&
                              o.mapPath.empty();
                     },
                     "gpsd on localhost:2947 by default"},
        AcceptedCase{{"--gps=gpsbox:3000"},
                     [](const KlTestOptions& o) {
                       // The attached value is split at the colon into a host and a port number.
                       return o.gps && o.gps->host == "gpsbox" && o.gps->port == 3000;
                     },
                     "gpsd's host and port"},
        AcceptedCase{{"--gps", "--log", "x"},
                     [](const KlTestOptions& o) {
                       // The value of --gps is optional, so only one attached with = belongs to
                       // it. The --log that follows has to be read as an option with its own value
                       // x.
                       return o.gps && o.gps->host == "localhost" && o.logPath == "x";
                     },
                     "the word after a bare --gps is not its value"},
        AcceptedCase{{"--range-test", "--gps", "--base", "-33.8568,151.2153", "--band=250",
                      "--range-at", "75", "--map", "drive.KML"},
                     [](const KlTestOptions& o) {
                       // Comparing with == is sound because the number read from the text and the
                       // literal here both round to the nearest double. The base starts with a
                       // minus sign and is still taken as a value, and the map's ending is
                       // accepted in capitals.
                       return o.base && o.base->lat == -33.8568 && o.base->lon == 151.2153 &&
                              o.bandMetres == 250 && o.rangeAtPercent == 75 &&
                              o.mapPath == "drive.KML";
                     },
                     "the base, the band, the range's percentage and the map"}),
    [](const ::testing::TestParamInfo<AcceptedCase>& info) {
      // gtest needs a name for each case that is unique within its instantiation. The index
      // guarantees that even if two command lines were spelled out alike.
      return "Case" + std::to_string(info.index) + test::spelledOut(joined(info.param.args));
    });

// For command lines where the chosen action is what matters. The options that came with it are not
// compared.
struct ActionCase {
  std::vector<std::string> args;
  CommandLineAction action;
};

// gtest shows the case, not the bytes of the record.
[[maybe_unused]] void PrintTo(const ActionCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args);
}

class Actions : public ::testing::TestWithParam<ActionCase> {};

TEST_P(Actions, AreChosenByTheirOptions) {
  const ParseOutcome outcome = parse(GetParam().args);
  // The parser's error is printed along with a mismatch, since an unexpected UsageError is best
  // explained by its own text.
  EXPECT_EQ(outcome.action, GetParam().action) << outcome.error;
}

// A --report command line and what should come of it. The logs are the bare words, in the order
// typed, and the last two fields are the output files of --chart and --csv.
struct ReportCase {
  std::vector<std::string> args;
  std::vector<std::string> logs;
  bool json;
  std::string chart;
  std::string csv;
};

// gtest finds this overload through the type's namespace when it prints a parameter.
[[maybe_unused]] void PrintTo(const ReportCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args);
}

class ReportCommandLines : public ::testing::TestWithParam<ReportCase> {};

// Bare words are accepted only together with --report: without it the same word is an unexpected
// argument, as the refused cases show.
TEST_P(ReportCommandLines, TakeTheLogsInTheirOrderWhereverTheOptionsStand) {
  const ParseOutcome outcome = parse(GetParam().args);
  // An assertion, because the fields below mean something only once the line was accepted as a
  // report.
  ASSERT_EQ(outcome.action, CommandLineAction::Report) << outcome.error;
  EXPECT_EQ(outcome.options.reportLogs, GetParam().logs);
  EXPECT_EQ(outcome.options.json, GetParam().json);
  EXPECT_EQ(outcome.options.chartPath, GetParam().chart);
  EXPECT_EQ(outcome.options.csvPath, GetParam().csv);
}

// Options may stand before, between or after the logs. In the fourth row "--" ends the options, so
// --json and - are taken as log names and the json flag stays false. The last row shows that
// shortened names work here too, --rep for --report and --js for --json.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ReportCommandLines,
    ::testing::Values(ReportCase{{"--report", "a.jsonl"}, {"a.jsonl"}, false, "", ""},
                      ReportCase{{"a.jsonl", "--report", "b.jsonl", "--json", "c.jsonl"},
                                 {"a.jsonl", "b.jsonl", "c.jsonl"},
                                 true,
                                 "",
                                 ""},
                      ReportCase{{"--report", "run.jsonl", "--chart", "run.svg", "--csv=run.csv"},
                                 {"run.jsonl"},
                                 false,
                                 "run.svg",
                                 "run.csv"},
                      ReportCase{{"--report", "--", "--json", "-"}, {"--json", "-"}, false, "", ""},
                      ReportCase{{"--rep", "x", "--js"}, {"x"}, true, "", ""}),
    [](const ::testing::TestParamInfo<ReportCase>& info) {
      // There is no index in these names, so two rows must not spell out to the same text: gtest
      // rejects duplicate parameter names.
      return test::spelledOut(joined(info.param.args));
    });

// In "-Lh" both letters are read and the later h turns the port list into the help text. For -V
// after "--range-test --to 3" the earlier options are still checked, and they are valid.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, Actions,
    ::testing::Values(ActionCase{{"-h"}, CommandLineAction::ShowHelp},
                      ActionCase{{"--help"}, CommandLineAction::ShowHelp},
                      ActionCase{{"-V"}, CommandLineAction::ShowVersion},
                      ActionCase{{"--version"}, CommandLineAction::ShowVersion},
                      ActionCase{{"-L"}, CommandLineAction::ListPorts},
                      ActionCase{{"--list-ports"}, CommandLineAction::ListPorts},
                      // Help and version answer at once, as GNU programs do: what follows them
                      // is not looked at, what came before them is.
                      ActionCase{{"--help", "--bogus"}, CommandLineAction::ShowHelp},
                      ActionCase{{"--range-test", "--to", "3", "-V"},
                                 CommandLineAction::ShowVersion},
                      ActionCase{{"--bogus", "--help"}, CommandLineAction::UsageError},
                      ActionCase{{"-Lh"}, CommandLineAction::ShowHelp}),
    [](const ::testing::TestParamInfo<ActionCase>& info) {
      return test::spelledOut(joined(info.param.args));
    });

// The device options may stand on either side of -L. They are of use to the port list, unlike
// --log or --summary, which are refused together with it.
TEST(CommandLine, ListPortsTakesTheDeviceOverrides) {
  const ParseOutcome outcome = parse({"--com2", "/dev/ttyUSB0", "-L", "--com1=/dev/ttyACM0"});
  ASSERT_EQ(outcome.action, CommandLineAction::ListPorts) << outcome.error;
  EXPECT_EQ(outcome.options.com1Device, "/dev/ttyACM0");
  EXPECT_EQ(outcome.options.com2Device, "/dev/ttyUSB0");
}

// A row pairs arguments with the whole message that should answer them.
struct RefusedCase {
  std::vector<std::string> args;
  std::string error;
};

// gtest shows the case, not the bytes of the record.
[[maybe_unused]] void PrintTo(const RefusedCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args);
}

// Covers unknown and ambiguous names, missing or surplus values, values out of range and options
// that do not go together.
class RefusedCommandLines : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedCommandLines, NameTheProblemInOneLine) {
  const ParseOutcome outcome = parse(GetParam().args);
  EXPECT_EQ(outcome.action, CommandLineAction::UsageError);
  // Compares the whole text, so rewording a message in the parser means changing its rows here.
  EXPECT_EQ(outcome.error, GetParam().error);
}

// A shortened name is refused with all its candidates: --co fits --com1, --com2 and --count.
// Control characters in what the user typed come back as text, so an escape byte shows as \x1B.
// Options that depend on another are refused without it, as --count is without --range-test, and
// the order of two conflicting options does not change the message. A report takes several logs
// but a chart draws one, so two logs with --chart fail.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, RefusedCommandLines,
    ::testing::Values(
        RefusedCase{{"--bogus"}, "unknown option '--bogus'"},
        RefusedCase{{"--bogus=1"}, "unknown option '--bogus'"},
        RefusedCase{{"-x"}, "unknown option '-x'"}, RefusedCase{{"-Lq"}, "unknown option '-q'"},
        RefusedCase{{"--co=3"}, "ambiguous option '--co' (--com1, --com2, --count)"},
        RefusedCase{{"--range-test", "--t", "3"}, "ambiguous option '--t' (--to, --text)"},
        RefusedCase{{"--summary=yes"}, "option --summary takes no value"},
        RefusedCase{{"--help=me"}, "option --help takes no value"},
        RefusedCase{{"--log"}, "option --log needs a value"},
        RefusedCase{{"--range-test", "--count"}, "option --count needs a value"},
        RefusedCase{{"COM1:"}, "unexpected argument 'COM1:'"},
        RefusedCase{{"--summary", "--", "--help"}, "unexpected argument '--help'"},
        RefusedCase{{"-"}, "unexpected argument '-'"},
        RefusedCase{{"\x1b[31m"}, "unexpected argument '\\x1B[31m'"},
        RefusedCase{{"--com1="}, "invalid value '' for --com1: expected a device path"},
        RefusedCase{{"--com2", ""}, "invalid value '' for --com2: expected a device path"},
        RefusedCase{{"--log="}, "invalid value '' for --log: expected a file name"},
        RefusedCase{{"--chart", ""}, "invalid value '' for --chart: expected a file name"},
        RefusedCase{{"--range-test", "--count", "-1"},
                    "invalid value '-1' for --count: expected a number of messages from 0 (until "
                    "Ctrl+C) to 2147483647"},
        RefusedCase{{"--range-test", "--count", "2147483648"},
                    "invalid value '2147483648' for --count: expected a number of messages from 0 "
                    "(until Ctrl+C) to 2147483647"},
        RefusedCase{{"--range-test", "--count", "1.5"},
                    "invalid value '1.5' for --count: expected a number of messages from 0 (until "
                    "Ctrl+C) to 2147483647"},
        RefusedCase{{"--range-test", "--count", " 5"},
                    "invalid value ' 5' for --count: expected a number of messages from 0 (until "
                    "Ctrl+C) to 2147483647"},
        RefusedCase{{"--range-test", "--interval", "-0.1"},
                    "invalid value '-0.1' for --interval: expected seconds from 0 to 86400"},
        RefusedCase{{"--range-test", "--interval", "86401"},
                    "invalid value '86401' for --interval: expected seconds from 0 to 86400"},
        RefusedCase{{"--range-test", "--interval", "inf"},
                    "invalid value 'inf' for --interval: expected seconds from 0 to 86400"},
        RefusedCase{{"--range-test", "--interval", "nan"},
                    "invalid value 'nan' for --interval: expected seconds from 0 to 86400"},
        RefusedCase{{"--range-test", "--interval", "1s"},
                    "invalid value '1s' for --interval: expected seconds from 0 to 86400"},
        RefusedCase{{"--range-test", "--interval", "0,5"},
                    "invalid value '0,5' for --interval: expected seconds from 0 to 86400"},
        RefusedCase{{"--range-test", "--to", "0"},
                    "invalid value '0' for --to: expected a unit address from 1 to 15"},
        RefusedCase{{"--range-test", "--to", "16"},
                    "invalid value '16' for --to: expected a unit address from 1 to 15"},
        RefusedCase{{"--range-test", "--to", "x"},
                    "invalid value 'x' for --to: expected a unit address from 1 to 15"},
        RefusedCase{{"--range-test", "--status-timeout", "0"},
                    "invalid value '0' for --status-timeout: expected seconds from 0.001 to 86400"},
        RefusedCase{
            {"--range-test", "--status-timeout", "1e300"},
            "invalid value '1e300' for --status-timeout: expected seconds from 0.001 to 86400"},
        RefusedCase{
            {"--range-test", "--min-delivery", "100.5"},
            "invalid value '100.5' for --min-delivery: expected a percentage from 0 to 100"},
        RefusedCase{{"--range-test", "--min-delivery", "-1"},
                    "invalid value '-1' for --min-delivery: expected a percentage from 0 to 100"},
        RefusedCase{{"--range-test", "--min-delivery", "90%%"},
                    "invalid value '90%%' for --min-delivery: expected a percentage from 0 to 100"},
        RefusedCase{{"--range-test", "--text", ""},
                    "invalid value '' for --text: expected a text to send"},
        RefusedCase{{"--range-test", "--text", "two\nlines"},
                    "invalid value 'two\\x0Alines' for --text: expected characters that can be "
                    "typed (no control characters)"},
        // What the user typed is shown, never played to the terminal.
        RefusedCase{{"--\x1b[2J"}, "unknown option '--\\x1B[2J'"},
        RefusedCase{{"--range-test", "--to", "\x1b]0;x\x07"},
                    "invalid value '\\x1B]0;x\\x07' for --to: expected a unit address from 1 to "
                    "15"},
        RefusedCase{{"--count", "5"},
                    "--count is an option of the range test: it needs --range-test"},
        RefusedCase{{"--interval", "1"},
                    "--interval is an option of the range test: it needs --range-test"},
        RefusedCase{{"--to", "3"}, "--to is an option of the range test: it needs --range-test"},
        RefusedCase{{"--broadcast"},
                    "--broadcast is an option of the range test: it needs --range-test"},
        RefusedCase{{"--text", "x"},
                    "--text is an option of the range test: it needs --range-test"},
        RefusedCase{{"--status-timeout", "1"},
                    "--status-timeout is an option of the range test: it needs --range-test"},
        RefusedCase{{"--log", "x", "--min-delivery", "90"},
                    "--min-delivery is an option of the range test: it needs --range-test"},
        RefusedCase{{"--gps=host:0"},
                    "invalid value 'host:0' for --gps: expected a port from 1 to 65535"},
        RefusedCase{{"--gps=a b"},
                    "invalid value 'a b' for --gps: expected HOST or HOST:PORT, such as "
                    "localhost:2947"},
        RefusedCase{{"--gps", "--base", "91,0"},
                    "invalid value '91,0' for --base: " +
                        [] {
                          // Takes the reason from parseGeoPoint itself, so this row checks that
                          // the reason is passed on after "--base: " without fixing its wording. A
                          // latitude of 91 is beyond the pole.
                          std::string why;
                          // Called only for the text it leaves in `why`, so its result is not
                          // used.
                          parseGeoPoint("91,0", why);
                          return why;
                        }()},
        RefusedCase{{"--gps", "--band", "0"},
                    "invalid value '0' for --band: expected metres from 1 to 100000"},
        RefusedCase{{"--gps", "--band", "100001"},
                    "invalid value '100001' for --band: expected metres from 1 to 100000"},
        RefusedCase{{"--gps", "--range-at", "101"},
                    "invalid value '101' for --range-at: expected a percentage from 0 to 100"},
        RefusedCase{{"--gps", "--map", "drive.png"},
                    "invalid value 'drive.png' for --map: expected a file ending in .geojson, "
                    ".json, .kml, .gpx or .svg"},
        RefusedCase{{"--gps", "--map="}, "invalid value '' for --map: expected a file name"},
        RefusedCase{{"--base", "45,7"}, "--base needs --gps"},
        RefusedCase{{"--band", "50"}, "--band needs --gps"},
        RefusedCase{{"--range-test", "--range-at", "80"}, "--range-at needs --gps"},
        RefusedCase{{"--map", "drive.gpx"}, "--map needs --gps"},
        RefusedCase{{"--range-test", "--to", "3", "--broadcast"},
                    "--to and --broadcast cannot be combined"},
        RefusedCase{{"--broadcast", "--range-test", "--to=3"},
                    "--to and --broadcast cannot be combined"},
        RefusedCase{{"-L", "--log", "x"}, "--log cannot be combined with --list-ports"},
        RefusedCase{{"--range-test", "--list-ports"},
                    "--range-test cannot be combined with --list-ports"},
        RefusedCase{{"--summary", "-L"}, "--summary cannot be combined with --list-ports"},
        RefusedCase{{"--report"}, "--report needs at least one log"},
        RefusedCase{{"--report", "--json", "--csv", "all.csv"}, "--report needs at least one log"},
        RefusedCase{{"--report", "a.jsonl", "--log", "b.jsonl"},
                    "--log cannot be combined with --report"},
        RefusedCase{{"--report", "a.jsonl", "--range-test"},
                    "--range-test cannot be combined with --report"},
        RefusedCase{{"a.jsonl", "--report", "--summary"},
                    "--summary cannot be combined with --report"},
        RefusedCase{{"--report", "a.jsonl", "b.jsonl", "--chart", "c.svg"},
                    "--chart draws one log: give one log with it"},
        RefusedCase{{"--json", "a.jsonl"}, "unexpected argument 'a.jsonl'"},
        RefusedCase{{"--json"}, "--json is an option of --report"},
        RefusedCase{{"--range-test", "--json"}, "--json is an option of --report"},
        RefusedCase{{"--csv="}, "invalid value '' for --csv: expected a file name"},
        RefusedCase{{"--log", "run", "--csv", "run"}, "--csv names the file of --log"},
        RefusedCase{{"--range-test", "--chart=run", "--csv=run"},
                    "--csv names the file of --chart"},
        RefusedCase{{"-L", "--csv", "x.csv"}, "--csv cannot be combined with --list-ports"},
        RefusedCase{{"--report", "-L", "a.jsonl"},
                    "--report cannot be combined with --list-ports"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) {
      // The index keeps the names apart, because arguments that differ only in unusual characters
      // could spell out alike.
      return "Case" + std::to_string(info.index) + test::spelledOut(joined(info.param.args));
    });

// The range test's text must fit the message line once "{n}" holds the highest message number.
struct TextLengthCase {
  // Options added after --text. They matter because --count sets how many digits the number may
  // need and --broadcast lowers the limit.
  std::vector<std::string> extra;
  size_t length;  // of the text without "{n}"
  // Adds "{n}" to the text, which then takes as many bytes as the highest message number has
  // digits.
  bool withNumber;
  bool accepted;
  std::string what;
};

// gtest shows the case, not the bytes of the record.
[[maybe_unused]] void PrintTo(const TextLengthCase& c, std::ostream* out) {
  *out << c.what;
}

// Its cases share the prefix --range-test --text, and the body builds the text from a length, so
// the rows can be read as sums.
class RangeTestTextLength : public ::testing::TestWithParam<TextLengthCase> {};

TEST_P(RangeTestTextLength, IsCheckedWithTheHighestMessageNumber) {
  const TextLengthCase& c = GetParam();
  // The text is a run of the letter A of the given length, with the number mark after it where the
  // row asks for one.
  std::vector<std::string> args{"--range-test", "--text",
                                std::string(c.length, 'A') + (c.withNumber ? "{n}" : "")};
  args.insert(args.end(), c.extra.begin(), c.extra.end());
  const ParseOutcome outcome = parse(args);
  if (c.accepted) {
    // The description is printed with the error, because the arguments alone, a long run of one
    // letter, would say little.
    EXPECT_EQ(outcome.action, CommandLineAction::RunTerminal) << c.what << ": " << outcome.error;
  } else {
    EXPECT_EQ(outcome.action, CommandLineAction::UsageError) << c.what;
    // Only the start of the message is compared, since the length and the limit after it differ
    // from row to row. The next test checks the complete wording.
    EXPECT_EQ(outcome.error.rfind("--text makes a message of ", 0), 0u) << outcome.error;
  }
}

// The limit is 79 bytes, or 30 with --broadcast, and the mark counts as the digits of the highest
// number. With the default 100 messages 76 + 3 = 79 fits and 77 + 3 = 80 does not. With --count 10
// the same 78 letters that fit for nine messages need 78 + 2 = 80. --count 0 has no last message,
// so ten digits are set aside: 69 + 10 = 79 fits. A broadcast of 99 messages allows 28 + 2 = 30.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, RangeTestTextLength,
    ::testing::Values(
        TextLengthCase{{}, 79, false, true, "79 bytes fill the line"},
        TextLengthCase{{}, 80, false, false, "80 bytes do not fit"},
        TextLengthCase{{}, 76, true, true, "the default 100 messages: 76 + 3 digits"},
        TextLengthCase{{}, 77, true, false, "the default 100 messages: 77 + 3 digits"},
        TextLengthCase{{"--count", "9"}, 78, true, true, "nine messages: one digit"},
        TextLengthCase{{"--count", "10"}, 78, true, false, "ten messages: two digits"},
        TextLengthCase{{"--count", "0"}, 69, true, true, "until Ctrl+C: room for ten digits"},
        TextLengthCase{{"--count", "0"}, 70, true, false, "until Ctrl+C: ten digits too many"},
        TextLengthCase{{"--broadcast"}, 30, false, true, "a broadcast of one packet"},
        TextLengthCase{{"--broadcast"}, 31, false, false, "a broadcast longer than one packet"},
        TextLengthCase{{"--broadcast", "--count", "99"}, 28, true, true, "broadcast: 28 + 2"},
        TextLengthCase{{"--broadcast", "--count", "100"}, 28, true, false, "broadcast: 28 + 3"}),
    [](const ::testing::TestParamInfo<TextLengthCase>& info) {
      // Says in the name whether the row should fit, since the text itself would make the name too
      // long to read.
      return "Case" + std::to_string(info.index) + (info.param.accepted ? "Fits" : "TooLong");
    });

TEST(CommandLine, TooLongTextSaysHowLongAndTheLimit) {
  // There is no "{n}" in this text, yet the message still names number 100, the last one of the
  // default count.
  EXPECT_EQ(parse({"--range-test", "--broadcast", "--text", std::string(31, 'B')}).error,
            "--text makes a message of 31 bytes (number 100); at most 30 with --broadcast go in "
            "one message");
  // The number 1000 has four digits, so 77 + 4 = 81 bytes, two more than the 79 allowed.
  EXPECT_EQ(
      parse({"--range-test", "--count", "1000", "--text", std::string(77, 'B') + "{n}"}).error,
      "--text makes a message of 81 bytes (number 1000); at most 79 go in one message");
}

// GNU getopt_long moves bare words behind the options in the array it is given. The caller's array
// must not show such a reordering.
TEST(CommandLine, LeavesTheCallersArgumentsInTheirOrder) {
  // The bare word stands in front of the options, the position from which it would be moved.
  std::vector<std::string> storage{"kltest", "extra", "--summary", "--log", "x"};
  std::vector<char*> argv;
  for (std::string& arg : storage) argv.push_back(arg.data());
  // Copied before the null pointer is added, so the comparison at the end leaves out the last
  // element.
  const std::vector<char*> before = argv;
  argv.push_back(nullptr);
  EXPECT_EQ(parseCommandLine(static_cast<int>(storage.size()), argv.data()).action,
            CommandLineAction::UsageError);
  // Compares the pointers and not the texts: the same strings have to stand in the same places.
  EXPECT_EQ(std::vector<char*>(argv.begin(), argv.end() - 1), before);
}

TEST(CommandLine, EachParseStartsAfresh) {
  // An error in the middle of one command line must not leave the next parse half-way along.
  EXPECT_EQ(parse({"--summary", "-x", "--log", "a"}).action, CommandLineAction::UsageError);
  // The line before failed at -x with "--log a" still unread. This parse must start from its own
  // first argument, find b and not a, and know nothing of the earlier --summary.
  const ParseOutcome next = parse({"--log", "b"});
  ASSERT_EQ(next.action, CommandLineAction::RunTerminal) << next.error;
  EXPECT_EQ(next.options.logPath, "b");
  EXPECT_FALSE(next.options.summary);
}

// Replacement is plain text substitution, done for each mark, so "{n}/{n}" with 12 gives "12/12".
TEST(RangeTestMessage, ReplacesEveryNumberMark) {
  EXPECT_EQ(rangeTestMessage("RANGE TEST {n}", 7), "RANGE TEST 7");
  EXPECT_EQ(rangeTestMessage("{n}/{n}", 12), "12/12");
  // Only the inner "{n}" is a mark. The outer braces are ordinary characters and stay, which gives
  // "{3}".
  EXPECT_EQ(rangeTestMessage("{{n}}", 3), "{3}");
  // A mark without its closing brace is not a mark and is sent as typed.
  EXPECT_EQ(rangeTestMessage("{n", 3), "{n");
  EXPECT_EQ(rangeTestMessage("no number", 3), "no number");
  // The largest count has ten digits, which is the room the length check sets aside for a test
  // without an end.
  EXPECT_EQ(rangeTestMessage("#{n}", 2147483647), "#2147483647");
}

// A second table for the AcceptedOptions body. gtest requires a different prefix for each
// instantiation of a suite, and the prefix also keeps the case names apart, as the index starts
// again at 0.
INSTANTIATE_TEST_SUITE_P(
    EchoAndResponder, AcceptedOptions,
    ::testing::Values(
        AcceptedCase{{"--range-test", "--echo"},
                     [](const KlTestOptions& o) {
                       // No --text is needed with --echo, because the default text already
                       // contains the "{n}" that an echo is matched by. The minimum echo rate
                       // stays unset and not 0.
                       return o.echo && o.echoTimeoutSeconds == 5.0 && !o.minEchoPercent;
                     },
                     "--echo with the default text and time-out"},
        AcceptedCase{{"--range-test", "--echo", "--echo-timeout", "0.1", "--min-echo", "90"},
                     [](const KlTestOptions& o) {
                       // 0.1 is the lower limit itself, and the refused cases hold 0.09 just below
                       // it. The exact comparison works because both sides are the double nearest
                       // to 0.1.
                       return o.echoTimeoutSeconds == 0.1 && o.minEchoPercent == 90.0;
                     },
                     "the shortest echo time-out and a minimum echo rate"},
        AcceptedCase{{"--range-test", "--echo", "--echo-timeout=600", "--text", "P{n}"},
                     [](const KlTestOptions& o) { return o.echoTimeoutSeconds == 600; },
                     "the longest echo time-out"},
        AcceptedCase{{"--responder"},
                     [](const KlTestOptions& o) { return o.responder && o.count == 0; },
                     "a responder runs until stopped"},
        AcceptedCase{{"--responder", "--count", "20", "--log", "far.jsonl", "--summary", "--chart",
                      "far.svg"},
                     [](const KlTestOptions& o) {
                       // A responder shares the log, summary, chart and count with the range test
                       // but must not turn the range test on. Its default count is 0, not the 100
                       // of the range test, so a count has to be given to make it stop by itself.
                       return o.responder && o.count == 20 && o.logPath == "far.jsonl" &&
                              o.summary && o.chartPath == "far.svg" && !o.rangeTest;
                     },
                     "what applies to a responder"}),
    [](const ::testing::TestParamInfo<AcceptedCase>& info) {
      return "Case" + std::to_string(info.index) + test::spelledOut(joined(info.param.args));
    });

// The same option gets a different message depending on its company: --echo alone is told that it
// needs --range-test, while with --responder it is told that it cannot be used there. The text for
// an echo test must contain "{n}", as identical messages would leave an echo with nothing to tell
// which one it answers. --echo-timeout and --min-echo need --echo even inside a range test.
INSTANTIATE_TEST_SUITE_P(
    EchoAndResponder, RefusedCommandLines,
    ::testing::Values(
        RefusedCase{{"--echo"}, "--echo is an option of the range test: it needs --range-test"},
        RefusedCase{{"--range-test", "--echo", "--broadcast"},
                    "--echo and --broadcast cannot be combined: a broadcast has no one far end"},
        RefusedCase{{"--range-test", "--echo", "--text", "NO NUMBER"},
                    "--text needs {n} with --echo, so that each echo names its message"},
        RefusedCase{{"--range-test", "--echo-timeout", "2"}, "--echo-timeout needs --echo"},
        RefusedCase{{"--range-test", "--min-echo", "90"}, "--min-echo needs --echo"},
        RefusedCase{{"--range-test", "--echo", "--echo-timeout", "0.09"},
                    "invalid value '0.09' for --echo-timeout: expected seconds from 0.1 to 600"},
        RefusedCase{{"--range-test", "--echo", "--echo-timeout", "601"},
                    "invalid value '601' for --echo-timeout: expected seconds from 0.1 to 600"},
        RefusedCase{{"--range-test", "--echo", "--min-echo", "101"},
                    "invalid value '101' for --min-echo: expected a percentage from 0 to 100"},
        RefusedCase{{"--responder", "--range-test"},
                    "--responder and --range-test cannot be combined"},
        RefusedCase{{"--responder", "--interval", "1"},
                    "--interval is an option of the range test: it cannot be used with "
                    "--responder"},
        RefusedCase{{"--responder", "--to", "3"},
                    "--to is an option of the range test: it cannot be used with --responder"},
        RefusedCase{{"--responder", "--echo"},
                    "--echo is an option of the range test: it cannot be used with --responder"},
        RefusedCase{{"--responder", "--min-delivery", "50"},
                    "--min-delivery is an option of the range test: it cannot be used with "
                    "--responder"},
        RefusedCase{{"-L", "--responder"}, "--responder cannot be combined with --list-ports"}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) {
      // Named as in the first table of refused cases, with the index counting from 0 again.
      return "Case" + std::to_string(info.index) + test::spelledOut(joined(info.param.args));
    });

// The options as the usage names them, from their own lines.
std::vector<std::string> usageOptionLines() {
  std::vector<std::string> lines;
  std::istringstream usage(usageText());
  for (std::string line; std::getline(usage, line);) {
    // An option line starts either with two spaces and a short letter or with six spaces and a
    // long name, which lines the long names up. Lines that start in another way are left out.
    if (line.rfind("  -", 0) == 0 || line.rfind("      --", 0) == 0) lines.push_back(line);
  }
  return lines;
}

// The list is complete and in the order of the usage, so a new option has to be added here at its
// place.
TEST(Usage, ListsEveryOptionOnALineOfItsOwnWithinEightyColumns) {
  const std::vector<std::string> lines = usageOptionLines();
  const std::vector<std::string> expected{"-h, --help",
                                          "-V, --version",
                                          "-L, --list-ports",
                                          "--com1 DEVICE",
                                          "--com2 DEVICE",
                                          "--log FILE",
                                          "--summary",
                                          "--chart FILE",
                                          "--csv FILE",
                                          "--report",
                                          "--json",
                                          "--range-test",
                                          "--responder",
                                          "--gps[=HOST[:PORT]]",
                                          "--base LAT,LON",
                                          "--band M",
                                          "--range-at PCT",
                                          "--map FILE",
                                          "--count N",
                                          "--interval SECONDS",
                                          "--to ADDRESS",
                                          "--broadcast",
                                          "--text TEXT",
                                          "--status-timeout SECONDS",
                                          "--min-delivery PERCENT",
                                          "--echo",
                                          "--echo-timeout SECONDS",
                                          "--min-echo PERCENT"};
  // An assertion, because the loop uses the same index for both lists and would run past the end
  // of the shorter one.
  ASSERT_EQ(lines.size(), expected.size()) << usageText();
  for (size_t i = 0; i < lines.size(); ++i) {
    // The two spaces are part of the search: they show that the spelling ends there and that the
    // help text follows on the same line. Without them "--echo" would also be found in the line of
    // "--echo-timeout SECONDS".
    EXPECT_NE(lines[i].find(expected[i] + "  "), std::string::npos) << lines[i];
  }
  std::istringstream usage(usageText());
  // Goes over the complete usage, not just its option lines. The length is counted in bytes.
  for (std::string line; std::getline(usage, line);) EXPECT_LE(line.size(), 80u) << line;
}

TEST(Usage, EveryOptionItListsIsTakenAndDocumentedInTheManualPage) {
  // Read from the source tree through KL_SOURCE_DIR, so the test does not depend on the directory
  // it is started in.
  const std::string manual = test::readWholeFile(std::string(KL_SOURCE_DIR) + "/docs/man/kltest.1");
  // Without this stop, a manual that could not be read would be reported as one failure for each
  // option.
  ASSERT_FALSE(manual.empty());
  for (const std::string& line : usageOptionLines()) {
    const size_t start = line.find("--");
    // The name runs from behind the two minus signs to the first space or bracket: "--com1 DEVICE"
    // gives com1 and "--gps[=HOST[:PORT]]" gives gps. Searching for "--" passes over a short
    // letter such as "-h,".
    const std::string name = line.substr(start + 2, line.find_first_of(" [", start) - start - 2);
    // roff writes a minus as \-; the name ends where no letter, digit or minus follows.
    std::string roffName = "\\-\\-";
    // Each minus inside the name is escaped as well, so range-test is searched for as
    // \-\-range\-test.
    for (const char c : name) roffName += c == '-' ? std::string("\\-") : std::string(1, c);
    bool documented = false;
    // Goes on to the next match until one is the full name. Searching for echo may first hit the
    // entry of echo-timeout, which does not count as documentation for --echo.
    for (size_t at = manual.find(roffName); at != std::string::npos && !documented;
         at = manual.find(roffName, at + 1)) {
      // A match at the very end of the manual is fine: indexing a string at its size gives a null
      // character, which ends the name like any other separator.
      const char next = manual[at + roffName.size()];
      // A backslash here would start an escaped minus, so the name would go on. The cast is needed
      // because isalnum is undefined for negative values, which a plain char can have for bytes
      // above 127.
      documented = !std::isalnum(static_cast<unsigned char>(next)) && next != '\\';
    }
    EXPECT_TRUE(documented) << name << " in the manual";
    const std::string error = parse({"--" + name}).error;
    EXPECT_EQ(error.find("unrecognized"), std::string::npos) << error;
    EXPECT_EQ(error.find("ambiguous"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace kl
