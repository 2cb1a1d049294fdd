/*
 * Runs the address poll, the greeting and the one-second pause against simulated devices and
 * checks the frames written, the screen and the time that passed. A scripted unit hooks into the
 * port's writes and answers chosen polls, so a test decides which try succeeds by the place of a
 * block in a list. A run either finishes or stops at the dialog waiting for a key; in the second
 * case the test presses one and the same run goes on. Answers and early keys therefore have to be
 * set up before the run, or before the key that resumes it.
 */
#include "unit/address_poll.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "core/services.h"
#include "link/codec.h"
#include "support/bytes.h"
#include "support/rig.h"

namespace kl {
namespace {

using test::Rig;

// The length is given because the frame begins with zero bytes: built from the literal alone, the
// string would end at the first of them and be empty.
const std::string kPollFrame{"\x00\x00\x01\x31", 4};
const std::string kPollText = "POLLING FOR KESTREL LINK ADDRESS, TRY #";
const std::string kNotResponding =
    " KL unit not responding - check power, cables, com port, heavy RF noise";
const std::string kRetry =
    " <R> for retry, <ESC> to main program (then <ALT-S> for configuration set up)";

using test::bytes;

// A unit that answers chosen polls with chosen blocks, 0.05 s after the frame.
struct PollingUnit {
  // The hook keeps a pointer to this object, so the object must stay where it is for as long as
  // the device may write. Inside the lambda this->dev is needed, since plain dev would name the
  // constructor's parameter, which isn't captured.
  explicit PollingUnit(VirtualDevices& dev) : dev(dev) {
    dev.onWrite = [this](std::string_view written) {
      if (written != kPollFrame) return;
      // Silent polls are counted too, so the index is the number of the poll from 0 across all
      // series. A poll past the end of the list gets no answer.
      const size_t index = polls++;
      if (index < answers.size() && !answers[index].empty())
        this->dev.deliver(answers[index], 0.05);
    };
  }
  VirtualDevices& dev;
  std::vector<std::string> answers;  // by poll, from the first; empty: silent
  size_t polls = 0;
};

class AddressPoll : public ::testing::Test {
 protected:
  AddressPoll() {
    rig.dev.openSerial("COM2:4800,N,8,1,RS,CD0,DS0,CS0", 2048);
    start = rig.dev.now();
  }
  void poll() {
    rig.run([](TerminalState& ts) { pollUnitAddress(ts); });
  }
  // Every cell of the screen outside the given rows is a blank in `colors`.
  void expectBlankExcept(std::initializer_list<int> rows, ColorPair colors) {
    // The colours are checked on the excepted rows as well; being listed only lifts the demand for
    // blank text. A failed ASSERT leaves this helper, not the test that called it.
    for (int r = 1; r <= kScreenRows; ++r) {
      for (int c = 1; c <= kScreenColumns; ++c) {
        ASSERT_EQ(rig.colors(r, c), colors) << "row " << r << " column " << c;
        if (std::find(rows.begin(), rows.end(), r) == rows.end()) {
          ASSERT_EQ(rig.text(r, c, 1), " ") << "row " << r << " column " << c;
        }
      }
    }
  }

  Rig rig;
  // Declared after rig because members are built in order of declaration and the unit needs the
  // devices to exist.
  PollingUnit unit{rig.dev};
  double start = 0;
};

TEST_F(AddressPoll, AnswerAtTheThirdTryShowsTryThreeAndReturnsAtOnce) {
  // The two empty entries keep the first two polls silent. In the third block the address is the
  // low nibble of the byte three places before the "5", here 0x05.
  unit.answers = {"", "", bytes({0x00, 0x05, 0x00, 0x00, '5'})};
  // An old address different from the answer shows that the poll replaces it.
  rig.ts.myAddress = 9;
  poll();

  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.ts.myAddress, 5);
  EXPECT_EQ(rig.text(10, 20, 42), kPollText + " 3 ");
  EXPECT_FALSE(rig.cursor().visible);
  EXPECT_TRUE(rig.ts.replyText.empty());

  const auto& writes = rig.dev.writes();
  ASSERT_EQ(writes.size(), 3u);
  for (const auto& write : writes) EXPECT_EQ(write.bytes, kPollFrame);
  EXPECT_NEAR(writes[0].time, start, 1e-9);
  for (size_t i = 1; i < writes.size(); ++i) {
    const double gap = writes[i].time - writes[i - 1].time;
    EXPECT_GE(gap, 0.5);
    EXPECT_LT(gap, 0.5 + 0.06) << "the next try follows the half-second wait at once";
  }
  // Returned right after reading the third answer: the wait plus one settle tick.
  EXPECT_LT(rig.dev.now() - writes[2].time, 0.5 + 0.12);
  EXPECT_EQ(rig.dev.beeps(), 0);
}

TEST_F(AddressPoll, WritesInTheCallersColours) {
  unit.answers = {bytes({0x00, 0x05, 0x00, 0x00, '5'})};
  useInverseColors(rig.ts);
  poll();
  ASSERT_EQ(rig.text(10, 20, 42), kPollText + " 1 ");
  // The text is 39 characters and the try number with its blanks 3, so it fills the 42 cells from
  // column 20 to 61.
  for (int c = 20; c < 62; ++c) EXPECT_EQ(rig.colors(10, c), kInverseColors) << c;
  EXPECT_EQ(rig.colors(10, 19), kNormalColors) << "nothing written before column 20";
  EXPECT_EQ(rig.console.colors, kInverseColors);
}

TEST_F(AddressPoll, SilentUnitGetsEightTriesThenTheDialog) {
  useInverseColors(rig.ts);
  // Starting from 4 makes the 0 below a result of the failed poll and not a leftover.
  rig.ts.myAddress = 4;
  poll();

  ASSERT_FALSE(rig.finished()) << "the dialog waits for a key";
  EXPECT_EQ(rig.ts.myAddress, 0);
  ASSERT_EQ(rig.dev.writes().size(), 8u);
  for (const auto& write : rig.dev.writes()) EXPECT_EQ(write.bytes, kPollFrame);
  const double elapsed = rig.dev.now() - start;
  // Eight waits of half a second make 4.0 s; a ninth wait would reach the upper bound.
  EXPECT_GE(elapsed, 4.0);
  EXPECT_LT(elapsed, 4.5);

  // The whole screen cleared in the caller's colours, the dialog in the same colours.
  EXPECT_EQ(rig.text(10, 5, 71), kNotResponding);
  EXPECT_EQ(rig.text(10, 1, 4), "    ");
  EXPECT_EQ(rig.text(10, 76, 5), "     ");
  EXPECT_EQ(rig.text(12, 1, 77), kRetry);
  EXPECT_EQ(rig.text(12, 78, 3), "   ");
  expectBlankExcept({10, 12}, kInverseColors);
  EXPECT_FALSE(rig.cursor().visible);
}

TEST_F(AddressPoll, RetryStartsANewSeriesAtTryOneOnAClearedScreen) {
  poll();
  ASSERT_FALSE(rig.finished());
  ASSERT_EQ(rig.dev.writes().size(), 8u);

  // The first series used polls 0 to 7, so entry 8 answers the first try of the second series. The
  // resize fills the entries before it with empty strings, which are already behind the counter.
  unit.answers.resize(9);
  unit.answers[8] = bytes({0x00, 0x07, 0x00, 0x00, '5'});
  rig.press("r");

  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.ts.myAddress, 7);
  EXPECT_EQ(rig.dev.writes().size(), 9u);
  EXPECT_EQ(rig.text(10, 20, 42), kPollText + " 1 ");
  expectBlankExcept({10}, kNormalColors);
  // Row 10 is excepted above, yet the dialog began in column 5 and the poll text begins in column
  // 20. Without a clear, the start of the dialog would still stand in front of it.
  EXPECT_EQ(rig.text(10, 1, 19), std::string(19, ' ')) << "the dialog text is gone";
}

TEST_F(AddressPoll, CapitalRRetriesToo) {
  poll();
  rig.press("R");
  EXPECT_FALSE(rig.finished());
  EXPECT_EQ(rig.dev.writes().size(), 16u) << "a second silent series, then the dialog again";
  EXPECT_EQ(rig.text(12, 1, 77), kRetry);
}

TEST_F(AddressPoll, EveryOtherKeyLeavesTheDialogWithAddressZero) {
  for (const std::string& key : {std::string{"\x1b"}, std::string{"x"}, std::string{"\r"},
                                 extendedKey(59), std::string{"y"}}) {
    SCOPED_TRACE(testing::PrintToString(key));
    // A new rig in each pass hides the fixture's, so the count of 8 writes starts from nothing for
    // every key.
    Rig rig;
    rig.dev.openSerial("COM2:4800,N,8,1,RS,CD0,DS0,CS0", 2048);
    rig.run([](TerminalState& ts) { pollUnitAddress(ts); });
    ASSERT_FALSE(rig.finished());
    rig.press(key);
    ASSERT_TRUE(rig.finished());
    EXPECT_EQ(rig.ts.myAddress, 0);
    EXPECT_EQ(rig.dev.writes().size(), 8u) << "no further tries";
    EXPECT_FALSE(rig.cursor().visible);
  }
}

// --- Why the port could not be opened, under the dialog -----------------------------------------

class AddressPollWithoutPort : public AddressPoll {
 protected:
  // The base fixture has already opened the port. It is closed here so that a test can open it
  // again with a failure in place.
  AddressPollWithoutPort() {
    rig.dev.closeSerial();
    rig.dev.portChecks["COM2:"].device = "/dev/ttyUSB0";
  }
  void failOpen(PortDiagnosis failure) {
    // The failure has to be set before the open, which is the call that meets it.
    rig.dev.openFailure = std::move(failure);
    rig.dev.openSerial("COM2:4800,N,8,1,RS,CD0,DS0,CS0", 2048);
  }
};

TEST_F(AddressPollWithoutPort, TheReasonStandsOnRow14FromColumn5InTheDialogsColoursCutToTheRow) {
  PortDiagnosis denied;
  denied.reason = kPermissionDenied;
  denied.group = "dialout";
  failOpen(denied);
  useInverseColors(rig.ts);
  poll();
  ASSERT_FALSE(rig.finished());
  const std::string reason =
      "COM2: /dev/ttyUSB0: permission denied - add your user to the group dialout and log in again";
  // The reason is 91 characters long and starts in column 5, which leaves 76 cells: the last 15
  // characters are cut and must not run on into row 15.
  EXPECT_EQ(rig.row(14), "    " + reason.substr(0, 76));
  EXPECT_EQ(rig.text(10, 5, 71), kNotResponding);
  EXPECT_EQ(rig.text(12, 1, 77), kRetry);
  expectBlankExcept({10, 12, 14}, kInverseColors);
  EXPECT_FALSE(rig.cursor().visible);
}

TEST_F(AddressPollWithoutPort, AShortReasonLeavesTheRestOfTheRowBlankInNormalColoursAtStartUp) {
  PortDiagnosis missing;
  missing.reason = kNoSuchDevice;
  failOpen(missing);
  poll();
  ASSERT_FALSE(rig.finished());
  EXPECT_EQ(rig.trimmedRow(14), "    COM2: /dev/ttyUSB0: no such device");
  expectBlankExcept({10, 12, 14}, kNormalColors);
}

TEST_F(AddressPollWithoutPort, OnceThePortOpensTheNextDialogLeavesRow14Blank) {
  PortDiagnosis held;
  held.reason = kPortInUse;
  held.holderPid = 812;
  held.holderName = "tio";
  failOpen(held);
  poll();
  ASSERT_FALSE(rig.finished());
  EXPECT_EQ(rig.trimmedRow(14),
            "    COM2: /dev/ttyUSB0: in use by another program (tio, process 812)");

  // The other program lets go and the port opens (the set-up screen's reopen); the unit stays
  // silent.
  rig.dev.openFailure = {};
  // The reopen happens while the first dialog still waits. The "r" then leads through eight more
  // silent tries to a second dialog, where row 14 is checked as blank along with the rest.
  ASSERT_EQ(rig.dev.openSerial("COM2:4800,N,8,1,RS,CD0,DS0,CS0", 2048), kNoError);
  rig.press("r");
  ASSERT_FALSE(rig.finished());
  EXPECT_EQ(rig.text(10, 5, 71), kNotResponding);
  expectBlankExcept({10, 12}, kNormalColors);
}

TEST_F(AddressPoll, AKeyTypedDuringTheTriesAnswersTheDialogAtOnce) {
  // The key arrives during the tries and stays queued: all eight polls still go out, and the
  // dialog takes the key as its answer.
  rig.dev.pressKeyAfter(1.0, "x");
  poll();
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.ts.myAddress, 0);
  ASSERT_EQ(rig.dev.writes().size(), 8u);
  EXPECT_LT(rig.dev.now() - rig.dev.writes()[7].time, 0.5 + 0.06);
  EXPECT_EQ(rig.text(12, 1, 77), kRetry) << "the dialog was drawn before it was answered";
}

TEST_F(AddressPoll, AnRTypedEarlyStartsTheNextSeriesStraightAfterTheDialog) {
  rig.dev.pressKeyAfter(1.0, "r");
  unit.answers.resize(9);
  unit.answers[8] = bytes({0x00, 0x03, 0x00, 0x00, '5'});
  poll();
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.ts.myAddress, 3);
  const auto& writes = rig.dev.writes();
  ASSERT_EQ(writes.size(), 9u);
  // The gap between the last poll of one series and the first of the next is a single ordinary
  // wait, so the dialog itself costs no time when its answer is already queued.
  EXPECT_LT(writes[8].time - writes[7].time, 0.5 + 0.06);
}

TEST_F(AddressPoll, AnswerLeftFromAnEarlierExchangeIsDiscardedBeforeTheFrame) {
  // Read together with the new answer, this older block would come first and its "5" would give
  // address 9.
  rig.dev.deliver(bytes({0x00, 0x09, 0x00, 0x00, '5'}));
  unit.answers = {bytes({0x00, 0x06, 0x00, 0x00, '5'})};
  poll();
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.ts.myAddress, 6);
  EXPECT_EQ(rig.dev.writes().size(), 1u);
}

// Where the first "5" stands decides; a block that carries no address is tried again.
struct ReplyCase {
  const char* name;
  std::string block;
  int address;  // 0: this try fails
};
void PrintTo(const ReplyCase& c, std::ostream* os) {
  *os << c.name;
}

class AddressReplyRule : public AddressPoll, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(AddressReplyRule, FirstFiveDecidesTheAddress) {
  const ReplyCase& c = GetParam();
  // The second block always yields 11, so a case whose first block fails ends at the second try
  // and doesn't run on to the dialog.
  unit.answers = {c.block, bytes({0x00, 0x0B, 0x00, 0x00, '5'})};
  poll();
  ASSERT_TRUE(rig.finished());
  if (c.address != 0) {
    EXPECT_EQ(rig.ts.myAddress, c.address);
    EXPECT_EQ(rig.dev.writes().size(), 1u);
  } else {
    EXPECT_EQ(rig.ts.myAddress, 11) << "the first try failed, the second found 11";
    EXPECT_EQ(rig.dev.writes().size(), 2u);
  }
}

// The address is the low nibble of the byte three places before the first "5", and 0 counts as no
// address. With the "5" at position 7, position 4 holds 0x4C and gives 12; 0x30 and 0x50 give 0. A
// "5" at position 1 has no such byte before it, and the later "5" isn't tried.
INSTANTIATE_TEST_SUITE_P(
    Blocks, AddressReplyRule,
    ::testing::Values(
        ReplyCase{"FiveAtPositionFive", bytes({0x00, 0x07, 0x00, 0x00, '5'}), 7},
        ReplyCase{"FiveAtPositionFour", bytes({0x00, 0x07, 0x00, '5', 0x00}), 0},
        ReplyCase{"FiveAtPositionSeven", bytes({0x00, 0x00, 0x00, 0x4C, 0x00, 0x00, '5'}), 12},
        ReplyCase{"FiveAtPositionOneHidesALaterFive", bytes({'5', 0x07, 0x00, 0x00, '5'}), 0},
        ReplyCase{"LowNibbleZeroFrom0x30", bytes({0x00, 0x30, 0x00, 0x00, '5'}), 0},
        ReplyCase{"LowNibbleZeroFrom0x50", bytes({0x00, 0x50, 0x00, 0x00, '5'}), 0},
        ReplyCase{"NoFive", bytes({0x00, 0x07, 0x00, 0x00, 0x00}), 0}),
    [](const auto& info) { return std::string{info.param.name}; });

class Greeting : public ::testing::Test {
 protected:
  Rig rig;
};

TEST_F(Greeting, BlueScreenWithTwoLinesForTwoSecondsThenClearedNormal) {
  std::string row10, row12;
  ColorPair corner{}, textColors{};
  bool cursorVisible = true;
  // The greeting has cleared the screen by the time the run returns, so its looks are recorded
  // halfway through, at 1.0 s of the two seconds. The bottom right cell stands for the colour
  // beyond the text.
  rig.dev.schedule(1.0, [&] {
    row10 = rig.row(10);
    row12 = rig.row(12);
    corner = rig.colors(25, 80);
    textColors = rig.colors(10, 20);
    cursorVisible = rig.cursor().visible;
  });
  rig.dev.pressKeyAfter(0.5, "x");
  const double start = rig.dev.now();
  rig.run([](TerminalState& ts) { showGreeting(ts); });

  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(row10,
            std::string(19, ' ') + "Who do you want to talk to today??" + std::string(27, ' '));
  EXPECT_EQ(row12, std::string(19, ' ') + " Double check your TO Address!!" + std::string(30, ' '));
  EXPECT_EQ(corner, kHighlightColors);
  EXPECT_EQ(textColors, kHighlightColors);
  EXPECT_FALSE(cursorVisible);

  ASSERT_EQ(rig.dev.beeps(), 1);
  EXPECT_NEAR(rig.dev.beepTimes()[0], start, 1e-9);
  const double elapsed = rig.dev.now() - start;
  EXPECT_GE(elapsed, 2.0);
  EXPECT_LT(elapsed, 2.06);
  EXPECT_EQ(rig.dev.keysQueued(), 1u) << "a key pressed meanwhile stays queued";

  for (int r = 1; r <= kScreenRows; ++r) {
    ASSERT_EQ(rig.trimmedRow(r), "") << r;
    for (int c = 1; c <= kScreenColumns; ++c) ASSERT_EQ(rig.colors(r, c), kNormalColors);
  }
  EXPECT_EQ(rig.console.colors, kNormalColors);
  EXPECT_FALSE(rig.cursor().visible);
}

TEST(PauseOneSecond, WaitsAtLeastOneSecondFromAFreshReading) {
  Rig rig;
  // A stale reading: the check at the end shows that the pause takes a new start time and doesn't
  // measure from this one.
  rig.ts.timerStart = 0;
  const double start = rig.dev.now();
  rig.run([](TerminalState& ts) { pauseOneSecond(ts); });
  ASSERT_TRUE(rig.finished());
  EXPECT_GE(rig.dev.now() - start, 1.0);
  EXPECT_LT(rig.dev.now() - start, 1.06);
  EXPECT_NEAR(rig.ts.timerStart, start, 0.06);
}

}  // namespace
}  // namespace kl
