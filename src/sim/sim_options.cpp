#include "sim/sim_options.h"

#include <algorithm>
#include <functional>
#include <string_view>

namespace kl::sim {

namespace {

using Apply = std::function<bool(SimOptions&, std::string_view, std::string&)>;

struct OptionSpec {
  std::string_view name;
  char shortName;
  bool takesValue;
  Apply apply;
};

bool setMilliseconds(double& field, std::string_view text, long most) {
  long ms = 0;
  if (!parseWholeNumber(text, ms) || ms < 0 || ms > most) return false;
  field = static_cast<double>(ms) / 1000.0;
  return true;
}

bool parseAddressList(std::string_view text, std::vector<int>& out) {
  out.clear();
  if (text == "none") return true;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    long address = 0;
    if (!parseWholeNumber(text.substr(start, comma - start), address) || address < 1 ||
        address > 15) {
      return false;
    }
    if (std::find(out.begin(), out.end(), address) == out.end()) {
      out.push_back(static_cast<int>(address));
    }
    start = comma + 1;
  }
  return true;
}

const std::vector<OptionSpec>& optionTable() {
  static const std::vector<OptionSpec> table = {
      {"link", 'l', true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (v.empty()) {
           e = "the link needs a path";
           return false;
         }
         o.linkPath = std::string(v);
         return true;
       }},
      {"address", 'a', true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         long a = 0;
         if (!parseWholeNumber(v, a) || a < 1 || a > 15) {
           e = "a node address is a number from 1 to 15";
           return false;
         }
         o.address = static_cast<int>(a);
         return true;
       }},
      {"remotes", 'r', true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (!parseAddressList(v, o.remotes)) {
           e = "expected node addresses from 1 to 15 separated by commas, or none";
           return false;
         }
         return true;
       }},
      {"baud", 'b', true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (v != "4800" && v != "9600" && v != "19200") {
           e = "the baud rate is 4800, 9600 or 19200";
           return false;
         }
         o.baud = std::stoi(std::string(v));
         return true;
       }},
      {"fixed-baud", 0, false,
       [](SimOptions& o, std::string_view, std::string&) {
         o.followBaud = false;
         return true;
       }},
      {"delivery", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (v != "bytes" && v != "frames") {
           e = "expected bytes or frames";
           return false;
         }
         o.wholeFrames = v == "frames";
         return true;
       }},
      {"radio-time", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (!setMilliseconds(o.radioTime, v, 10000)) {
           e = "expected milliseconds from 0 to 10000";
           return false;
         }
         return true;
       }},
      {"gap", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (!setMilliseconds(o.frameGap, v, 10000)) {
           e = "expected milliseconds from 0 to 10000";
           return false;
         }
         return true;
       }},
      {"echo-delay", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (!setMilliseconds(o.echoDelay, v, 60000)) {
           e = "expected milliseconds from 0 to 60000";
           return false;
         }
         return true;
       }},
      {"reset-time", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (!setMilliseconds(o.resetTime, v, 60000)) {
           e = "expected milliseconds from 0 to 60000";
           return false;
         }
         return true;
       }},
      {"seed", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         long s = 0;
         if (!parseWholeNumber(v, s) || s < 0 || s > 4294967295L) {
           e = "expected a number from 0 to 4294967295";
           return false;
         }
         o.seed = static_cast<uint32_t>(s);
         return true;
       }},
      {"loss", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (!parsePercent(v, o.lossPercent)) {
           e = "expected a percentage from 0 to 100";
           return false;
         }
         return true;
       }},
      {"answer-loss", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (!parsePercent(v, o.answerLossPercent)) {
           e = "expected a percentage from 0 to 100";
           return false;
         }
         return true;
       }},
      {"status-loss", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (!parsePercent(v, o.statusLossPercent)) {
           e = "expected a percentage from 0 to 100";
           return false;
         }
         return true;
       }},
      {"unknown-status", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (!parsePercent(v, o.unknownStatusPercent)) {
           e = "expected a percentage from 0 to 100";
           return false;
         }
         return true;
       }},
      {"silent", 0, false,
       [](SimOptions& o, std::string_view, std::string&) {
         o.silent = true;
         return true;
       }},
      {"wrong-ack", 0, false,
       [](SimOptions& o, std::string_view, std::string&) {
         o.wrongAck = true;
         return true;
       }},
      {"battery", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (v != "ok" && v != "low") {
           e = "expected ok or low";
           return false;
         }
         o.batteryOk = v == "ok";
         return true;
       }},
      {"self-test", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (v != "pass" && v != "fail") {
           e = "expected pass or fail";
           return false;
         }
         o.selfTestPasses = v == "pass";
         return true;
       }},
      {"no-echo", 0, false,
       [](SimOptions& o, std::string_view, std::string&) {
         o.echo = false;
         return true;
       }},
      {"talk", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (!parseDecimal(v, o.talkInterval) || (o.talkInterval > 0 && o.talkInterval < 0.1)) {
           e = "expected an interval in seconds, at least 0.1 (0: never)";
           return false;
         }
         return true;
       }},
      {"noise", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (!parseDecimal(v, o.noiseInterval) || (o.noiseInterval > 0 && o.noiseInterval < 0.1)) {
           e = "expected an interval in seconds, at least 0.1 (0: never)";
           return false;
         }
         return true;
       }},
      {"noise-bytes", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         long n = 0;
         if (!parseWholeNumber(v, n) || n < 1 || n > 1000) {
           e = "expected a burst length from 1 to 1000 bytes";
           return false;
         }
         o.noiseBytes = static_cast<int>(n);
         return true;
       }},
      {"flood", 0, false,
       [](SimOptions& o, std::string_view, std::string&) {
         o.flood = true;
         return true;
       }},
      {"at", 0, true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         const size_t colon = v.find(':');
         ScheduledCommand event;
         if (colon == std::string_view::npos || !parseDecimal(v.substr(0, colon), event.at)) {
           e = "expected SECONDS:COMMAND, for example 10:unplug 3";
           return false;
         }
         event.text = std::string(v.substr(colon + 1));
         if (!parseControlCommand(event.text, event.command, e)) return false;
         o.events.push_back(std::move(event));
         return true;
       }},
      {"control", 'c', true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (v.empty()) {
           e = "the control FIFO needs a path";
           return false;
         }
         o.controlPath = std::string(v);
         return true;
       }},
      {"trace", 't', true,
       [](SimOptions& o, std::string_view v, std::string& e) {
         if (v.empty()) {
           e = "the trace needs a file name (- for standard output)";
           return false;
         }
         o.tracePath = v == "-" ? std::string() : std::string(v);
         return true;
       }},
      {"quiet", 'q', false,
       [](SimOptions& o, std::string_view, std::string&) {
         o.quiet = true;
         return true;
       }},
  };
  return table;
}

}  // namespace

ParseOutcome parseSimOptions(const std::vector<std::string>& args, SimOptions& options,
                             std::string& error) {
  const auto& table = optionTable();
  bool optionsEnded = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
      error = "unexpected argument '" + std::string(arg) + "'";
      return ParseOutcome::Error;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    if (arg == "--help" || arg == "-h") return ParseOutcome::Help;
    if (arg == "--version" || arg == "-V") return ParseOutcome::Version;

    const OptionSpec* spec = nullptr;
    std::string_view value;
    bool hasValue = false;
    std::string shown;
    if (arg.substr(0, 2) == "--") {
      std::string_view name = arg.substr(2);
      const size_t eq = name.find('=');
      if (eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        hasValue = true;
        name = name.substr(0, eq);
      }
      for (const auto& s : table) {
        if (s.name == name) spec = &s;
      }
      shown = "--" + std::string(name);
    } else {
      for (const auto& s : table) {
        if (s.shortName != 0 && s.shortName == arg[1]) spec = &s;
      }
      if (arg.size() > 2) {
        value = arg.substr(2);
        hasValue = true;
      }
      shown = "-" + std::string(1, arg[1]);
    }
    if (spec == nullptr) {
      error = "unknown option '" + std::string(arg) + "'";
      return ParseOutcome::Error;
    }
    if (!spec->takesValue && hasValue) {
      error = "option " + shown + " takes no value";
      return ParseOutcome::Error;
    }
    if (spec->takesValue && !hasValue) {
      if (i + 1 >= args.size()) {
        error = "option " + shown + " needs a value";
        return ParseOutcome::Error;
      }
      value = args[++i];
    }
    std::string why;
    if (!spec->apply(options, value, why)) {
      error = "invalid value '";
      error.append(value).append("' for ").append(shown).append(": ").append(why);
      return ParseOutcome::Error;
    }
  }
  for (int remote : options.remotes) {
    if (remote == options.address) {
      error = "remote unit " + std::to_string(remote) + " has the local unit's address";
      return ParseOutcome::Error;
    }
  }
  return ParseOutcome::Run;
}

std::string usageText() {
  return "Usage: klsim [OPTION]...\n"
         "A simulated Kestrel Link unit on a pseudo-terminal, with remote units behind it.\n"
         "It makes the link the terminal opens (./COM2 by default) and removes it when it\n"
         "stops (SIGINT, SIGTERM, SIGHUP).\n"
         "\n"
         "The line and the local unit:\n"
         "  -l, --link PATH          the link to make (default ./COM2)\n"
         "  -a, --address N          the local unit's node address, 1..15 (default 1)\n"
         "  -b, --baud RATE          4800, 9600 or 19200 (default 4800); the unit follows the\n"
         "                           speed the terminal sets on the line\n"
         "      --fixed-baud         keep RATE; bytes at another speed arrive garbled\n"
         "      --delivery bytes|frames  bytes one at a time as a real line delivers them\n"
         "                           (default), or each frame in one piece when its last\n"
         "                           byte is due, which the terminal never splits\n"
         "      --gap MS             quiet line between two frames to the terminal (150)\n"
         "      --reset-time MS      how long a warm reset keeps the unit silent (1500)\n"
         "      --battery ok|low     the battery test result (ok)\n"
         "      --self-test pass|fail  the self test result (pass)\n"
         "\n"
         "The radio network:\n"
         "  -r, --remotes LIST       remote units that exist, e.g. 2,3 (default), or none\n"
         "      --radio-time MS      one radio attempt, there and back (100; 0 allowed)\n"
         "      --no-echo            remote units do not echo what they receive\n"
         "      --echo-delay MS      time before a remote unit echoes (300)\n"
         "      --talk SECONDS       remote units send messages of their own this often\n"
         "      --seed N             seed of the random choices (default 1)\n"
         "\n"
         "Faults:\n"
         "      --silent             the unit answers nothing\n"
         "      --wrong-ack          lead bytes are answered with a wrong byte\n"
         "      --loss PCT           radio loss rate, each way, each attempt (0)\n"
         "      --answer-loss PCT    loss rate of the remote units' answers only (0)\n"
         "      --status-loss PCT    share of status replies that never come (0)\n"
         "      --unknown-status PCT share of status replies with an unknown code (0)\n"
         "      --noise SECONDS      a burst of line noise this often\n"
         "      --noise-bytes N      bytes in a burst of noise (8)\n"
         "      --flood              remote units' messages and bursts of noise in turn, back\n"
         "                           to back with only the gap between them\n"
         "      --at SECONDS:COMMAND run a control command at that time after start\n"
         "  -c, --control PATH       make a FIFO there and read control commands from it\n"
         "\n"
         "Control commands (--at and the FIFO, one per line):\n" +
         controlCommandSummary() +
         "\n"
         "Trace:\n"
         "  -t, --trace FILE         write the trace to FILE (default standard output)\n"
         "  -q, --quiet              no trace\n"
         "  -h, --help               show this help\n"
         "  -V, --version            show the version\n"
         "\n"
         "Exit status: 0 when stopped by a signal, 1 when the link cannot be made,\n"
         "2 on a bad command line.\n";
}

std::string versionText() {
  return "klsim 0.1\n";
}

}  // namespace kl::sim
