/*
 * Feeds argument lists to the option parser and lines to the control command parser, and compares
 * the settings, parsed commands and error texts that come out. Many faults can be set both ways,
 * so several tests run an option and its command side by side and demand the same result. Other
 * tests walk simOptionTable() and hold it against the help text and the known commands, so an
 * option added to the table is checked without a new case here. The loops over cases make a fresh
 * SimOptions each round, because the parser writes into the one it is given.
 */
#include "sim/sim_options.h"

#include <gtest/gtest.h>

#include <tuple>

#include "kl_version.h"

#include "support/scratch_directory.h"

namespace kl::sim {
namespace {

// Lets a test write the arguments as a braced list. The program's own name is not among them: the
// first element is already an option.
ParseOutcome parse(std::vector<std::string> args, SimOptions& o, std::string& error) {
  return parseSimOptions(args, o, error);
}

TEST(SimOptions, WithoutOptionsTheUnitIsAddressOneOnComTwoWithRemotesTwoAndThree) {
  SimOptions o;
  std::string error;
  ASSERT_EQ(parse({}, o, error), ParseOutcome::Run);
  EXPECT_EQ(o.linkPath, "./COM2");
  EXPECT_EQ(o.address, 1);
  EXPECT_EQ(o.remotes, (std::vector<int>{2, 3}));
  EXPECT_EQ(o.baud, 4800);
  // On by default; --fixed-baud is what turns it off.
  EXPECT_TRUE(o.followBaud);
  EXPECT_FALSE(o.wholeFrames);
  EXPECT_TRUE(o.echo);
  EXPECT_FALSE(o.silent);
  EXPECT_TRUE(o.tracePath.empty());
}

TEST(SimOptions, ValuesAreTakenInEveryUsualSpelling) {
  // A long option with its value after an equals sign or as the next argument, and a short one
  // with the value joined on or separate.
  const std::vector<std::vector<std::string>> spellings = {
      {"--address=7"}, {"--address", "7"}, {"-a7"}, {"-a", "7"}};
  for (const auto& args : spellings) {
    SimOptions o;
    std::string error;
    ASSERT_EQ(parse(args, o, error), ParseOutcome::Run) << args[0] << ": " << error;
    EXPECT_EQ(o.address, 7);
  }
}

TEST(SimOptions, EachOptionSetsItsField) {
  SimOptions o;
  std::string error;
  // All given in one call, so an option that disturbed the field of another would show up too.
  ASSERT_EQ(parse({"--link",
                   "/tmp/x/COM1",
                   "--remotes",
                   "4,9,4",
                   "--baud",
                   "19200",
                   "--fixed-baud",
                   "--delivery",
                   "frames",
                   "--radio-time",
                   "0",
                   "--gap",
                   "80",
                   "--echo-delay",
                   "10",
                   "--reset-time",
                   "250",
                   "--seed",
                   "42",
                   "--loss",
                   "12.5",
                   "--answer-loss",
                   "100%",
                   "--status-loss",
                   "3",
                   "--unknown-status",
                   "4",
                   "--silent",
                   "--wrong-ack",
                   "--battery",
                   "low",
                   "--self-test",
                   "fail",
                   "--no-echo",
                   "--talk",
                   "2.5",
                   "--noise",
                   "7",
                   "--noise-bytes",
                   "20",
                   "--flood",
                   "--control",
                   "ctl",
                   "--trace",
                   "t.log",
                   "--quiet"},
                  o, error),
            ParseOutcome::Run)
      << error;
  EXPECT_EQ(o.linkPath, "/tmp/x/COM1");
  // "4,9,4" names unit 4 twice; the second mention is dropped and the order kept.
  EXPECT_EQ(o.remotes, (std::vector<int>{4, 9}));
  EXPECT_EQ(o.baud, 19200);
  EXPECT_FALSE(o.followBaud);
  EXPECT_TRUE(o.wholeFrames);
  EXPECT_DOUBLE_EQ(o.radioTime, 0);
  // The command line takes milliseconds and the fields hold seconds: 80 becomes 0.08, and likewise
  // 10 becomes 0.01 and 250 becomes 0.25.
  EXPECT_DOUBLE_EQ(o.frameGap, 0.08);
  EXPECT_DOUBLE_EQ(o.echoDelay, 0.01);
  EXPECT_DOUBLE_EQ(o.resetTime, 0.25);
  EXPECT_EQ(o.seed, 42u);
  EXPECT_DOUBLE_EQ(o.lossPercent, 12.5);
  // The percent sign is optional: "100%" and "3" are both taken as plain percentages.
  EXPECT_DOUBLE_EQ(o.answerLossPercent, 100);
  EXPECT_DOUBLE_EQ(o.statusLossPercent, 3);
  EXPECT_DOUBLE_EQ(o.unknownStatusPercent, 4);
  EXPECT_TRUE(o.silent);
  EXPECT_TRUE(o.wrongAck);
  // The field says that the battery is good, so "low" makes it false; "fail" does the same to
  // selfTestPasses.
  EXPECT_FALSE(o.batteryOk);
  EXPECT_FALSE(o.selfTestPasses);
  EXPECT_FALSE(o.echo);
  EXPECT_DOUBLE_EQ(o.talkInterval, 2.5);
  EXPECT_DOUBLE_EQ(o.noiseInterval, 7);
  EXPECT_EQ(o.noiseBytes, 20);
  EXPECT_TRUE(o.flood);
  EXPECT_EQ(o.controlPath, "ctl");
  EXPECT_EQ(o.tracePath, "t.log");
  EXPECT_TRUE(o.quiet);
}

TEST(SimOptions, NoRemoteUnitsAtAll) {
  SimOptions o;
  std::string error;
  // The word none is the way to ask for an empty list; leaving the option out gives units 2 and 3.
  ASSERT_EQ(parse({"--remotes=none"}, o, error), ParseOutcome::Run);
  EXPECT_TRUE(o.remotes.empty());
}

TEST(SimOptions, ScheduledCommandsAreCheckedWhenGiven) {
  SimOptions o;
  std::string error;
  // The time stands before the colon and the command after it, here in both spellings of a long
  // option. The command is parsed at once, so a wrong one stops the start and not the run.
  ASSERT_EQ(parse({"--at", "10:unplug 3", "--at=2.5:lost 2"}, o, error), ParseOutcome::Run)
      << error;
  ASSERT_EQ(o.events.size(), 2u);
  // Events keep the order in which they were given: the one at 10 seconds comes before the one at
  // 2.5.
  EXPECT_DOUBLE_EQ(o.events[0].at, 10);
  EXPECT_EQ(o.events[0].command.action, ControlAction::Unplug);
  EXPECT_DOUBLE_EQ(o.events[0].command.value, 3);
  EXPECT_DOUBLE_EQ(o.events[1].at, 2.5);
  EXPECT_EQ(o.events[1].command.action, ControlAction::Lost);
  EXPECT_DOUBLE_EQ(o.events[1].command.value, 2);
}

TEST(SimOptions, BadUsageIsRefusedWithAMessageThatNamesTheProblem) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  // Each message is a part that must occur in the error. Addresses 0 and 16 lie just outside the
  // range 1 to 15. Some cases clash with a default that is not written out: remote unit 1 with the
  // local address 1, and the NMEA link ./COM2 with the unit's own link. The error repeats the
  // option as it was typed, so -a is named as -a and not as --address.
  const Case cases[] = {
      {{"--address", "0"}, "invalid value '0' for --address: a node address is a number from 1"},
      {{"--address", "16"}, "for --address"},
      {{"-a", "x"}, "invalid value 'x' for -a"},
      {{"--baud", "2400"}, "the baud rate is 4800, 9600 or 19200"},
      {{"--delivery", "packets"}, "expected bytes or frames"},
      {{"--remotes", "2,,3"}, "for --remotes"},
      {{"--remotes", "1"}, "remote unit 1 has the local unit's address"},
      {{"--loss", "101"}, "a percentage from 0 to 100"},
      {{"--loss", "-1"}, "a percentage"},
      {{"--radio-time", "0.5"}, "milliseconds"},
      {{"--battery", "full"}, "expected ok or low"},
      {{"--self-test", "yes"}, "expected pass or fail"},
      {{"--talk", "0.01"}, "at least 0.1"},
      {{"--at", "5"}, "expected SECONDS:COMMAND"},
      {{"--at", "5:dance"}, "unknown command 'dance'"},
      {{"--at", "5:lost 4"}, "lost: expected the kind of loss: 1, 2 or 3"},
      {{"--address"}, "option --address needs a value"},
      {{"--drive", "52,0,45"}, "invalid value '52,0,45' for --drive: expected LAT,LON,BEARING"},
      {{"--range", "0", "--drive", "52,0,45,10"}, "expected metres from 1 to 1000000"},
      {{"--range", "500"}, "--range needs --drive or --route"},
      {{"--nmea", "./GPS"}, "--nmea needs --drive or --route"},
      {{"--nmea", "./COM2", "--drive", "52,0,45,10"}, "--nmea needs a link of its own"},
      {{"--route", "/nonexistent/route.csv"}, "cannot read the route: No such file or directory"},
      {{"--unit", "1"}, "expected ADDRESS:LINK"},
      {{"--unit", "0:./A"}, "expected ADDRESS:LINK"},
      {{"--unit", "16:./A"}, "expected ADDRESS:LINK"},
      {{"--unit", "1:"}, "expected ADDRESS:LINK"},
      {{"--unit", "x:./A"}, "expected ADDRESS:LINK"},
      {{"--unit", "1:./A", "--unit", "1:./B"}, "two local units with the address 1"},
      {{"--unit", "1:./A", "--unit", "2:./A"}, "two local units on the link ./A"},
      {{"--unit", "1:./A", "--link", "./B"}, "--link is for one unit"},
      {{"--address", "3", "--unit", "1:./A"}, "--address is for one unit"},
      {{"--unit", "1:./A", "--unit", "2:./B", "--remotes", "2,3"},
       "remote unit 2 has the local unit's address"},
      {{"--silent=yes"}, "option --silent takes no value"},
      {{"--frobnicate"}, "unknown option '--frobnicate'"},
      {{"COM2"}, "unexpected argument 'COM2'"},
  };
  for (const auto& c : cases) {
    SimOptions o;
    std::string error;
    EXPECT_EQ(parse(c.args, o, error), ParseOutcome::Error) << c.args[0];
    // Only a part is compared, so the rest of the wording may change without breaking the case.
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
}

TEST(SimOptions, EachUnitHasItsAddressAndLinkAndTheDefaultRemotesMakeWayForThem) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<int, std::string>> units;
    std::vector<int> remotes;
  };
  // A default remote unit gives way to a local one with its address: --address 2 leaves only 3.
  // Remote units named explicitly don't give way; the test above has that clash refused. In
  // "5:/tmp/x:y" only the first colon separates, so the path keeps its own.
  const Case cases[] = {
      {{}, {{1, "./COM2"}}, {2, 3}},
      {{"--link", "./COM1", "--address", "4"}, {{4, "./COM1"}}, {2, 3}},
      {{"--address", "2"}, {{2, "./COM2"}}, {3}},
      {{"--unit", "1:./COM1", "--unit", "2:./COM2"}, {{1, "./COM1"}, {2, "./COM2"}}, {3}},
      {{"--unit=5:/tmp/x:y"}, {{5, "/tmp/x:y"}}, {2, 3}},
      {{"--unit", "2:a", "--unit", "3:b", "--remotes", "none"}, {{2, "a"}, {3, "b"}}, {}},
  };
  for (const auto& c : cases) {
    SimOptions o;
    std::string error;
    ASSERT_EQ(parse(c.args, o, error), ParseOutcome::Run) << error;
    std::vector<std::pair<int, std::string>> units;
    // localUnits() gives the same kind of list whether the unit came from --unit or from --address
    // and --link, in the order given.
    for (const UnitLink& u : localUnits(o)) units.emplace_back(u.address, u.linkPath);
    // The first case has no arguments, so args[0] must not be touched there.
    EXPECT_EQ(units, c.units) << (c.args.empty() ? "defaults" : c.args[0]);
    EXPECT_EQ(o.remotes, c.remotes) << (c.args.empty() ? "defaults" : c.args[0]);
  }
}

TEST(SimOptions, ARouteIsReadFromItsFileAndTakesNoDriveBeside) {
  test::ScratchDirectory scratch;
  const std::string good = (scratch / "route.csv").string();
  const std::string bad = (scratch / "bad.csv").string();
  ASSERT_TRUE(test::writeWholeFile(good, "lat,lon\n52.1,0.2\n52.2,0.3\n"));
  ASSERT_TRUE(test::writeWholeFile(bad, "52.1,0.2\n52.2;0.3\n"));

  SimOptions o;
  std::string error;
  ASSERT_EQ(parse({"--route", good, "--range", "800", "--nmea", "./GPS"}, o, error),
            ParseOutcome::Run)
      << error;
  // Three lines but two points: the heading "lat,lon" is not one of them.
  ASSERT_EQ(o.route.size(), 2u);
  EXPECT_DOUBLE_EQ(o.route[1].lon, 0.3);
  EXPECT_DOUBLE_EQ(o.rangeMetres, 800);
  EXPECT_EQ(o.nmeaPath, "./GPS");

  SimOptions refused;
  EXPECT_EQ(parse({"--route", bad}, refused, error), ParseOutcome::Error);
  EXPECT_NE(error.find("for --route: line 2: expected lat,lon"), std::string::npos) << error;
  // The route file itself is good here, so it is the combination with --drive that is refused.
  EXPECT_EQ(parse({"--route", good, "--drive", "52,0,45,10"}, refused, error), ParseOutcome::Error);
  EXPECT_NE(error.find("--drive and --route are two ways to move"), std::string::npos) << error;
}

TEST(SimOptions, HelpAndVersion) {
  SimOptions o;
  std::string error;
  // The parser only reports what was asked for; the text comes from usageText() and versionText().
  EXPECT_EQ(parse({"--help"}, o, error), ParseOutcome::Help);
  EXPECT_EQ(parse({"-h"}, o, error), ParseOutcome::Help);
  EXPECT_EQ(parse({"--version"}, o, error), ParseOutcome::Version);
  const std::string usage = usageText();
  // Control commands such as unplug and "lost 1|2|3" are in the list as well, since the help must
  // explain what --at accepts.
  for (const char* option :
       {"--link",       "--address",   "--remotes",     "--baud",        "--fixed-baud",
        "--radio-time", "--loss",      "--answer-loss", "--status-loss", "--unknown-status",
        "--silent",     "--wrong-ack", "--talk",        "--noise",       "--flood",
        "--at",         "--control",   "--trace",       "unplug",        "lost 1|2|3",
        "--unit",       "--nmea",      "--drive",       "--route",       "--range",
        "flood on|off"}) {
    EXPECT_NE(usage.find(option), std::string::npos) << option;
  }
}

// Everything a control command can set.
auto settingsOf(const SimOptions& o) {
  // A tuple can be compared as a whole. A new setting that commands can change has to be added
  // here too, or the test below won't notice a difference in it.
  return std::make_tuple(o.silent, o.wrongAck, o.lossPercent, o.answerLossPercent,
                         o.statusLossPercent, o.unknownStatusPercent, o.batteryOk, o.selfTestPasses,
                         o.echo, o.talkInterval, o.flood);
}

TEST(SimOptions, EachFaultOptionMeansWhatItsControlCommandMeans) {
  struct Case {
    std::vector<std::string> option;
    const char* command;
  };
  const Case cases[] = {
      {{"--silent"}, "silent on"},
      {{"--wrong-ack"}, "wrong-ack on"},
      {{"--no-echo"}, "echo off"},
      {{"--flood"}, "flood on"},
      {{"--loss", "30"}, "loss 30"},
      {{"--answer-loss=100%"}, "answer-loss 100%"},
      {{"--status-loss", "3.5"}, "status-loss 3.5"},
      {{"--unknown-status", "4"}, "unknown-status 4"},
      {{"--battery", "low"}, "battery low"},
      {{"--self-test", "fail"}, "self-test fail"},
      {{"--talk", "2.5"}, "talk 2.5"},
  };
  for (const auto& c : cases) {
    SimOptions fromOption;
    std::string error;
    ASSERT_EQ(parse(c.option, fromOption, error), ParseOutcome::Run) << c.option[0] << error;
    SimOptions fromCommand;
    ControlCommand command;
    ASSERT_TRUE(parseControlCommand(c.command, command, error)) << c.command << error;
    // The command goes the way of a setting changed by a control command, the option the way of
    // the command line; both have to end in the same state.
    applySetting(fromCommand, command);
    // If a command changed nothing, the comparison after this could pass with two untouched sets
    // of defaults.
    EXPECT_NE(settingsOf(fromCommand), settingsOf(SimOptions{})) << c.command;
    EXPECT_EQ(settingsOf(fromOption), settingsOf(fromCommand)) << c.option[0];
  }
}

TEST(SimOptions, EachFaultOptionStandsForAKnownCommand) {
  SimOptions o;
  // The table is made for a particular SimOptions object, so `o` has to exist even though this
  // test parses nothing into it.
  for (const auto& spec : simOptionTable(o)) {
    if (spec.unit != OptionUnit::Given || spec.standsFor.empty()) continue;  // not a fault
    // The first word is the command's name: "silent on" gives "silent". Without a blank, find()
    // returns npos and substr() takes the whole text.
    const std::string_view command = spec.standsFor.substr(0, spec.standsFor.find(' '));
    EXPECT_FALSE(controlArgumentsUsage(command).empty()) << spec.name;
    ControlCommand parsed;
    std::string error;
    // An option without a value must stand for a complete command. One with a value still lacks
    // its argument here, so only its name is checked.
    if (!takesValue(spec)) {
      EXPECT_TRUE(parseControlCommand(spec.standsFor, parsed, error)) << spec.name << error;
    }
  }
}

TEST(SimOptions, AnOptionAndItsCommandRefuseTheSameValuesForTheSameReason) {
  struct Case {
    const char* name;
    const char* value;
  };
  // The values cover a number out of range, text that is not a number, an empty value, infinity
  // and a wrong word. The talk interval 0.05 is refused for being under 0.1, although 0 itself is
  // allowed and means never.
  const Case cases[] = {
      {"loss", "101"},        {"answer-loss", "-1"}, {"status-loss", "x"},
      {"unknown-status", ""}, {"talk", "0.05"},      {"talk", "-1"},
      {"talk", "inf"},        {"battery", "full"},   {"self-test", "1"},
  };
  for (const auto& c : cases) {
    SimOptions o;
    std::string optionError;
    EXPECT_EQ(parse({"--" + std::string(c.name), c.value}, o, optionError), ParseOutcome::Error)
        << c.name << " " << c.value;
    ControlCommand command;
    std::string commandError;
    // The same value is put behind the command's name, as in "loss 101". The empty value leaves
    // just the name and a blank, and even that must fail for the same reason.
    EXPECT_FALSE(parseControlCommand(std::string(c.name) + " " + c.value, command, commandError))
        << c.name << " " << c.value;
    // A command's error starts with its name and a colon; what follows the first ": " is the
    // reason. The option's error must end in exactly that reason, after its own opening words.
    const std::string why = commandError.substr(commandError.find(": ") + 2);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(optionError,
              "invalid value '" + std::string(c.value) + "' for --" + c.name + ": " + why);
  }
}

TEST(SimOptions, TheVersionIsTheProjectVersion) {
  // The line break belongs to the text, so a caller can print it as it is.
  EXPECT_EQ(versionText(), std::string("klsim ") + KL_VERSION + "\n");
}

TEST(SimOptions, EveryOptionIsInTheHelp) {
  SimOptions o;
  const std::string usage = usageText();
  for (const auto& spec : simOptionTable(o)) {
    // Rebuilds the entry as the help should print it, for example "-a, --address" followed by the
    // name of its value.
    std::string entry = "--" + std::string(spec.name);
    if (takesValue(spec)) {
      entry += " ";
      // An option without a value name takes one of a few fixed words, and the help then shows
      // those.
      entry += spec.valueName.empty() ? spec.words : spec.valueName;
    }
    // A shortName of zero means that the option has only its long form.
    if (spec.shortName != 0) entry = std::string("-") + spec.shortName + ", " + entry;
    // The blank at the end keeps a name from matching as the mere beginning of a longer one, as
    // --noise would in --noise-bytes. The two in front are the indent of an entry.
    EXPECT_NE(usage.find("  " + entry + " "), std::string::npos) << entry;
  }
}

// The help is read on the Linux console and in 80-column windows: no line may wrap there.
TEST(SimOptions, EveryLineOfTheHelpFitsEightyColumns) {
  const std::string usage = usageText();
  size_t start = 0;
  while (start < usage.size()) {
    size_t end = usage.find('\n', start);
    // A last line without a line break is measured too.
    if (end == std::string::npos) end = usage.size();
    // The line break is not counted, so a line may fill all 80 columns. Bytes are counted, which
    // is the same as columns as long as the help is plain ASCII.
    EXPECT_LE(end - start, 80u) << usage.substr(start, end - start);
    start = end + 1;
  }
}

TEST(ControlCommands, ParseTheirArguments) {
  struct Case {
    const char* line;
    ControlAction action;
    bool on;
    double value;
  };
  // A field that a command doesn't use keeps its default, false or 0. "noise" alone gives the
  // value 0, and since "noise 0" is refused, 0 can only mean that no number was given. "unplug"
  // and "long" fill in a default of their own. Blanks around and between the words don't matter,
  // as "  echo   off  " shows.
  const Case cases[] = {
      {"silent on", ControlAction::Silent, true, 0},
      {"silent off", ControlAction::Silent, false, 0},
      {"wrong-ack on", ControlAction::WrongAck, true, 0},
      {"loss 30", ControlAction::Loss, false, 30},
      {"status-loss 100%", ControlAction::StatusLoss, false, 100},
      {"battery low", ControlAction::Battery, false, 0},
      {"self-test pass", ControlAction::SelfTest, true, 0},
      {"  echo   off  ", ControlAction::Echo, false, 0},
      {"talk 0", ControlAction::Talk, false, 0},
      {"noise", ControlAction::Noise, false, 0},
      {"noise 12", ControlAction::Noise, false, 12},
      {"flood on", ControlAction::Flood, true, 0},
      {"flood off", ControlAction::Flood, false, 0},
      {"unplug", ControlAction::Unplug, false, kDefaultUnplugSeconds},
      {"unplug 2.5", ControlAction::Unplug, false, 2.5},
      {"lost 3", ControlAction::Lost, false, 3},
      {"long", ControlAction::Long, false, kDefaultLongLength},
      {"long 120", ControlAction::Long, false, 120},
  };
  for (const auto& c : cases) {
    ControlCommand command;
    std::string error;
    ASSERT_TRUE(parseControlCommand(c.line, command, error)) << c.line << ": " << error;
    EXPECT_EQ(command.action, c.action) << c.line;
    EXPECT_EQ(command.on, c.on) << c.line;
    EXPECT_DOUBLE_EQ(command.value, c.value) << c.line;
  }
}

TEST(ControlCommands, SendKeepsTheWholeTextWithItsBlanks) {
  ControlCommand command;
  std::string error;
  // Everything after the address is the message, so the double blank, the comma and the digits
  // must come through unchanged, unlike the blanks between the words of other commands.
  ASSERT_TRUE(parseControlCommand("send 3 HELLO  THERE, UNIT 1", command, error));
  EXPECT_EQ(command.action, ControlAction::Send);
  EXPECT_EQ(command.address, 3);
  EXPECT_EQ(command.text, "HELLO  THERE, UNIT 1");
}

TEST(ControlCommands, RefuseWhatTheyCannotUse) {
  // The lines lack an argument, have one too many, or give one out of range. "send 16 HI" is one
  // above the highest address and "long 79" is too short a message, while the test above takes
  // 120.
  for (const char* line :
       {"", "silent", "silent maybe", "loss", "loss 150", "unplug 0", "noise 0", "long 79",
        "send 3", "send 16 HI", "lost", "talk -1", "echo on off", "flood", "flood 5"}) {
    ControlCommand command;
    std::string error;
    EXPECT_FALSE(parseControlCommand(line, command, error)) << line;
    // A refusal without a reason would leave the user with nothing to go by, so the text must be
    // filled for the empty line as well.
    EXPECT_FALSE(error.empty()) << line;
  }
}

}  // namespace
}  // namespace kl::sim
