/*
 * Runs four key commands, ALT-V, ALT-T, ALT-R and CTRL-N, through dispatchKey on a rig with
 * virtual devices and a virtual clock. Each test arranges the unit's answers, typed keys and timed
 * screen snapshots first, because the command has run to its end by the time the run call returns.
 * It then compares the frames written, the captured and final screens, the beeps, the elapsed time
 * and the terminal state. Message state and early typed keys are checked too, since these commands
 * must leave them for the main loop.
 */
#include "unit/unit_commands.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/services.h"
#include "support/bytes.h"
#include "support/rig.h"
#include "support/terminal_fixture.h"

namespace kl {
namespace {

using test::Rig;

// The length is given because the first byte is zero: built from the bare literal, the string
// would stop there and be empty.
const std::string kPollFrame{"\x00\x00\x01\x31", 4};

using test::bytes;

// Rows and columns count from 1, as the callers' full-row reads of columns 1 to 80 show. The
// result is exactly `length` characters, blanks included, so expected strings must be padded.
std::string cells(const Console& console, int row, int column, int length) {
  std::string out;
  for (int c = column; c < column + length; ++c)
    out += static_cast<char>(readCell(console, row, c));
  return out;
}

// The screen as it stood at one moment of virtual time.
struct Snapshot {
  Console console;
  // Tells a captured screen from a default-constructed one; without it a snapshot whose moment
  // never came would be compared as if it were real.
  bool taken = false;
};

// Brings the rig to the entry line before the clock is read, so times measured from `start` cover
// just the command under test.
class UnitCommands : public ::testing::Test {
 protected:
  UnitCommands() {
    test::leaveAtTheEntryLine(rig);
    start = rig.dev.now();
  }
  // Puts the key in the terminal state and dispatches it directly, bypassing the keyboard queue.
  // Keys queued on the device therefore stay countable on their own.
  void runKey(const std::string& key) {
    rig.run([key](TerminalState& ts) {
      ts.key = key;
      dispatchKey(ts);
    });
  }
  // Call this before runKey. The snapshot is held by reference and filled during the run, so it
  // must outlive the run.
  void snapshotAt(double seconds, Snapshot& snapshot) {
    rig.dev.schedule(seconds, [this, &snapshot] {
      snapshot.console = rig.console;
      snapshot.taken = true;
    });
  }
  // The sent window shows exactly `text` at (row, 30) in the normal colours, blank inverse cells
  // everywhere else.
  static void expectSentWindowShows(const Console& console,
                                    std::vector<std::pair<int, std::string>> texts) {
    for (int row = 16; row <= 19; ++row) {
      std::string expected(80, ' ');
      for (const auto& [textRow, text] : texts) {
        // Column 30 is index 29 in the zero-based string. The replaced length equals the text's
        // length, so the row stays 80 wide: " BATTERY OK " has 12 characters and covers columns 30
        // to 41.
        if (textRow == row) expected.replace(29, text.size(), text);
      }
      EXPECT_EQ(cells(console, row, 1, 80), expected) << "row " << row;
      for (int column = 1; column <= 80; ++column) {
        bool inText = false;
        for (const auto& [textRow, text] : texts) {
          inText = inText ||
                   (textRow == row && column >= 30 && column < 30 + static_cast<int>(text.size()));
        }
        // The blanks at both ends of a text belong to it and must have the normal colours too. The
        // assertion stops at the first wrong cell, which avoids up to 320 failures for one
        // misplaced text.
        ASSERT_EQ(cellColors(console, row, column), inText ? kNormalColors : kInverseColors)
            << row << "," << column;
      }
    }
  }
  void expectCursorBackOnTheEntryLine() { EXPECT_TRUE(test::cursorBackOnTheEntryLine(rig)); }
  void expectFinishedCleanly() {
    // A failed assertion here leaves this helper but not the test that called it, so the caller's
    // own checks still run.
    ASSERT_TRUE(rig.finished());
    expectSentWindowShows(rig.console, {});
    expectCursorBackOnTheEntryLine();
    EXPECT_EQ(rig.console.colors, kInverseColors);
    EXPECT_TRUE(rig.ts.key.empty());
    EXPECT_TRUE(rig.ts.replyText.empty());
  }

  Rig rig;
  double start = 0;
};

// One exchange with the unit: the key, the address in use, the answer if there is one, and the
// expected frame, text, row and beep.
struct TestCase {
  const char* name;
  std::string key;
  int myAddress;
  std::optional<std::string> reply;  // the unit's answer to the test frame, 0.2 s after it
  std::string frame;
  // Row 17 for the verdicts and for silence. An invalid ALT-T answer is expected on row 18
  // instead, the row that held the second line of the waiting text.
  int row;
  std::string text;
  bool beeps;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name in place of a dump
// of the struct.
void PrintTo(const TestCase& c, std::ostream* os) {
  *os << c.name;
}

class UnitTestOutcome : public UnitCommands, public ::testing::WithParamInterface<TestCase> {};

// The answer arrives 0.2 s after the frame, yet the outcome may appear only when the full wait is
// over: 1 s for the battery test, 2 s for the self test. The waiting text must therefore still
// stand after the answer has come in.
TEST_P(UnitTestOutcome, ShowsTheOutcomeForOneSecondAfterTheReplyWait) {
  const TestCase& c = GetParam();
  const bool selfTest = c.key == keys::kAltT;
  const double replyWait = selfTest ? 2.0 : 1.0;
  rig.ts.myAddress = static_cast<int16_t>(c.myAddress);
  rig.dev.onWrite = [&](std::string_view) {
    if (c.reply) rig.dev.deliver(*c.reply, 0.2);
  };
  Snapshot waiting, outcome;
  // Both moments lie well inside their phase: 0.9 s and 1.5 s for the battery test, 1.9 s and 2.5
  // s for the self test.
  snapshotAt(replyWait - 0.1, waiting);
  snapshotAt(replyWait + 0.5, outcome);
  // Pressed in the middle of the wait; the command must neither consume it nor be cut short by it,
  // as the queue count at the end checks.
  rig.dev.pressKeyAfter(0.3, "a");

  runKey(c.key);
  expectFinishedCleanly();

  ASSERT_EQ(rig.dev.writes().size(), 1u);
  EXPECT_EQ(rig.dev.writes()[0].bytes, c.frame);
  // The frame goes out before any virtual time passes, so the reply wait can be measured from
  // `start`.
  EXPECT_NEAR(rig.dev.writes()[0].time, start, 1e-9);

  ASSERT_TRUE(waiting.taken && outcome.taken);
  if (selfTest) {
    expectSentWindowShows(waiting.console,
                          {{17, " TESTING KL UNIT "}, {18, " RESET KL AFTER SELF TEST "}});
  } else {
    expectSentWindowShows(waiting.console, {{17, " TESTING BATTERY "}});
  }
  EXPECT_FALSE(waiting.console.cursor.visible);
  expectSentWindowShows(outcome.console, {{c.row, c.text}});
  EXPECT_FALSE(outcome.console.cursor.visible);

  if (c.beeps) {
    ASSERT_EQ(rig.dev.beeps(), 1);
    // The beep belongs to the outcome, not to the arrival of the answer, so it may not sound
    // before the wait ends.
    EXPECT_GE(rig.dev.beepTimes()[0] - start, replyWait);
    EXPECT_LT(rig.dev.beepTimes()[0] - start, replyWait + 0.12);
  } else {
    EXPECT_EQ(rig.dev.beeps(), 0);
  }
  const double elapsed = rig.dev.now() - start;
  // Wait plus one second of display: 2.0 to 2.17 s for ALT-V, 3.0 to 3.17 s for ALT-T.
  EXPECT_GE(elapsed, replyWait + 1.0);
  EXPECT_LT(elapsed, replyWait + 1.0 + 0.17);
  EXPECT_EQ(rig.dev.keysQueued(), 1u) << "a key typed meanwhile waits for the main loop";
}

// Address 3 appears as 0x33 in the first byte, while address 0 gives 0x00. The third byte is 1
// with one byte after it; the set-address frame further down has 2 there and two bytes after it.
const std::string kBatteryFrame3 = bytes({0x33, 0x00, 0x01, '2'});
const std::string kSelfTestFrame3 = bytes({0x33, 0x00, 0x01, '3'});
const std::string kInvalidV = " INVALID TEST - RETRY ALT-V ";
const std::string kInvalidT = " INVALID TEST - RETRY ALT-T ";
const std::string kNotResponding = " KL UNIT NOT RESPONDING ";

// A valid answer has exactly five bytes and starts with the same byte as the frame. The second
// byte repeats it for the battery test but is zero for the self test. The third and fourth are
// ignored, which is why some cases send 'x' and 'y'. The last decides: '2' good or '1' low for the
// battery, '4' passed or '3' failed for the self test. Anything else is invalid and beeps. With
// address 0 an answer of zeros before the last byte is still valid.
INSTANTIATE_TEST_SUITE_P(
    Replies, UnitTestOutcome,
    ::testing::Values(
        TestCase{"BatteryOk", keys::kAltV, 3, bytes({0x33, 0x33, 'x', 'y', '2'}), kBatteryFrame3,
                 17, " BATTERY OK ", false},
        TestCase{"LowBattery", keys::kAltV, 3, bytes({0x33, 0x33, 0, 0, '1'}), kBatteryFrame3, 17,
                 " LOW BATTERY ", true},
        TestCase{"BatterySixBytes", keys::kAltV, 3, bytes({0x33, 0x33, 0, 0, '2', 0}),
                 kBatteryFrame3, 17, kInvalidV, true},
        TestCase{"BatteryLastByteFive", keys::kAltV, 3, bytes({0x33, 0x33, 0, 0, '5'}),
                 kBatteryFrame3, 17, kInvalidV, true},
        TestCase{"BatteryWrongSecondByte", keys::kAltV, 3, bytes({0x33, 0x00, 0, 0, '2'}),
                 kBatteryFrame3, 17, kInvalidV, true},
        TestCase{"BatteryWrongFirstByte", keys::kAltV, 3, bytes({0x34, 0x33, 0, 0, '2'}),
                 kBatteryFrame3, 17, kInvalidV, true},
        TestCase{"BatterySilent", keys::kAltV, 3, std::nullopt, kBatteryFrame3, 17, kNotResponding,
                 true},
        TestCase{"BatteryAddressZero", keys::kAltV, 0, bytes({0, 0, 0, 0, '2'}),
                 bytes({0, 0, 1, '2'}), 17, " BATTERY OK ", false},
        TestCase{"SelfTestOk", keys::kAltT, 3, bytes({0x33, 0x00, 'x', 'y', '4'}), kSelfTestFrame3,
                 17, " KL UNIT TEST OK ", false},
        TestCase{"SelfTestFailed", keys::kAltT, 3, bytes({0x33, 0x00, 0, 0, '3'}), kSelfTestFrame3,
                 17, " KL FAILED SELF TEST ", true},
        TestCase{"SelfTestSecondByteIsAddress", keys::kAltT, 3, bytes({0x33, 0x33, 0, 0, '4'}),
                 kSelfTestFrame3, 18, kInvalidT, true},
        TestCase{"SelfTestSixBytes", keys::kAltT, 3, bytes({0x33, 0x00, 0, 0, '4', 0}),
                 kSelfTestFrame3, 18, kInvalidT, true},
        TestCase{"SelfTestLastByteFive", keys::kAltT, 3, bytes({0x33, 0x00, 0, 0, '5'}),
                 kSelfTestFrame3, 18, kInvalidT, true},
        TestCase{"SelfTestSilent", keys::kAltT, 3, std::nullopt, kSelfTestFrame3, 17,
                 kNotResponding, true},
        TestCase{"SelfTestAddressZero", keys::kAltT, 0, bytes({0, 0, 0, 0, '4'}),
                 bytes({0, 0, 1, '3'}), 17, " KL UNIT TEST OK ", false}),
    [](const auto& info) { return std::string{info.param.name}; });

// The answer comes at 1.2 s, after the one-second wait but while the outcome is still on screen.
// All five bytes must stay unread, so the display second may not read the port.
TEST_F(UnitCommands, AReplyAfterTheWaitCountsAsNotRespondingAndIsLeftForTheLoop) {
  rig.ts.myAddress = 3;
  const std::string reply = bytes({0x33, 0x33, 0, 0, '2'});
  rig.dev.onWrite = [&](std::string_view) { rig.dev.deliver(reply, 1.2); };
  Snapshot outcome;
  snapshotAt(1.5, outcome);
  runKey(keys::kAltV);
  expectFinishedCleanly();
  expectSentWindowShows(outcome.console, {{17, kNotResponding}});
  EXPECT_EQ(rig.dev.beeps(), 1);
  EXPECT_EQ(rig.dev.bytesInFlight(), reply.size());
}

// The test takes whatever has arrived when its wait ends. Three bytes that answer something else
// fail the five-byte rule and give the invalid text, and they must not advance the message being
// sent.
TEST_F(UnitCommands, AStatusReplyWaitingWhenTheWaitEndsIsTakenAsAnInvalidTest) {
  TerminalState& ts = rig.ts;
  ts.myAddress = 3;
  ts.awaitingReply = 1;
  ts.packetCount = 2;
  ts.sendIndex = 1;
  // The escape ends before the 'p', which is not a hex digit, so the slot starts with the single
  // byte 2.
  ts.packetSlots[1] = "\x02packet one";
  ts.packetSlots[2] = "two\x03";
  // Delivered independently of any write, at 0.5 s, so it is already waiting when the one-second
  // wait ends.
  rig.dev.deliver(bytes({0x25, 0x01, 0xEE}), 0.5);
  Snapshot outcome;
  snapshotAt(1.5, outcome);
  runKey(keys::kAltV);
  expectFinishedCleanly();
  expectSentWindowShows(outcome.console, {{17, kInvalidV}});
  EXPECT_EQ(rig.dev.beeps(), 1);
  EXPECT_EQ(ts.awaitingReply, 1);
  EXPECT_EQ(ts.packetCount, 2);
  EXPECT_EQ(ts.sendIndex, 1);
  EXPECT_EQ(ts.packetSlots[1], "\x02packet one");
  EXPECT_EQ(ts.packetSlots[2], "two\x03");
}

// Uses a bare Rig without the fixture's set-up, so the inverse colours have to be set by hand. The
// failure must look to the operator like a silent unit, with the same wait, text and beep, and
// leave an error code behind.
TEST(UnitCommandsWithoutPort, TestsReportNotRespondingAfterTheirWaits) {
  for (const auto& [testKey, replyWait] :
       {std::pair{keys::kAltV, 1.0}, std::pair{keys::kAltT, 2.0}}) {
    // Copied to a plain variable because C++17 does not let a lambda capture a structured binding.
    const std::string key = testKey;
    // A new rig for each key, so the clock, beep count and error code start afresh.
    Rig rig;
    useInverseColors(rig.ts);
    const double start = rig.dev.now();
    Snapshot outcome;
    rig.dev.schedule(replyWait + 0.5, [&] {
      outcome.console = rig.console;
      outcome.taken = true;
    });
    rig.run([key](TerminalState& ts) {
      ts.key = key;
      dispatchKey(ts);
    });
    ASSERT_TRUE(rig.finished());
    ASSERT_TRUE(outcome.taken);
    // The text is 24 characters long, blanks at both ends included.
    EXPECT_EQ(cells(outcome.console, 17, 30, 24), kNotResponding);
    EXPECT_EQ(rig.dev.beeps(), 1);
    EXPECT_GE(rig.dev.beepTimes()[0] - start, replyWait);
    EXPECT_LT(rig.dev.beepTimes()[0] - start, replyWait + 0.06);
    EXPECT_NE(rig.ts.errorCode, 0);
  }
}

// Reset has no reply wait, so the whole command takes just the display second. The 11 bytes that
// arrive at 0.1 s must all still be unread afterwards.
TEST_F(UnitCommands, ResetShowsItsTextForOneSecondAndReadsNothing) {
  rig.ts.myAddress = 3;
  rig.dev.onWrite = [&](std::string_view) { rig.dev.deliver("after reset", 0.1); };
  Snapshot shown;
  snapshotAt(0.5, shown);
  runKey(keys::kAltR);
  expectFinishedCleanly();

  ASSERT_EQ(rig.dev.writes().size(), 1u);
  EXPECT_EQ(rig.dev.writes()[0].bytes, bytes({0x33, 0x00, 0x01, '0'}));
  ASSERT_TRUE(shown.taken);
  expectSentWindowShows(shown.console, {{17, " KL RESET COMMAND "}});
  EXPECT_FALSE(shown.console.cursor.visible);
  EXPECT_EQ(rig.dev.beeps(), 0);
  const double elapsed = rig.dev.now() - start;
  EXPECT_GE(elapsed, 1.0);
  EXPECT_LT(elapsed, 1.06);
  EXPECT_EQ(rig.dev.bytesInFlight(), std::string("after reset").size());
}

// No address is set here, so the first byte of the frame is expected to be zero.
TEST_F(UnitCommands, ResetWithoutALearnedAddressGoesToUnitZero) {
  runKey(keys::kAltR);
  ASSERT_EQ(rig.dev.writes().size(), 1u);
  EXPECT_EQ(rig.dev.writes()[0].bytes, bytes({0x00, 0x00, 0x01, '0'}));
}

TEST_F(UnitCommands, TestsLeaveAMessageInFlightAlone) {
  for (const std::string& key : {keys::kAltV, keys::kAltT, keys::kAltR}) {
    SCOPED_TRACE(testing::PrintToString(key));
    // Set again for each key, so a command that disturbs the values cannot affect the check of the
    // next one. The three commands share one rig and run one after another.
    rig.ts.awaitingReply = 1;
    rig.ts.packetCount = 3;
    rig.ts.sendIndex = 2;
    runKey(key);
    ASSERT_TRUE(rig.finished());
    EXPECT_EQ(rig.ts.awaitingReply, 1);
    EXPECT_EQ(rig.ts.packetCount, 3);
    EXPECT_EQ(rig.ts.sendIndex, 2);
  }
}

// A unit that takes the new address from the set-address frame, answers it with a stray block,
// and reports its address to the poll (address 0 counts as no answer).
struct AddressedUnit {
  // The write handler keeps a pointer to this object, so the unit must stay in place and outlive
  // the run. Inside the handler `this->dev` is needed, because plain `dev` would name the
  // constructor's parameter, which is not captured.
  explicit AddressedUnit(VirtualDevices& dev) : dev(dev) {
    dev.onWrite = [this](std::string_view written) {
      if (written.size() == 5 && written[3] == '4') {
        address = static_cast<uint8_t>(written[4]);
        // The stray block carries 9 where the poll answer carries the address, and it arrives
        // during the one-second wait. If the command took it for the poll's answer, it would end
        // with address 9, which no case expects.
        this->dev.deliver(bytes({0x00, 0x09, 0x00, 0x00, '5'}), 0.1);
      } else if (written == kPollFrame) {
        this->dev.deliver(bytes({0x00, address, 0x00, 0x00, '5'}), 0.05);
      }
    };
  }
  VirtualDevices& dev;
  // The same as the terminal's address before the change, and no case expects 4, so a set-address
  // frame that had no effect would show up in the final check.
  int address = 4;
};

// `typed` is the text before ENTER, and `address` is the number expected after rounding.
struct AddressCase {
  const char* name;
  std::string typed;
  int address;
};
void PrintTo(const AddressCase& c, std::ostream* os) {
  *os << c.name;
}

class NewNodeAddress : public UnitCommands, public ::testing::WithParamInterface<AddressCase> {};

// The typed number is rounded first and checked against 1 to 15 afterwards, so 0.6 counts as 1 and
// 15.4 as 15. Halves go to the even neighbour: 7.5 and 8.5 both give 8.
TEST_P(NewNodeAddress, SendsTheNearestIntegerFrom1To15ThenReadsTheAddressBack) {
  const AddressCase& c = GetParam();
  AddressedUnit unit(rig.dev);
  rig.ts.myAddress = 4;
  // All keys are queued before the command starts, so the prompt is answered without virtual time
  // passing and the frame is expected at `start`.
  for (char typed : c.typed) rig.dev.pressKey(std::string(1, typed));
  rig.dev.pressKey(keys::kEnter);
  Snapshot prompted;
  // Falls inside the one-second wait after the frame, when the prompt and the typed text must
  // still be on row 23.
  snapshotAt(0.5, prompted);

  runKey(keys::kCtrlN);
  ASSERT_TRUE(rig.finished());

  ASSERT_TRUE(prompted.taken);
  const std::string prompt = "ENTER NEW ADDRESS 1 - 15: " + c.typed;
  EXPECT_EQ(cells(prompted.console, 23, 1, 80), prompt + std::string(80 - prompt.size(), ' '));
  for (int column = 1; column <= static_cast<int>(prompt.size()); ++column) {
    EXPECT_EQ(cellColors(prompted.console, 23, column), kInverseColors) << column;
  }
  EXPECT_EQ(cells(prompted.console, 22, 1, 80), std::string(80, ' '));

  const auto& writes = rig.dev.writes();
  ASSERT_EQ(writes.size(), 2u) << "the first try finds the new address";
  // The first byte is zero although the terminal holds address 4: the set-address frame does not
  // carry the current address there.
  EXPECT_EQ(writes[0].bytes, bytes({0x00, 0x00, 0x02, '4', c.address}));
  EXPECT_NEAR(writes[0].time, start, 1e-9);
  // The poll of the read-address operation follows the one-second wait in the same pass.
  EXPECT_EQ(writes[1].bytes, kPollFrame);
  EXPECT_GE(writes[1].time - writes[0].time, 1.0);
  EXPECT_LT(writes[1].time - writes[0].time, 1.0 + 0.12);

  // Success ends in a screen restart, unlike the unchanged cases, which must not continue
  // anywhere.
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
  EXPECT_EQ(rig.ts.myAddress, c.address);
  EXPECT_TRUE(rig.ts.key.empty());
  EXPECT_TRUE(rig.ts.replyText.empty());
  EXPECT_EQ(rig.dev.keysQueued(), 0u);
  // Two blanks stand on each side of the number, so the field is 5 wide for 8 and 6 wide for 12.
  const std::string field = "  " + std::to_string(c.address) + "  ";
  EXPECT_EQ(rig.text(1, 29, static_cast<int>(field.size())), field);
}

INSTANTIATE_TEST_SUITE_P(Typed, NewNodeAddress,
                         ::testing::Values(AddressCase{"SevenAndAHalfGivesEight", "7.5", 8},
                                           AddressCase{"EightAndAHalfGivesEight", "8.5", 8},
                                           AddressCase{"TrailingLettersIgnored", "12ab", 12},
                                           AddressCase{"OneIsTheLowest", "1", 1},
                                           AddressCase{"FifteenIsTheHighest", "15", 15},
                                           AddressCase{"ARoundingUpToOneCounts", "0.6", 1},
                                           AddressCase{"ARoundingDownToFifteenCounts", "15.4", 15},
                                           AddressCase{"LeadingBlanksAndPlusSign", " +3", 3}),
                         [](const auto& info) { return std::string{info.param.name}; });

// What the operator types at the prompt, ENTER or ESC included.
struct UnchangedCase {
  const char* name;
  // One element for each key press, in the order typed.
  std::vector<std::string> keys;
};
void PrintTo(const UnchangedCase& c, std::ostream* os) {
  *os << c.name;
}

class NodeAddressNotChanged : public UnitCommands,
                              public ::testing::WithParamInterface<UnchangedCase> {};

// Nothing goes to the unit: the outcome stands in the sent window for one second with a beep, then
// the entry line is handed back empty, without a re-read or a restart.
TEST_P(NodeAddressNotChanged, SendsNothingAndSaysSoForOneSecond) {
  // A unit that would answer is connected, so a frame sent by mistake would be recorded and could
  // change the address.
  AddressedUnit unit(rig.dev);
  rig.ts.myAddress = 4;
  // A half-typed message must survive the prompt even though the entry line on the screen comes
  // back blank.
  rig.ts.messageLine = "HALF A MESSAGE";
  for (const std::string& key : GetParam().keys) rig.dev.pressKey(key);
  Snapshot shown;
  // Close to the end of the display second, to show that the text stands for nearly all of it.
  snapshotAt(0.95, shown);

  runKey(keys::kCtrlN);
  ASSERT_TRUE(rig.finished());

  EXPECT_TRUE(rig.dev.writes().empty()) << "no frame, no poll";
  ASSERT_TRUE(shown.taken);
  expectSentWindowShows(shown.console, {{17, " NODE ADDRESS NOT CHANGED "}});
  EXPECT_FALSE(shown.console.cursor.visible);
  EXPECT_EQ(rig.dev.beeps(), 1);
  EXPECT_GE(rig.dev.now() - start, 1.0);
  EXPECT_LT(rig.dev.now() - start, 1.0 + 0.06);

  EXPECT_FALSE(rig.continuedAt().has_value()) << "no restart";
  expectSentWindowShows(rig.console, {});
  for (int row = 22; row <= 23; ++row) {
    EXPECT_EQ(rig.text(row, 1, 80), std::string(80, ' ')) << "row " << row;
    for (int column = 1; column <= 80; ++column) {
      ASSERT_EQ(rig.colors(row, column), kInverseColors) << row << "," << column;
    }
  }
  EXPECT_EQ(rig.cursor().row, 23);
  EXPECT_EQ(rig.cursor().column, 1);
  EXPECT_TRUE(rig.cursor().visible);
  EXPECT_EQ(rig.cursor().startLine, 5);
  EXPECT_EQ(rig.cursor().stopLine, 7);
  EXPECT_EQ(rig.console.colors, kInverseColors);
  EXPECT_TRUE(rig.ts.key.empty());
  EXPECT_EQ(rig.ts.messageLine, "HALF A MESSAGE");
  EXPECT_EQ(rig.ts.myAddress, 4);
  EXPECT_EQ(rig.dev.keysQueued(), 0u);
}

// The range check after rounding rejects 0.5, which goes to the even 0, and 15.5, which goes to
// 16. Empty input and letters are refused as well. The eleven nines exceed a 32-bit integer and
// must not wrap into the valid range. ESC discards even a good address such as 7.
INSTANTIATE_TEST_SUITE_P(
    Typed, NodeAddressNotChanged,
    ::testing::Values(
        UnchangedCase{"EmptyLine", {keys::kEnter}}, UnchangedCase{"Zero", {"0", keys::kEnter}},
        UnchangedCase{"Sixteen", {"1", "6", keys::kEnter}},
        UnchangedCase{"Seventeen", {"1", "7", keys::kEnter}},
        UnchangedCase{"MinusOne", {"-", "1", keys::kEnter}},
        UnchangedCase{"Letters", {"a", "b", keys::kEnter}},
        UnchangedCase{"AHalfRoundsToZero", {"0", ".", "5", keys::kEnter}},
        UnchangedCase{"FifteenAndAHalfRoundsToSixteen", {"1", "5", ".", "5", keys::kEnter}},
        UnchangedCase{"Huge",
                      {"9", "9", "9", "9", "9", "9", "9", "9", "9", "9", "9", keys::kEnter}},
        UnchangedCase{"EscOnAnEmptyLine", {keys::kEsc}},
        UnchangedCase{"EscAfterAGoodAddress", {"7", keys::kEsc}}),
    [](const auto& info) { return std::string{info.param.name}; });

// The 5 and the ESC are used up by the prompt. The x was queued before the command began, so this
// also shows that the prompt does not clear the remaining keys on its way out.
TEST_F(UnitCommands, EscAtTheNodeAddressPromptLeavesTheKeysAfterItForTheMainLoop) {
  rig.dev.pressKey("5");
  rig.dev.pressKey(keys::kEsc);
  rig.dev.pressKey("x");
  runKey(keys::kCtrlN);
  ASSERT_TRUE(rig.finished());
  EXPECT_TRUE(rig.dev.writes().empty());
  EXPECT_EQ(rig.dev.keysQueued(), 1u) << "ESC ends the prompt; the x is the main loop's";
}

}  // namespace
}  // namespace kl
