#include "unit/unit_commands.h"

#include <cstdint>
#include <string_view>

#include "core/line_reader.h"
#include "core/link_reports.h"
#include "core/reply.h"
#include "core/services.h"
#include "device/line_input.h"
#include "link/codec.h"
#include "screen/main_screen.h"
#include "unit/address_poll.h"

namespace kl {

namespace {

constexpr std::string_view kAddressPrompt = "ENTER NEW ADDRESS 1 - 15: ";
constexpr std::string_view kAddressNotChanged = " NODE ADDRESS NOT CHANGED ";
constexpr std::string_view kNotResponding = " KL UNIT NOT RESPONDING ";
constexpr std::string_view kResetText = " KL RESET COMMAND ";

// What tells the battery test from the self test on the screen; the replies are the codec's.
struct UnitTest {
  UnitTestKind kind;
  char code;
  float replyWait;
  std::string_view waitingText;
  std::string_view secondWaitingText;  // empty: none
  std::string_view goodText;
  std::string_view badText;
  std::string_view invalidText;
  int invalidRow;
};

constexpr UnitTest kBatteryTest{
    .kind = UnitTestKind::battery,
    .code = kBatteryTestCode,
    .replyWait = kBatteryTestWait,
    .waitingText = " TESTING BATTERY ",
    .secondWaitingText = "",
    .goodText = " BATTERY OK ",
    .badText = " LOW BATTERY ",
    .invalidText = " INVALID TEST - RETRY ALT-V ",
    .invalidRow = kNoticeRow,
};

constexpr UnitTest kSelfTest{
    .kind = UnitTestKind::selfTest,
    .code = kSelfTestCode,
    .replyWait = kSelfTestWait,
    .waitingText = " TESTING KL UNIT ",
    .secondWaitingText = " RESET KL AFTER SELF TEST ",
    .goodText = " KL UNIT TEST OK ",
    .badText = " KL FAILED SELF TEST ",
    .invalidText = " INVALID TEST - RETRY ALT-T ",
    .invalidRow = kNoticeRow + 1,
};

enum class Outcome { good, bad, invalid, notResponding };

uint8_t unitAddressByte(const TerminalState& ts) {
  return makeAddressByte(ts.myAddress, ts.myAddress);
}

// Frames that arrive during the wait are not the reply: they stay held for the main loop.
Outcome judgeReply(TerminalState& ts, const UnitTest& test, size_t waitFrom) {
  if (bytesWaiting(ts) == 0) return Outcome::notResponding;
  readCommandReply(ts, AwaitedReply{AwaitedReply::Kind::testReply, unitAddressByte(ts), test.code},
                   waitFrom, waitFrom);
  switch (readTestReply(ts.replyText, test.code, unitAddressByte(ts))) {
    case TestOutcome::good:
      return Outcome::good;
    case TestOutcome::bad:
      return Outcome::bad;
    case TestOutcome::invalid:
      break;
  }
  return Outcome::invalid;
}

std::string_view outcomeText(const UnitTest& test, Outcome outcome) {
  switch (outcome) {
    case Outcome::good:
      return test.goodText;
    case Outcome::bad:
      return test.badText;
    case Outcome::invalid:
      return test.invalidText;
    case Outcome::notResponding:
      return kNotResponding;
  }
  return {};
}

// Blank the sent window and write `text` at `row` in the normal colours, cursor hidden.
void showInSentWindow(TerminalState& ts, int row, std::string_view text) {
  clearSentWindow(ts);
  useNormalColors(ts);
  moveCursor(ts.console, row, kNoticeColumn, false);
  printText(ts.console, text);
}

void finishShowing(TerminalState& ts) {
  clearSentWindow(ts);
  restoreCursor(ts);
  useInverseColors(ts);
  ts.key.clear();
  ts.replyText.clear();
}

void runUnitTest(TerminalState& ts, const UnitTest& test) {
  const size_t waitFrom = heldMark(ts);
  writeBytes(ts, buildCommandFrame(unitAddressByte(ts), test.code));
  // The reply wait runs from the send, so the screen work below counts towards it.
  ts.timerStart = secondsSinceMidnight(ts);
  saveCursor(ts);

  showInSentWindow(ts, kNoticeRow, test.waitingText);
  if (!test.secondWaitingText.empty()) {
    moveCursor(ts.console, kNoticeRow + 1, kNoticeColumn);
    printText(ts.console, test.secondWaitingText);
  }
  useInverseColors(ts);

  waitSince(ts, ts.timerStart, test.replyWait);
  const Outcome outcome = judgeReply(ts, test, waitFrom);
  recordUnitTest(ts, test.kind, outcomeText(test, outcome));

  clearSentWindow(ts);
  useNormalColors(ts);
  switch (outcome) {
    case Outcome::good:
      moveCursor(ts.console, kNoticeRow, kNoticeColumn);
      printText(ts.console, test.goodText);
      break;
    case Outcome::bad:
      moveCursor(ts.console, kNoticeRow, kNoticeColumn);
      printText(ts.console, test.badText);
      break;
    case Outcome::invalid:
      moveCursor(ts.console, test.invalidRow, kNoticeColumn);
      printLine(ts.console, test.invalidText);
      break;
    case Outcome::notResponding:
      moveCursor(ts.console, kNoticeRow, kNoticeColumn);
      printText(ts.console, kNotResponding);
      break;
  }
  useInverseColors(ts);
  if (outcome != Outcome::good) beep(ts);
  pauseOneSecond(ts);
  finishShowing(ts);
}

// Nothing was sent: say so for one second as the tests show their outcomes, then hand the entry
// line back blank. The message typed before CTRL+N stays in messageLine.
void keepNodeAddress(TerminalState& ts) {
  recordNodeAddressNotChanged(ts);
  showInSentWindow(ts, kNoticeRow, kAddressNotChanged);
  useInverseColors(ts);
  beep(ts);
  pauseOneSecond(ts);
  clearSentWindow(ts);
  clearEntryArea(ts);
  useInverseColors(ts);
  moveCursorVisible(ts, kEntryRow, 1);
  ts.key.clear();
}

}  // namespace

void setNodeAddress(TerminalState& ts) {
  clearEntryArea(ts);
  moveCursorVisible(ts, kEntryRow, 1);
  useInverseColors(ts);
  const Text typed = inputLine(ts, kAddressPrompt, true, EscKey::cancels);
  useNormalColors(ts);
  // Only a node address goes to the unit: with 0 it would answer the poll with what the terminal
  // takes for no answer. ESC and an empty line give 0 too.
  const int32_t address = nearestInteger(numericValue(typed));
  if (address < kLowestNodeAddress || address > kHighestNodeAddress) {
    keepNodeAddress(ts);
    return;
  }

  const size_t waitFrom = heldMark(ts);
  writeBytes(ts, buildCommandFrame(kBroadcastByte, kSetAddressCode, static_cast<uint8_t>(address)));
  recordNodeAddressSent(ts, address);
  waitSeconds(ts, kSetAddressWait);
  // Whatever the unit answers is not looked at: the address poll that follows tells.
  if (bytesWaiting(ts) > 0) readCommandReply(ts, AwaitedReply{}, waitFrom, waitFrom);
  ts.replyText.clear();
  ts.key = keys::kAltA;
}

void testBattery(TerminalState& ts) {
  runUnitTest(ts, kBatteryTest);
}

void runSelfTest(TerminalState& ts) {
  runUnitTest(ts, kSelfTest);
}

void resetUnit(TerminalState& ts) {
  writeBytes(ts, buildCommandFrame(unitAddressByte(ts), kResetCode));
  recordReset(ts);
  saveCursor(ts);
  showInSentWindow(ts, kNoticeRow, kResetText);
  // No reply is read: what the unit sends after a reset is left for the main loop.
  pauseOneSecond(ts);
  finishShowing(ts);
}

}  // namespace kl
