/*
 * Puts one key at a time through dispatchKey and checks the settings, the screen and the place
 * where the main loop would go on. Keys that switch a mode or step an address return with the
 * cursor back on the entry line; those that read the address, clear the terminal or run the set-up
 * continue at the screen restart instead. Some operations read further keys themselves, so a test
 * either queues these before the run or presses them once the run has stopped to wait. A few tests
 * run the whole main loop to see what follows a key.
 */
#include "unit/control_keys.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/services.h"
#include "support/rig.h"
#include "support/scripted_unit.h"
#include "support/terminal_fixture.h"

namespace kl {
namespace {

using test::Rig;
using test::ScriptedUnit;

// Parentheses are needed: with braces this would be a string of two characters, the one with code
// 24 and a blank.
const std::string kBlanks24(24, ' ');
const std::string kBroadcast = " BROADCAST MODE ENABLED ";
// Both banners are padded to the same 24 cells, so that either one covers the other completely
// when the modes are switched on in turn.
const std::string kTelemetry = "   TELEMETRY ENABLED    ";
const std::string kPollFrame{"\x00\x00\x01\x31", 4};

class ControlKeys : public ::testing::Test {
 protected:
  // Done in the constructor, so the derived fixtures start from the same entry line and colours
  // too.
  ControlKeys() { test::leaveAtTheEntryLine(rig); }
  void runKey(const std::string& key) {
    // The key is captured by value, so the lambda doesn't depend on the caller's string. A run may
    // still be waiting at a question when runKey returns.
    rig.run([key](TerminalState& ts) {
      ts.key = key;
      dispatchKey(ts);
    });
  }
  void expectCursorBackOnTheEntryLine() { EXPECT_TRUE(test::cursorBackOnTheEntryLine(rig)); }
  // A message of three packets whose first packet waits for its status.
  void startSending(int awaitingReply, int sendIndex) {
    TerminalState& ts = rig.ts;
    ts.packetCount = 3;
    ts.sendIndex = static_cast<int16_t>(sendIndex);
    ts.awaitingReply = static_cast<int16_t>(awaitingReply);
    ts.rxMessageOpen = 1;
    for (int i = 1; i <= 3; ++i) ts.packetSlots[i] = "packet";
  }

  Rig rig;
};

struct BannerCase {
  const char* name;
  int initialBroadcast;
  std::vector<std::string> keys;
  int broadcastMode;
  int telemetryMode;
  std::string banner;  // cells 30..53 of row 3
  ColorPair colors;
};
void PrintTo(const BannerCase& c, std::ostream* os) {
  *os << c.name;
}

class ModeBanner : public ControlKeys, public ::testing::WithParamInterface<BannerCase> {};

TEST_P(ModeBanner, ShowsTheModeSwitchedOnLastAndBlanksWhenEitherGoesOff) {
  const BannerCase& c = GetParam();
  rig.ts.broadcastMode = static_cast<int16_t>(c.initialBroadcast);
  for (const std::string& key : c.keys) {
    runKey(key);
    ASSERT_TRUE(rig.finished());
    EXPECT_TRUE(rig.ts.key.empty());
    expectCursorBackOnTheEntryLine();
    // A banner that goes off is blanked in normal colours, but the console must be back in inverse
    // colours for what is written next.
    EXPECT_EQ(rig.console.colors, kInverseColors);
  }
  EXPECT_EQ(rig.ts.broadcastMode, c.broadcastMode);
  EXPECT_EQ(rig.ts.telemetryMode, c.telemetryMode);
  EXPECT_EQ(rig.text(3, 30, 24), c.banner);
  for (int column = 30; column <= 53; ++column) EXPECT_EQ(rig.colors(3, column), c.colors);
  // Columns 29 and 54 are the neighbours of the banner's cells 30 to 53; a text one cell too long
  // or misplaced would colour one of them.
  EXPECT_EQ(rig.colors(3, 29), kNormalColors) << "nothing outside the banner's cells";
  EXPECT_EQ(rig.colors(3, 54), kNormalColors);
  EXPECT_TRUE(rig.dev.writes().empty());
}

// The banner follows the last key and not the two modes: after Alt-B, Ctrl-T, Alt-B it is blank
// although telemetry is still 1. Starting from 2, Alt-B gives 1, so the switch compares with 1;
// subtracting from 1 would give -1.
INSTANTIATE_TEST_SUITE_P(
    Toggles, ModeBanner,
    ::testing::Values(
        BannerCase{"BroadcastOn", 0, {keys::kAltB}, 1, 0, kBroadcast, kInverseColors},
        BannerCase{"BroadcastTwice", 0, {keys::kAltB, keys::kAltB}, 0, 0, kBlanks24, kNormalColors},
        BannerCase{"OddValueCountsAsOff", 2, {keys::kAltB}, 1, 0, kBroadcast, kInverseColors},
        BannerCase{"TelemetryOn", 0, {keys::kCtrlT}, 0, 1, kTelemetry, kInverseColors},
        BannerCase{
            "TelemetryTwice", 0, {keys::kCtrlT, keys::kCtrlT}, 0, 0, kBlanks24, kNormalColors},
        BannerCase{"BroadcastThenTelemetry",
                   0,
                   {keys::kAltB, keys::kCtrlT},
                   1,
                   1,
                   kTelemetry,
                   kInverseColors},
        BannerCase{"TelemetryThenBroadcast",
                   0,
                   {keys::kCtrlT, keys::kAltB},
                   1,
                   1,
                   kBroadcast,
                   kInverseColors},
        BannerCase{"BroadcastOffBlanksWhileTelemetryStaysOn",
                   0,
                   {keys::kAltB, keys::kCtrlT, keys::kAltB},
                   0,
                   1,
                   kBlanks24,
                   kNormalColors},
        BannerCase{"TelemetryOffBlanksWhileBroadcastStaysOn",
                   0,
                   {keys::kCtrlT, keys::kAltB, keys::kCtrlT},
                   1,
                   0,
                   kBlanks24,
                   kNormalColors}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(ControlKeys, TelemetryOffRestartsPacketNumbersAtOneAndOnLeavesThem) {
  // Switching on must leave this 5 alone; only switching off sets the number back to 1.
  rig.ts.nextPacketNumber = 5;
  runKey(keys::kCtrlT);
  EXPECT_EQ(rig.ts.telemetryMode, 1);
  EXPECT_EQ(rig.ts.nextPacketNumber, 5);

  // Switched off in the middle of a send: at once, the send itself goes on.
  rig.ts.nextPacketNumber = 8;
  // The send is put in place with its first packet in flight, to show that the key touches the
  // packet number and not the state of the send.
  startSending(1, 1);
  runKey(keys::kCtrlT);
  EXPECT_EQ(rig.ts.telemetryMode, 0);
  EXPECT_EQ(rig.ts.nextPacketNumber, 1);
  EXPECT_EQ(rig.ts.awaitingReply, 1);
  EXPECT_EQ(rig.ts.packetCount, 3);
}

struct StepCase {
  const char* name;
  int from;
  std::string key;
  int to;
  char toChar;
  // The number stands between blanks, and a minus sign takes the place of one of them: 6 fills
  // five cells, 15 fills six and -1 fills five.
  std::string field;  // the TO field from column 4
};
void PrintTo(const StepCase& c, std::ostream* os) {
  *os << c.name;
}

class StepToAddress : public ControlKeys, public ::testing::WithParamInterface<StepCase> {};

TEST_P(StepToAddress, StepsWrapsAndRewritesTheToField) {
  const StepCase& c = GetParam();
  rig.ts.toAddress = static_cast<int16_t>(c.from);
  runKey(c.key);
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.ts.toAddress, c.to);
  // The character is the one whose code is that of "0" plus the address, so 15 gives "?" and -1
  // gives "/".
  EXPECT_EQ(rig.ts.toAddressChar, std::string(1, c.toChar));
  EXPECT_EQ(rig.text(1, 4, static_cast<int>(c.field.size())), c.field);
  for (int column = 4; column < 4 + static_cast<int>(c.field.size()); ++column) {
    EXPECT_EQ(rig.colors(1, column), kInverseColors) << column;
  }
  EXPECT_EQ(rig.colors(1, 3), kNormalColors);
  // The width varies with the number, so the first cell after the field is worked out from its
  // length.
  EXPECT_EQ(rig.colors(1, 4 + static_cast<int>(c.field.size())), kNormalColors);
  expectCursorBackOnTheEntryLine();
  EXPECT_TRUE(rig.ts.key.empty());
}

// Upwards, 15 is followed by 1 and not by 0. Downwards, the wrap to 15 happens from 1, while 0
// simply goes to -1.
INSTANTIATE_TEST_SUITE_P(
    Steps, StepToAddress,
    ::testing::Values(StepCase{"UpFromFiveToSix", 5, keys::kAltI, 6, '6', "  6  "},
                      StepCase{"UpFromFifteenWrapsToOne", 15, keys::kAltI, 1, '1', "  1  "},
                      StepCase{"DownFromOneWrapsToFifteen", 1, keys::kAltD, 15, '?', "  15  "},
                      StepCase{"UpFromZeroGivesOne", 0, keys::kAltI, 1, '1', "  1  "},
                      StepCase{"DownFromZeroGivesMinusOne", 0, keys::kAltD, -1, '/', " -1  "}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(ControlKeys, StepToAddressLeavesAHiddenCursorHidden) {
  // The helper for the entry line would expect a visible cursor there, so this test puts a hidden
  // one elsewhere and checks that the place and the hidden state both come back.
  moveCursor(rig.console, 16, 62, false);
  runKey(keys::kAltI);
  EXPECT_EQ(rig.cursor().row, 16);
  EXPECT_EQ(rig.cursor().column, 62);
  EXPECT_FALSE(rig.cursor().visible);
}

TEST_F(ControlKeys, ReadUnitAddressPollsInsideTheBlankedReceivedWindow) {
  ScriptedUnit unit(rig.dev);
  unit.address = 6;
  // The old text is written in normal colours so that the checks can tell a window that was
  // repainted from one left as it was. Inverse is set again before the key, as the poll writes in
  // the caller's colours.
  useNormalColors(rig.ts);
  for (int row = 5; row <= 14; ++row) {
    moveCursor(rig.console, row, 1);
    printText(rig.console, "old text");
  }
  useInverseColors(rig.ts);
  runKey(keys::kAltA);

  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
  EXPECT_EQ(rig.ts.myAddress, 6);
  EXPECT_TRUE(rig.ts.key.empty());
  ASSERT_EQ(rig.dev.writes().size(), 1u);
  EXPECT_EQ(rig.dev.writes()[0].bytes, kPollFrame);

  for (int row = 5; row <= 14; ++row) {
    // Row 10 keeps the poll's own line, which is checked separately; its colours are still
    // compared with the others.
    if (row != 10) {
      EXPECT_EQ(rig.trimmedRow(row), "") << row;
    }
    for (int column = 1; column <= 80; ++column) {
      ASSERT_EQ(rig.colors(row, column), kInverseColors) << row << "," << column;
    }
  }
  EXPECT_EQ(rig.trimmedRow(10), std::string(19, ' ') + "POLLING FOR KESTREL LINK ADDRESS, TRY # 1");
  EXPECT_EQ(rig.text(1, 29, 5), "  6  ");
  for (int column = 29; column <= 33; ++column) EXPECT_EQ(rig.colors(1, column), kInverseColors);
}

TEST_F(ControlKeys, ReadUnitAddressWithTheUnitOffShowsZeroAfterTheDialog) {
  ScriptedUnit unit(rig.dev);
  // With no answer the poll goes through its eight tries and stops at the dialog, so the run is
  // left unfinished until a key is pressed.
  unit.answerPoll = false;
  rig.ts.myAddress = 5;
  runKey(keys::kAltA);
  ASSERT_FALSE(rig.finished());
  EXPECT_EQ(rig.dev.writes().size(), 8u);
  // The dialog turned the whole screen light grey, the text black.
  for (int row = 1; row <= 25; ++row) {
    for (int column = 1; column <= 80; ++column) {
      ASSERT_EQ(rig.colors(row, column), kInverseColors) << row << "," << column;
    }
  }
  EXPECT_EQ(rig.text(10, 5, 24), " KL unit not responding ");

  rig.press(keys::kEsc);
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
  EXPECT_EQ(rig.ts.myAddress, 0);
  // The address field is rewritten after a failed poll as well, so the old 5 doesn't stay on the
  // screen.
  EXPECT_EQ(rig.text(1, 29, 5), "  0  ");
  EXPECT_EQ(rig.colors(1, 29), kInverseColors);
}

TEST_F(ControlKeys, ClearTerminalKeepsTheTypedTextAndTheSettings) {
  TerminalState& ts = rig.ts;
  // Each value differs from what a reset would leave, so the checks can tell the kept ones from
  // the three that are set back: the open message, the send index and the awaited reply.
  ts.messageLine = "HELLO";
  ts.lastMessage = "before";
  ts.nextPacketNumber = 4;
  ts.broadcastMode = 1;
  ts.toAddress = 9;
  ts.myAddress = 3;
  ts.rxMessageOpen = 1;
  ts.sendIndex = 3;
  ts.awaitingReply = 1;
  moveCursor(rig.console, 5, 1);
  printText(rig.console, "received text");
  runKey(keys::kAltC);

  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
  EXPECT_EQ(ts.rxMessageOpen, 0);
  EXPECT_EQ(ts.sendIndex, 1);
  EXPECT_EQ(ts.awaitingReply, 0);
  EXPECT_EQ(ts.messageLine, "HELLO");
  EXPECT_EQ(ts.lastMessage, "before");
  EXPECT_EQ(ts.nextPacketNumber, 4);
  EXPECT_EQ(ts.broadcastMode, 1);
  EXPECT_EQ(ts.toAddress, 9);
  EXPECT_EQ(ts.myAddress, 3);
  // The run ends where the loop would restart, so the screen is seen just after the clear, before
  // the loop draws it again.
  for (int row = 1; row <= 25; ++row) {
    ASSERT_EQ(rig.trimmedRow(row), "") << row;
    for (int column = 1; column <= 80; ++column) ASSERT_EQ(rig.colors(row, column), kNormalColors);
  }
  EXPECT_EQ(rig.console.colors, kNormalColors);
  EXPECT_TRUE(rig.dev.writes().empty());
}

TEST_F(ControlKeys, TextTypedAfterClearIsAppendedToTheKeptLine) {
  rig.runMainLoop();
  rig.type("abc");
  ASSERT_EQ(rig.text(23, 1, 3), "abc");
  rig.press(keys::kAltC);
  EXPECT_EQ(rig.trimmedRow(23), "") << "the entry line is redrawn empty";
  EXPECT_EQ(rig.ts.messageLine, "abc");
  // The kept "abc" isn't shown again: the new letter appears in column 1 although it is the fourth
  // of the line. Screen and messageLine differ from here on.
  rig.type("d");
  EXPECT_EQ(rig.ts.messageLine, "abcd");
  EXPECT_EQ(rig.trimmedRow(23), "d");
}

TEST_F(ControlKeys, ExitQuestionWaitsInTheSentWindowWithABeep) {
  runKey(keys::kAltX);
  ASSERT_FALSE(rig.finished()) << "waits for the answer";
  ASSERT_EQ(rig.dev.beeps(), 1);
  EXPECT_EQ(rig.text(17, 30, 21), " EXIT PROGRAM Yes/No ");
  // The question fills the 21 cells from column 30 to 50 in normal colours, which sets it off from
  // the inverse window; columns 29 and 51 prove its edges.
  for (int column = 30; column <= 50; ++column) EXPECT_EQ(rig.colors(17, column), kNormalColors);
  EXPECT_EQ(rig.colors(17, 29), kInverseColors) << "the cleared sent window around it";
  EXPECT_EQ(rig.colors(17, 51), kInverseColors);
  EXPECT_FALSE(rig.cursor().visible);
  EXPECT_EQ(rig.console.colors, kInverseColors);
}

TEST_F(ControlKeys, ExitQuestionAnsweredOtherwiseIsWithdrawn) {
  // Alt-X is among the answers to show that it is taken as a "no" and doesn't ask the question a
  // second time.
  for (const std::string& answer :
       {std::string{"N"}, std::string{"n"}, keys::kEsc, keys::kAltX, keys::kEnter}) {
    SCOPED_TRACE(testing::PrintToString(answer));
    // The passes share the fixture's rig, so the cursor is put back at a known place before each
    // question.
    moveCursorVisible(rig.ts, 23, 5);
    runKey(keys::kAltX);
    ASSERT_FALSE(rig.finished());
    rig.press(answer);
    ASSERT_TRUE(rig.finished());
    // The run finished by returning to its caller; a status would mean that the program had ended.
    EXPECT_FALSE(rig.exitStatus().has_value());
    EXPECT_TRUE(rig.ts.key.empty()) << "the answer is not dispatched";
    for (int row = 16; row <= 19; ++row) {
      EXPECT_EQ(rig.trimmedRow(row), "") << row;
      for (int column = 1; column <= 80; ++column) {
        ASSERT_EQ(rig.colors(row, column), kInverseColors) << row << "," << column;
      }
    }
    expectCursorBackOnTheEntryLine();
    EXPECT_EQ(rig.console.colors, kInverseColors);
  }
}

TEST_F(ControlKeys, ExitQuestionAnsweredYesEndsWithStatusZeroOnAClearedScreen) {
  for (const std::string& answer : {std::string{"y"}, std::string{"Y"}}) {
    SCOPED_TRACE(answer);
    // Answering yes ends the program, so each answer gets a rig of its own.
    Rig rig;
    useInverseColors(rig.ts);
    rig.dev.pressKey(keys::kAltX);
    // The answer is queued before the question is asked. pollKey takes just the Alt-X, and the
    // question then reads the next key.
    rig.dev.pressKey(answer);
    rig.run([](TerminalState& ts) {
      ts.key = pollKey(ts);
      dispatchKey(ts);
    });
    ASSERT_TRUE(rig.finished());
    ASSERT_EQ(rig.exitStatus(), 0);
    for (int row = 1; row <= 25; ++row) {
      ASSERT_EQ(rig.trimmedRow(row), "") << row;
      for (int column = 1; column <= 80; ++column) {
        ASSERT_EQ(rig.colors(row, column), kNormalColors);
      }
    }
    EXPECT_EQ(rig.console.colors, kNormalColors);
  }
}

TEST_F(ControlKeys, SetupKeyRunsTheSetupPageAndRestartsWithoutPolling) {
  rig.ts.myAddress = 4;
  // The set-up page reads these two keys, which must be waiting before runKey so that the run gets
  // through to the restart without stopping.
  rig.dev.pressKey(keys::kEsc);
  rig.dev.pressKey("n");
  runKey(keys::kAltS);
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
  EXPECT_EQ(rig.ts.myAddress, 4);
  EXPECT_EQ(rig.dev.allWrittenBytes().find(kPollFrame), std::string::npos);
}

// A restart while a message is being sent ends that send: the restart empties the packet slots
// and drops any status reply waiting, so carrying on would send empty packets or wait for ever.
struct RestartCase {
  const char* name;
  std::string key;
  std::vector<std::string> moreKeys;  // what the operation itself reads
};
void PrintTo(const RestartCase& c, std::ostream* os) {
  *os << c.name;
}

class RestartWhileSending : public ControlKeys, public ::testing::WithParamInterface<RestartCase> {
 protected:
  void SetUp() override {
    // The unit answers with the address already held, so the Alt-A case finishes at its first poll
    // without a dialog.
    unit.address = 5;
    rig.ts.myAddress = 5;
  }
  void pressMoreKeys() {
    for (const std::string& key : GetParam().moreKeys) rig.dev.pressKey(key);
  }
  void expectSendEnded() {
    EXPECT_EQ(rig.ts.awaitingReply, 0);
    // An ended send has no packets and points at slot 1 again. Clearing awaitingReply alone would
    // leave the remaining packets to be sent.
    EXPECT_EQ(rig.ts.packetCount, 0);
    EXPECT_EQ(rig.ts.sendIndex, 1);
    EXPECT_EQ(rig.ts.rxMessageOpen, 0);
  }
  ScriptedUnit unit{rig.dev};
};

TEST_P(RestartWhileSending, APacketInFlightIsAbandoned) {
  startSending(1, 1);
  pressMoreKeys();
  runKey(GetParam().key);
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
  expectSendEnded();
}

TEST_P(RestartWhileSending, PacketsStillToSendAreDropped) {
  // Nothing is awaited and packet 2 of 3 is due, the state between two packets, where the loop
  // would send at its next pass.
  startSending(0, 2);
  pressMoreKeys();
  runKey(GetParam().key);
  ASSERT_TRUE(rig.finished());
  expectSendEnded();
}

TEST_P(RestartWhileSending, TheLoopSendsNothingAfterTheRestart) {
  startSending(1, 1);
  rig.ts.messageLine = "typed";
  // The main loop reads the tested key from the queue here, so it has to stand in front of the
  // keys that its operation reads.
  rig.dev.pressKey(GetParam().key);
  pressMoreKeys();
  // The loop is entered at the next pass and not at the restart, because a restart on entry would
  // empty the slots before the key was handled.
  rig.runMainLoop(LoopEntry::nextPass);
  expectSendEnded();
  EXPECT_EQ(rig.ts.messageLine, "typed");
  for (const auto& write : rig.dev.writes()) {
    EXPECT_EQ(write.bytes, kPollFrame) << "only the address poll goes out";
  }
  EXPECT_EQ(unit.leadBytes, 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, RestartWhileSending,
                         ::testing::Values(RestartCase{"ReadAddress", keys::kAltA, {}},
                                           RestartCase{"Clear", keys::kAltC, {}},
                                           RestartCase{"Setup", keys::kAltS, {keys::kEsc, "n"}}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(ControlKeys, ARestartWithNothingBeingSentLeavesAnIncomingMessageOpen) {
  ScriptedUnit unit(rig.dev);
  // The same flag falls to 0 when a send is broken off. With no packets set up it must survive the
  // restart, or the rest of an incoming message would lose its beginning.
  rig.ts.rxMessageOpen = 1;
  rig.ts.sendIndex = 1;
  runKey(keys::kAltA);
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.ts.rxMessageOpen, 1);
}

}  // namespace
}  // namespace kl
