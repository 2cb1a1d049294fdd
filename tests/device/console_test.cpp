/*
 * Drives an 80-by-25 text screen by printing into a fresh Console and comparing the resulting
 * cells and the reported cursor with expected ones. Whole-screen tests build the expectation with
 * blankScreen and place and compare it with screenOf, so a stray write elsewhere fails them too.
 * Rows and columns count from 1. Much of it turns on one state: after a character in column 80 the
 * cursor is reported at column 1 of the next row, but that row change is still pending, and a
 * following line end takes it up instead of adding another. Tables feed the parameterized suites,
 * and single tests cover control codes, colours, clearing, cursor shape and the change counter.
 */
#include "device/console.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "support/case_names.h"

namespace kl {
namespace {

// The screen as 25 strings of 80 character codes.
using Screen = std::vector<std::string>;

// Codes are narrowed to char here, so those above 127 may turn negative. That does no harm when
// two Screens are compared, but tests of high codes call readCell directly to see the full value.
Screen screenOf(const Console& console) {
  Screen screen;
  for (int row = 1; row <= kScreenRows; ++row) {
    std::string line;
    for (int column = 1; column <= kScreenColumns; ++column)
      line += static_cast<char>(readCell(console, row, column));
    screen.push_back(line);
  }
  return screen;
}

Screen blankScreen() {
  return Screen(kScreenRows, std::string(kScreenColumns, ' '));
}

// `length` distinct-looking characters: a, b, ..., z, A, ..., Z, a, ...
std::string sampleText(int length) {
  // There are 52 letters and a row has 80 cells, so in a text that runs on, the cell one row down
  // holds the letter 28 places further along. Text shifted by a whole row therefore shows up as a
  // mismatch.
  static const std::string letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string text;
  for (int i = 0; i < length; ++i) text += letters[static_cast<size_t>(i) % letters.size()];
  return text;
}

// Put `text` into `screen` cell after cell from (row, column), running on at column 1 of the
// next row.
void place(Screen& screen, int row, int column, const std::string& text) {
  for (char ch : text) {
    // The wrap comes before a write, not after one, so text ending in column 80 does not touch the
    // next row, and text ending in the last cell of row 25 does not index past the vector. The row
    // itself is not checked: callers must keep the text on the screen. 100 characters from (5, 1)
    // put 80 on row 5 and 20 on row 6.
    if (column > kScreenColumns) {
      column = 1;
      ++row;
    }
    screen[static_cast<size_t>(row - 1)][static_cast<size_t>(column - 1)] = ch;
    ++column;
  }
}

// A macro rather than a function, so that a failure is reported at the line of the test that used
// it. The do-while makes it one statement, and `console` is evaluated twice.
#define EXPECT_CURSOR_AT(console, r, c)             \
  do {                                              \
    EXPECT_EQ(cursorRow(console), (r)) << "row";    \
    EXPECT_EQ(cursorColumn(console), (c)) << "col"; \
  } while (0)

// One text printed from (row, column). landsRow and landsColumn differ from the start when the
// text is moved whole to the next row.
struct FitCase {
  const char* name;
  int row;
  int column;
  int length;
  int landsRow;  // where the first character goes
  int landsColumn;
  int cursorRow;  // reported afterwards
  int cursorColumn;
};

// Lets googletest print the case name in failure messages instead of the raw bytes of the struct.
std::ostream& operator<<(std::ostream& out, const FitCase& c) {
  return out << c.name;
}

class PrintTextFit : public testing::TestWithParam<FitCase> {};

TEST_P(PrintTextFit, TextLandsWhereTheFitRuleSaysAndNowhereElse) {
  const FitCase& c = GetParam();
  Console console;
  moveCursor(console, c.row, c.column);
  const std::string text = sampleText(c.length);
  printText(console, text);

  // place knows nothing of the fit rule and merely runs on at column 80, so the rule enters the
  // expectation through landsRow and landsColumn alone.
  Screen expected = blankScreen();
  place(expected, c.landsRow, c.landsColumn, text);
  EXPECT_EQ(screenOf(console), expected);
  EXPECT_CURSOR_AT(console, c.cursorRow, c.cursorColumn);
}

// The rest of a row is 81 - column cells. A text longer than that moves to column 1 of the next
// row, unless it already starts in column 1. From column 62, 19 characters stay and report (17,
// 1), while 20 move and end at (17, 21). From (5, 2), 79 cells are left, so 100 characters move to
// row 6, fill it, and put 20 on row 7, ending at (7, 21).
INSTANTIATE_TEST_SUITE_P(
    Console, PrintTextFit,
    testing::Values(
        // 19 cells are left from column 62.
        FitCase{"TooLongForTheRestMovesWhole", 16, 62, 22, 17, 1, 17, 23},
        FitCase{"ShorterThanTheRestStays", 16, 62, 18, 16, 62, 16, 80},
        FitCase{"ExactlyTheRestStaysAndEndsPending", 16, 62, 19, 16, 62, 17, 1},
        FitCase{"OneMoreThanTheRestMoves", 16, 62, 20, 17, 1, 17, 21},
        FitCase{"OneCharacterInColumn80Stays", 10, 80, 1, 10, 80, 11, 1},
        FitCase{"TwoCharactersFromColumn80Move", 10, 80, 2, 11, 1, 11, 3},
        FitCase{"LongerThanARowFromColumn1RunsOn", 5, 1, 100, 5, 1, 6, 21},
        FitCase{"AFullRowFromColumn1", 5, 1, 80, 5, 1, 6, 1},
        FitCase{"LongerThanARowFromColumn2MovesThenRunsOn", 5, 2, 100, 6, 1, 7, 21},
        FitCase{"EmptyTextChangesNothing", 7, 40, 0, 7, 40, 7, 40}),
    [](const testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

// The first text reports row 6 already. Were the pending change applied on top of that, "AB" would
// land on row 7 instead of in (6, 1) and (6, 2).
TEST(Console, ATextAfterAPendingColumn80StartsTheNextRow) {
  Console console;
  moveCursor(console, 5, 1);
  printText(console, std::string(80, '#'));
  printText(console, "AB");
  Screen expected = blankScreen();
  place(expected, 5, 1, std::string(80, '#'));
  place(expected, 6, 1, "AB");
  EXPECT_EQ(screenOf(console), expected);
  EXPECT_CURSOR_AT(console, 6, 3);
}

// The last text has 19 characters, so from column 62 it ends exactly in column 80 of row 25. A
// scroll at that point would move "top" off row 1 and "bottom" up to row 24, which the
// whole-screen comparison would show.
TEST(Console, WritingTheLastCellOfTheScreenDoesNotScroll) {
  Console console;
  moveCursor(console, 1, 1);
  printText(console, "top");
  moveCursor(console, 25, 1);
  printText(console, "bottom");
  moveCursor(console, 25, 62);
  printText(console, " ALT+B - BROADCAST ");

  Screen expected = blankScreen();
  place(expected, 1, 1, "top");
  place(expected, 25, 1, "bottom");
  place(expected, 25, 62, " ALT+B - BROADCAST ");
  EXPECT_EQ(screenOf(console), expected);
}

TEST(Console, ALineEndAfterAPendingColumn80MovesOneRowOnly) {
  for (const char* lineEnd : {"\n", "\r"}) {
    // Traced as a number, 10 or 13, because the characters themselves would only break the line of
    // the message.
    SCOPED_TRACE(static_cast<int>(lineEnd[0]));
    Console console;
    moveCursor(console, 5, 1);
    printText(console, std::string(80, '#'));
    printText(console, lineEnd);
    // The line end uses up the row change that was already reported. If it added its own, the
    // cursor would stand at (7, 1). The "X" then shows that the next write really goes where the
    // cursor is reported.
    EXPECT_CURSOR_AT(console, 6, 1);
    printText(console, "X");
    EXPECT_EQ(readCell(console, 6, 1), 'X');
  }
}

TEST(Console, MovingTheCursorCancelsThePendingRowChange) {
  Console console;
  moveCursor(console, 5, 80);
  printText(console, "x");
  EXPECT_CURSOR_AT(console, 6, 1);
  // An explicit move must drop the pending state along with the old position. If it survived, "y"
  // would go to (6, 1) instead of (5, 10), hence the check of both cells.
  moveCursor(console, 5, 10);
  EXPECT_CURSOR_AT(console, 5, 10);
  printText(console, "y");
  EXPECT_EQ(readCell(console, 5, 10), 'y');
  EXPECT_EQ(readCell(console, 6, 1), ' ');
}

// One printLine call from (row, column), with the cursor position expected after its line end.
struct LineCase {
  const char* name;
  int row;
  int column;
  int length;
  int cursorRow;
  int cursorColumn;
};

std::ostream& operator<<(std::ostream& out, const LineCase& c) {
  return out << c.name;
}

// Checks the reported cursor and then prints one more character, since a correct report alone
// would not prove where the next write goes.
class PrintLineEnd : public testing::TestWithParam<LineCase> {};

TEST_P(PrintLineEnd, EndsAtColumn1OfTheRowAfterTheText) {
  const LineCase& c = GetParam();
  Console console;
  moveCursor(console, c.row, c.column);
  printLine(console, sampleText(c.length));
  EXPECT_CURSOR_AT(console, c.cursorRow, c.cursorColumn);
  // The next text starts there.
  printText(console, "@");
  EXPECT_EQ(readCell(console, c.cursorRow, c.cursorColumn), '@');
}

// 79 and 80 characters from column 1 both end at (6, 1): with 80 the line end takes up the pending
// change, with 79 it makes the move itself. From column 61, 20 characters reach column 80 and
// behave the same way. 100 characters stop at (6, 21), so their line end leads to row 7. An empty
// text still moves down one row.
INSTANTIATE_TEST_SUITE_P(
    Console, PrintLineEnd,
    testing::Values(LineCase{"EightyCharactersFillExactlyOneRow", 5, 1, 80, 6, 1},
                    LineCase{"SeventyNineCharacters", 5, 1, 79, 6, 1},
                    LineCase{"ShortText", 5, 1, 3, 6, 1},
                    LineCase{"EmptyTextFromMidRow", 5, 10, 0, 6, 1},
                    LineCase{"EmptyTextFromColumn1AddsAnEmptyRow", 5, 1, 0, 6, 1},
                    LineCase{"TextThatEndsInColumn80FromMidRow", 8, 61, 20, 9, 1},
                    LineCase{"TextRunningOntoASecondRow", 5, 1, 100, 7, 1}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(Console, FourRowsOfEightyBlanksCoverExactlyFourRows) {
  Console console;
  // Dots on rows 15 to 20 form a background that reveals both kinds of error: a row skipped
  // between the blank lines keeps its dots, and a line too far down wipes those of row 20.
  for (int row = 15; row <= 20; ++row) {
    moveCursor(console, row, 1);
    printText(console, std::string(80, '.'));
  }
  setColors(console, 0, 7);
  moveCursor(console, 16, 1);
  for (int i = 0; i < 4; ++i) printLine(console, std::string(80, ' '));
  EXPECT_CURSOR_AT(console, 20, 1);
  for (int column = 1; column <= 80; ++column) {
    EXPECT_EQ(readCell(console, 15, column), '.');
    EXPECT_EQ(readCell(console, 20, column), '.');
    for (int row = 16; row <= 19; ++row) {
      // ASSERT ends the test at the first wrong cell, where EXPECT could report hundreds of them.
      ASSERT_EQ(readCell(console, row, column), ' ');
      ASSERT_EQ(cellColors(console, row, column), kInverseColors);
    }
  }
}

// The text is the exact output: a blank or a minus sign, the digits, then one blank.
struct NumberCase {
  int value;
  const char* text;
};

std::ostream& operator<<(std::ostream& out, const NumberCase& c) {
  return out << c.value << " as \"" << c.text << '"';
}

class NumberFormat : public testing::TestWithParam<NumberCase> {};

TEST_P(NumberFormat, SignPositionDigitsAndOneTrailingBlank) {
  const NumberCase& c = GetParam();
  const std::string text = c.text;
  Console console;
  moveCursor(console, 3, 10);
  printNumber(console, c.value);
  Screen expected = blankScreen();
  place(expected, 3, 10, text);
  EXPECT_EQ(screenOf(console), expected);
  EXPECT_CURSOR_AT(console, 3, 10 + static_cast<int>(text.size()));

  // A second console gets the line form of the same number. The cells must be identical, and only
  // the cursor differs: after " 5 " from column 10 it is at (3, 13) without the line end and at
  // (4, 1) with it.
  Console lined;
  moveCursor(lined, 3, 10);
  printNumberLine(lined, c.value);
  EXPECT_EQ(screenOf(lined), expected);
  EXPECT_CURSOR_AT(lined, 4, 1);
}

// The larger values wrap as signed 16-bit numbers: 65535 - 65536 gives -1, 32768 - 65536 gives
// -32768, and 65536 + 7 keeps just the 7.
INSTANTIATE_TEST_SUITE_P(Console, NumberFormat,
                         testing::Values(NumberCase{5, " 5 "}, NumberCase{-3, "-3 "},
                                         NumberCase{0, " 0 "}, NumberCase{12, " 12 "},
                                         NumberCase{15, " 15 "}, NumberCase{100, " 100 "},
                                         NumberCase{32767, " 32767 "},
                                         NumberCase{-32768, "-32768 "},
                                         // Only 16 bits are kept.
                                         NumberCase{65535, "-1 "}, NumberCase{32768, "-32768 "},
                                         NumberCase{65536 + 7, " 7 "}),
                         [](const testing::TestParamInfo<NumberCase>& info) {
                           // A googletest case name may hold only letters, digits and underscores,
                           // so a minus sign could not be used in it.
                           return "Number" + test::spelledOut(info.param.value);
                         });

// The sign position and the trailing blank count towards the length. " 12 " therefore moves whole
// to row 2, with its blank in column 1 and its digits in columns 2 and 3, and leaves the cursor in
// column 5. " 5 " fills columns 78 to 80 and ends with the row change pending.
TEST(Console, ANumberFollowsTheFitRule) {
  Console console;
  moveCursor(console, 1, 78);  // 3 cells left, " 12 " needs 4
  printNumber(console, 12);
  EXPECT_EQ(readCell(console, 1, 78), ' ');
  EXPECT_EQ(readCell(console, 2, 2), '1');
  EXPECT_EQ(readCell(console, 2, 3), '2');
  EXPECT_CURSOR_AT(console, 2, 5);

  moveCursor(console, 5, 78);  // " 5 " fits exactly
  printNumber(console, 5);
  EXPECT_EQ(readCell(console, 5, 79), '5');
  EXPECT_CURSOR_AT(console, 6, 1);
}

// Twelve codes write no cell: 7 to 13, 21, and 28 to 31. Of these, 10 and 13 still start a new
// row. Others below 32, such as 0 and 27, are shown as glyphs.
bool isHiddenControlCode(int code) {
  return (code >= 7 && code <= 13) || code == 21 || (code >= 28 && code <= 31);
}

TEST(Console, EveryCodeIsShownAsItsGlyphExceptTheControlCodes) {
  for (int code = 0; code <= 255; ++code) {
    SCOPED_TRACE(code);
    Console console;
    moveCursor(console, 8, 40);
    printText(console, std::string(1, static_cast<char>(code)));
    if (!isHiddenControlCode(code)) {
      // The cell must read back as 0 to 255 even where the char that was printed is negative.
      EXPECT_EQ(readCell(console, 8, 40), code);
      EXPECT_CURSOR_AT(console, 8, 41);
      continue;
    }
    EXPECT_EQ(screenOf(console), blankScreen());
    if (code == 10 || code == 13) {
      EXPECT_CURSOR_AT(console, 9, 1);
    } else {
      EXPECT_CURSOR_AT(console, 8, 40);
    }
  }
}

// Both line ends return to column 1, not to column 10 where the text began, and neither occupies a
// cell.
TEST(Console, LineEndsInsideATextStartTheNextRow) {
  Console console;
  moveCursor(console, 5, 10);
  printText(console, "AB\rCD\nEF");
  Screen expected = blankScreen();
  place(expected, 5, 10, "AB");
  place(expected, 6, 1, "CD");
  place(expected, 7, 1, "EF");
  EXPECT_EQ(screenOf(console), expected);
  EXPECT_CURSOR_AT(console, 7, 3);
}

TEST(Console, ControlCodesOtherThanLineEndsHaveNoEffectAtAll) {
  // The hidden codes without the line ends 10 and 13.
  const std::string silent = {7, 8, 9, 11, 12, 21, 28, 29, 30, 31};
  Console console;
  setColors(console, 0, 7);
  moveCursor(console, 5, 1);
  printText(console, "A" + silent + "B");
  EXPECT_EQ(console.cursor.visible, true);
  Screen expected = blankScreen();
  place(expected, 5, 1, "AB");
  EXPECT_EQ(screenOf(console), expected);
  EXPECT_CURSOR_AT(console, 5, 3);
  // A blank written by a silent code would look like an untouched cell in the screen comparison,
  // but it would carry the inverse colours set above. The colour check tells the two apart.
  EXPECT_EQ(cellColors(console, 5, 3), kNormalColors) << "no cell was touched";

  // Nor do they take up the pending move after column 80.
  moveCursor(console, 9, 80);
  printText(console, "x");
  printText(console, silent);
  EXPECT_CURSOR_AT(console, 10, 1);
  printText(console, "y");
  EXPECT_EQ(readCell(console, 10, 1), 'y');
  EXPECT_EQ(readCell(console, 11, 1), ' ');
}

TEST(Console, FrameBytesAreShownAsGlyphs) {
  Console console;
  // A hex escape runs on as long as hex digits follow. Here 'h' and the backslashes end each one,
  // so the string has six characters.
  printText(console, "\x02hi\x03\x1b\xdb");
  EXPECT_EQ(readCell(console, 1, 1), 2);
  EXPECT_EQ(readCell(console, 1, 2), 'h');
  EXPECT_EQ(readCell(console, 1, 4), 3);
  EXPECT_EQ(readCell(console, 1, 5), 27);
  EXPECT_EQ(readCell(console, 1, 6), 0xDB);
}

TEST(Console, WrittenCellsTakeTheColoursCurrentWhenWritten) {
  Console console;
  moveCursor(console, 4, 1);
  setColors(console, 0, 7);
  printText(console, "ab");
  setColors(console, 15, 1);
  printNumber(console, 3);
  setColors(console, 7, 0);
  printLine(console, "z");

  // " 3 " takes three cells, so its colours cover columns 3 to 5, both blanks included. The 'z' is
  // in column 6, and the line end of printLine colours nothing after it.
  const std::vector<ColorPair> expected = {kInverseColors,   kInverseColors,   kHighlightColors,
                                           kHighlightColors, kHighlightColors, kNormalColors};
  for (int column = 1; column <= 6; ++column)
    EXPECT_EQ(cellColors(console, 4, column), expected[static_cast<size_t>(column - 1)])
        << "column " << column;
  EXPECT_EQ(cellColors(console, 4, 7), kNormalColors) << "an unwritten cell";
}

// Colours belong to later writes: "abc" keeps those it was written in, and so does the empty rest
// of the row.
TEST(Console, SettingColoursAloneChangesNoCell) {
  Console console;
  printText(console, "abc");
  setColors(console, 0, 7);
  for (int column = 1; column <= 80; ++column)
    EXPECT_EQ(cellColors(console, 1, column), kNormalColors);
}

TEST(Console, ClearScreenBlanksEveryCellInTheCurrentColoursAndHomesTheCursor) {
  Console console;
  moveCursor(console, 12, 80);
  printText(console, "x");  // leaves the cursor pending
  setColors(console, 0, 7);
  clearScreen(console);
  EXPECT_EQ(screenOf(console), blankScreen());
  for (int row = 1; row <= kScreenRows; ++row)
    for (int column = 1; column <= kScreenColumns; ++column)
      ASSERT_EQ(cellColors(console, row, column), kInverseColors) << row << "," << column;
  EXPECT_CURSOR_AT(console, 1, 1);
  // Shows that clearing also dropped the pending row change left by the "x" in column 80.
  // Otherwise "y" might not land in the first cell.
  printText(console, "y");
  EXPECT_EQ(readCell(console, 1, 1), 'y');
}

TEST(Console, ReadCellReadsBackWhatWasWritten) {
  Console console;
  moveCursor(console, 7, 33);
  printText(console, "Q");
  moveCursor(console, 25, 80);
  // The highest code in the last cell tests both limits at once. Read back through a signed char,
  // it would come out as -1.
  printText(console, "\xff");
  EXPECT_EQ(readCell(console, 7, 33), 'Q');
  EXPECT_EQ(readCell(console, 25, 80), 0xFF);
  EXPECT_EQ(readCell(console, 1, 1), ' ');
}

struct CursorShape {
  bool visible;
  int startLine;
  int stopLine;
};

// The three ways of calling moveCursor under test: without a visibility argument, with false, and
// with true.
enum class MoveForm { positionOnly, hidden, visible };

struct MoveCase {
  const char* name;
  CursorShape before;
  MoveForm form;
  CursorShape after;
};

std::ostream& operator<<(std::ostream& out, const MoveCase& c) {
  return out << c.name;
}

class MoveCursorForms : public testing::TestWithParam<MoveCase> {};

TEST_P(MoveCursorForms, SetPositionAndOnlyWhatTheFormSays) {
  const MoveCase& c = GetParam();
  Console console;
  // The five-argument form sets up the starting shape, at a position other than the target so that
  // the move itself can be seen.
  moveCursor(console, 2, 2, c.before.visible, c.before.startLine, c.before.stopLine);
  switch (c.form) {
    case MoveForm::positionOnly:
      moveCursor(console, 14, 33);
      break;
    case MoveForm::hidden:
      moveCursor(console, 14, 33, false);
      break;
    case MoveForm::visible:
      moveCursor(console, 14, 33, true);
      break;
  }
  EXPECT_CURSOR_AT(console, 14, 33);
  EXPECT_EQ(console.cursor.visible, c.after.visible);
  EXPECT_EQ(console.cursor.startLine, c.after.startLine);
  EXPECT_EQ(console.cursor.stopLine, c.after.stopLine);
}

// Leaving out the visibility keeps flag and scan lines, and false clears just the flag. True sets
// the flag and puts the lines back to 5 to 7 whatever they were, as the start from {true, 6, 7}
// shows.
INSTANTIATE_TEST_SUITE_P(
    Console, MoveCursorForms,
    testing::Values(
        MoveCase{"PositionOnlyKeepsAHiddenCursorHidden",
                 {false, 0, 7},
                 MoveForm::positionOnly,
                 {false, 0, 7}},
        MoveCase{"PositionOnlyKeepsAVisibleCursorAndItsShape",
                 {true, 2, 7},
                 MoveForm::positionOnly,
                 {true, 2, 7}},
        MoveCase{"HiddenHidesAndKeepsTheShape", {true, 5, 7}, MoveForm::hidden, {false, 5, 7}},
        MoveCase{"VisibleShowsWithScanLines5To7", {false, 0, 7}, MoveForm::visible, {true, 5, 7}},
        MoveCase{"VisibleResetsAnotherShape", {true, 6, 7}, MoveForm::visible, {true, 5, 7}}),
    [](const testing::TestParamInfo<MoveCase>& info) { return std::string(info.param.name); });

TEST(Console, EveryVisibleChangeIsCountedForTheDisplay) {
  Console console;
  uint64_t seen = console.generation;
  // Takes over the new count on each call, so every check covers just the steps since the one
  // before. It asks whether the count differs, not by how much.
  auto changed = [&] {
    const bool result = console.generation != seen;
    seen = console.generation;
    return result;
  };
  printText(console, "a");
  EXPECT_TRUE(changed()) << "printText";
  moveCursor(console, 3, 3);
  EXPECT_TRUE(changed()) << "moveCursor";
  // The position is the same as in the call before, so the visibility is the one thing that
  // changes.
  moveCursor(console, 3, 3, false);
  EXPECT_TRUE(changed()) << "hiding the cursor in place";
  printLine(console, "");
  EXPECT_TRUE(changed()) << "printLine";
  clearScreen(console);
  EXPECT_TRUE(changed()) << "clearScreen";
}

}  // namespace
}  // namespace kl
