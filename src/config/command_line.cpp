#include "config/command_line.h"

#include <getopt.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/line_editor.h"
#include "kl_version.h"

namespace kl {

namespace {

enum OptionId {
  kHelp,
  kVersion,
  kListPorts,
  kCom1,
  kCom2,
  kLog,
  kSummary,
  kChart,
  kRangeTest,
  kCount,
  kInterval,
  kTo,
  kBroadcast,
  kText,
  kStatusTimeout,
  kMinDelivery,
  kOptionCount,
};

struct OptionSpec {
  const char* name;      // the long name, without "--"
  char shortName;        // 0: the long name only
  const char* argument;  // the value's name in the usage; nullptr: takes no value
  const char* help;
  bool rangeTestOnly;
};

// In OptionId order; the usage lists them in this order.
constexpr std::array<OptionSpec, kOptionCount> kOptions{{
    {"help", 'h', nullptr, "show this help and exit", false},
    {"version", 'V', nullptr, "show the version and exit", false},
    {"list-ports", 'L', nullptr, "list serial ports and what COM1: and COM2: are", false},
    {"com1", 0, "DEVICE", "the device COM1: stands for in this run", false},
    {"com2", 0, "DEVICE", "the device COM2: stands for in this run", false},
    {"log", 0, "FILE", "append a session log (JSON Lines) to FILE", false},
    {"summary", 0, nullptr, "print the link statistics when the session ends", false},
    {"chart", 0, "FILE", "write an SVG chart of the session to FILE", false},
    {"range-test", 0, nullptr, "an unattended range test, no full screen", false},
    {"count", 0, "N", "messages to send (default 100; 0: until Ctrl+C)", true},
    {"interval", 0, "SECONDS", "between the starts of two messages (default 1)", true},
    {"to", 0, "ADDRESS", "the remote unit 1..15 (default: RFTST.CFG's)", true},
    {"broadcast", 0, nullptr, "send to all units", true},
    {"text", 0, "TEXT", "message text, {n} its number (\"RANGE TEST {n}\")", true},
    {"status-timeout", 0, "SECONDS", "wait this long for a status (default 5)", true},
    {"min-delivery", 0, "PERCENT", "exit status 1 below this delivery", true},
}};

// getopt_long hands a long option back as this value; a short one as its letter.
constexpr int kLongOptionBase = 256;

// The longest interval or status time-out taken: a day.
constexpr double kLongestWaitSeconds = 86400;

std::string longName(int id) {
  return std::string("--") + kOptions.at(static_cast<size_t>(id)).name;
}

// A value quoted for an error message: control bytes shown as \xHH, so that nothing the user
// typed reaches the terminal as a command.
std::string quoted(std::string_view value) {
  std::string text = "'";
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      text += hex;
    } else {
      text += c;
    }
  }
  return text + "'";
}

std::string invalidValue(int id, std::string_view value, std::string_view expected) {
  return "invalid value " + quoted(value) + " for " + longName(id) + ": expected " +
         std::string(expected);
}

// A whole decimal number, the whole of `text`.
bool parseWhole(std::string_view text, long long& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty();
}

// A finite decimal number, the whole of `text`, read the same way in every locale.
bool parseReal(std::string_view text, double& value) {
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && stop == end && !text.empty() && std::isfinite(value);
}

// Store the value of option `id`; false with `error` set when the value is not one it takes.
bool takeValue(int id, std::string_view value, KlTestOptions& options, std::string& error) {
  long long whole = 0;
  double real = 0;
  switch (id) {
    case kCom1:
    case kCom2:
      if (value.empty()) {
        error = invalidValue(id, value, "a device path");
        return false;
      }
      (id == kCom1 ? options.com1Device : options.com2Device) = value;
      return true;
    case kLog:
    case kChart:
      if (value.empty()) {
        error = invalidValue(id, value, "a file name");
        return false;
      }
      (id == kLog ? options.logPath : options.chartPath) = value;
      return true;
    case kCount:
      if (!parseWhole(value, whole) || whole < 0 || whole > INT_MAX) {
        error = invalidValue(id, value, "a whole number of messages, 0 or more (0: until Ctrl+C)");
        return false;
      }
      options.count = static_cast<int>(whole);
      return true;
    case kInterval:
      if (!parseReal(value, real) || real < 0 || real > kLongestWaitSeconds) {
        error = invalidValue(id, value, "seconds from 0 to 86400");
        return false;
      }
      options.intervalSeconds = real;
      return true;
    case kTo:
      if (!parseWhole(value, whole) || whole < 1 || whole > 15) {
        error = invalidValue(id, value, "a unit address from 1 to 15");
        return false;
      }
      options.toAddress = static_cast<int>(whole);
      return true;
    case kText:
      for (const char c : value) {
        if (static_cast<unsigned char>(c) < 32) {
          error = invalidValue(id, value, "characters that can be typed (no control characters)");
          return false;
        }
      }
      if (value.empty()) {
        error = invalidValue(id, value, "a text to send");
        return false;
      }
      options.text = value;
      return true;
    case kStatusTimeout:
      if (!parseReal(value, real) || real <= 0 || real > kLongestWaitSeconds) {
        error = invalidValue(id, value, "seconds, more than 0 and at most 86400");
        return false;
      }
      options.statusTimeoutSeconds = real;
      return true;
    case kMinDelivery:
      if (!parseReal(value, real) || real < 0 || real > 100) {
        error = invalidValue(id, value, "a percentage from 0 to 100");
        return false;
      }
      options.minDeliveryPercent = real;
      return true;
    default:
      return true;
  }
}

int optionIdFor(int returned) {
  if (returned >= kLongOptionBase) return returned - kLongOptionBase;
  for (size_t id = 0; id < kOptions.size(); ++id) {
    if (kOptions[id].shortName != 0 && kOptions[id].shortName == returned) {
      return static_cast<int>(id);
    }
  }
  return -1;
}

// What getopt_long refused, in the words GNU programs use. `element` is the argument it was
// looking at; `optionCode` is getopt_long's optopt.
std::string describeRefusal(int optionCode, std::string_view element) {
  if (optionCode >= kLongOptionBase) {
    return "option '" + longName(optionCode - kLongOptionBase) + "' doesn't allow an argument";
  }
  if (optionCode != 0) {
    return "invalid option -- " + quoted(std::string(1, static_cast<char>(optionCode)));
  }
  // A long option that is unknown, or the start of more than one.
  std::string_view name = element.substr(element.rfind("--", 0) == 0 ? 2 : 0);
  const std::string_view given = name.substr(0, name.find('='));
  std::string possibilities;
  int matches = 0;
  for (const OptionSpec& spec : kOptions) {
    if (std::string_view(spec.name).rfind(given, 0) == 0) {
      ++matches;
      possibilities += " '--" + std::string(spec.name) + "'";
    }
  }
  if (matches > 1 && !given.empty()) {
    return "option " + quoted("--" + std::string(given)) +
           " is ambiguous; possibilities:" + possibilities;
  }
  return "unrecognized option " + quoted(element);
}

// The checks that need the whole command line.
std::string checkCombinations(const std::bitset<kOptionCount>& given,
                              const KlTestOptions& options) {
  if (given[kListPorts]) {
    for (int id = 0; id < kOptionCount; ++id) {
      if (given[id] && id != kListPorts && id != kCom1 && id != kCom2) {
        return longName(id) + " cannot be combined with --list-ports";
      }
    }
  }
  if (!given[kRangeTest]) {
    for (int id = 0; id < kOptionCount; ++id) {
      if (given[id] && kOptions.at(static_cast<size_t>(id)).rangeTestOnly) {
        return longName(id) + " is an option of the range test: it needs --range-test";
      }
    }
  }
  if (given[kTo] && given[kBroadcast]) return "--to and --broadcast cannot be combined";

  // The longest message is the one with the highest number; an endless run leaves room for
  // every number a message can have.
  const long long lastNumber = options.count == 0 ? INT_MAX : options.count;
  const std::string longest = rangeTestMessage(options.text, lastNumber);
  const size_t limit = options.broadcast ? kShortMessageLimit : kMessageLineLimit;
  if (longest.size() > limit) {
    return "--text makes a message of " + std::to_string(longest.size()) + " bytes (number " +
           std::to_string(lastNumber) + "); at most " + std::to_string(limit) +
           (options.broadcast ? " with --broadcast" : "") + " go in one message";
  }
  return {};
}

}  // namespace

ParseOutcome parseCommandLine(int argc, char** argv) {
  ParseOutcome outcome;
  // getopt_long reorders what it is given: it works on a copy of the pointers.
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);

  std::vector<option> longOptions;
  std::string shortOptions = ":";  // a missing value is reported apart from an unknown option
  for (size_t id = 0; id < kOptions.size(); ++id) {
    const OptionSpec& spec = kOptions[id];
    longOptions.push_back({spec.name, spec.argument != nullptr ? required_argument : no_argument,
                           nullptr, kLongOptionBase + static_cast<int>(id)});
    if (spec.shortName != 0) {
      shortOptions += spec.shortName;
      if (spec.argument != nullptr) shortOptions += ':';
    }
  }
  longOptions.push_back({nullptr, 0, nullptr, 0});

  auto refuse = [&outcome](std::string error) {
    outcome.action = CommandLineAction::UsageError;
    outcome.error = std::move(error);
    return outcome;
  };

  optind = 0;  // starts getopt_long afresh, whatever ran before
  opterr = 0;  // it prints nothing itself
  std::bitset<kOptionCount> given;
  for (;;) {
    const int returned =
        getopt_long(argc, args.data(), shortOptions.c_str(), longOptions.data(), nullptr);
    if (returned == -1) break;
    const std::string_view element = args.at(static_cast<size_t>(optind - 1));
    if (returned == '?') return refuse(describeRefusal(optopt, element));
    if (returned == ':') {
      const int id = optionIdFor(optopt);
      return refuse("option '" + longName(id) + "' requires an argument");
    }
    const int id = optionIdFor(returned);
    given.set(static_cast<size_t>(id));
    switch (id) {
      case kHelp:
        outcome.action = CommandLineAction::ShowHelp;
        return outcome;
      case kVersion:
        outcome.action = CommandLineAction::ShowVersion;
        return outcome;
      case kListPorts:
        outcome.action = CommandLineAction::ListPorts;
        break;
      case kSummary:
        outcome.options.summary = true;
        break;
      case kRangeTest:
        outcome.options.rangeTest = true;
        break;
      case kBroadcast:
        outcome.options.broadcast = true;
        break;
      default: {
        std::string error;
        if (!takeValue(id, optarg, outcome.options, error)) return refuse(error);
        break;
      }
    }
  }
  if (optind < argc) {
    return refuse("unexpected argument " + quoted(args.at(static_cast<size_t>(optind))));
  }
  std::string error = checkCombinations(given, outcome.options);
  if (!error.empty()) return refuse(error);
  return outcome;
}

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
  message.append(pattern.substr(from));
  return message;
}

std::string usageText() {
  constexpr size_t kHelpColumn = 32;
  std::string text =
      "Usage: kltest [OPTION]...\n"
      "The link-test terminal for Kestrel Link radio data-link units. With no option,\n"
      "the full screen on the port, baud rate and TO address of ./RFTST.CFG.\n"
      "\n"
      "Options:\n";
  bool rangeTestHeading = false;
  for (const OptionSpec& spec : kOptions) {
    if (spec.rangeTestOnly && !rangeTestHeading) {
      text += "Range test options (with --range-test):\n";
      rangeTestHeading = true;
    }
    std::string line = spec.shortName != 0 ? std::string("  -") + spec.shortName + ", " : "      ";
    line += "--" + std::string(spec.name);
    if (spec.argument != nullptr) line += " " + std::string(spec.argument);
    line.resize(std::max(line.size() + 1, kHelpColumn), ' ');
    text += line + spec.help + "\n";
  }
  text +=
      "\n"
      "Exit status: 0 ended as asked; 1 the terminal cannot be used, or the range\n"
      "test's delivery fell below --min-delivery; 2 a usage error, or a log that\n"
      "cannot be opened; 3 the range test cannot use the unit or the port; 128+N\n"
      "ended by signal N. Keys, files and examples: man kltest\n";
  return text;
}

std::string versionText() {
  return "kltest " KL_VERSION "\n";
}

}  // namespace kl
