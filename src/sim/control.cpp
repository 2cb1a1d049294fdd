#include "sim/control.h"

#include <cctype>
#include <vector>

#include "cli/option_table.h"
#include "link/codec.h"

namespace kl::sim {

namespace {

// A command and its argument, written and checked as an option's value is.
struct CommandForm {
  std::string_view name;
  ControlAction action;
  OptionSpec argument;  // unit Switch: the command takes no argument
  bool optional = false;
  double byDefault = 0;  // an optional argument left out
  std::string_view help;
};

const std::vector<CommandForm>& commandForms() {
  static const std::vector<CommandForm> forms = {
      {"silent",
       ControlAction::Silent,
       {.unit = OptionUnit::Word, .words = "on|off"},
       false,
       0,
       "the unit answers nothing"},
      {"wrong-ack",
       ControlAction::WrongAck,
       {.unit = OptionUnit::Word, .words = "on|off"},
       false,
       0,
       "lead bytes are answered with a wrong byte"},
      {"loss",
       ControlAction::Loss,
       {.unit = OptionUnit::Percent, .valueName = "PCT"},
       false,
       0,
       "radio loss rate, each way, each attempt"},
      {"answer-loss",
       ControlAction::AnswerLoss,
       {.unit = OptionUnit::Percent, .valueName = "PCT"},
       false,
       0,
       "loss rate of the remote units' answers only"},
      {"status-loss",
       ControlAction::StatusLoss,
       {.unit = OptionUnit::Percent, .valueName = "PCT"},
       false,
       0,
       "share of status replies that never come"},
      {"unknown-status",
       ControlAction::UnknownStatus,
       {.unit = OptionUnit::Percent, .valueName = "PCT"},
       false,
       0,
       "share of status replies with an unknown code"},
      {"battery",
       ControlAction::Battery,
       {.unit = OptionUnit::Word, .words = "ok|low"},
       false,
       0,
       "the battery test result"},
      {"self-test",
       ControlAction::SelfTest,
       {.unit = OptionUnit::Word, .words = "pass|fail"},
       false,
       0,
       "the self test result"},
      {"echo",
       ControlAction::Echo,
       {.unit = OptionUnit::Word, .words = "on|off"},
       false,
       0,
       "remote units echo what they receive"},
      {"talk",
       ControlAction::Talk,
       {.unit = OptionUnit::Interval, .least = kShortestInterval, .valueName = "SECONDS"},
       false,
       0,
       "remote units send messages of their own (at least\n0.1; 0 stops)"},
      {"noise",
       ControlAction::Noise,
       {.unit = OptionUnit::Count,
        .least = 1,
        .most = kMostNoiseBytes,
        .valueName = "BYTES",
        .rule = "expected a burst length from 1 to 1000 bytes"},
       true,
       0,
       "one burst of line noise now"},
      {"flood",
       ControlAction::Flood,
       {.unit = OptionUnit::Word, .words = "on|off"},
       false,
       0,
       "messages and noise in turn, as fast as the line goes"},
      {"unplug",
       ControlAction::Unplug,
       {.unit = OptionUnit::Seconds,
        .least = kShortestInterval,
        .valueName = "SECONDS",
        .rule = "expected the seconds until it is plugged in again (at least 0.1)"},
       true,
       kDefaultUnplugSeconds,
       "unplug the unit, plug it in again after SECONDS (5)"},
      {"lost",
       ControlAction::Lost,
       {.unit = OptionUnit::Count,
        .least = 1,
        .most = 3,
        .valueName = "1|2|3",
        .rule = "expected the kind of loss: 1, 2 or 3"},
       false,
       0,
       "packets that make the terminal report a lost packet"},
      {"long",
       ControlAction::Long,
       {.unit = OptionUnit::Count,
        .least = 80,
        .most = 500,
        .valueName = "LENGTH",
        .rule = "expected a message length from 80 to 500 bytes"},
       true,
       kDefaultLongLength,
       "a message longer than 79 bytes (85)"},
      {"send",
       ControlAction::Send,
       {.unit = OptionUnit::Count,
        .least = kLowestNodeAddress,
        .most = kHighestNodeAddress,
        .valueName = "ADDRESS TEXT",
        .rule = "expected a remote unit's address from 1 to 15 and a text"},
       false,
       0,
       "remote unit ADDRESS sends TEXT"},
  };
  return forms;
}

const CommandForm* findForm(std::string_view name) {
  // Names must match exactly, upper and lower case included. The reference matters: the address
  // returned is that of the table's entry, not of a loop copy.
  for (const auto& form : commandForms()) {
    if (form.name == name) return &form;
  }
  return nullptr;
}

bool isBlank(char c) {
  // The cast is needed because isspace is undefined for negative values, which a plain char above
  // 127 can have.
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  // Still a view into the caller's characters, so it must not outlive them.
  return text;
}

// The first word of `text`, and the rest without its blanks around it.
std::string_view firstWord(std::string_view text, std::string_view& rest) {
  text = trimmed(text);
  size_t end = 0;
  while (end < text.size() && !isBlank(text[end])) ++end;
  // For "send 3 hello  there" the first call yields "send" and leaves "3 hello  there"; a second
  // call on that yields "3" and leaves "hello  there", inner blanks kept. Blank input gives an
  // empty word and an empty rest.
  rest = trimmed(text.substr(end));
  return text.substr(0, end);
}

std::string usageOf(const CommandForm& form) {
  // A valueName wins; the Word forms have none and show their choices, such as "on|off".
  std::string usage(form.argument.valueName.empty() ? form.argument.words
                                                    : form.argument.valueName);
  return form.optional ? "[" + usage + "]" : usage;
}

}  // namespace

bool parseControlArguments(std::string_view name, std::string_view arguments,
                           ControlCommand& command, std::string& why) {
  // Clears what an earlier parse left, so a caller can reuse one command for many lines.
  command = ControlCommand{};
  const CommandForm* form = findForm(name);
  if (form == nullptr) {
    why = "unknown command '" + std::string(name) + "'";
    return false;
  }
  command.action = form->action;
  std::string_view rest;
  const std::string_view argument = firstWord(arguments, rest);
  // A copy, because the table is constant and shared while `field` must point into this caller's
  // command.
  OptionSpec rule = form->argument;
  if (form->action == ControlAction::Send) {
    // The text is the rest of the line, with its blanks inside.
    rule.field = &command.address;
    // The text is tested first, so "send 3" is refused without reading the address. The message is
    // the form's whole rule, which covers address and text together.
    if (rest.empty() || !readOptionValue(rule, argument, why)) {
      why = optionRule(rule);
      return false;
    }
    command.text = std::string(rest);
    return true;
  }
  // The target follows the unit: a choice between words sets the flag, all other units here give a
  // number. Send has its own branch above because its address goes to an int.
  if (rule.unit == OptionUnit::Word) {
    rule.field = &command.on;
  } else {
    rule.field = &command.value;
  }
  // Only an argument left out takes the default, which is not checked against the limits: "unplug"
  // gives 5, "long" gives 85, and "noise" gives 0 although a written length starts at 1.
  if (argument.empty() && form->optional) {
    command.value = form->byDefault;
    return true;
  }
  // A second word is an error even if the first is valid: "loss 10 20" leaves "20" in `rest` and
  // fails.
  if (!rest.empty() || !readOptionValue(rule, argument, why)) {
    why = optionRule(rule);
    return false;
  }
  return true;
}

bool parseControlCommand(std::string_view line, ControlCommand& command, std::string& error) {
  std::string_view arguments;
  const std::string_view name = firstWord(line, arguments);
  if (name.empty()) {
    // parseControlArguments is not reached on this path, so the command is reset here too.
    command = ControlCommand{};
    error = "empty command";
    return false;
  }
  std::string why;
  if (parseControlArguments(name, arguments, command, why)) return true;
  // A known command's rule gets the name in front, as in "loss: ...". For an unknown one the
  // message already holds the name.
  error = findForm(name) != nullptr ? std::string(name) + ": " + why : why;
  return false;
}

std::string_view controlArgumentsUsage(std::string_view name) {
  const CommandForm* form = findForm(name);
  if (form == nullptr) return {};
  // Unlike usageOf, this leaves out the brackets of an optional argument.
  return form->argument.valueName.empty() ? form->argument.words : form->argument.valueName;
}

std::string controlCommandSummary() {
  std::string out;
  for (const auto& form : commandForms()) {
    out += usageLine("  " + std::string(form.name) + " " + usageOf(form), form.help);
  }
  return out;
}

}  // namespace kl::sim
