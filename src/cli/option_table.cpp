/*
 * Turns one table of option rows into a getopt_long call, typed values in the caller's fields, and
 * the usage text. readOptions builds getopt_long's arrays from the rows, then passes each value to
 * readOptionValue, or to the caller's reader for a Given row. readValue picks the parser by unit,
 * and numbers go through storeNumber, which checks them against the field's type. A refused value
 * comes back as false, and optionRule words what was expected. Fields are written while the
 * options are read, so after an Error the options before the fault are already stored.
 */
#include "cli/option_table.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace kl {

namespace {

// getopt_long's code of a long option without a short one: past every character.
constexpr int kLongOnly = 256;

// Fifteen significant digits without trailing zeros: 86400 prints as "86400" and 0.1 as "0.1",
// where std::to_string would give "86400.000000" and "0.100000".
std::string numberText(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.15g", value);
  return text;
}

// For "on|off" the first pass takes "on" and moves start to 3; the second finds no bar, takes
// "off" and moves start to 7, past the size of 6, which ends the loop. An empty text gives an
// empty list, not one empty word. The views point into `words` and live no longer than that text.
std::vector<std::string_view> splitWords(std::string_view words) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= words.size() && !words.empty()) {
    size_t bar = words.find('|', start);
    if (bar == std::string_view::npos) bar = words.size();
    out.push_back(words.substr(start, bar - start));
    start = bar + 1;
  }
  return out;
}

// "a or b", "a, b or c".
std::string alternatives(std::string_view words) {
  const auto list = splitWords(words);
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += i + 1 == list.size() ? " or " : ", ";
    out += list[i];
  }
  return out;
}

// A row that leaves `most` at its default has no upper limit; the rules then say "at least"
// instead of printing 1e300.
bool bounded(const OptionSpec& spec) {
  return spec.most < kNoLimit;
}

// "from 1 to 15".
std::string range(const OptionSpec& spec) {
  return "from " + numberText(spec.least) + " to " + numberText(spec.most);
}

bool inRange(const OptionSpec& spec, double value) {
  return value >= spec.least && value <= spec.most;
}

// A whole number within the spec's range, or one of its words when it has any.
bool readCount(const OptionSpec& spec, std::string_view text, long long& value) {
  // The words are compared as text: with "1200|2400" a typed "01200" is refused although its
  // number would match. A listed word must still be a whole number within the range.
  if (!spec.words.empty()) {
    const auto list = splitWords(spec.words);
    if (std::find(list.begin(), list.end(), text) == list.end()) return false;
  }
  return readWholeNumber(text, value) && inRange(spec, static_cast<double>(value));
}

// Null when the row's field has another type or is unset. Callers use this both to find the type
// and to refuse a row whose unit and field do not fit.
template <typename T>
T* fieldAs(const OptionSpec& spec) {
  T* const* field = std::get_if<T*>(&spec.field);
  return field != nullptr ? *field : nullptr;
}

// Into the field's own type; false for a value the type cannot hold.
bool storeNumber(const OptionSpec& spec, double value) {
  if (auto* d = fieldAs<double>(spec)) {
    *d = value;
  } else if (auto* i = fieldAs<int>(spec)) {
    // Tested before the cast, because converting a double outside the target type's range is
    // undefined. A fraction within the range is cut off by the cast.
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      return false;
    }
    *i = static_cast<int>(value);
  } else if (auto* u = fieldAs<uint32_t>(spec)) {
    if (value < 0 || value > std::numeric_limits<uint32_t>::max()) return false;
    *u = static_cast<uint32_t>(value);
  } else {
    return false;
  }
  return true;
}

// Items are gathered in local lists and moved into the field only at the end, so a list refused at
// its third item leaves the field as it was. Giving the option again replaces the earlier list.
bool readList(const OptionSpec& spec, std::string_view text) {
  auto* numbers = fieldAs<std::vector<int>>(spec);
  auto* names = fieldAs<std::vector<std::string>>(spec);
  if (numbers == nullptr && names == nullptr) return false;
  std::vector<int> readNumbers;
  std::vector<std::string> readNames;
  // The `none` word counts only as the whole text; it skips the loop, and an empty list is stored.
  if (spec.none.empty() || text != spec.none) {
    size_t start = 0;
    // With `<=` the loop still sees the item after a trailing comma: in "1,2," start reaches 4,
    // the size, and the empty item is refused as no number. An empty text fails in the same way.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string_view::npos) comma = text.size();
      const std::string_view item = text.substr(start, comma - start);
      start = comma + 1;
      if (names != nullptr) {
        const auto list = splitWords(spec.words);
        if (std::find(list.begin(), list.end(), item) == list.end()) return false;
        if (std::find(readNames.begin(), readNames.end(), item) == readNames.end()) {
          readNames.emplace_back(item);
        }
        continue;
      }
      long long number = 0;
      // A row without an upper limit lets through numbers wider than int; they are stopped here,
      // before the cast.
      if (!readCount(spec, item, number) || number < std::numeric_limits<int>::min() ||
          number > std::numeric_limits<int>::max()) {
        return false;
      }
      // A repeat is dropped and the first place kept: "3,1,3" gives 3, 1.
      if (std::find(readNumbers.begin(), readNumbers.end(), number) == readNumbers.end()) {
        readNumbers.push_back(static_cast<int>(number));
      }
    }
  }
  if (numbers != nullptr) *numbers = std::move(readNumbers);
  if (names != nullptr) *names = std::move(readNames);
  return true;
}

// False means that the text does not fit or that the row's field has the wrong type for its unit;
// either way the field keeps its value.
bool readValue(const OptionSpec& spec, std::string_view text) {
  switch (spec.unit) {
    case OptionUnit::Switch: {
      bool* flag = fieldAs<bool>(spec);
      if (flag == nullptr) return false;
      *flag = spec.switchTo;
      return true;
    }
    case OptionUnit::Count: {
      long long value = 0;
      return readCount(spec, text, value) && storeNumber(spec, static_cast<double>(value));
    }
    case OptionUnit::Milliseconds: {
      long long ms = 0;
      // The range is tested in milliseconds, as typed, and the division comes after: "250" is
      // stored as 0.25. The field has to be a double to keep the fraction.
      return readWholeNumber(text, ms) && inRange(spec, static_cast<double>(ms)) &&
             storeNumber(spec, static_cast<double>(ms) / 1000.0);
    }
    case OptionUnit::Seconds: {
      double value = 0;
      return readDecimal(text, value) && inRange(spec, value) && storeNumber(spec, value);
    }
    case OptionUnit::Interval: {
      double value = 0;
      return readInterval(text, spec.least, spec.most, value) && storeNumber(spec, value);
    }
    case OptionUnit::Percent: {
      double value = 0;
      // `least` and `most` play no part here: readPercent has its own limits.
      return readPercent(text, value) && storeNumber(spec, value);
    }
    case OptionUnit::Word: {
      const auto list = splitWords(spec.words);
      const auto found = std::find(list.begin(), list.end(), text);
      if (found == list.end()) return false;
      // The order of the words carries meaning. With "on|off" and `switchTo` true, a flag becomes
      // true for "on" (index 0) and false for "off" (index 1); an int field would take 0 or 1.
      const auto index = static_cast<int>(found - list.begin());
      if (bool* flag = fieldAs<bool>(spec)) {
        *flag = index == 0 ? spec.switchTo : !spec.switchTo;
        return true;
      }
      return storeNumber(spec, index);
    }
    case OptionUnit::Text: {
      std::string* field = fieldAs<std::string>(spec);
      if (text.empty() || field == nullptr) return false;
      *field = std::string(text);
      return true;
    }
    case OptionUnit::List:
      return readList(spec, text);
    // readOptions handles these units before it gets here, so only a direct readOptionValue call
    // can reach this line, and it fails.
    case OptionUnit::Given:
    case OptionUnit::Help:
    case OptionUnit::Version:
      return false;
  }
  return false;
}

// Something the user typed, quoted for a message: a control byte shows as \xHH, so that nothing
// typed reaches the terminal as a command.
std::string quoted(std::string_view typed) {
  std::string out = "'";
  for (const char c : typed) {
    // Where char is signed, a byte above 127 would be negative and pass for a control byte; the
    // cast keeps UTF-8 text readable.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 32 || byte == 127) {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", byte);
      out += hex;
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string spellingOf(const OptionSpec& spec, bool asLong) {
  return asLong ? "--" + std::string(spec.name) : std::string("-") + spec.shortName;
}

// The long option an unknown or ambiguous "--name[=value]" stands for, for the message.
std::string unknownLongOption(std::string_view arg, const std::vector<OptionSpec>& table) {
  // For "--co=5" the name becomes "co"; if com1, com2 and count are in the table, the message
  // lists all three as ambiguous.
  std::string_view name = arg.substr(2);
  name = name.substr(0, name.find('='));
  std::string matches;
  int count = 0;
  for (const auto& spec : table) {
    if (spec.name.substr(0, name.size()) != name) continue;
    matches += (count++ == 0 ? "" : ", ") + spellingOf(spec, true);
  }
  // An empty name, as in "--=x", is a prefix of every row; it is called unknown rather than
  // answered with the whole table.
  if (count > 1 && !name.empty()) {
    return "ambiguous option " + quoted("--" + std::string(name)) + " (" + matches + ")";
  }
  return "unknown option " + quoted("--" + std::string(name));
}

}  // namespace

// from_chars takes neither blanks nor a plus sign and reports overflow. For "12x" it stores 12 and
// stops at the x, so the result is false although `value` has changed: use `value` only after
// true.
bool readWholeNumber(std::string_view text, long long& value) {
  if (text.empty()) return false;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  return ec == std::errc() && ptr == end;
}

bool readDecimal(std::string_view text, double& value) {
  // Digits with at most one point among them, and at least one digit.
  const auto digits =
      std::count_if(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
  const auto points = std::count(text.begin(), text.end(), '.');
  // Any other character makes the sum fall short of the size: "-1", "1e3" and " 5" fail, and "."
  // fails for want of a digit, while "5." and ".5" pass.
  if (digits == 0 || points > 1 || static_cast<size_t>(digits + points) != text.size()) {
    return false;
  }
  // strtod rather than the floating-point from_chars, which would bring in the maths library
  // for no other use; the text is plain digits here and LC_NUMERIC stays "C".
  const std::string number(text);
  // strtod sets errno on failure but does not clear it, so an old ERANGE would refuse a good
  // number.
  errno = 0;
  const double read = std::strtod(number.c_str(), nullptr);
  if (errno == ERANGE || !std::isfinite(read)) return false;
  value = read;
  return true;
}

bool readPercent(std::string_view text, double& value) {
  // One sign is taken off at most: "25%%" still ends in '%' and fails in readDecimal, and "%"
  // alone leaves an empty text, which fails too. No lower limit is needed below, as readDecimal
  // takes no minus sign.
  if (!text.empty() && text.back() == '%') text.remove_suffix(1);
  double read = 0;
  if (!readDecimal(text, read) || read > 100) return false;
  value = read;
  return true;
}

bool readInterval(std::string_view text, double least, double most, double& value) {
  double read = 0;
  // Zero passes before the range is looked at: with 5 to 60, "0" is taken and "3" is not.
  if (!readDecimal(text, read) || (read != 0 && (read < least || read > most))) return false;
  value = read;
  return true;
}

bool takesValue(const OptionSpec& spec) {
  switch (spec.unit) {
    case OptionUnit::Switch:
    case OptionUnit::Help:
    case OptionUnit::Version:
      return false;
    case OptionUnit::Given:
      // A Given row shows by its `valueName` that it takes a value; without one, getopt_long
      // refuses "--name=value" for it.
      return !spec.valueName.empty();
    default:
      return true;
  }
}

std::string optionRule(const OptionSpec& spec) {
  // A row's own wording wins over the one made from unit and range, so it has to be kept in step
  // with `least` and `most` by hand.
  if (!spec.rule.empty()) return std::string(spec.rule);
  switch (spec.unit) {
    case OptionUnit::Count:
      if (!spec.words.empty()) return "expected " + alternatives(spec.words);
      return bounded(spec) ? "expected a number " + range(spec)
                           : "expected a whole number of at least " + numberText(spec.least);
    case OptionUnit::Milliseconds:
      return bounded(spec) ? "expected milliseconds " + range(spec)
                           : "expected at least " + numberText(spec.least) + " milliseconds";
    case OptionUnit::Seconds:
      return bounded(spec) ? "expected seconds " + range(spec)
                           : "expected at least " + numberText(spec.least) + " seconds";
    case OptionUnit::Interval:
      return "expected an interval in seconds, " +
             (bounded(spec) ? range(spec) : "at least " + numberText(spec.least)) + " (0: never)";
    case OptionUnit::Percent:
      return "expected a percentage from 0 to 100";
    case OptionUnit::Word:
      return "expected " + alternatives(spec.words);
    case OptionUnit::Text:
      return "expected a text";
    case OptionUnit::List: {
      std::string rule =
          "expected " +
          (spec.words.empty() ? bounded(spec) ? "numbers " + range(spec)
                                              : "numbers of at least " + numberText(spec.least)
                              : alternatives(spec.words)) +
          " separated by commas";
      if (!spec.none.empty()) rule += ", or " + std::string(spec.none);
      return rule;
    }
    case OptionUnit::Switch:
    case OptionUnit::Given:
    case OptionUnit::Help:
    case OptionUnit::Version:
      return "takes no value";
  }
  return {};
}

std::string unexpectedArgument(std::string_view typed) {
  return "unexpected argument " + quoted(typed);
}

bool readOptionValue(const OptionSpec& spec, std::string_view text, std::string& why) {
  // `why` is written only on failure; after true it still holds whatever the caller had in it.
  if (readValue(spec, text)) return true;
  why = optionRule(spec);
  return false;
}

OptionsOutcome readOptions(const std::vector<std::string>& args,
                           const std::vector<OptionSpec>& table, const GivenOptionReader& given,
                           std::string& error, std::vector<std::string>* operands) {
  // Leading '+': the options end at the first argument that is not one. Leading ':': a missing
  // value is told apart from an unknown option, and getopt_long itself prints nothing.
  std::string shortOptions = "+:";
  std::vector<std::string> longNames;  // getopt_long wants them ended by a null
  // longOptions keeps c_str() pointers into these strings. Without the reserve, a growing vector
  // would move the strings, and the pointers to short ones, stored inside the string object, would
  // dangle.
  longNames.reserve(table.size());
  std::vector<option> longOptions;
  longOptions.reserve(table.size() + 1);
  for (size_t i = 0; i < table.size(); ++i) {
    const OptionSpec& spec = table[i];
    // Each row needs a code of its own. In a table where "help" has 'h', the code is 104; a row at
    // index 3 without a short name gets 259, which specFor turns back into index 3.
    const int code = spec.shortName != 0 ? spec.shortName : kLongOnly + static_cast<int>(i);
    if (spec.shortName != 0) {
      shortOptions += spec.shortName;
      // In getopt's notation one colon asks for a value and two make it optional, taken only when
      // attached.
      if (takesValue(spec)) shortOptions += spec.optionalValue ? "::" : ":";
    }
    longNames.emplace_back(spec.name);
    longOptions.push_back(option{longNames.back().c_str(),
                                 !takesValue(spec)    ? no_argument
                                 : spec.optionalValue ? optional_argument
                                                      : required_argument,
                                 nullptr, code});
  }
  longOptions.push_back(option{nullptr, 0, nullptr, 0});

  std::vector<std::string> words{"program"};
  words.insert(words.end(), args.begin(), args.end());
  // The pointers lead into `words`, and so does optarg later; `words` must not change until the
  // reading is done.
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(words.size());

  const auto specFor = [&](int code) -> const OptionSpec* {
    if (code >= kLongOnly && code - kLongOnly < static_cast<int>(table.size())) {
      return &table[static_cast<size_t>(code - kLongOnly)];
    }
    for (const auto& spec : table) {
      if (spec.shortName != 0 && spec.shortName == code) return &spec;
    }
    return nullptr;
  };

  // opterr, optind, optopt and optarg are globals of the C library, so two threads must not be in
  // this function at once.
  opterr = 0;
  optind = 0;  // glibc: start afresh, for every table read in one process
  for (;;) {
    int longIndex = -1;
    // Where this call starts reading, needed below to recognise a "--". An optind of 0 means a
    // fresh start, which begins at argument 1.
    const int before = optind == 0 ? 1 : optind;
    const int code =
        getopt_long(argc, argv.data(), shortOptions.c_str(), longOptions.data(), &longIndex);
    if (code == -1) {
      // Without an operand list the loop ends here, and the check after it reports the first
      // argument left over.
      if (operands == nullptr || optind >= argc) break;
      // getopt_long stopped at an operand, or stepped past a "--" that ends the options.
      const bool optionsEnded =
          optind == before + 1 && std::string_view{argv[static_cast<size_t>(before)]} == "--";
      if (optionsEnded) {
        for (int i = optind; i < argc; ++i) operands->emplace_back(argv[static_cast<size_t>(i)]);
        optind = argc;
        break;
      }
      // One operand is taken and getopt_long is called again behind it, so options may follow
      // operands: "a.log --json b.log" gives two operands and one option.
      operands->emplace_back(argv[static_cast<size_t>(optind)]);
      optind += 1;
      continue;
    }
    if (code == '?' || code == ':') {
      // getopt_long has stepped past the faulty option: it is the last argument read.
      const std::string_view written = argv[static_cast<size_t>(optind - 1)];
      const OptionSpec* spec = optopt != 0 ? specFor(optopt) : nullptr;
      const bool asLong = written.substr(0, 2) == "--";
      // getopt_long leaves optopt at 0 for a long name that is unknown or ambiguous. Otherwise it
      // holds the option's code, and ':' tells a missing value from one that was not wanted, as in
      // "--summary=x".
      if (optopt == 0) {
        error = unknownLongOption(written, table);
      } else if (spec == nullptr) {
        error = "unknown option " + quoted("-" + std::string(1, static_cast<char>(optopt)));
      } else if (code == ':') {
        error = "option " + spellingOf(*spec, asLong) + " needs a value";
      } else {
        error = "option " + spellingOf(*spec, asLong) + " takes no value";
      }
      return OptionsOutcome::Error;
    }
    // getopt_long sets longIndex only for a long option, so messages repeat the spelling the user
    // chose.
    const bool asLong = longIndex >= 0;
    const OptionSpec* spec = specFor(code);
    if (spec == nullptr) continue;
    if (spec->given != nullptr) *spec->given = true;
    if (spec->unit == OptionUnit::Help) return OptionsOutcome::Help;
    if (spec->unit == OptionUnit::Version) return OptionsOutcome::Version;
    const std::string_view value = optarg != nullptr ? optarg : "";
    std::string why;
    const bool read = spec->unit == OptionUnit::Given ? given && given(*spec, value, why)
                                                      : readOptionValue(*spec, value, why);
    if (!read) {
      error = takesValue(*spec) ? "invalid value " + quoted(value) + " for " +
                                      spellingOf(*spec, asLong) + ": " + why
                                : "option " + spellingOf(*spec, asLong) + ": " + why;
      return OptionsOutcome::Error;
    }
  }
  if (optind < argc) {
    error = unexpectedArgument(words[static_cast<size_t>(optind)]);
    return OptionsOutcome::Error;
  }
  return OptionsOutcome::Run;
}

std::string usageLine(std::string_view left, std::string_view help) {
  constexpr size_t kHelpColumn = 27;
  std::string out(left);
  if (help.empty()) return out + "\n";
  if (out.size() < kHelpColumn) {
    out.append(kHelpColumn - out.size(), ' ');
  } else {
    // A left part that reaches the column gets two blanks instead: "      --status-timeout
    // SECONDS" is 30 characters long, so its explanation starts later than the others.
    out += "  ";
  }
  size_t start = 0;
  for (;;) {
    const size_t end = help.find('\n', start);
    out.append(help.substr(start, end - start));
    if (end == std::string_view::npos) break;
    out.append("\n").append(kHelpColumn, ' ');
    start = end + 1;
  }
  return out + "\n";
}

std::string optionsUsage(const std::vector<OptionSpec>& table) {
  std::string out;
  // Groups come in the order in which they first appear, and each gathers its rows from the whole
  // table, so a row without a group joins the unheaded block even when it stands further down.
  std::vector<std::string_view> groups;
  for (const auto& spec : table) {
    if (std::find(groups.begin(), groups.end(), spec.group) == groups.end()) {
      groups.push_back(spec.group);
    }
  }
  for (const auto group : groups) {
    if (!out.empty()) out += '\n';
    if (!group.empty()) out.append(group).append("\n");
    for (const auto& spec : table) {
      if (spec.group != group) continue;
      std::string left =
          spec.shortName != 0 ? std::string("  -") + spec.shortName + ", " : "      ";
      left.append("--").append(spec.name);
      if (takesValue(spec)) {
        const std::string_view value = spec.valueName.empty() ? spec.words : spec.valueName;
        if (spec.optionalValue) {
          left.append("[=").append(value).append("]");
        } else {
          left.append(" ").append(value);
        }
      }
      out += usageLine(left, spec.help);
    }
  }
  return out;
}

}  // namespace kl
