// The programs' command lines: a table of typed options, read with getopt_long in the GNU way
// (bundled short options, --name=value or --name value, -- ends the options), and the usage text
// made from the same table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kl {

// How an option's value is written and read.
enum class OptionUnit {
  Switch,        // no value: sets its field to `switchTo`
  Count,         // a whole number from `least` to `most`, or one of `words` when there are any
  Milliseconds,  // whole milliseconds from `least` to `most`, kept in seconds
  Seconds,       // a decimal number of seconds from `least` to `most`
  Interval,      // seconds between two events: 0 (never) or from `least` to `most`
  Percent,       // 0 to 100, "25" or "25%"
  Word,          // one of `words`: the field takes its index; a flag takes `switchTo` for the first
                 // word and the opposite for any other
  Text,          // any text but an empty one
  List,          // counts (or `words`) separated by commas, each once; `none` for an empty list
  Given,         // read by the program's own reader, in the order given on the command line
  Help,          // show the usage and stop
  Version,       // show the version and stop
};

using OptionField = std::variant<std::monostate, bool*, int*, uint32_t*, double*, std::string*,
                                 std::vector<int>*, std::vector<std::string>*>;

inline constexpr double kNoLimit = 1e300;

struct OptionSpec {
  std::string_view name{};  // the long name, without the dashes
  char shortName = 0;       // 0: none
  OptionUnit unit = OptionUnit::Switch;
  OptionField field{};
  double least = 0;
  double most = kNoLimit;
  std::string_view words{};      // "bytes|frames"
  std::string_view none{};       // List: the word for an empty list ("none"); empty: not allowed
  std::string_view valueName{};  // in the usage ("MS"); empty for a Word: its words
  std::string_view rule{};       // what a bad value is told; empty: made from the unit and range
  std::string_view group{};      // the usage's heading above the first option of the group
  std::string_view help{};       // the usage's explanation; '\n' starts a continuation line
  bool switchTo = true;
  std::string_view standsFor{};  // Given: what the option means to the program's reader
  bool* given{};                 // when set: made true when the option is on the command line
  // The value may be left out ("--gps" or "--gps=HOST"); only attached with '=' then, and read
  // as empty when absent. The usage shows "--name[=VALUE]".
  bool optionalValue = false;
};

// A Given option's reader: false with the reason in `why` when the value does not fit.
using GivenOptionReader =
    std::function<bool(const OptionSpec& spec, std::string_view value, std::string& why)>;

enum class OptionsOutcome { Run, Help, Version, Error };

// `args` without the program name. Stops at the first help or version option, or at the first
// fault, with one line in `error` naming the option or argument. Arguments that are not options
// go into `operands` in their order (after "--", every argument is one); without `operands` the
// first of them is a fault.
OptionsOutcome readOptions(const std::vector<std::string>& args,
                           const std::vector<OptionSpec>& table, const GivenOptionReader& given,
                           std::string& error, std::vector<std::string>* operands = nullptr);

// "unexpected argument 'X'": an operand the program does not take, control bytes as \xHH.
std::string unexpectedArgument(std::string_view typed);

// A value read as the spec's unit reads it into the spec's field; false with the rule in `why`.
bool readOptionValue(const OptionSpec& spec, std::string_view text, std::string& why);
// What a value of the spec must be: "expected milliseconds from 0 to 10000".
std::string optionRule(const OptionSpec& spec);
// Whether the option takes a value.
bool takesValue(const OptionSpec& spec);

// The option lines of the usage, by group, help and version last as they come in the table.
std::string optionsUsage(const std::vector<OptionSpec>& table);
// One line of a usage, the explanation from column 27: "  -l, --link PATH          the link".
std::string usageLine(std::string_view left, std::string_view help);

// Whole texts only: no blanks, no trailing characters. A whole number may carry a minus sign; a
// decimal number carries no sign.
bool readWholeNumber(std::string_view text, long long& value);
bool readDecimal(std::string_view text, double& value);
// "25" or "25%", 0 to 100.
bool readPercent(std::string_view text, double& value);
// 0 (never), or from `least` to `most` seconds.
bool readInterval(std::string_view text, double least, double most, double& value);

}  // namespace kl
