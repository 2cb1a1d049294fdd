// The terminal model the tests and the benchmarks read programs' screens through: drawing as an
// xterm draws, and every stray byte reported where it stands in the stream.
#include "support/vt_screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kl::test {
namespace {

TEST(VtScreen, DrawsWhereTheCursorIsSentAndErasesWhatIsAskedOnly) {
  VtScreen screen(25, 80, true);
  // The cursor goes back to column 7 before the erase to the end of the line, so only the h and e
  // in columns 5 and 6 stay: 4 blanks, 2 letters and 74 blanks make the 80 cells.
  screen.feed("\x1b[2J\x1b[3;5Hhello\x1b[3;7H\x1b[K\x1b[25;78Hab\xe2\x99\xa5");
  EXPECT_EQ(screen.row(3), std::string(4, ' ') + "he" + std::string(74, ' '));
  EXPECT_EQ(screen.text(25, 78, 3), "ab\u2665") << "one cell for the three bytes of U+2665";
  EXPECT_EQ(screen.find("he"), 3);
  // Rows count from 1, which leaves 0 to say that the text is nowhere on the screen.
  EXPECT_EQ(screen.find("hello"), 0);
  EXPECT_TRUE(screen.rowIsBlank(1));
  EXPECT_FALSE(screen.rowIsBlank(3));
  // The last column written: the cursor stays on it until the next character wraps.
  EXPECT_EQ(screen.cursorRow(), 25);
  EXPECT_EQ(screen.cursorColumn(), 80);
  EXPECT_EQ(screen.displayErases(), std::vector<size_t>{0});
  EXPECT_TRUE(screen.strays().empty());
}

TEST(VtScreen, TheAlternateScreenLeavesTheMainScreenAndItsCursorAsTheyWere) {
  VtScreen screen(25, 80, true);
  // The 12 characters of the prompt leave the main screen's cursor in column 13. The home and the
  // erase after the switch would destroy both if the two screens shared cells or a cursor.
  screen.feed("shell prompt\x1b[?1049h\x1b[H\x1b[2Jfull screen");
  EXPECT_TRUE(screen.alternateScreen());
  EXPECT_EQ(screen.text(1, 1, 11), "full screen");
  screen.feed("\x1b[?1049l");
  EXPECT_FALSE(screen.alternateScreen());
  EXPECT_EQ(screen.text(1, 1, 12), "shell prompt");
  EXPECT_EQ(screen.cursorColumn(), 13);
}

TEST(VtScreen, ALineFeedAtTheFootOfTheScrollRegionScrollsThatRegionAlone) {
  VtScreen screen(5, 10, true);
  // The region is rows 2 to 4. The third line feed comes on row 4, so "one" is pushed out, "two"
  // and "three" move up to rows 2 and 3, and "four" takes row 4.
  screen.feed("top\x1b[2;4r\x1b[2;1Hone\r\ntwo\r\nthree\r\nfour\x1b[5;1Hfoot");
  EXPECT_EQ(screen.text(1, 1, 3), "top");
  EXPECT_EQ(screen.text(2, 1, 3), "two");
  EXPECT_EQ(screen.text(3, 1, 5), "three");
  EXPECT_EQ(screen.text(4, 1, 4), "four");
  EXPECT_EQ(screen.text(5, 1, 4), "foot");
}

struct StrayCase {
  const char* name;
  bool utf8;
  std::string bytes;
  size_t offset;  // of the stray in the stream
  std::string what;
};
void PrintTo(const StrayCase& c, std::ostream* out) {
  *out << c.name;
}

class VtScreenStray : public ::testing::TestWithParam<StrayCase> {};

TEST_P(VtScreenStray, IsReportedOnceWhereItStands) {
  const StrayCase& c = GetParam();
  VtScreen screen(25, 80, c.utf8);
  screen.feed(c.bytes);
  ASSERT_EQ(screen.strays().size(), 1u) << visible(c.bytes);
  EXPECT_EQ(screen.strays()[0].offset, c.offset);
  EXPECT_EQ(screen.strays()[0].what, c.what);
  EXPECT_EQ(screen.straysFrom(c.offset + 1).size(), 0u);
}

// Offsets count bytes from 0 and point at the first byte of a sequence, not at the byte that
// completes it. Literals are split before a "c" because a hex escape takes in every hex digit that
// follows: \x01c would be one character.
INSTANTIATE_TEST_SUITE_P(
    Kinds, VtScreenStray,
    ::testing::Values(
        StrayCase{"ControlCharacter", true,
                  "ab\x01"
                  "c",
                  2, "control 0x01"},
        StrayCase{"TitleString", true,
                  "ab\x1b]0;title\x07"
                  "c",
                  2, "operating system command (ESC ])"},
        StrayCase{"EightBitByteInAnAsciiLocale", false, "a\xe9", 1, "8-bit byte 0xE9"},
        StrayCase{"C1ControlInUtf8", true, "a\xc2\x9b", 1, "C1 control U+009B"},
        StrayCase{"LineDrawingSet", true, "a\x1b(0q", 1, "character set designation 0x30"},
        StrayCase{"ScoCursorSave", true, "ab\x1b[s", 2, "CSI s"},
        StrayCase{"FullReset", true,
                  "ab\x1b"
                  "c",
                  2, "ESC c"}),
    [](const ::testing::TestParamInfo<StrayCase>& info) { return info.param.name; });

TEST(VtScreen, ABellRingsAndIsNoStray) {
  VtScreen screen(25, 80, true);
  screen.feed(
      "a\x07"
      "b\x07");
  EXPECT_TRUE(screen.strays().empty());
  EXPECT_EQ(screen.bells(), (std::vector<size_t>{1, 3}));
  EXPECT_EQ(screen.bellsFrom(2), 1u);
}

TEST(VtScreen, AStrayStillActsAsTheTerminalWouldAct) {
  VtScreen screen(25, 80, true);
  // X is written after the save, at row 5 column 10, so Y replaces it only if the restore brings
  // back the saved place and not the home position.
  screen.feed("\x1b[5;10H\x1b[sX\x1b[1;1H\x1b[uY");
  EXPECT_EQ(screen.text(5, 10, 1), "Y") << "CSI u goes back where CSI s saved";
  // Hiding the cursor and setting a colour first gives the reset something to undo, so the last
  // two checks can't pass on the starting state.
  screen.feed(
      "\x1b[?25l\x1b[31m\x1b"
      "c");
  EXPECT_TRUE(screen.rowIsBlank(5)) << "a full reset clears the screen";
  EXPECT_EQ(screen.cursorRow(), 1);
  EXPECT_EQ(screen.cursorColumn(), 1);
  EXPECT_TRUE(screen.cursorVisible());
  EXPECT_TRUE(screen.renditionDefault());
}

}  // namespace
}  // namespace kl::test
