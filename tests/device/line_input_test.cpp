/*
 * Checks how a line is typed on the console and how its text becomes a number. For inputLine() the
 * keys are queued beforehand, ending with ENTER or a cancelling ESC, and the returned text, the
 * screen cells, the cursor and the keys left over are examined afterwards. A keyboard that
 * delivers keys just during naps checks that the waiting loop gives the processor away. The
 * remaining tests cover numericValue(), nearestInteger() and lowNibbleOfNearest(), and finally the
 * path from a typed line through numericValue() and lowNibbleOfNearest() to an address from 0 to
 * 15.
 */
#include "device/line_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/terminal_state.h"
#include "device/virtual_devices.h"
#include "support/case_names.h"
#include "support/inert_devices.h"

namespace kl {
namespace {

// Rows and columns count from 1. Blanks are returned too, so callers ask for a few cells beyond
// the text to prove that nothing was written there.
std::string rowText(const Console& console, int row, int column, int length) {
  std::string text;
  for (int c = column; c < column + length; ++c)
    text += static_cast<char>(readCell(console, row, c));
  return text;
}

// GoogleTest builds a new fixture for every test, so each starts with a fresh console and an empty
// key queue.
class InputLine : public testing::Test {
 protected:
  void SetUp() override {
    // Colours other than the console's initial ones, so that cells written by inputLine() can be
    // told from cells it never touched.
    setColors(console, 0, 7);
    moveCursor(console, 23, 1, true);
  }
  // One string is one key here, which extended keys need because they have two bytes; typeText()
  // makes a key of every character. Both merely queue, so they must run before inputLine() reads.
  void press(std::initializer_list<std::string> keys) {
    for (const std::string& key : keys) dev.pressKey(key);
  }
  void typeText(std::string_view text) {
    for (char ch : text) dev.pressKey(std::string(1, ch));
  }
  // Leaves the ESC argument at its default, under which ESC is ignored like other keys that are
  // not characters.
  std::string input(std::string_view prompt, bool stayOnRow) {
    return inputLine(console, dev, prompt, stayOnRow);
  }

  Console console;
  VirtualDevices dev;
};

constexpr std::string_view kAddressPrompt = "ENTER NEW ADDRESS 1 - 15: ";  // 26 characters

TEST_F(InputLine, ThePromptAndTheEchoAppearAtTheCursorInTheCurrentColours) {
  typeText("12");
  press({keys::kEnter});
  EXPECT_EQ(input(kAddressPrompt, true), "12");

  EXPECT_EQ(rowText(console, 23, 1, 30), std::string(kAddressPrompt) + "12  ")
      << "the prompt is written unchanged, without a question mark";
  // 26 prompt characters and 2 typed ones fill columns 1 to 28, so the cursor stands in column 29,
  // the first cell still in its old colours.
  for (int column = 1; column <= 28; ++column)
    EXPECT_EQ(cellColors(console, 23, column), kInverseColors) << "column " << column;
  EXPECT_EQ(cellColors(console, 23, 29), kNormalColors) << "nothing is written after the text";
  EXPECT_EQ(cursorRow(console), 23) << "stayOnRow keeps the cursor on the prompt's row";
  EXPECT_EQ(cursorColumn(console), 29);
  EXPECT_TRUE(console.cursor.visible);
  EXPECT_EQ(dev.keysQueued(), 0u);
}

TEST_F(InputLine, WithoutStayOnRowEnterMovesToColumn1OfTheNextRow) {
  moveCursor(console, 20, 1);
  typeText("5");
  press({keys::kEnter});
  EXPECT_EQ(input("ADDRESS: ", false), "5");
  EXPECT_EQ(cursorRow(console), 21);
  EXPECT_EQ(cursorColumn(console), 1);
  EXPECT_EQ(rowText(console, 21, 1, 80), std::string(80, ' '));
}

TEST_F(InputLine, TheKeysAfterEnterStayQueued) {
  press({"7", keys::kEnter, "8"});
  EXPECT_EQ(input("", true), "7");
  // The line takes one key at a time and stops at ENTER; typing ahead for the next prompt is
  // therefore not lost.
  EXPECT_EQ(dev.pollKey(), "8");
}

// '>' stands in column 1, 1 and 2 in columns 2 and 3. Backspace clears column 3, 5 takes its
// place, and the cursor ends in column 4.
TEST_F(InputLine, BackspaceErasesTheLastCharacterOnScreenAndInTheText) {
  press({"1", "2", keys::kBackspace, "5", keys::kEnter});
  EXPECT_EQ(input(">", true), "15");
  EXPECT_EQ(rowText(console, 23, 1, 5), ">15  ");
  EXPECT_EQ(cursorColumn(console), 4);
}

TEST_F(InputLine, BackspaceBlanksInTheCurrentColoursAndLeavesTheCursorThere) {
  press({"a", "b", keys::kBackspace, keys::kEnter});
  EXPECT_EQ(input(">", true), "a");
  EXPECT_EQ(readCell(console, 23, 3), ' ');
  // The erased cell is rewritten as a blank in the prompt's colours, so no hole in the old colours
  // appears in the line.
  EXPECT_EQ(cellColors(console, 23, 3), kInverseColors);
  EXPECT_EQ(cursorColumn(console), 3);
  EXPECT_TRUE(console.cursor.visible);
}

// The prompt's end is the left limit. Surplus backspaces must neither eat the prompt nor be
// counted against characters typed later.
TEST_F(InputLine, BackspaceOnAnEmptyLineLeavesThePromptAlone) {
  press({keys::kBackspace, keys::kBackspace, "7", keys::kEnter});
  EXPECT_EQ(input("NO: ", true), "7");
  EXPECT_EQ(rowText(console, 23, 1, 6), "NO: 7 ");
}

// The typed 12 is discarded from the result but stays on the screen. An empty text is also what
// ENTER on an empty line gives, so the text alone does not tell the two apart.
TEST_F(InputLine, EscThatCancelsEndsTheLineWithAnEmptyTextAndLeavesTheEchoStanding) {
  press({"1", "2", keys::kEsc, "8"});
  EXPECT_EQ(inputLine(console, dev, kAddressPrompt, true, EscKey::cancels), "");
  EXPECT_EQ(rowText(console, 23, 1, 29), std::string(kAddressPrompt) + "12 ");
  EXPECT_EQ(cursorRow(console), 23) << "stayOnRow holds for ESC as for ENTER";
  EXPECT_EQ(cursorColumn(console), 29);
  EXPECT_EQ(dev.pollKey(), "8") << "the keys after ESC stay queued";
}

TEST_F(InputLine, EscThatCancelsMovesOnToTheNextRowWithoutStayOnRow) {
  moveCursor(console, 20, 1);
  press({keys::kEsc});
  EXPECT_EQ(inputLine(console, dev, "ADDRESS: ", false, EscKey::cancels), "");
  EXPECT_EQ(cursorRow(console), 21);
  EXPECT_EQ(cursorColumn(console), 1);
}

TEST_F(InputLine, EnterOnAnEmptyLineGivesAnEmptyText) {
  press({keys::kEnter});
  EXPECT_EQ(input(kAddressPrompt, true), "");
  EXPECT_EQ(cursorColumn(console), 27);
}

// The key is a std::string because some of the cases contain a zero byte.
struct IgnoredKey {
  const char* name;
  std::string key;
};

// GoogleTest uses this to print the parameter, which would otherwise show up as raw bytes.
std::ostream& operator<<(std::ostream& out, const IgnoredKey& k) {
  return out << k.name;
}

// WithParamInterface adds GetParam() alone. TestWithParam would bring in testing::Test a second
// time beside the one from InputLine.
class InputLineIgnores : public InputLine, public testing::WithParamInterface<IgnoredKey> {};

TEST_P(InputLineIgnores, KeysThatAreNotCharactersAreNeitherTypedNorShown) {
  // The ignored key stands between two letters, so a key that swallowed its neighbour or moved the
  // cursor would show in the text or on the row.
  press({"a", GetParam().key, "b", keys::kEnter});
  EXPECT_EQ(input(">", true), "ab");
  EXPECT_EQ(rowText(console, 23, 1, 5), ">ab  ");
  EXPECT_EQ(cursorRow(console), 23);
  EXPECT_EQ(cursorColumn(console), 4);
}

// The Nul case is built with a count, since the literal "\0" would convert to an empty string. The
// names become part of the test names and so must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Keys, InputLineIgnores,
    testing::Values(IgnoredKey{"Esc", keys::kEsc}, IgnoredKey{"F1", keys::kF1},
                    IgnoredKey{"Del", keys::kDel}, IgnoredKey{"AltS", keys::kAltS},
                    IgnoredKey{"AltH", keys::kAltH}, IgnoredKey{"CursorUp", extendedKey(72)},
                    IgnoredKey{"Tab", "\t"}, IgnoredKey{"CtrlN", keys::kCtrlN},
                    IgnoredKey{"CtrlT", keys::kCtrlT}, IgnoredKey{"LineFeed", "\n"},
                    IgnoredKey{"Bell", "\a"}, IgnoredKey{"Nul", std::string(1, '\0')},
                    IgnoredKey{"CtrlZ", "\x1a"}, IgnoredKey{"UnitSeparator", "\x1f"}),
    [](const testing::TestParamInfo<IgnoredKey>& info) { return std::string(info.param.name); });

TEST_F(InputLine, EveryCharacterFrom32To255IsTypedAndShownAsItsGlyph) {
  for (int code = 32; code <= 255; ++code) {
    SCOPED_TRACE(code);
    // A new console for every code puts the character in row 1, column 1 each time. The device is
    // shared, so each round has to use up both keys it queues.
    Console fresh;
    const std::string key(1, static_cast<char>(code));
    dev.pressKey(key);
    dev.pressKey(keys::kEnter);
    EXPECT_EQ(inputLine(fresh, dev, "", true), key);
    EXPECT_EQ(readCell(fresh, 1, 1), code);
  }
}

// After 70 prompt characters 10 cells are left in the row of 80: a to j are taken, k to o are
// refused without an echo, and ENTER still works.
TEST_F(InputLine, ARowFullOfTextRefusesFurtherCharactersSoTheLineNeverWraps) {
  moveCursor(console, 20, 1);
  const std::string prompt(70, '-');
  typeText("abcdefghijklmno");  // 15 characters, 10 cells left
  press({keys::kEnter});
  EXPECT_EQ(input(prompt, false), "abcdefghij");
  EXPECT_EQ(rowText(console, 20, 71, 10), "abcdefghij");
  EXPECT_EQ(rowText(console, 21, 1, 80), std::string(80, ' '));
  EXPECT_EQ(cursorRow(console), 21);
  EXPECT_EQ(cursorColumn(console), 1);
}

TEST_F(InputLine, AFullRowStillTakesBackspaceAndThenACharacterInColumn80) {
  moveCursor(console, 20, 1);
  typeText("abcdefghijk");  // one more than fits
  // The refused k leaves no trace, so backspace removes j. Z then fits into column 80 and Y is
  // refused again.
  press({keys::kBackspace, "Z", "Y", keys::kEnter});
  EXPECT_EQ(input(std::string(70, '-'), true), "abcdefghiZ");
  EXPECT_EQ(rowText(console, 20, 71, 10), "abcdefghiZ");
  EXPECT_EQ(rowText(console, 21, 1, 80), std::string(80, ' '));
  EXPECT_EQ(cursorRow(console), 20) << "stayOnRow keeps the cursor on the prompt's row";
}

TEST_F(InputLine, APromptThatFillsItsRowLeavesNoRoomToType) {
  // Ten characters from column 71 end exactly in column 80. The prompt stays on its row, and x, y
  // and z find no cell.
  moveCursor(console, 5, 71);
  typeText("xyz");
  press({keys::kEnter});
  EXPECT_EQ(input("0123456789", false), "");
  EXPECT_EQ(rowText(console, 5, 71, 10), "0123456789");
  EXPECT_EQ(rowText(console, 6, 1, 80), std::string(80, ' '));
  EXPECT_EQ(cursorRow(console), 6);
  EXPECT_EQ(cursorColumn(console), 1);
}

TEST_F(InputLine, APromptThatDoesNotFitStartsTheNextRowAndTheTextFollowsIt) {
  // Columns 60 to 80 offer 21 cells for 26 characters. The prompt moves to row 11 as a whole
  // instead of being split, and row 10 stays blank.
  moveCursor(console, 10, 60);
  typeText("3");
  press({keys::kEnter});
  EXPECT_EQ(input(kAddressPrompt, true), "3");
  EXPECT_EQ(rowText(console, 11, 1, 27), std::string(kAddressPrompt) + "3");
  EXPECT_EQ(rowText(console, 10, 60, 21), std::string(21, ' '));
  EXPECT_EQ(cursorRow(console), 11);
}

TEST_F(InputLine, EnterOnTheLastRowDoesNotScroll) {
  moveCursor(console, 1, 1);
  printText(console, "top");
  // Row 25 is the last one. With no next row to go to, ENTER returns to column 1 of the same row,
  // and the text in row 1 shows that nothing scrolled.
  moveCursor(console, 25, 1);
  typeText("9");
  press({keys::kEnter});
  EXPECT_EQ(input("LAST: ", false), "9");
  EXPECT_EQ(rowText(console, 1, 1, 3), "top");
  EXPECT_EQ(rowText(console, 25, 1, 7), "LAST: 9");
  EXPECT_EQ(cursorRow(console), 25);
  EXPECT_EQ(cursorColumn(console), 1);
}

// Keys reach the keyboard only while the program naps: a poll loop that does not give the
// processor away between empty polls would never see one.
class NapOnlyKeyboard final : public test::InertDevices {
 public:
  explicit NapOnlyKeyboard(std::vector<std::string> keys) : keys_(keys.begin(), keys.end()) {}
  // Thrown out of the polling loop so that a loop without naps fails the test instead of running
  // forever.
  struct Spinning : std::runtime_error {
    Spinning() : std::runtime_error("polled again without napping") {}
  };

  std::string pollKey() override {
    if (!released_.empty()) {
      std::string key = released_.front();
      released_.pop_front();
      return key;
    }
    // One empty answer is allowed after each nap; a second without a nap in between means the
    // caller is spinning.
    if (polledEmpty_) throw Spinning{};
    polledEmpty_ = true;
    return {};
  }
  // Each nap releases exactly one key and permits one more empty poll. Running out of keys throws,
  // because a caller still waiting then would never finish.
  void nap(const Console&, unsigned wakeOn) override {
    ++naps;
    lastWakeOn = wakeOn;
    polledEmpty_ = false;
    if (keys_.empty()) throw std::runtime_error("nap with no key left to bring");
    released_.push_back(keys_.front());
    keys_.pop_front();
  }
  // The time limit is ignored; a limited nap also brings a key and counts as one.
  void napAtMost(const Console& console, unsigned wakeOn, double) override { nap(console, wakeOn); }

  int naps = 0;
  unsigned lastWakeOn = 0;

 private:
  // Keys not yet typed. A nap moves the front one to released_, the queue pollKey() reads from.
  std::deque<std::string> keys_;
  std::deque<std::string> released_;
  bool polledEmpty_ = false;
};

TEST(InputLineWaiting, NapsForTheKeyboardBetweenEmptyPolls) {
  Console console;
  NapOnlyKeyboard keyboard({"4", keys::kF1, "2", keys::kEnter});
  EXPECT_EQ(inputLine(console, keyboard, "", true), "42");
  // One nap for each of the four keys: F1 adds nothing to the text but has to be waited for like
  // the others.
  EXPECT_EQ(keyboard.naps, 4);
  // The line must ask to be woken by the keyboard and by nothing else.
  EXPECT_EQ(keyboard.lastWakeOn, static_cast<unsigned>(kWakeOnKey));
}

struct NumberCase {
  const char* text;
  double value;
};

std::ostream& operator<<(std::ostream& out, const NumberCase& c) {
  // PrintToString adds quotes and escapes, so blanks and the carriage return in the cases stay
  // visible.
  return out << testing::PrintToString(std::string(c.text)) << " reads as " << c.value;
}

class NumericValue : public testing::TestWithParam<NumberCase> {};

// Leading blanks are skipped, then a sign, digits and one decimal point are read up to the first
// character that does not fit: " 12abc" gives 12 and "1.2.3" gives 1.2. There is no exponent, so
// "1e3" is 1, and a sign must touch the number, so "- 5" is 0.
TEST_P(NumericValue, ReadsTheNumberAtTheStartOfTheText) {
  EXPECT_DOUBLE_EQ(numericValue(GetParam().text), GetParam().value)
      << '"' << GetParam().text << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NumericValue,
    testing::Values(NumberCase{" 12abc", 12}, NumberCase{"x", 0}, NumberCase{"", 0},
                    NumberCase{"   ", 0}, NumberCase{"7", 7}, NumberCase{"0017", 17},
                    NumberCase{"-3", -3}, NumberCase{"+7", 7}, NumberCase{"  -2.5", -2.5},
                    NumberCase{"3.75kg", 3.75}, NumberCase{"5.", 5}, NumberCase{".5", 0.5},
                    NumberCase{"-.25", -0.25}, NumberCase{"1.2.3", 1.2}, NumberCase{"12 34", 12},
                    NumberCase{"1e3", 1}, NumberCase{"1,5", 1}, NumberCase{".", 0},
                    NumberCase{"-", 0}, NumberCase{"- 5", 0}, NumberCase{"--5", 0},
                    NumberCase{"+-5", 0}, NumberCase{"abc12", 0}, NumberCase{"15\r", 15}),
    [](const testing::TestParamInfo<NumberCase>& info) {
      // Test names may hold just letters, digits and underscores, so a text such as "-.25" has to
      // be spelled out.
      return "Of" + test::spelledOut(info.param.text);
    });

// What counts is the value, not the number of digits: 5000 nines exceed the largest double, about
// 1.8e308, and give infinity, but 5000 zeros in front of 42 change nothing.
TEST(NumericValueLimits, AHugeNumberOfDigitsGivesInfinityOrZeroWithoutOverflowing) {
  const std::string nines(5000, '9');
  EXPECT_EQ(numericValue(nines), std::numeric_limits<double>::infinity());
  EXPECT_EQ(numericValue("-" + nines), -std::numeric_limits<double>::infinity());
  EXPECT_EQ(numericValue("0." + std::string(5000, '0') + "1"), 0.0);
  EXPECT_EQ(numericValue(std::string(5000, '0') + "42"), 42.0);
  // The tolerance of 1e15 is about 8 parts in 1e15 of the value, room for the rounding that builds
  // up over 30 digits.
  EXPECT_NEAR(numericValue("123456789012345678901234567890"), 1.2345678901234568e29, 1e15);
  // Dividing the digits by a power of ten, both taken over 5000 places, would be infinity by
  // infinity and not a number. The result must still be 3.33...
  EXPECT_DOUBLE_EQ(numericValue("3." + std::string(5000, '3')), 10.0 / 3.0);
}

struct NibbleCase {
  double value;
  int nibble;
};

std::ostream& operator<<(std::ostream& out, const NibbleCase& c) {
  std::ostringstream value;
  // The default of 6 digits would print 2147483646.5 as 2.14748e+09, the same as its neighbours.
  value.precision(15);
  value << c.value;
  return out << value.str() << " gives " << c.nibble;
}

class LowNibbleOfNearest : public testing::TestWithParam<NibbleCase> {};

// First round, then keep four bits: 7.5 and 8.5 both round to the even 8, and 15.6 becomes 16,
// whose low bits are 0. Negative numbers count in two's complement, so -1.5 becomes -2, which ends
// in 1110 and gives 14.
TEST_P(LowNibbleOfNearest, RoundsHalvesToEvenAndKeepsTheLowFourBits) {
  EXPECT_EQ(lowNibbleOfNearest(GetParam().value), GetParam().nibble) << GetParam().value;
}

INSTANTIATE_TEST_SUITE_P(
    Values, LowNibbleOfNearest,
    testing::Values(NibbleCase{7.5, 8}, NibbleCase{8.5, 8}, NibbleCase{2.5, 2}, NibbleCase{3.5, 4},
                    NibbleCase{16, 0}, NibbleCase{17, 1}, NibbleCase{-1, 15}, NibbleCase{12, 12},
                    NibbleCase{0, 0}, NibbleCase{0.5, 0}, NibbleCase{0.49, 0}, NibbleCase{0.51, 1},
                    NibbleCase{1.5, 2}, NibbleCase{15.4, 15}, NibbleCase{15.6, 0},
                    NibbleCase{-0.5, 0}, NibbleCase{-1.5, 14}, NibbleCase{-2.5, 14},
                    NibbleCase{-16, 0}, NibbleCase{-17, 15}, NibbleCase{2147483646.5, 14},
                    NibbleCase{2147483647, 15}, NibbleCase{-2147483648.0, 0},
                    NibbleCase{-2147483647.5, 0}),
    [](const testing::TestParamInfo<NibbleCase>& info) {
      return "Of" + test::spelledOut(info.param.value);
    });

TEST(LowNibbleOfNearestLimits, ValuesBeyondThe32BitRangeSaturateAtItsEnds) {
  // The nearest 32-bit integer to a larger value is 2147483647 (low bits 1111), to a smaller one
  // -2147483648 (low bits 0000).
  for (double value :
       {2147483648.0, 2147483647.5, 1e12, 1e300, std::numeric_limits<double>::infinity()})
    EXPECT_EQ(lowNibbleOfNearest(value), 15) << value;
  for (double value :
       {-2147483649.0, -2147483648.6, -1e12, -1e300, -std::numeric_limits<double>::infinity()})
    EXPECT_EQ(lowNibbleOfNearest(value), 0) << value;
  // Not a number has no nearest integer, and converting it directly to an integer type is
  // undefined in C++, so it needs a fixed answer of its own.
  EXPECT_EQ(lowNibbleOfNearest(std::nan("")), 0);
}

TEST(NearestInteger, RoundsHalvesToEvenAndSaturatesAtTheEndsOfThe32BitRange) {
  constexpr int32_t kMost = std::numeric_limits<int32_t>::max();
  constexpr int32_t kLeast = std::numeric_limits<int32_t>::min();
  // Rounding comes before the limit: 2147483646.5 is a tie and goes down to the even 2147483646,
  // while 2147483647.5 would round to 2147483648, one too many for 32 bits, and stays at the
  // maximum.
  const std::pair<double, int32_t> cases[] = {{0.5, 0},
                                              {1.5, 2},
                                              {15.4, 15},
                                              {15.5, 16},
                                              {-0.5, 0},
                                              {-0.51, -1},
                                              {-1.5, -2},
                                              {-2.5, -2},
                                              {2147483646.5, 2147483646},
                                              {2147483647.5, kMost},
                                              {1e300, kMost},
                                              {-2147483648.6, kLeast},
                                              {-1e300, kLeast},
                                              {std::numeric_limits<double>::infinity(), kMost}};
  for (const auto& [value, nearest] : cases) EXPECT_EQ(nearestInteger(value), nearest) << value;
  EXPECT_EQ(nearestInteger(std::nan("")), 0);
}

struct TypedAddress {
  const char* typed;
  int address;
};

std::ostream& operator<<(std::ostream& out, const TypedAddress& t) {
  return out << testing::PrintToString(std::string(t.typed)) << " gives " << t.address;
}

// The set-up screen's TO address prompt keeps every value and cuts it to four bits.
class TypedToAddress : public testing::TestWithParam<TypedAddress> {};

TEST_P(TypedToAddress, ATypedLineBecomesAnAddressFrom0To15) {
  // "7.5" gives 8 and "17" gives 1. Twenty nines read as about 1e20, saturate at 2147483647 and
  // leave 15. Empty and unreadable lines read as 0, so they give address 0 just as a typed 0 does.
  EXPECT_EQ(lowNibbleOfNearest(numericValue(GetParam().typed)), GetParam().address)
      << '"' << GetParam().typed << '"';
}

INSTANTIATE_TEST_SUITE_P(Lines, TypedToAddress,
                         testing::Values(TypedAddress{"0", 0}, TypedAddress{"16", 0},
                                         TypedAddress{"", 0}, TypedAddress{"abc", 0},
                                         TypedAddress{"17", 1}, TypedAddress{"-1", 15},
                                         TypedAddress{"7.5", 8}, TypedAddress{" 12", 12},
                                         TypedAddress{"99999999999999999999", 15}),
                         [](const testing::TestParamInfo<TypedAddress>& info) {
                           return "Typed" + test::spelledOut(info.param.typed);
                         });

}  // namespace
}  // namespace kl
