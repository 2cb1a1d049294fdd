/*
 * Tests the entry line at two levels. The first group calls single editing operations with a key
 * put in rig.ts.key and looks at the line, the screen and the cursor. The second runs the main
 * loop against a scripted unit and checks which messages and packets arrive, when a full line
 * sends itself, and what becomes of keys typed ahead. Sending takes the text from messageLine, or
 * from lastMessage when the line is empty, so several tests depend on the order of their sends.
 */
#include "core/line_editor.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/services.h"
#include "support/rig.h"
#include "support/scripted_unit.h"
#include "support/terminal_fixture.h"

namespace kl {
namespace {

using test::Rig;
using Messages = std::vector<std::string>;

// A string copy, so that tests can build the rotated forms with substr and an appended character.
const std::string kPattern{kInitialTestPattern};

// The editing operations alone, on the entry line as the main loop leaves it: cursor visible at
// row 23, column 1, black on light grey.
class EditorKeys : public ::testing::Test {
 protected:
  EditorKeys() {
    useInverseColors(rig.ts);
    moveCursorVisible(rig.ts, 23, 1);
  }

  // Calls one operation without the main loop. The key must be stored first because operations
  // read it from the state, not from an argument.
  void apply(void (*operation)(TerminalState&), const Text& key) {
    rig.ts.key = key;
    rig.run(operation);
    // An ASSERT leaves only this helper, not the test that called it, so the test goes on after a
    // failure here.
    ASSERT_TRUE(rig.finished());
    EXPECT_EQ(rig.ts.key, "") << "every editing operation empties the key";
  }
  void typeText(std::string_view text) {
    for (char c : text) apply(typeCharacter, Text(1, c));
  }

  Rig rig;
};

TEST_F(EditorKeys, TypedCharactersAreEchoedInTheCurrentColoursAndAppended) {
  // The last character lies above ASCII and must be kept and echoed like the others. Four
  // characters from column 1 leave the cursor at column 5.
  typeText("AB~\xE9");
  EXPECT_EQ(rig.ts.messageLine, "AB~\xE9");
  EXPECT_EQ(rig.text(23, 1, 4), "AB~\xE9");
  EXPECT_EQ(rig.colors(23, 1), kInverseColors);
  EXPECT_EQ(rig.colors(23, 4), kInverseColors);
  EXPECT_EQ(rig.cursorRow(), 23);
  EXPECT_EQ(rig.cursorColumn(), 5);
  EXPECT_TRUE(rig.dev.writes().empty());
  EXPECT_EQ(rig.dev.beeps(), 0);
}

TEST_F(EditorKeys, BackspaceAfterAbcLeavesAbAndABlankWithTheCursorOnIt) {
  typeText("ABC");
  apply(eraseLastCharacter, keys::kBackspace);
  EXPECT_EQ(rig.ts.messageLine, "AB");
  EXPECT_EQ(rig.text(23, 1, 4), "AB  ");
  EXPECT_EQ(rig.colors(23, 3), kInverseColors);
  EXPECT_EQ(rig.cursorRow(), 23);
  EXPECT_EQ(rig.cursorColumn(), 3);
}

TEST_F(EditorKeys, BackspaceOnAnEmptyLineChangesNothing) {
  // Puts text on the row without putting it in messageLine and leaves the cursor at column 4.
  // Backspace must go by the empty line, not by what stands on the screen.
  test::paint(rig, 23, 1, "XYZ");
  const Console before = rig.console;
  apply(eraseLastCharacter, keys::kBackspace);
  EXPECT_EQ(rig.ts.messageLine, "");
  EXPECT_EQ(rig.console.cells, before.cells);
  EXPECT_EQ(rig.cursorRow(), 23);
  EXPECT_EQ(rig.cursorColumn(), 4);
}

struct RowStart {
  int row;
  bool crosses;  // only rows below row 20 step back to column 80 of the row above
};

std::ostream& operator<<(std::ostream& out, const RowStart& start) {
  return out << "row " << start.row;
}

class BackspaceAtColumnOne : public EditorKeys, public ::testing::WithParamInterface<RowStart> {};

// The line gets shorter in every case; the row decides only whether the cursor follows to the row
// above. There the cell at column 80 is blanked and the cursor stays on it.
TEST_P(BackspaceAtColumnOne, ShortensTheLineAndBlanksColumn80AboveOnlyBelowRow20) {
  const RowStart start = GetParam();
  rig.ts.messageLine = "HELLO";
  // The full row of marks shows exactly which cell was blanked: 79 remain after a crossing, 80
  // without one.
  test::paint(rig, start.row - 1, 1, std::string(80, '#'));
  // Painting moves the cursor, so it is set to column 1 only afterwards.
  moveCursorVisible(rig.ts, start.row, 1);
  apply(eraseLastCharacter, keys::kBackspace);

  EXPECT_EQ(rig.ts.messageLine, "HELL");
  if (start.crosses) {
    EXPECT_EQ(rig.row(start.row - 1), std::string(79, '#') + " ");
    EXPECT_EQ(rig.cursorRow(), start.row - 1);
    EXPECT_EQ(rig.cursorColumn(), 80);
  } else {
    EXPECT_EQ(rig.row(start.row - 1), std::string(80, '#'));
    EXPECT_EQ(rig.cursorRow(), start.row);
    EXPECT_EQ(rig.cursorColumn(), 1);
  }
}

// Rows 21 and 20 stand on either side of the limit; 23 and 17 lie further out on each side.
INSTANTIATE_TEST_SUITE_P(Rows, BackspaceAtColumnOne,
                         ::testing::Values(RowStart{23, true}, RowStart{21, true},
                                           RowStart{20, false}, RowStart{17, false}),
                         [](const ::testing::TestParamInfo<RowStart>& info) {
                           return "Row" + std::to_string(info.param.row);
                         });

TEST_F(EditorKeys, DelBlanksRow23OnlyAndEmptiesTheLine) {
  test::paint(rig, 22, 1, "ROW TWENTY-TWO");
  moveCursorVisible(rig.ts, 23, 1);
  typeText("ABC");
  // Hides the cursor first, so that the visible cursor checked below must come from the operation.
  moveCursor(rig.console, 23, 4, false);
  apply(clearMessageLine, keys::kDel);

  EXPECT_EQ(rig.ts.messageLine, "");
  EXPECT_EQ(rig.row(23), std::string(80, ' '));
  EXPECT_EQ(rig.colors(23, 1), kInverseColors);
  EXPECT_EQ(rig.colors(23, 80), kInverseColors);
  EXPECT_EQ(rig.trimmedRow(22), "ROW TWENTY-TWO");
  EXPECT_EQ(rig.trimmedRow(24), "") << "the blanking stays on its row";
  EXPECT_EQ(rig.cursorRow(), 23);
  EXPECT_EQ(rig.cursorColumn(), 1);
  EXPECT_TRUE(rig.cursor().visible);
  EXPECT_EQ(rig.cursor().startLine, 5);
  EXPECT_EQ(rig.cursor().stopLine, 7);
}

// The first character moves to the end at each press: "0" after the first, then "1" behind it. The
// pattern keeps its length and the change lasts from one press to the next.
TEST_F(EditorKeys, EachF1RotatesTheTestPatternByOneCharacter) {
  apply(sendTestPattern, keys::kF1);
  EXPECT_EQ(rig.ts.testPattern, kPattern.substr(1) + "0");
  apply(sendTestPattern, keys::kF1);
  EXPECT_EQ(rig.ts.testPattern, kPattern.substr(2) + "01");
  EXPECT_EQ(rig.ts.sendIndex, 1);
}

// The editor in the running terminal, with a unit that acknowledges every lead byte and answers
// every packet "RX OK".
class EditorSends : public ::testing::Test {
 protected:
  EditorSends() {
    test::openPort(rig);
    rig.ts.myAddress = 5;
  }
  void start() {
    rig.runMainLoop();
    ASSERT_FALSE(rig.finished());
  }

  Rig rig;
  // Declared after rig because it is built from rig.dev, and members are initialised in the order
  // of their declaration.
  test::ScriptedUnit unit{rig.dev};
};

// The last message starts out as the title, so an empty line has something to send even before
// anything was typed. Once HELLO has gone out, it takes the title's place.
TEST_F(EditorSends, EnterOnAnEmptyLineSendsTheTitleThenTheLastMessageAgain) {
  start();
  rig.press(keys::kEnter);
  EXPECT_EQ(test::messagesReceived(unit), Messages{std::string{kTitleText}});
  rig.type("HELLO");
  rig.press(keys::kEnter);
  rig.press(keys::kEnter);
  EXPECT_EQ(test::messagesReceived(unit), (Messages{std::string{kTitleText}, "HELLO", "HELLO"}));
  EXPECT_EQ(rig.dev.beeps(), 0) << "ENTER sends without a beep";
  EXPECT_EQ(rig.ts.messageLine, "");
}

TEST_F(EditorSends, TheFirstPacketGoesOutBeforeTheOperationReturns) {
  start();
  rig.type("HI");
  rig.ts.key = keys::kEnter;
  // Runs the send operation by itself, so the bytes found afterwards were written by it and not by
  // a later pass of the main loop.
  rig.run(sendMessageLine);
  ASSERT_TRUE(rig.finished());
  // The text travels between \x02 and \x03, which makes four bytes for HI.
  EXPECT_EQ(rig.dev.allWrittenBytes(), std::string("\x25\x01\x04\x02HI\x03"));
  EXPECT_EQ(rig.ts.awaitingReply, 1);
  EXPECT_EQ(rig.ts.sendIndex, 1);
}

TEST_F(EditorSends, F1SendsThePatternFromZeroThenFromOne) {
  start();
  rig.press(keys::kF1);
  rig.press(keys::kF1);
  EXPECT_EQ(test::messagesReceived(unit), (Messages{kPattern, kPattern.substr(1) + "0"}));
  // With the \x02 and \x03 around it the pattern takes 79 bytes, that is 32 + 32 + 15. Two sends
  // of three packets give six.
  ASSERT_EQ(unit.packetTexts.size(), 6u) << "77 characters go as 32, 32 and 15 bytes";
  EXPECT_EQ(unit.packetTexts[2].size(), 15u);
  EXPECT_EQ(rig.ts.lastMessage, kPattern.substr(1) + "0");
}

TEST_F(EditorSends, F1InTelemetryModeSendsThirtyCharactersStartingAtOne) {
  rig.ts.telemetryMode = 1;
  start();
  rig.press(keys::kF1);
  ASSERT_EQ(unit.packetTexts.size(), 1u);
  // The thirty characters and the two bytes around them fill one packet of 32 bytes.
  EXPECT_EQ(unit.packetTexts[0], "\x02" + kPattern.substr(1, 30) + "\x03");
  EXPECT_EQ(unit.packetNumbers, std::vector<int>{8});
}

TEST_F(EditorSends, EnterInTelemetryModeCutsALongLineToThirty) {
  const std::string forty = test::repeatedText("0123456789", 40);
  start();
  rig.type(forty);  // typed before telemetry went on
  rig.ts.telemetryMode = 1;
  rig.press(keys::kEnter);
  rig.press(keys::kEnter);  // the empty line resends the message as it was cut
  EXPECT_EQ(test::messagesReceived(unit), (Messages{forty.substr(0, 30), forty.substr(0, 30)}));

  // Puts the uncut text back as the last message, so this ENTER shows that the cut is also made
  // when an empty line sends again, not only when a line is typed.
  rig.ts.telemetryMode = 0;
  rig.ts.lastMessage = forty;
  rig.ts.telemetryMode = 1;
  rig.press(keys::kEnter);
  const Messages sent = test::messagesReceived(unit);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[2], forty.substr(0, 30));
}

TEST_F(EditorSends, The79thCharacterSendsWithABeepAndTheKeysTypedAheadAreLost) {
  const std::string line = test::repeatedText("abcdefghij", 79);
  // The status is there at once, so the line is free again in the very next pass: only the
  // emptied queue keeps the typed-ahead keys out of the next message.
  unit.statusDelay = 0;
  start();
  rig.type(line.substr(0, 78));
  EXPECT_TRUE(rig.dev.writes().empty());
  EXPECT_EQ(rig.dev.beeps(), 0);

  // pressKey only queues. Character 79, X and Y are all arranged before resume lets the editor
  // run, so X is already waiting when the send begins.
  rig.dev.pressKey(line.substr(78));
  rig.dev.pressKey("X");              // typed ahead, already queued
  rig.dev.pressKeyAfter(0.005, "Y");  // typed while the lead byte waits for its echo
  rig.resume();

  EXPECT_EQ(test::messagesReceived(unit), Messages{line});
  ASSERT_EQ(rig.dev.beeps(), 1);
  ASSERT_FALSE(rig.dev.writes().empty());
  // Equal times pass too, as the rig's clock need not move between the beep and the first byte.
  EXPECT_LE(rig.dev.beepTimes()[0], rig.dev.writes()[0].time) << "the beep comes first";
  EXPECT_EQ(rig.dev.keysQueued(), 0u);
  EXPECT_EQ(rig.ts.messageLine, "");
  EXPECT_EQ(rig.trimmedRow(23), "") << "neither X nor Y was typed";
}

// One mode setting with the lead byte and packet number it must produce. ModeAfterTyping uses only
// the name and the two flags.
struct ShortMode {
  const char* name;
  bool broadcast;
  bool telemetry;
  uint8_t leadByte;
  int packetNumber;
};

void PrintTo(const ShortMode& mode, std::ostream* os) {
  *os << mode.name;
}

class ShortLineModes : public EditorSends, public ::testing::WithParamInterface<ShortMode> {};

TEST_P(ShortLineModes, The30thCharacterSendsWithABeep) {
  const ShortMode mode = GetParam();
  rig.ts.broadcastMode = mode.broadcast ? 1 : 0;
  rig.ts.telemetryMode = mode.telemetry ? 1 : 0;
  const std::string line = test::repeatedText("ABCDEFGHIJ", 30);
  start();
  // 29 characters are one short of the limit, so nothing may be written yet.
  rig.type(line.substr(0, 29));
  EXPECT_TRUE(rig.dev.writes().empty());
  rig.type(line.substr(29) + "XY");  // typed ahead of the send

  EXPECT_EQ(rig.ts.messageLine, "") << "the keys typed ahead were lost";
  EXPECT_EQ(rig.dev.beeps(), 1);
  EXPECT_EQ(test::messagesReceived(unit), Messages{line});
  ASSERT_FALSE(rig.dev.writes().empty());
  EXPECT_EQ(rig.dev.writes()[0].bytes, std::string(1, static_cast<char>(mode.leadByte)));
  EXPECT_EQ(unit.packetNumbers, std::vector<int>{mode.packetNumber});
}

// With both modes on, the lead byte is that of broadcast and the packet number that of telemetry.
INSTANTIATE_TEST_SUITE_P(Modes, ShortLineModes,
                         ::testing::Values(ShortMode{"Broadcast", true, false, 0x00, 1},
                                           ShortMode{"Telemetry", false, true, 0x25, 8},
                                           ShortMode{"Both", true, true, 0x00, 8}),
                         [](const auto& info) { return std::string{info.param.name}; });

class ModeAfterTyping : public EditorSends, public ::testing::WithParamInterface<ShortMode> {};

// The short limit acts when the line reaches exactly 30 characters. This one already has 35 when
// the mode goes on, so it passes 78 unsent and goes at the general limit of 79.
TEST_P(ModeAfterTyping, ALineLongerThan30WhenTheModeWentOnSendsOnlyAt79) {
  const ShortMode mode = GetParam();
  const std::string line = test::repeatedText("klmnopqrst", 79);
  start();
  rig.type(line.substr(0, 35));
  rig.ts.broadcastMode = mode.broadcast ? 1 : 0;
  rig.ts.telemetryMode = mode.telemetry ? 1 : 0;
  rig.type(line.substr(35, 43));
  EXPECT_TRUE(rig.dev.writes().empty()) << "nothing is sent before the 79th character";
  EXPECT_EQ(rig.ts.messageLine.size(), 78u);

  rig.type(line.substr(78));
  EXPECT_EQ(rig.dev.beeps(), 1);
  EXPECT_EQ(rig.ts.lastMessage, line) << "the automatic send hands the whole line over";
  ASSERT_FALSE(test::messagesReceived(unit).empty());
  // Telemetry sends only the first packet of a message.
  EXPECT_EQ(test::messagesReceived(unit)[0], mode.telemetry ? line.substr(0, 31) : line);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeAfterTyping,
                         ::testing::Values(ShortMode{"Broadcast", true, false, 0x00, 1},
                                           ShortMode{"Telemetry", false, true, 0x25, 8}),
                         [](const auto& info) { return std::string{info.param.name}; });

}  // namespace
}  // namespace kl
