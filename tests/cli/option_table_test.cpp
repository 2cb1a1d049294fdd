/*
 * Drives the option reader through a table that binds option specs to the fields of a Settings,
 * and compares the outcome, the fields and the error text. Values reach the fields by pointer, so
 * a Settings has to outlive the reading that fills it, and tests that need the defaults make a new
 * one. Options of unit Given have no field: their values pass to a callback that records or
 * refuses them. The usage tests format the same kind of table, so spelling, parsing and help text
 * rest on one description.
 */
#include "cli/option_table.h"

#include <gtest/gtest.h>

namespace kl {
namespace {

// A small program's options: one of each kind the table knows.
struct Settings {
  bool quiet = false;
  // Starts true because --fixed is a switch whose switchTo is false: reading it has to turn the
  // field off.
  bool follow = true;
  int address = 1;
  int baud = 4800;
  uint32_t seed = 1;
  // Seconds, although --gap is written in milliseconds: 80 on the command line becomes 0.08 here.
  double gap = 0.15;
  double idle = 60;
  double talk = 0;
  double loss = 0;
  // Filled from a two-word choice. The first word stores switchTo and the second its opposite, so
  // bytes gives false and frames gives true.
  bool whole = false;
  std::string link = "./COM2";
  // Not empty to begin with, so a test can tell a list that replaces the default from one that is
  // added to it, and none from an option that was not read.
  std::vector<int> remotes{2, 3};
  std::vector<std::string> parts;
  std::vector<std::string> given;  // what the Given reader saw, in order
};

// Each spec with a field holds a pointer into `s`, so the returned table must not be used after
// `s` is gone.
std::vector<OptionSpec> table(Settings& s) {
  // A spec without a unit, such as quiet or fixed, is a switch: it takes no value and stores true
  // unless switchTo says otherwise. The limits least and most count in the unit the user types,
  // not the field's: 10000 for gap means milliseconds, though the field holds seconds.
  return {
      {.name = "quiet", .shortName = 'q', .field = &s.quiet, .group = "Trace:", .help = "no trace"},
      {.name = "fixed",
       .field = &s.follow,
       .group = "Line:",
       .help = "keep the speed",
       .switchTo = false},
      {.name = "address",
       .shortName = 'a',
       .unit = OptionUnit::Count,
       .field = &s.address,
       .least = 1,
       .most = 15,
       .valueName = "N",
       .group = "Line:",
       .help = "the node address"},
      {.name = "baud",
       .shortName = 'b',
       .unit = OptionUnit::Count,
       .field = &s.baud,
       .words = "4800|9600|19200",
       .valueName = "RATE",
       .group = "Line:",
       .help = "the speed\non two lines"},
      {.name = "seed", .unit = OptionUnit::Count, .field = &s.seed, .most = 4294967295.0},
      {.name = "gap", .unit = OptionUnit::Milliseconds, .field = &s.gap, .most = 10000},
      {.name = "idle", .unit = OptionUnit::Seconds, .field = &s.idle, .least = 1},
      {.name = "talk", .unit = OptionUnit::Interval, .field = &s.talk, .least = 0.1},
      {.name = "loss", .unit = OptionUnit::Percent, .field = &s.loss},
      {.name = "delivery",
       .unit = OptionUnit::Word,
       .field = &s.whole,
       .words = "bytes|frames",
       .switchTo = false},
      {.name = "link",
       .shortName = 'l',
       .unit = OptionUnit::Text,
       .field = &s.link,
       .rule = "the link needs a path"},
      {.name = "remotes",
       .unit = OptionUnit::List,
       .field = &s.remotes,
       .least = 1,
       .most = 15,
       .none = "none"},
      {.name = "only", .unit = OptionUnit::List, .field = &s.parts, .words = "idle|keys|soak"},
      {.name = "at", .unit = OptionUnit::Given, .valueName = "WHEN"},
      {.name = "flood", .unit = OptionUnit::Given},
      {.name = "help", .shortName = 'h', .unit = OptionUnit::Help},
      {.name = "version", .shortName = 'V', .unit = OptionUnit::Version},
  };
}

// The table is built anew for each call but `s` is not reset: a second read into the same Settings
// changes just the fields its arguments name.
OptionsOutcome read(std::vector<std::string> args, Settings& s, std::string& error) {
  const auto given = [&s](const OptionSpec& spec, std::string_view value, std::string& why) {
    // Lets a test see a refusal by the program's own reader. The reason set here ends the message:
    // "invalid value 'bad' for --at: not that".
    if (value == "bad") {
      why = "not that";
      return false;
    }
    // Name and value are kept as one string, so an option without a value shows as "flood=".
    s.given.push_back(std::string(spec.name) + "=" + std::string(value));
    return true;
  };
  // No operand list is passed, so a bare word among the arguments is an error here.
  return readOptions(args, table(s), given, error);
}

// The rows spell the same two settings. In "-qa7" the q takes no value, so the reading goes on to
// a, which takes the rest, 7. "--addr" is enough because no other name in the table starts that
// way, while "--a" would also fit --at. The closing "--" ends the options with nothing after it.
TEST(OptionTable, ReadsTheGnuSpellings) {
  const std::vector<std::vector<std::string>> spellings = {
      {"--address=7", "--quiet"}, {"--address", "7", "-q"}, {"-qa7"}, {"-qa", "7"},
      {"--addr=7", "--qu"},       {"-a7", "-q", "--"}};
  for (const auto& args : spellings) {
    // Made inside the loop, so a value left by one spelling cannot pass for the result of the
    // next.
    Settings s;
    std::string error;
    ASSERT_EQ(read(args, s, error), OptionsOutcome::Run) << args[0] << ": " << error;
    EXPECT_EQ(s.address, 7) << args[0];
    EXPECT_TRUE(s.quiet) << args[0];
  }
}

TEST(OptionTable, EachUnitReadsItsValues) {
  Settings s;
  std::string error;
  // Several values sit on a limit: 4294967295 is the highest a uint32_t holds, 0.1 is the least
  // for --talk and 19200 is the last of the allowed speeds.
  ASSERT_EQ(
      read({"--fixed", "--baud", "19200",  "--seed",    "4294967295", "--gap",  "80",
            "--idle",  "2.5",    "--talk", "0.1",       "--loss",     "12.5%",  "--delivery",
            "frames",  "-l",     "x/y",    "--remotes", "4,9,4",      "--only", "soak,idle,soak"},
           s, error),
      OptionsOutcome::Run)
      << error;
  EXPECT_FALSE(s.follow);
  EXPECT_EQ(s.baud, 19200);
  EXPECT_EQ(s.seed, 4294967295u);
  EXPECT_DOUBLE_EQ(s.gap, 0.08);
  EXPECT_DOUBLE_EQ(s.idle, 2.5);
  EXPECT_DOUBLE_EQ(s.talk, 0.1);
  EXPECT_DOUBLE_EQ(s.loss, 12.5);
  EXPECT_TRUE(s.whole);
  EXPECT_EQ(s.link, "x/y");
  // Repeats are dropped and the first place is kept: 4,9,4 gives 4, 9. The word list below does
  // the same and follows the typed order, so soak comes before idle although the table names idle
  // first.
  EXPECT_EQ(s.remotes, (std::vector<int>{4, 9}));
  EXPECT_EQ(s.parts, (std::vector<std::string>{"soak", "idle"}));

  // Reads into the same Settings on purpose: 0, bytes and none have to overwrite the 0.1, true and
  // 4, 9 left by the first read. The 0 is accepted although least is 0.1, because an Interval
  // takes 0 as "never".
  ASSERT_EQ(read({"--talk=0", "--delivery=bytes", "--remotes=none"}, s, error), OptionsOutcome::Run)
      << error;
  EXPECT_DOUBLE_EQ(s.talk, 0);
  EXPECT_FALSE(s.whole);
  EXPECT_TRUE(s.remotes.empty());
}

// The rows test both the range and the way a number is written. 1e3 would be 1000 and within the
// range of --idle, yet it is refused, as are a leading plus sign, a leading space, trailing
// letters, inf and nan. --gap takes whole milliseconds, so 0.5 fails although it lies between 0
// and 10000.
TEST(OptionTable, RefusesAValueOutsideItsUnitOrRangeAndSaysWhatItMustBe) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--address", "0"}, "invalid value '0' for --address: expected a number from 1 to 15"},
      {{"-a", "16"}, "invalid value '16' for -a: expected a number from 1 to 15"},
      {{"-a", "7x"}, "invalid value '7x' for -a"},
      {{"-a", " 7"}, "invalid value ' 7' for -a"},
      {{"--baud", "2400"}, "expected 4800, 9600 or 19200"},
      {{"--seed", "4294967296"}, "expected a number from 0 to 4294967295"},
      {{"--seed", "-1"}, "expected a number from 0 to 4294967295"},
      {{"--gap", "0.5"}, "expected milliseconds from 0 to 10000"},
      {{"--gap", "10001"}, "expected milliseconds from 0 to 10000"},
      {{"--idle", "0.5"}, "expected at least 1 seconds"},
      {{"--idle", "inf"}, "expected at least 1 seconds"},
      {{"--idle", "1e3"}, "expected at least 1 seconds"},
      {{"--talk", "0.05"}, "expected an interval in seconds, at least 0.1 (0: never)"},
      {{"--talk", "-1"}, "at least 0.1"},
      {{"--loss", "101"}, "expected a percentage from 0 to 100"},
      {{"--loss", "nan"}, "expected a percentage from 0 to 100"},
      {{"--loss", "+5"}, "expected a percentage from 0 to 100"},
      {{"--delivery", "packets"}, "expected bytes or frames"},
      {{"--link="}, "invalid value '' for --link: the link needs a path"},
      {{"--remotes", "2,,3"}, "expected numbers from 1 to 15 separated by commas, or none"},
      {{"--remotes", "2,16"}, "for --remotes"},
      {{"--remotes", ""}, "for --remotes"},
      {{"--only", "idle,waits"}, "expected idle, keys or soak separated by commas"},
      {{"--only", "none"}, "for --only"},
      {{"--at", "bad"}, "invalid value 'bad' for --at: not that"},
  };
  for (const auto& c : cases) {
    Settings s;
    std::string error;
    EXPECT_EQ(read(c.args, s, error), OptionsOutcome::Error) << c.args[0];
    // Looks for a part of the message, so a row can name just the piece that matters to it, such
    // as the expected range.
    EXPECT_NE(error.find(c.error), std::string::npos) << c.args[0] << ": " << error;
  }
}

// The message names the smallest piece at fault: "-qx" is reported as '-x' because q was fine, and
// "--frobnicate=3" is reported without its value.
TEST(OptionTable, NamesTheOptionOrArgumentThatIsWrong) {
  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  const Case cases[] = {
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"--frobnicate=3"}, "unknown option '--frobnicate'"},
      {{"-qx"}, "unknown option '-x'"},
      {{"--quiet", "-xq"}, "unknown option '-x'"},
      {{"--a"}, "ambiguous option '--a' (--address, --at)"},
      {{"--address"}, "option --address needs a value"},
      {{"-q", "-a"}, "option -a needs a value"},
      {{"--quiet=yes"}, "option --quiet takes no value"},
      {{"COM2"}, "unexpected argument 'COM2'"},
      {{"-q", "COM2", "-a", "3"}, "unexpected argument 'COM2'"},
      {{"--", "-q"}, "unexpected argument '-q'"},
  };
  for (const auto& c : cases) {
    Settings s;
    std::string error;
    EXPECT_EQ(read(c.args, s, error), OptionsOutcome::Error) << c.args[0];
    // Compared whole, unlike the value errors above, so the wording is fixed here.
    EXPECT_EQ(error, c.error) << c.args[0];
  }
}

// Arguments are judged from left to right and the first help, version or fault decides. An unknown
// option after --help is never reached, while the same option before it is an error.
TEST(OptionTable, HelpAndVersionStopTheReadingWhereTheyStand) {
  Settings s;
  std::string error;
  EXPECT_EQ(read({"--help", "--frobnicate"}, s, error), OptionsOutcome::Help);
  EXPECT_EQ(read({"-qh"}, s, error), OptionsOutcome::Help);
  EXPECT_EQ(read({"-V", "COM2"}, s, error), OptionsOutcome::Version);
  EXPECT_EQ(read({"--frobnicate", "--help"}, s, error), OptionsOutcome::Error);
}

TEST(OptionTable, GivenOptionsReachTheirReaderInTheirOrder) {
  Settings s;
  std::string error;
  ASSERT_EQ(read({"--at", "1", "--flood", "-q", "--at=2"}, s, error), OptionsOutcome::Run) << error;
  // -q stands between the Given options but has a field of its own, so it does not show up in this
  // list.
  EXPECT_EQ(s.given, (std::vector<std::string>{"at=1", "flood=", "at=2"}));
}

// "--near" or "--near=HOST": the value is optional, and only an attached one belongs to it.
TEST(OptionTable, AnOptionalValueIsTakenOnlyWhenAttached) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> seen;
    std::vector<std::string> rest;  // the arguments left over are refused
  };
  const std::vector<Case> cases{
      {{"--near"}, {"near="}, {}},      {{"--near=box:7"}, {"near=box:7"}, {}},
      {{"--ne=box"}, {"near=box"}, {}}, {{"--near", "box"}, {"near="}, {"box"}},
      {{"-n"}, {"near="}, {}},          {{"-nbox"}, {"near=box"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> seen;
    // A table of one option, with optionalValue set. Its name hides the function table() inside
    // this loop.
    const std::vector<OptionSpec> table{{.name = "near",
                                         .shortName = 'n',
                                         .unit = OptionUnit::Given,
                                         .valueName = "HOST",
                                         .help = "nearby",
                                         .optionalValue = true}};
    // Accepts whatever it is handed, so an error in this test can come only from an argument left
    // over.
    const auto given = [&seen](const OptionSpec& spec, std::string_view value, std::string&) {
      seen.push_back(std::string(spec.name) + "=" + std::string(value));
      return true;
    };
    std::string error;
    const OptionsOutcome outcome = readOptions(c.args, table, given, error);
    // Checked before the outcome, because the reader is called even in the row that fails: "--near
    // box" first delivers "near=" and then trips over box.
    EXPECT_EQ(seen, c.seen) << c.args[0];
    if (c.rest.empty()) {
      EXPECT_EQ(outcome, OptionsOutcome::Run) << c.args[0] << ": " << error;
    } else {
      EXPECT_EQ(outcome, OptionsOutcome::Error);
      EXPECT_EQ(error, "unexpected argument '" + c.rest[0] + "'");
    }
    // The brackets mark the value as optional. The help text starts after 27 characters, here 19
    // for the option and 8 spaces.
    EXPECT_EQ(optionsUsage(table), "  -n, --near[=HOST]        nearby\n");
  }
}

TEST(OptionTable, EveryReadStartsAfresh) {
  // A fault in the middle of a bundle leaves getopt_long half way through an argument.
  Settings first;
  std::string error;
  // The x is unknown and a q still stands unread behind it.
  ASSERT_EQ(read({"-qxq"}, first, error), OptionsOutcome::Error);
  Settings second;
  ASSERT_EQ(read({"-a", "3"}, second, error), OptionsOutcome::Run) << error;
  EXPECT_EQ(second.address, 3);
  // Would be true if the second read had gone on with the q left in the first bundle.
  EXPECT_FALSE(second.quiet);
}

TEST(OptionTable, AValueTheFieldCannotHoldIsRefused) {
  int count = 0;
  // No upper limit is set, so the field's type supplies it: an int ends at 2147483647.
  const std::vector<OptionSpec> open = {
      {.name = "count", .unit = OptionUnit::Count, .field = &count, .least = 0}};
  std::string error;
  // The value exceeds an int and has to be refused, not cut down to fit. A null reader will do
  // here because the table has no Given option.
  EXPECT_EQ(readOptions({"--count", "99999999999"}, open, nullptr, error), OptionsOutcome::Error);
  EXPECT_EQ(error,
            "invalid value '99999999999' for --count: expected a whole number of at least 0");
  EXPECT_EQ(readOptions({"--count", "2147483647"}, open, nullptr, error), OptionsOutcome::Run);
  EXPECT_EQ(count, 2147483647);
}

TEST(OptionTable, TheUsageListsEveryOptionUnderItsGroup) {
  Settings s;
  const std::string usage = optionsUsage(table(s));
  // rfind with position 0 tests for a prefix, so only the two groups at the top are fixed word for
  // word. A line break in a help text continues in the help column.
  EXPECT_EQ(usage.rfind("Trace:\n"
                        "  -q, --quiet              no trace\n"
                        "\n"
                        "Line:\n"
                        "      --fixed              keep the speed\n"
                        "  -a, --address N          the node address\n"
                        "  -b, --baud RATE          the speed\n"
                        "                           on two lines\n",
                        0),
            0u)
      << usage;
  // An option without help ends its line right after the name, with no padding. Without a
  // valueName the allowed words stand in its place, as for --delivery, whereas --baud shows RATE.
  for (const char* line : {"\n      --delivery bytes|frames\n", "\n      --at WHEN\n",
                           "\n      --flood\n", "\n  -h, --help\n", "\n  -V, --version\n"}) {
    EXPECT_NE(usage.find(line), std::string::npos) << line << "\n" << usage;
  }
  // The option part is 30 characters long and passes the help column at 27, so two spaces keep the
  // help apart from it.
  EXPECT_EQ(usageLine("      --long-option-name VALUE", "help"),
            "      --long-option-name VALUE  help\n");
}

}  // namespace
}  // namespace kl

namespace kl {
namespace {

// A row's arguments with the operands and the two settings they should leave. Rows that do not
// name an option expect the Settings defaults, 1 and false.
struct OperandCase {
  std::vector<std::string> args;
  std::vector<std::string> operands;
  int address;
  bool quiet;
};

// After "--" even "-q" and "--address=3" are operands, so the settings stay untouched. In "--link
// -- one" the "--" is the value --link needs and ends nothing. A lone "-" counts as an operand.
TEST(OptionTable, OperandsAreTakenInTheirOrderBetweenTheOptionsWhenTheProgramAsks) {
  const OperandCase cases[] = {
      {{"one", "two"}, {"one", "two"}, 1, false},
      {{"one", "-a", "7", "two", "-q"}, {"one", "two"}, 7, true},
      {{"-qa7", "one"}, {"one"}, 7, true},
      {{"one", "--", "-q", "--address=3"}, {"one", "-q", "--address=3"}, 1, false},
      {{"--link", "--", "one"}, {"one"}, 1, false},
      {{"-"}, {"-"}, 1, false},
      {{}, {}, 1, false},
  };
  for (const OperandCase& c : cases) {
    Settings s;
    std::string error;
    std::vector<std::string> operands;
    // Passing a vector is what makes bare words acceptable. The reader may be null although the
    // table has Given options, because no row uses --at or --flood.
    ASSERT_EQ(readOptions(c.args, table(s), nullptr, error, &operands), OptionsOutcome::Run)
        << error;
    EXPECT_EQ(operands, c.operands) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.address, c.address) << ::testing::PrintToString(c.args);
    EXPECT_EQ(s.quiet, c.quiet) << ::testing::PrintToString(c.args);
  }
  // Without the program asking, the first operand is a fault, as it always was.
  Settings s;
  std::string error;
  // Same table and reader as above but no vector: -q is read, then the bare word ends the reading
  // with an error.
  EXPECT_EQ(readOptions({"-q", "one"}, table(s), nullptr, error), OptionsOutcome::Error);
  EXPECT_EQ(error, "unexpected argument 'one'");
}

}  // namespace
}  // namespace kl
