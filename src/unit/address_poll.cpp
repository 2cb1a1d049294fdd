#include "unit/address_poll.h"

#include <string_view>

#include "core/line_reader.h"
#include "core/link_reports.h"
#include "core/reply.h"
#include "core/services.h"
#include "device/port_state.h"
#include "link/codec.h"

namespace kl {

namespace {

constexpr float kGreetingSeconds = 2.0F;

constexpr std::string_view kPollText = "POLLING FOR KESTREL LINK ADDRESS, TRY #";
constexpr std::string_view kNotRespondingText =
    " KL unit not responding - check power, cables, com port, heavy RF noise";
constexpr std::string_view kRetryText =
    " <R> for retry, <ESC> to main program (then <ALT-S> for configuration set up)";
constexpr std::string_view kGreetingText = "Who do you want to talk to today??";
constexpr std::string_view kCheckAddressText = " Double check your TO Address!!";
constexpr int kPortFailureRow = 14;
constexpr int kPortFailureColumn = 5;

// One poll frame and its half-second wait; true when the unit reported an address.
bool tryPoll(TerminalState& ts, int tryNumber) {
  notePollTry(ts);
  moveCursor(ts.console, 10, 20, false);
  printText(ts.console, kPollText);
  printNumber(ts.console, tryNumber);

  // A late answer to an earlier try must not be taken for this one's: the reply is looked for
  // only among the bytes that come after the poll frame. Frames among the old bytes stay held.
  size_t waitFrom = heldMark(ts);
  holdWaitingBytes(ts, waitFrom);
  ts.replyText.clear();
  ts.myAddress = 0;

  writeBytes(ts, buildCommandFrame(kBroadcastByte, kAddressPollCode));
  const size_t replyFrom = heldMark(ts);
  waitSeconds(ts, kAddressPollWait);

  // With nothing waiting this only drops the stale bytes that are no frame.
  readCommandReply(ts, AwaitedReply{AwaitedReply::Kind::addressReply}, waitFrom, replyFrom);
  ts.myAddress = static_cast<int16_t>(unitAddressFromReply(ts.replyText));
  ts.replyText.clear();
  if (ts.myAddress != 0) recordUnitAddress(ts);
  return ts.myAddress != 0;
}

// Under the dialog, why the port could not be opened; nothing when it is open and the unit is
// merely silent.
void showPortFailure(TerminalState& ts) {
  const std::optional<PortDiagnosis> failure = ts.devices.lastOpenFailure();
  if (!failure) return;
  moveCursor(ts.console, kPortFailureRow, kPortFailureColumn);
  printText(ts.console,
            describePortFailure(*failure).substr(0, kScreenColumns - kPortFailureColumn + 1));
}

}  // namespace

void pollUnitAddress(TerminalState& ts) {
  for (;;) {
    for (int tryNumber = 1; tryNumber <= kPollTries; ++tryNumber) {
      if (tryPoll(ts, tryNumber)) return;
    }

    clearScreen(ts.console);
    moveCursor(ts.console, 10, 5);
    printLine(ts.console, kNotRespondingText);
    moveCursor(ts.console, 12, 1);
    printLine(ts.console, kRetryText);
    showPortFailure(ts);
    ts.key.clear();
    // The first key queued answers, even one typed while the tries were running.
    ts.key = waitForKey(ts);
    if (ts.key != "R" && ts.key != "r") {
      recordUnitAddress(ts);
      return;
    }
    clearScreen(ts.console);
  }
}

void pollUnitAddressOnce(TerminalState& ts) {
  for (int tryNumber = 1; tryNumber <= kPollTries; ++tryNumber) {
    if (tryPoll(ts, tryNumber)) return;
  }
  recordUnitAddress(ts);
}

void showGreeting(TerminalState& ts) {
  setColors(ts.console, kHighlightColors.foreground, kHighlightColors.background);
  clearScreen(ts.console);
  moveCursor(ts.console, 10, 20, false);
  printLine(ts.console, kGreetingText);
  moveCursor(ts.console, 12, 20, false);
  printLine(ts.console, kCheckAddressText);
  beep(ts);
  waitSeconds(ts, kGreetingSeconds);
  useNormalColors(ts);
  clearScreen(ts.console);
}

void pauseOneSecond(TerminalState& ts) {
  waitSeconds(ts, 1.0F);
}

}  // namespace kl
