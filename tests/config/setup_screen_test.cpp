/*
 * Runs the set-up page on a test rig that stands in for keyboard, screen and serial port, and
 * checks the rows shown, the settings in rig.ts, the port's opens and closes, and RFTST.CFG. A
 * test puts its settings, files and failures in place first, then starts the page and feeds it
 * keys. Keys 1 to 3 change settings only, ESC reopens the port and asks the save question, and Y
 * or N then ends the page unless the save fails. File names are relative, so the tests need the
 * fixture's scratch directory as the current one.
 */
#include "config/setup_screen.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "config/config_file.h"
#include "core/services.h"
#include "support/file_size_limit.h"
#include "support/ordinary_user.h"
#include "support/rig.h"
#include "support/scratch_directory.h"
#include "unit/control_keys.h"

namespace kl {
namespace {

// The two closing blanks belong to the label: it is 41 characters long, which puts the address at
// column 42.
const std::string kAddressLabel = "ADDRESS OF KL UNIT YOU WANT TO TALK TO:  ";
const std::string kPortLabel = "YOUR CURRENT COM PORT - ";
const std::string kBaudLabel = "YOUR CURRENT BAUD RATE IS (MATCH TO KL):  ";
const std::string kAddressPrompt = "ENTER ADDRESS YOU WANT TO TALK TO (1 - 15):  ";
// The three closing blanks count: the text is 43 characters long, so printed from column 10 it
// leaves the cursor at column 53.
const std::string kSaveQuestion = "SAVE CONFIGURATION VALUES TO DISK    Y/N   ";
// The spec that the rig's starting settings, COM2: and 4800, lead to at ESC, so a reopen without
// changes must give this string again.
const std::string kOldSpec = "COM2:4800,N,8,1,RS,CD0,DS0,CS0";

// A row holding `left` from column 1 and `right` from column 50.
std::string withChangeKey(std::string left, const std::string& right) {
  // Pads to 49 characters so that `right` begins at column 50; a longer `left` would be cut there,
  // so the values passed in must stay short.
  left.resize(49, ' ');
  return left + right;
}

// Gives the tests a rig and a scratch directory, with checks for the two pictures the page can
// show: the settings, or the save question alone.
class SetupScreen : public test::TempDirTest {
 protected:
  // Everything the operator sees: the rows and the cursor.
  struct Screen {
    std::vector<std::string> rows;
    int cursorRow;
    int cursorColumn;
    // Compares rows and cursor together, so one EXPECT_EQ shows that a dropped key neither wrote
    // anything nor moved the cursor.
    bool operator==(const Screen&) const = default;
  };
  Screen screen() const {
    // The rows are taken untrimmed and start empty here; the loop appends them from row 1 down, so
    // rows[0] is screen row 1.
    Screen s{{}, rig.cursorRow(), rig.cursorColumn()};
    for (int r = 1; r <= kScreenRows; ++r) s.rows.push_back(rig.row(r));
    return s;
  }

  // The page draws what rig.ts holds at this moment, so a test that wants other values sets them
  // before the call.
  void start() { rig.run(runSetupScreen); }

  // Looks only at the four text rows. An empty value still passes, because withChangeKey fills the
  // gap up to column 50 with blanks.
  void expectPage(const std::string& address, const std::string& port, const std::string& baud) {
    EXPECT_EQ(rig.trimmedRow(10), withChangeKey(kAddressLabel + address, "<1> TO CHANGE."));
    EXPECT_EQ(rig.trimmedRow(12), withChangeKey(kPortLabel + port, "<2> TO CHANGE."));
    EXPECT_EQ(rig.trimmedRow(14), withChangeKey(kBaudLabel + baud, "<3> TO CHANGE."));
    EXPECT_EQ(rig.trimmedRow(16), withChangeKey("TO EXIT", "<ESC>"));
  }

  // Checks all rows, not just row 10, because a page that was not cleared before the question
  // would otherwise go unnoticed.
  void expectQuestionAlone() {
    for (int r = 1; r <= kScreenRows; ++r) {
      EXPECT_EQ(rig.trimmedRow(r),
                r == 10 ? std::string(9, ' ') + "SAVE CONFIGURATION VALUES TO DISK    Y/N" : "")
          << "row " << r;
    }
    // The trimmed comparison above cannot see the three blanks after Y/N, so the 43 cells are read
    // once more as they stand.
    EXPECT_EQ(rig.text(10, 10, 43), kSaveQuestion);
  }

  test::Rig rig;
};

// ---- The page ------------------------------------------------------------------------------

TEST_F(SetupScreen, ThePageShowsTheSettingsAtTheirRowsAndColumnsInNormalColours) {
  // Fills the screen with marks in other colours first; blank rows and normal colours afterwards
  // then prove that the page clears the screen itself. The last column is left out of the fill.
  setColors(rig.console, 0, 7);
  for (int r = 1; r <= kScreenRows; ++r) {
    moveCursor(rig.console, r, 1);
    printText(rig.console, std::string(kScreenColumns - 1, '#'));
  }
  start();
  EXPECT_FALSE(rig.finished());
  expectPage("2", "COM2:", "4800");
  // These columns follow from the label lengths: 41, 24 and 42 characters put the values at
  // columns 42, 25 and 43.
  EXPECT_EQ(rig.text(10, 42, 1), "2");
  EXPECT_EQ(rig.text(12, 25, 5), "COM2:");
  EXPECT_EQ(rig.text(14, 43, 4), "4800");
  for (int r : {1, 9, 11, 15, 17, 20, 25}) EXPECT_EQ(rig.trimmedRow(r), "") << "row " << r;
  // Under the port name, what is known of it: nothing yet of a port never opened.
  EXPECT_EQ(rig.trimmedRow(13), std::string(24, ' ') + "(not opened yet)");
  for (auto [r, c] : {std::pair{10, 1}, {10, 50}, {12, 25}, {13, 25}, {16, 50}, {1, 1}, {25, 79}}) {
    EXPECT_EQ(rig.colors(r, c), kNormalColors) << "row " << r << " column " << c;
  }
  EXPECT_EQ(rig.cursorRow(), 20);
  EXPECT_EQ(rig.cursorColumn(), 1);
  EXPECT_FALSE(rig.dev.portOpen()) << "nothing is opened before ESC";
}

// The address shown is the text in toAddressChar, not one worked out from the number, so an empty
// text leaves its place blank. Port names and rates that the keys could not produce are shown too.
TEST_F(SetupScreen, ThePageShowsValuesReadFromAHandWrittenFileAsTheyAre) {
  rig.ts.comPort = "COM7:";
  rig.ts.baudRate = "2400";
  rig.ts.toAddressChar = "";
  start();
  expectPage("", "COM7:", "2400");
}

// Only COM1: turns into COM2:. Whatever else is in the setting becomes COM1:, so a name from a
// hand-written file is lost at the first press.
TEST_F(SetupScreen, KeyTwoSwapsThePortAndTurnsAnyOtherNameIntoCom1) {
  start();
  rig.press("2");
  EXPECT_EQ(rig.ts.comPort, "COM1:");
  expectPage("2", "COM1:", "4800");
  rig.press("2");
  EXPECT_EQ(rig.ts.comPort, "COM2:");
  expectPage("2", "COM2:", "4800");

  // Changes the setting behind the waiting page, which looks at it again when the next key
  // arrives.
  rig.ts.comPort = "/dev/sda";
  rig.press("2");
  EXPECT_EQ(rig.ts.comPort, "COM1:");
  EXPECT_FALSE(rig.dev.portOpen()) << "the port keeps its old settings until ESC";
}

// Starts at 4800, so three presses pass through 9600 and 19200 and come back to the start.
TEST_F(SetupScreen, KeyThreeStepsTheBaudRateRoundItsThreeValues) {
  start();
  for (const char* expected : {"9600", "19200", "4800"}) {
    rig.press("3");
    EXPECT_EQ(rig.ts.baudRate, expected);
    expectPage("2", "COM2:", expected);
  }
}

// A rate outside the three has no successor, so the key must not replace it with a guess.
TEST_F(SetupScreen, KeyThreeLeavesAnUnknownBaudRateAsItWas) {
  rig.ts.baudRate = "2400";
  start();
  rig.press("3");
  EXPECT_EQ(rig.ts.baudRate, "2400");
  expectPage("2", "COM2:", "2400");
}

// The list includes y and n, which are answers only once the question is up, and ENTER, function
// and extended keys, which mean something on other screens.
TEST_F(SetupScreen, OtherKeysOnThePageAreDropped) {
  start();
  const Screen before = screen();
  rig.press({"x", "4", "0", "y", "n", keys::kEnter, keys::kAltS, keys::kF1, extendedKey(72), "\t"});
  EXPECT_FALSE(rig.finished());
  EXPECT_EQ(screen(), before);
  EXPECT_EQ(rig.ts.comPort, "COM2:");
  EXPECT_EQ(rig.ts.baudRate, "4800");
  EXPECT_EQ(rig.dev.openCount(), 0);
  EXPECT_EQ(rig.dev.beeps(), 0);
  EXPECT_EQ(rig.dev.keysQueued(), 0u) << "each key was read";

  // ESC still works after all the dropped keys, so the page was waiting for a key and not stuck.
  rig.press(keys::kEsc);
  expectQuestionAlone();
}

// ---- The address prompt --------------------------------------------------------------------

TEST_F(SetupScreen, KeyOneWritesTheAddressPromptAtTheCursor) {
  start();
  rig.press("1");
  EXPECT_FALSE(rig.finished());
  EXPECT_EQ(rig.text(20, 1, 45), kAddressPrompt);
}

// One typed text with the two forms of the address it must give. The shown character is the one
// that many places after '0' in ASCII: 12 gives '<', 15 gives '?'.
struct AddressCase {
  const char* typed;
  int toAddress;
  const char* shown;
};

// The quotes make the empty input and leading blanks visible when a case fails.
std::ostream& operator<<(std::ostream& out, const AddressCase& c) {
  return out << '"' << c.typed << '"';
}

class AddressPrompt : public SetupScreen, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressPrompt, TheTypedNumberRoundedAndCutToFourBitsBecomesTheAddress) {
  const AddressCase& c = GetParam();
  start();
  rig.press("1");
  // The closing "\r" ends the entry; without it the prompt would still be waiting and the page
  // would not be redrawn.
  rig.type(std::string(c.typed) + "\r");
  EXPECT_FALSE(rig.finished());
  EXPECT_EQ(rig.ts.toAddress, c.toAddress);
  EXPECT_EQ(rig.ts.toAddressChar, c.shown);
  expectPage(c.shown, "COM2:", "4800");
  EXPECT_EQ(rig.trimmedRow(20), "") << "the redrawn page has no prompt";
}

// Halves go to the even neighbour, so 7.5 gives 8 but 2.5 gives 2. Keeping four bits turns 16 into
// 0 and -1 into 15. Reading skips leading blanks and stops at the first character that is no
// digit, so "  10x" gives 10, and text without a number gives 0.
INSTANTIATE_TEST_SUITE_P(Typed, AddressPrompt,
                         ::testing::Values(AddressCase{"12", 12, "<"}, AddressCase{"5", 5, "5"},
                                           AddressCase{"15", 15, "?"}, AddressCase{"16", 0, "0"},
                                           AddressCase{"0", 0, "0"}, AddressCase{"", 0, "0"},
                                           AddressCase{"abc", 0, "0"}, AddressCase{"-1", 15, "?"},
                                           AddressCase{"7.5", 8, "8"}, AddressCase{"2.5", 2, "2"},
                                           AddressCase{"  10x", 10, ":"}));

// ---- Leaving with ESC ----------------------------------------------------------------------

TEST_F(SetupScreen, EscReopensThePortWithTheSettingsShownThenNLeavesTheFileAlone) {
  writeFile("RFTST.CFG", "\"COM2:\"\"4800\"\"2\"\r\n");
  // Cleared here so that the check at the end speaks for the reopen and the answer N alone.
  rig.ts.errorCode = 0;
  // This open counts as the first, which is why one ESC must bring the counts to one close and two
  // opens.
  openSerial(rig.ts, kOldSpec, kStartupRecordLength);
  start();
  rig.press({"2", "3"});
  EXPECT_EQ(rig.dev.openedSpec(), kOldSpec) << "still the old settings before ESC";

  rig.press(keys::kEsc);
  EXPECT_FALSE(rig.finished());
  EXPECT_EQ(rig.dev.closeCount(), 1);
  EXPECT_EQ(rig.dev.openCount(), 2);
  EXPECT_TRUE(rig.dev.portOpen());
  EXPECT_EQ(rig.dev.openedSpec(), "COM1:9600,N,8,1,RS,CD0,DS0,CS0");
  // The reopen uses the default record length, although the port was first opened with the
  // start-up one.
  EXPECT_EQ(rig.dev.lastRecordLength(), kDefaultRecordLength);
  expectQuestionAlone();
  EXPECT_EQ(rig.cursorRow(), 10);
  EXPECT_EQ(rig.cursorColumn(), 53);

  rig.press("n");
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(readFile("RFTST.CFG"), "\"COM2:\"\"4800\"\"2\"\r\n");
  EXPECT_EQ(rig.ts.comPort, "COM1:") << "the settings hold for the run";
  EXPECT_EQ(rig.ts.errorCode, 0);
}

TEST_F(SetupScreen, EscReopensThePortEvenWhenNothingChanged) {
  openSerial(rig.ts, kOldSpec, kStartupRecordLength);
  // Two bytes are waiting before the page starts; finding both at the end shows that neither the
  // page nor the reopen took them.
  rig.dev.deliver("zz");
  start();
  rig.press(keys::kEsc);
  EXPECT_EQ(rig.dev.closeCount(), 1);
  EXPECT_EQ(rig.dev.openCount(), 2);
  EXPECT_EQ(rig.dev.openedSpec(), kOldSpec);
  rig.press("N");
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(rig.dev.bytesInFlight(), 2u) << "the page reads nothing from the port";
}

TEST_F(SetupScreen, APortThatCannotBeOpenedAtEscIsSilentAndTheQuestionStillComes) {
  rig.dev.openFails = true;
  start();
  rig.press(keys::kEsc);
  EXPECT_FALSE(rig.dev.portOpen());
  // The failure is left in errorCode while the screen shows nothing but the question, so the
  // operator can still save the settings.
  EXPECT_NE(rig.ts.errorCode, 0);
  expectQuestionAlone();
  rig.press("n");
  EXPECT_TRUE(rig.finished());
}

// Runs the same save with the capital and the small letter, since both must count as yes.
class SaveAnswer : public SetupScreen, public ::testing::WithParamInterface<const char*> {};

TEST_P(SaveAnswer, WritesTheSettingsShownToTheFile) {
  writeFile("RFTST.CFG", "\"COM2:\"\"4800\"\"2\"\r\n");
  start();
  // One press of 2 gives COM1:, and two presses of 3 go from 4800 over 9600 to 19200. The file
  // must hold these new values, not those written above.
  rig.press({"2", "3", "3"});
  rig.press(keys::kEsc);
  rig.press(GetParam());
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(rig.ts.errorCode, 0);
  EXPECT_EQ(readFile("RFTST.CFG"), "\"COM1:\"\"19200\"\"2\"\r\n");
  expectQuestionAlone();
}

INSTANTIATE_TEST_SUITE_P(YesAnswers, SaveAnswer, ::testing::Values("Y", "y"));

// ---- A save that fails --------------------------------------------------------------------

// The question stands alone but for the reason at row 12, column 10, in the page's colours.
void expectQuestionAndReason(const test::Rig& rig, const std::string& reason) {
  const std::string line = "RFTST.CFG NOT SAVED: " + reason;
  for (int r = 1; r <= kScreenRows; ++r) {
    std::string expected;
    if (r == 10) expected = std::string(9, ' ') + "SAVE CONFIGURATION VALUES TO DISK    Y/N";
    if (r == 12) expected = std::string(9, ' ') + line;
    EXPECT_EQ(rig.trimmedRow(r), expected) << "row " << r;
  }
  for (int c = 10; c < 10 + static_cast<int>(line.size()); ++c) {
    EXPECT_EQ(rig.colors(12, c), kNormalColors) << "column " << c;
  }
}

TEST_F(SetupScreen, AFailedSaveShowsTheReasonUnderTheQuestionAndWaitsForAKey) {
  // A directory under the file's name makes the save fail for root as well, where permission bits
  // would not.
  std::filesystem::create_directory("RFTST.CFG");
  start();
  rig.press(keys::kEsc);
  rig.press("Y");
  EXPECT_FALSE(rig.finished()) << "the reason stands until a key is pressed";
  EXPECT_NE(rig.ts.errorCode, 0);
  expectQuestionAndReason(rig, "IS A DIRECTORY");
  EXPECT_EQ(rig.dev.beeps(), 1);
  EXPECT_EQ(rig.dev.openCount(), 1) << "the port was reopened once, at ESC";

  rig.press("1");  // a page key, but here only the key that was waited for
  EXPECT_TRUE(rig.finished());
  EXPECT_TRUE(rig.ts.key.empty()) << "the key is consumed";
  // The reason stays on the screen after the key, because the page ends without drawing anything
  // more.
  expectQuestionAndReason(rig, "IS A DIRECTORY");
  EXPECT_EQ(rig.dev.beeps(), 1);
  EXPECT_TRUE(std::filesystem::is_directory("RFTST.CFG"));
}

TEST_F(SetupScreen, AWriteThatFailsPartWayShowsItsReason) {
  writeFile("RFTST.CFG", "\"COM1:\"\"9600\"\"3\"\r\n");
  start();
  rig.press({"3", keys::kEsc});
  {
    // The new contents, "COM2:""9600""2" with its line end, are 18 bytes, so a limit of 10 stops
    // the write in the middle. The block ends the limit before the old file is read again.
    test::FileSizeLimit limit(10);
    ASSERT_TRUE(limit.active());
    rig.press("y");
  }
  expectQuestionAndReason(rig, "FILE TOO LARGE");
  rig.press(keys::kEsc);
  EXPECT_TRUE(rig.finished()) << "ESC too is only the key that was waited for";
  EXPECT_EQ(readFile("RFTST.CFG"), "\"COM1:\"\"9600\"\"3\"\r\n") << "the old file stays whole";
}

TEST_F(SetupScreen, ASaveInAReadOnlyDirectoryShowsPermissionDenied) {
  const test::UserIds user = test::ordinaryUser();
  // The ordinary user must own the directory to be able to change its mode in the callback below.
  ASSERT_EQ(::chown(dir_.c_str(), user.uid, user.gid), 0);
  test::runAsOrdinaryUser([&] {
    ASSERT_EQ(::chmod(".", 0555), 0);
    // A rig of its own, built inside the callback, so that the whole run of the page happens as
    // the ordinary user. Root would not be stopped by mode 0555.
    test::Rig asUser;
    asUser.run(runSetupScreen);
    asUser.press(keys::kEsc);
    asUser.press("Y");
    EXPECT_FALSE(asUser.finished());
    expectQuestionAndReason(asUser, "PERMISSION DENIED");
    asUser.press("n");
    EXPECT_TRUE(asUser.finished());
    ASSERT_EQ(::chmod(".", 0755), 0);
  });
  // The refused save must leave nothing behind, not even a file under another name.
  EXPECT_EQ(entries(), std::set<std::string>{});
}

TEST_F(SetupScreen, RootsSaveThroughALinkOfAnotherUserIsRefusedAndSaysSo) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rule for root";
  writeFile("elsewhere", "kept");
  std::filesystem::create_symlink("elsewhere", "RFTST.CFG");
  const test::UserIds user = test::ordinaryUser();
  // lchown gives away the link itself; chown would follow it and change the owner of "elsewhere"
  // instead.
  ASSERT_EQ(::lchown("RFTST.CFG", user.uid, user.gid), 0);
  start();
  rig.press(keys::kEsc);
  rig.press("y");
  expectQuestionAndReason(rig, "SYMLINK NOT FOLLOWED");
  rig.press("x");
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(readFile("elsewhere"), "kept");
  EXPECT_TRUE(std::filesystem::is_symlink("RFTST.CFG"));
}

TEST_F(SetupScreen, AFailedSaveOnAFirstStartGoesOnWithStartUpAfterTheKey) {
  std::filesystem::create_directory("RFTST.CFG");  // cannot be read, so the page comes
  // Enters through loadConfiguration, which brings up the page itself when the file cannot be
  // read, so this checks that its caller gets control back after the failed save.
  rig.run(loadConfiguration);
  expectPage("2", "COM2:", "4800");
  rig.press("2");
  rig.press(keys::kEsc);
  rig.press("Y");
  EXPECT_FALSE(rig.finished());
  expectQuestionAndReason(rig, "IS A DIRECTORY");
  rig.press(keys::kEnter);
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(rig.ts.comPort, "COM1:") << "the settings hold for the run";
  EXPECT_TRUE(rig.dev.portOpen());
}

TEST_F(SetupScreen, AFailedSaveFromTheMainScreenReturnsToItAfterTheKey) {
  std::filesystem::create_directory("RFTST.CFG");
  rig.run(openSetup);
  rig.press(keys::kEsc);
  rig.press("Y");
  EXPECT_FALSE(rig.finished());
  rig.press("q");
  EXPECT_TRUE(rig.finished());
  // The way back to the main screen is a restart of it, and the key that ended the wait must not
  // reach it as a typed character.
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
  EXPECT_TRUE(rig.ts.key.empty());
}

// ---- Other keys at the save question -------------------------------------------------------

TEST_F(SetupScreen, AnOtherKeyAtTheQuestionChangesNothingAndEscAsksAgain) {
  start();
  rig.press(keys::kEsc);
  const Screen question = screen();
  rig.press("x");
  EXPECT_FALSE(rig.finished());
  EXPECT_EQ(screen(), question);
  // No port was open at the start, so the first ESC made one open and no close; the close at the
  // second ESC is therefore the first.
  EXPECT_EQ(rig.dev.openCount(), 1);

  rig.press(keys::kEsc);
  EXPECT_EQ(rig.dev.closeCount(), 1) << "the port is closed and opened once more";
  EXPECT_EQ(rig.dev.openCount(), 2);
  EXPECT_FALSE(rig.finished());
  expectQuestionAlone();

  rig.press("n");
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(entries(), std::set<std::string>{});
}

// After an other key the question is still on the screen but the page's keys are in force again.
// Key 2 then redraws the whole page, and a new ESC is needed before the port follows.
TEST_F(SetupScreen, AnOtherKeyAtTheQuestionThenTwoChangesThePortAndRedrawsThePage) {
  start();
  rig.press(keys::kEsc);
  rig.press({"x", "2"});
  EXPECT_FALSE(rig.finished());
  EXPECT_EQ(rig.ts.comPort, "COM1:");
  expectPage("2", "COM1:", "4800");
  EXPECT_EQ(rig.dev.openedSpec(), kOldSpec) << "the port changes only at the next ESC";

  rig.press(keys::kEsc);
  EXPECT_EQ(rig.dev.openedSpec(), "COM1:4800,N,8,1,RS,CD0,DS0,CS0");
  rig.press("y");
  EXPECT_EQ(readFile("RFTST.CFG"), "\"COM1:\"\"4800\"\"2\"\r\n");
}

TEST_F(SetupScreen, AnOtherKeyAtTheQuestionThenOneWritesThePromptBehindTheQuestion) {
  start();
  rig.press(keys::kEsc);
  // Unlike key 2, key 1 does not redraw first, so the prompt is written from the cursor's place at
  // row 10, column 53.
  rig.press({"x", "1"});
  EXPECT_FALSE(rig.finished());
  EXPECT_EQ(rig.text(10, 10, 43), kSaveQuestion);
  // Too long for the 28 cells left after the question, so it starts on the next row.
  EXPECT_EQ(rig.text(11, 1, 45), kAddressPrompt);
}

TEST_F(SetupScreen, AnOtherKeyAtTheQuestionThenAnotherDroppedKeyStillWaits) {
  start();
  rig.press(keys::kEsc);
  const Screen question = screen();
  rig.press({"x", "q", keys::kAltS});
  EXPECT_FALSE(rig.finished());
  EXPECT_EQ(screen(), question);
  EXPECT_EQ(rig.dev.openCount(), 1);
  rig.press("n");
  EXPECT_FALSE(rig.finished()) << "after an other key the question's answers are page keys";
  EXPECT_EQ(screen(), question);
}

// ---- From start-up without a file to the next start ----------------------------------------

TEST_F(SetupScreen, AnAddressChosenOnAFirstStartIsSavedAndReadBackNextTime) {
  rig.run(loadConfiguration);
  expectPage("2", "COM2:", "4800");
  rig.press("1");
  rig.type("12\r");
  rig.press(keys::kEsc);
  rig.press("Y");
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(readFile("RFTST.CFG"), "\"COM2:\"\"4800\"\"<\"\r\n");

  // A fresh rig knows nothing of the first run, so its address 12 can only come from the file.
  test::Rig next;
  next.run(loadConfiguration);
  EXPECT_TRUE(next.finished()) << "with the file there is no set-up page";
  EXPECT_EQ(next.ts.toAddress, 12);
  EXPECT_EQ(next.ts.toAddressChar, "<");
}

}  // namespace
}  // namespace kl
