/*
 * Turns klsim's command line into a SimOptions. parseSimOptions builds a table whose rows point
 * into the caller's SimOptions and hands it to readOptions, with a callback for the options that
 * need a parser of their own. Options that stand for a control command go through the control
 * command parser and then applySetting, so both spellings take the same values. What depends on
 * several options together is checked after the whole line has been read. usageText builds its
 * help from the same table, so the two cannot drift apart.
 */
#include "sim/sim_options.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "kl_version.h"
#include "link/codec.h"
#include "sim/track.h"

namespace kl::sim {

namespace {

// Headings for the help. The rows of one group stand together in simOptionTable, and a new option
// belongs among those of its group.
constexpr std::string_view kLineGroup = "The line and the local unit:";
constexpr std::string_view kRadioGroup = "The radio network:";
constexpr std::string_view kPlaceGroup = "Where the units are:";
constexpr std::string_view kFaultGroup = "Faults:";
constexpr std::string_view kTraceGroup = "Trace:";
constexpr std::string_view kOtherGroup = "Other options:";

// An option that stands for a control command: "--loss PCT" for "loss PCT"; a command with its
// argument written out ("silent on") makes an option without a value.
OptionSpec faultOption(std::string_view name, std::string_view command, std::string_view group,
                       std::string_view help) {
  // A blank in the command means that its argument is already there: "silent on" gives an option
  // without a value, while "loss" takes one, described by controlArgumentsUsage. The row keeps
  // views of the strings passed in, so they must outlive the table; the callers pass literals.
  const bool complete = command.find(' ') != std::string_view::npos;
  return OptionSpec{.name = name,
                    .unit = OptionUnit::Given,
                    .valueName = complete ? std::string_view{} : controlArgumentsUsage(command),
                    .group = group,
                    .help = help,
                    .standsFor = command};
}

bool readFaultOption(const OptionSpec& spec, std::string_view value, SimOptions& options,
                     std::string& why) {
  std::string_view arguments;
  // For "echo off" the blank is at 4, giving the name "echo" and the arguments "off". For "loss"
  // there is no blank, substr takes the whole string as the name, and the argument comes from the
  // command line instead.
  const size_t blank = spec.standsFor.find(' ');
  const std::string_view name = spec.standsFor.substr(0, blank);
  if (blank != std::string_view::npos) arguments = spec.standsFor.substr(blank + 1);
  ControlCommand command;
  if (!parseControlArguments(name, takesValue(spec) ? value : arguments, command, why)) {
    return false;
  }
  // Reached just when the arguments were accepted, so a bad value leaves the settings as they were
  // and its reason in why.
  applySetting(options, command);
  return true;
}

// "SECONDS:COMMAND": a control command run that long after the start.
bool readScheduledCommand(std::string_view value, SimOptions& options, std::string& why) {
  // The first colon ends the time, so a command may hold colons itself. "10:unplug 3" gives 10
  // seconds and the text "unplug 3".
  const size_t colon = value.find(':');
  ScheduledCommand event;
  // The missing colon is tested first: with npos, substr would hand the whole value to
  // readDecimal, and a bare "10" could pass for a time.
  if (colon == std::string_view::npos || !readDecimal(value.substr(0, colon), event.at)) {
    why = "expected SECONDS:COMMAND, for example 10:unplug 3";
    return false;
  }
  event.text = std::string(value.substr(colon + 1));
  // Parsed now and not when it falls due, so that a mistyped command stops klsim at the start
  // instead of in the middle of a run. The text is kept beside the parsed command.
  if (!parseControlCommand(event.text, event.command, why)) return false;
  // Events are stored in the order given, which need not be the order of their times.
  options.events.push_back(std::move(event));
  return true;
}

// "ADDRESS:LINK": a local unit of its own.
bool readUnit(std::string_view value, SimOptions& options, std::string& why) {
  const size_t colon = value.find(':');
  long long address = 0;
  UnitLink unit;
  // The range is tested on the long long, before the cast to int could change a huge number into a
  // valid address. The last test turns away "1:", which has no path.
  if (colon == std::string_view::npos || !readWholeNumber(value.substr(0, colon), address) ||
      address < kLowestNodeAddress || address > kHighestNodeAddress || colon + 1 == value.size()) {
    why = "expected ADDRESS:LINK, a node address from 1 to 15 and a path, for example 1:./COM1";
    return false;
  }
  unit.address = static_cast<int>(address);
  unit.linkPath = std::string(value.substr(colon + 1));
  // Two units may share neither an address nor a link. Each new unit is compared with those
  // already accepted, so the message comes up at the second of the pair.
  for (const UnitLink& other : options.units) {
    if (other.address == unit.address) {
      why = "two local units with the address " + std::to_string(unit.address);
      return false;
    }
    if (other.linkPath == unit.linkPath) {
      why = "two local units on the link " + unit.linkPath;
      return false;
    }
  }
  options.units.push_back(std::move(unit));
  return true;
}

// Reads the whole file while the options are being parsed, so a missing or malformed route is
// reported before a link is made, and the file is not needed after that.
bool readRouteFile(std::string_view value, SimOptions& options, std::string& why) {
  options.routePath = std::string(value);
  std::ifstream file(options.routePath, std::ios::binary);
  if (!file) {
    // strerror has to come before other library calls that could change errno.
    why = "cannot read the route: " + std::string(std::strerror(errno));
    return false;
  }
  std::ostringstream text;
  text << file.rdbuf();
  // A file that opens but does not parse fails here, with parseRoute's reason in why.
  return parseRoute(text.str(), options.route, why);
}

bool readRange(std::string_view value, SimOptions& options, std::string& why) {
  // Both limits are allowed. The lower one also keeps a given range apart from the value 0, which
  // checkTrack takes as no range at all. The number is stored before it is tested, which does no
  // harm as a refused value ends the parsing.
  if (!readDecimal(value, options.rangeMetres) || options.rangeMetres < 1 ||
      options.rangeMetres > 1e6) {
    why = "expected metres from 1 to 1000000";
    return false;
  }
  return true;
}

// What the options mean together; false with the reason in `error`.
bool checkTrack(const SimOptions& options, std::string& error) {
  // The first rule broken is the one reported. These tests need the finished options, since --nmea
  // may come before the --drive it depends on.
  if (options.drive && !options.route.empty()) {
    error = "--drive and --route are two ways to move: give one";
  } else if (!options.nmeaPath.empty() && !hasTrack(options)) {
    error = "--nmea needs --drive or --route for the position it tells";
  } else if (options.rangeMetres > 0 && !hasTrack(options)) {
    error = "--range needs --drive or --route for the distance from the base";
  } else {
    // localUnits covers both ways of naming units, so the GPS path is compared with the --link
    // path or with each --unit path, whichever is in force.
    for (const UnitLink& unit : localUnits(options)) {
      if (unit.linkPath == options.nmeaPath) error = "--nmea needs a link of its own";
    }
  }
  // The result is read off the text, so error must be empty on entry.
  return error.empty();
}

}  // namespace

// The one place that settles which local units there are: those from --unit, or else a single one
// made of address and linkPath. The list is therefore not empty, and callers need not treat the
// single unit as a special case.
std::vector<UnitLink> localUnits(const SimOptions& options) {
  if (!options.units.empty()) return options.units;
  return {UnitLink{options.address, options.linkPath}};
}

// The rows hold pointers into o, so the table must not be used after o is gone, and reading
// options through it writes straight to o. Rows marked Given have no field: parseSimOptions's
// callback handles them by name. The given pointers record that an option was used, which its
// value cannot tell when it equals the default. fixed-baud sets switchTo to false because its
// field, followBaud, has the opposite sense.
std::vector<OptionSpec> simOptionTable(SimOptions& o) {
  return {
      {.name = "link",
       .shortName = 'l',
       .unit = OptionUnit::Text,
       .field = &o.linkPath,
       .valueName = "PATH",
       .rule = "the link needs a path",
       .group = kLineGroup,
       .help = "the link to make (default ./COM2)",
       .given = &o.linkGiven},
      {.name = "address",
       .shortName = 'a',
       .unit = OptionUnit::Count,
       .field = &o.address,
       .least = kLowestNodeAddress,
       .most = kHighestNodeAddress,
       .valueName = "N",
       .rule = "a node address is a number from 1 to 15",
       .group = kLineGroup,
       .help = "the local unit's node address, 1..15 (default 1)",
       .given = &o.addressGiven},
      {.name = "unit",
       .unit = OptionUnit::Given,
       .valueName = "ADDRESS:LINK",
       .group = kLineGroup,
       .help = "a local unit with that address and link, in place\n"
               "of --link and --address; repeat it for several units\n"
               "on one network: --unit 1:./COM1 --unit 2:./COM2"},
      {.name = "baud",
       .shortName = 'b',
       .unit = OptionUnit::Count,
       .field = &o.baud,
       .words = "4800|9600|19200",
       .valueName = "RATE",
       .rule = "the baud rate is 4800, 9600 or 19200",
       .group = kLineGroup,
       .help = "4800, 9600 or 19200 (default 4800); the unit follows\n"
               "the speed the terminal sets on the line"},
      {.name = "fixed-baud",
       .unit = OptionUnit::Switch,
       .field = &o.followBaud,
       .group = kLineGroup,
       .help = "keep RATE; bytes at another speed arrive garbled",
       .switchTo = false},
      {.name = "delivery",
       .unit = OptionUnit::Word,
       .field = &o.wholeFrames,
       .words = "bytes|frames",
       .group = kLineGroup,
       .help = "bytes one at a time as a real line delivers them\n"
               "(default), or each frame in one piece when its last\n"
               "byte is due, which the terminal never splits",
       .switchTo = false},
      {.name = "gap",
       .unit = OptionUnit::Milliseconds,
       .field = &o.frameGap,
       .most = 10000,
       .valueName = "MS",
       .group = kLineGroup,
       .help = "quiet line between two frames to the terminal (150)"},
      {.name = "reset-time",
       .unit = OptionUnit::Milliseconds,
       .field = &o.resetTime,
       .most = 60000,
       .valueName = "MS",
       .group = kLineGroup,
       .help = "how long a warm reset keeps the unit silent (1500)"},
      faultOption("battery", "battery", kLineGroup, "the battery test result (ok)"),
      faultOption("self-test", "self-test", kLineGroup, "the self test result (pass)"),

      {.name = "remotes",
       .shortName = 'r',
       .unit = OptionUnit::List,
       .field = &o.remotes,
       .least = kLowestNodeAddress,
       .most = kHighestNodeAddress,
       .none = "none",
       .valueName = "LIST",
       .rule = "expected node addresses from 1 to 15 separated by commas, or none",
       .group = kRadioGroup,
       .help = "remote units that exist, e.g. 2,3 (default: those of\n"
               "2 and 3 that no local unit has), or none",
       .given = &o.remotesGiven},
      {.name = "radio-time",
       .unit = OptionUnit::Milliseconds,
       .field = &o.radioTime,
       .most = 10000,
       .valueName = "MS",
       .group = kRadioGroup,
       .help = "one radio attempt, there and back (100; 0 allowed)"},
      faultOption("no-echo", "echo off", kRadioGroup, "remote units do not echo what they receive"),
      {.name = "echo-delay",
       .unit = OptionUnit::Milliseconds,
       .field = &o.echoDelay,
       .most = 60000,
       .valueName = "MS",
       .group = kRadioGroup,
       .help = "time before a remote unit echoes (300)"},
      faultOption("talk", "talk", kRadioGroup,
                  "remote units send messages of their own this often\n"
                  "(at least 0.1; 0, the default: never)"),
      {.name = "seed",
       .unit = OptionUnit::Count,
       .field = &o.seed,
       .most = 4294967295.0,
       .valueName = "N",
       .group = kRadioGroup,
       .help = "seed of the random choices (default 1)"},

      {.name = "nmea",
       .unit = OptionUnit::Text,
       .field = &o.nmeaPath,
       .valueName = "PATH",
       .rule = "the NMEA link needs a path",
       .group = kPlaceGroup,
       .help = "a GPS receiver's line there: GGA and RMC once a\n"
               "second, telling where the local units are"},
      {.name = "drive",
       .unit = OptionUnit::Given,
       .valueName = "LAT,LON,BEARING,SPEED",
       .group = kPlaceGroup,
       .help = "drive from LAT,LON (degrees)\n"
               "along BEARING (degrees) at SPEED (m/s); the remote\n"
               "units stay at the start, the base"},
      {.name = "route",
       .unit = OptionUnit::Given,
       .valueName = "FILE",
       .group = kPlaceGroup,
       .help = "the local units follow FILE's lat,lon lines, one a\n"
               "second, round again after the last; the base is the\n"
               "first"},
      {.name = "range",
       .unit = OptionUnit::Given,
       .valueName = "M",
       .group = kPlaceGroup,
       .help = "radio loss grows with the distance from the base:\n"
               "none to 0.7 x M, all at 1.3 x M, on top of --loss"},

      faultOption("silent", "silent on", kFaultGroup, "the unit answers nothing"),
      faultOption("wrong-ack", "wrong-ack on", kFaultGroup,
                  "lead bytes are answered with a wrong byte"),
      faultOption("loss", "loss", kFaultGroup, "radio loss rate, each way, each attempt (0)"),
      faultOption("answer-loss", "answer-loss", kFaultGroup,
                  "loss rate of the remote units' answers only (0)"),
      faultOption("status-loss", "status-loss", kFaultGroup,
                  "share of status replies that never come (0)"),
      faultOption("unknown-status", "unknown-status", kFaultGroup,
                  "share of status replies with an unknown code (0)"),
      {.name = "noise",
       .unit = OptionUnit::Interval,
       .field = &o.noiseInterval,
       .least = kShortestInterval,
       .valueName = "SECONDS",
       .group = kFaultGroup,
       .help = "a burst of line noise this often (at least 0.1;\n"
               "0, the default: never)"},
      {.name = "noise-bytes",
       .unit = OptionUnit::Count,
       .field = &o.noiseBytes,
       .least = 1,
       .most = kMostNoiseBytes,
       .valueName = "N",
       .rule = "expected a burst length from 1 to 1000 bytes",
       .group = kFaultGroup,
       .help = "bytes in a burst of noise (8)"},
      faultOption("flood", "flood on", kFaultGroup,
                  "remote units' messages and bursts of noise in turn,\n"
                  "back to back with only the gap between them"),
      {.name = "at",
       .unit = OptionUnit::Given,
       .valueName = "SECONDS:COMMAND",
       .group = kFaultGroup,
       .help = "run a control command at that time after start"},
      {.name = "control",
       .shortName = 'c',
       .unit = OptionUnit::Text,
       .field = &o.controlPath,
       .valueName = "PATH",
       .rule = "the control FIFO needs a path",
       .group = kFaultGroup,
       .help = "make a FIFO there and read control commands from it"},

      {.name = "trace",
       .shortName = 't',
       .unit = OptionUnit::Text,
       .field = &o.tracePath,
       .valueName = "FILE",
       .rule = "the trace needs a file name (- for standard output)",
       .group = kTraceGroup,
       .help = "write the trace to FILE (default - : standard output)"},
      {.name = "quiet",
       .shortName = 'q',
       .unit = OptionUnit::Switch,
       .field = &o.quiet,
       .group = kTraceGroup,
       .help = "no trace"},

      {.name = "help",
       .shortName = 'h',
       .unit = OptionUnit::Help,
       .group = kOtherGroup,
       .help = "show this help"},
      {.name = "version",
       .shortName = 'V',
       .unit = OptionUnit::Version,
       .group = kOtherGroup,
       .help = "show the version"},
  };
}

// Stores the part of the command that its action uses: on for the two-way settings, value for
// rates and intervals. A setting that is to work as a fault option needs a case here, or its
// option would be accepted and change nothing.
void applySetting(SimOptions& s, const ControlCommand& command) {
  switch (command.action) {
    case ControlAction::Silent:
      s.silent = command.on;
      return;
    case ControlAction::WrongAck:
      s.wrongAck = command.on;
      return;
    case ControlAction::Loss:
      s.lossPercent = command.value;
      return;
    case ControlAction::AnswerLoss:
      s.answerLossPercent = command.value;
      return;
    case ControlAction::StatusLoss:
      s.statusLossPercent = command.value;
      return;
    case ControlAction::UnknownStatus:
      s.unknownStatusPercent = command.value;
      return;
    case ControlAction::Battery:
      s.batteryOk = command.on;
      return;
    case ControlAction::SelfTest:
      s.selfTestPasses = command.on;
      return;
    case ControlAction::Echo:
      s.echo = command.on;
      return;
    case ControlAction::Talk:
      s.talkInterval = command.value;
      return;
    case ControlAction::Flood:
      s.flood = command.on;
      return;
    // These change no setting, so the options stay as they are. They are listed by name and not
    // under a default, which lets a compiler that checks enum switches point out a new action
    // without a case.
    case ControlAction::Noise:
    case ControlAction::Unplug:
    case ControlAction::Lost:
    case ControlAction::Long:
    case ControlAction::Send:
      return;
  }
}

ParseOutcome parseSimOptions(const std::vector<std::string>& args, SimOptions& options,
                             std::string& error) {
  // Called for the rows marked Given. The names must match those in simOptionTable: a name without
  // a branch here falls through to readFaultOption, which expects the row to have a command in
  // standsFor.
  const auto readGiven = [&options](const OptionSpec& spec, std::string_view value,
                                    std::string& why) {
    if (spec.name == "at") return readScheduledCommand(value, options, why);
    if (spec.name == "unit") return readUnit(value, options, why);
    if (spec.name == "drive") {
      // Parsed into a local first, so options.drive is set just when the whole value is good; a
      // set drive is what checkTrack takes as --drive given.
      Drive drive;
      if (!parseDrive(value, drive, why)) return false;
      options.drive = drive;
      return true;
    }
    if (spec.name == "route") return readRouteFile(value, options, why);
    if (spec.name == "range") return readRange(value, options, why);
    return readFaultOption(spec, value, options, why);
  };
  const ParseOutcome outcome = readOptions(args, simOptionTable(options), readGiven, error);
  // Help, version and errors leave here, so "--help" works even beside options that contradict
  // each other.
  if (outcome != ParseOutcome::Run) return outcome;
  // "-" and no --trace at all both end as an empty path, which runSimulator takes as standard
  // output.
  if (options.tracePath == "-") options.tracePath.clear();
  // Tests the flags and not the values, so that "--link ./COM2" is refused beside --unit although
  // it names the default. When both --link and --address were given, the message names --link.
  if (!options.units.empty() && (options.linkGiven || options.addressGiven)) {
    error = std::string(options.linkGiven ? "--link" : "--address") +
            " is for one unit: with --unit, each unit's address and link are in its --unit";
    return ParseOutcome::Error;
  }
  if (!checkTrack(options, error)) return ParseOutcome::Error;
  // Taken after the whole line is read, since a later --unit would change the list.
  const std::vector<UnitLink> units = localUnits(options);
  const auto isLocal = [&units](int address) {
    return std::any_of(units.begin(), units.end(),
                       [address](const UnitLink& u) { return u.address == address; });
  };
  // Just the default list is thinned out: "--unit 1:./COM1 --unit 2:./COM2" takes 2 out of 2,3 and
  // leaves remote unit 3. A list the user wrote is left whole, so that a clash in it is reported
  // below and not silently dropped.
  if (!options.remotesGiven) std::erase_if(options.remotes, isLocal);
  // An address must belong to one unit, local or remote. A default list has already been thinned
  // and passes.
  for (int remote : options.remotes) {
    if (isLocal(remote)) {
      error = "remote unit " + std::to_string(remote) + " has the local unit's address";
      return ParseOutcome::Error;
    }
  }
  return ParseOutcome::Run;
}

std::string usageText() {
  // The table needs a SimOptions to point into, even when just its texts are wanted. scratch lives
  // until the finished string is returned, and nothing in the result points to it.
  SimOptions scratch;
  return "Usage: klsim [OPTION]...\n"
         "A simulated Kestrel Link unit on a pseudo-terminal, with remote units behind it.\n"
         "It makes the link the terminal opens (./COM2 by default) and removes it when it\n"
         "stops (SIGINT, SIGTERM, SIGHUP).\n"
         "\n" +
         optionsUsage(simOptionTable(scratch)) +
         "\n"
         "Control commands (--at and the FIFO, one per line); a command that changes a\n"
         "setting takes the same values as the option of its name:\n" +
         controlCommandSummary() +
         "\n"
         "Exit status: 0 when stopped by a signal, 1 when the link, the FIFO or the trace\n"
         "cannot be made, 2 on a bad command line.\n";
}

std::string versionText() {
  // The pieces are joined as adjacent literals, so KL_VERSION must be a macro for a quoted string.
  return "klsim " KL_VERSION "\n";
}

}  // namespace kl::sim
