/*
 * Shows the help page on virtual devices and compares the screen cell by cell, then checks how the
 * page is left. The fixture first fills the screen and sets other colours, so that whatever the
 * page fails to clear or set stands out. showHelp keeps waiting until a key is there; the rig then
 * counts as finished and tells where the main loop would continue. The last test goes the whole
 * way through the main loop instead of calling the page directly.
 */
#include "screen/help_screen.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "support/rig.h"

namespace kl {
namespace {

using test::Rig;

// Screen rows 1 to 22, so row r is at index r - 1. The footer on row 23 is checked apart from
// these.
const std::vector<std::string> kPage = {
    "<KEY> ",
    "",
    "<DEL> Deletes line.",
    "<BACKSPACE> Deletes character to left.",
    "<ENTER> At start of line sends last message.",
    "<ALT>+<C> Clears screen.",
    "<ESC> Resets \"SEND PACKET\" Mode.",
    "",
    "<ALT>+<S> Invokes set up program.",
    "<ALT>+<X> Returns to system.",
    "<ALT>+<I> Increments \"TO\" address.",
    "<ALT>+<D> Decrements \"TO\" address.",
    "",
    "<ALT>+<B> Broadcast i.e. send message to all KL units.",
    "<ALT>+<T> Test - KL unit to perform selftest - cycle power after test.",
    "<ALT>+<R> Reset - KL unit to start over (warm boot).",
    "<ALT>+<V> KL unit battery voltage test.",
    "",
    "<ALT>+<A> Read KL address.",
    "<F1> To send a full buffer.",
    "<CTRL>+<T> For Telemetry.",
    "<CTRL>+<N> To change Node address.",
};

// Fills a text with blanks to the full width, so that comparing a row also proves that nothing is
// left to the right of the text. A longer text would be cut.
std::string padded(std::string text) {
  text.resize(kScreenColumns, ' ');
  return text;
}

class HelpScreen : public testing::Test {
 protected:
  // The main loop runs with the inverse colours current and something on the screen.
  void SetUp() override {
    setColors(rig.console, 0, 7);
    for (int row = 1; row <= kScreenRows; ++row) {
      moveCursor(rig.console, row, 1);
      // Fills the row with a character that no page row consists of, so a cell that is not cleared
      // shows.
      printText(rig.console, std::string(kScreenColumns, '#'));
    }
    // The cursor starts visible; otherwise the check that the page hides it would prove nothing.
    moveCursor(rig.console, 23, 5, true);
  }
  // Comes back with the rig unfinished while the page waits, or finished if a key was already
  // queued.
  void showPage() {
    rig.run([](TerminalState& ts) { showHelp(ts); });
  }

  Rig rig;
};

TEST_F(HelpScreen, ShowsTheKeyListOnACleanScreenInTheNormalColours) {
  showPage();
  ASSERT_FALSE(rig.finished()) << "the page waits for a key";

  for (int row = 1; row <= 22; ++row)
    EXPECT_EQ(rig.row(row), padded(kPage[static_cast<size_t>(row - 1)])) << "row " << row;
  // Twenty-nine blanks put the first character of the footer in column 30.
  EXPECT_EQ(rig.row(23), padded(std::string(29, ' ') + "<ANY KEY> to continue ..."));
  EXPECT_EQ(rig.text(23, 30, 9), "<ANY KEY>") << "the footer starts at column 30";
  EXPECT_EQ(rig.row(24), padded(""));
  EXPECT_EQ(rig.row(25), padded(""));
  // The colours are checked in blank cells too. ASSERT stops at the first wrong cell instead of
  // reporting the same fault for the rest of the screen.
  for (int row = 1; row <= kScreenRows; ++row)
    for (int column = 1; column <= kScreenColumns; ++column)
      ASSERT_EQ(rig.colors(row, column), kNormalColors) << row << "," << column;
  EXPECT_FALSE(rig.cursor().visible);
}

TEST_F(HelpScreen, TheEmptyRowsAndTheQuotedWords) {
  showPage();
  for (int row : {2, 8, 13, 18}) EXPECT_EQ(rig.row(row), padded("")) << "row " << row;
  EXPECT_EQ(rig.text(7, 14, 13), "\"SEND PACKET\"");
  EXPECT_EQ(rig.text(11, 22, 4), "\"TO\"");
  EXPECT_EQ(rig.text(12, 22, 4), "\"TO\"");
  // Compares 71 columns: the 70 characters and the blank after them. The full stop in column 70 is
  // checked once more below.
  EXPECT_EQ(rig.text(15, 1, 71), padded(kPage[14]).substr(0, 71))
      << "the longest line, 70 characters, stays on its row";
  EXPECT_EQ(rig.text(15, 70, 1), ".");
}

// One key that closes the page: a name for the test's title and the string that the keyboard
// delivers.
struct EndKey {
  const char* name;
  std::string key;
};

// Lets the test library print the parameter by name in its messages rather than as raw bytes. It
// has to be in the namespace of EndKey to be found.
std::ostream& operator<<(std::ostream& out, const EndKey& k) {
  return out << k.name;
}

class HelpScreenEnd : public HelpScreen, public testing::WithParamInterface<EndKey> {};

TEST_P(HelpScreenEnd, AnyKeyClearsTheScreenAndRestartsTheMainScreenWithoutDispatchingIt) {
  showPage();
  rig.press(GetParam().key);
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
  // Both places are checked: the key must not be left in the terminal state, where the main loop
  // would act on it, nor in the device's queue.
  EXPECT_TRUE(rig.ts.key.empty()) << "nothing is left for the dispatch";
  EXPECT_EQ(rig.dev.keysQueued(), 0u) << "the key was taken";
  for (int row = 1; row <= kScreenRows; ++row) {
    EXPECT_EQ(rig.row(row), padded("")) << "row " << row;
    for (int column = 1; column <= kScreenColumns; ++column)
      ASSERT_EQ(rig.colors(row, column), kNormalColors) << row << "," << column;
  }
}

// Besides a plain letter there are keys with a meaning of their own, such as those that ask for
// this page or leave the program. Here they must do no more than close it.
INSTANTIATE_TEST_SUITE_P(Keys, HelpScreenEnd,
                         testing::Values(EndKey{"Letter", "z"}, EndKey{"Enter", keys::kEnter},
                                         EndKey{"Esc", keys::kEsc}, EndKey{"F1", keys::kF1},
                                         EndKey{"AltH", keys::kAltH}, EndKey{"AltX", keys::kAltX},
                                         EndKey{"CursorDown", extendedKey(80)},
                                         EndKey{"CtrlN", keys::kCtrlN}),
                         [](const testing::TestParamInfo<EndKey>& info) {
                           // Becomes part of the test's name, so the names above keep to letters
                           // and digits.
                           return std::string(info.param.name);
                         });

// Both keys are queued before the page is shown. The page neither discards what was typed ahead
// nor takes more than one key, so "b" is still there.
TEST_F(HelpScreen, OnlyTheFirstKeyIsTakenTheOthersStayQueued) {
  rig.dev.pressKey("a");
  rig.dev.pressKey("b");
  showPage();
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
  EXPECT_EQ(rig.dev.pollKey(), "b");
}

TEST_F(HelpScreen, WhileShownNothingIsReadFromOrSentToTheUnit) {
  rig.dev.openSerial("COM2:4800,N,8,1,RS,CD0,DS0,CS0", 2048);
  // Three bytes are due after 0.1 s, long before the 5 s wait is over, so they would have been
  // read if the page looked at the port.
  rig.dev.deliver("\x21\x01\xee", 0.1);
  showPage();
  rig.wait(5.0);
  EXPECT_FALSE(rig.finished());
  rig.press("q");
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.dev.bytesInFlight(), 3u) << "the bytes stay queued";
  EXPECT_TRUE(rig.dev.writes().empty());
}

// Uses a rig of its own because the fixture draws on the screen first, while here the main loop
// must draw it.
TEST(HelpScreenInTheLoop, AltHShowsThePageAndAnyKeyBringsBackAFreshMainScreen) {
  Rig rig;
  rig.runMainLoop();
  ASSERT_EQ(rig.text(4, 1, 17), "MESSAGES RECEIVED");

  rig.press(keys::kAltH);
  EXPECT_EQ(rig.trimmedRow(1), "<KEY>");
  EXPECT_EQ(rig.text(23, 30, 25), "<ANY KEY> to continue ...");

  rig.press("z");
  EXPECT_EQ(rig.text(1, 1, 3), "TO:");
  EXPECT_EQ(rig.text(4, 1, 17), "MESSAGES RECEIVED");
  EXPECT_EQ(rig.text(21, 1, 21), "ENTER MESSAGE TO SEND");
  EXPECT_EQ(rig.cursorRow(), 23);
  EXPECT_EQ(rig.cursorColumn(), 1);
  EXPECT_TRUE(rig.cursor().visible);
  EXPECT_EQ(rig.row(23), padded("")) << "the key that closed the page is not typed";
  // The row shows that the key was not echoed; this shows that it did not enter the message being
  // typed either.
  EXPECT_EQ(rig.ts.messageLine.find('z'), std::string::npos);
}

}  // namespace
}  // namespace kl
