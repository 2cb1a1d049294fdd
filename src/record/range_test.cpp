/*
 * Sends numbered messages at a set interval by driving the terminal's own loop without a user.
 * runRangeMessages keeps the schedule, serves the line until each start and hands the text to
 * runRangeExchange, which runs passes until the message is over or its status is overdue. All of
 * it works on the one TerminalState. Loop operations go through runStep, because they may throw
 * ContinueAt to carry on at another entry.
 */
#include "record/range_test.h"

#include <algorithm>

#include "core/line_editor.h"
#include "core/main_loop.h"
#include "core/services.h"
#include "record/link_events.h"

namespace kl {

namespace {

// Run one operation of the loop; where it continues the loop at an entry, go through it.
template <typename Step>
void runStep(TerminalState& ts, Step step) {
  try {
    step();
  } catch (const ContinueAt& next) {
    enterLoop(ts, next.entry);
  }
}

bool messageInProgress(const TerminalState& ts) {
  return ts.packetCount > 0 || ts.awaitingReply == 1;
}

// The status did not come in time: the message ends as ESC ends it.
void giveUpOnStatus(TerminalState& ts) {
  recordSendEnded(ts, "status time-out");
  // Packet numbers go round from 1 to 7, so 7 is followed by 1 and 0 is not used.
  ts.nextPacketNumber += 1;
  if (ts.nextPacketNumber == 8) ts.nextPacketNumber = 1;
  runStep(ts, [&] { resetSending(ts); });
}

}  // namespace

// Replaces every {n} and does not scan the inserted digits again: "T{n}/{n}" with 12 gives
// "T12/12". An unfinished "{n" at the end is copied as it stands.
std::string rangeMessageText(std::string_view pattern, long long number) {
  const std::string shown = std::to_string(number);
  std::string text;
  for (size_t at = 0; at < pattern.size();) {
    if (pattern.substr(at, 3) == "{n}") {
      text += shown;
      at += 3;
    } else {
      text += pattern[at++];
    }
  }
  return text;
}

// Returns an empty string when the text fits. With a count of 100 the check uses three digits; an
// endless test (count 0) is checked with twelve.
std::string rangeTextProblem(const RangeTestPlan& plan) {
  const size_t limit = plan.broadcast ? kRangeBroadcastTextLimit : kRangeTextLimit;
  // The longest text is the one with the most digits in its number.
  const long long widest = plan.count > 0 ? plan.count : 999999999999LL;
  const std::string text = rangeMessageText(plan.text, widest);
  if (plan.text.empty()) return "the message text is empty";
  if (text.size() <= limit) return {};
  return "the message text is " + std::to_string(text.size()) + " bytes long with its number (" +
         std::to_string(limit) + " at most" + (plan.broadcast ? " with --broadcast)" : ")");
}

void applyRangeDestination(TerminalState& ts, const RangeTestPlan& plan) {
  // Without an address in the plan, the terminal's current one stays.
  if (plan.toAddress) {
    ts.toAddress = static_cast<int16_t>(*plan.toAddress);
    // Makes the digit's character, 48 + 5 being '5', so the address must be 0 to 9.
    ts.toAddressChar = Text(1, static_cast<char>(48 + *plan.toAddress));
  }
  ts.broadcastMode = plan.broadcast ? 1 : 0;
  ts.telemetryMode = 0;
}

void runRangeExchange(TerminalState& ts, const std::string& text, double statusTimeoutSeconds) {
  ts.messageLine = text;
  runStep(ts, [&] { sendMessageLine(ts); });
  while (messageInProgress(ts)) {
    if (ts.awaitingReply == 1) {
      // Waiting is measured from the last write to the line, so each further packet of a message
      // gets the full time-out.
      const double waited = ts.devices.monotonicSeconds() - ts.recordKeeping.writtenAt;
      if (waited >= statusTimeoutSeconds) {
        giveUpOnStatus(ts);
        break;
      }
    }
    runStep(ts, [&] { runPass(ts); });
    present(ts);
    if (ts.awaitingReply == 1 && loopIsIdle(ts)) {
      // Taken again because the pass and the drawing used time: with a time-out of 30 s and 12 s
      // gone, the nap is 18 s at most, and 0 once the time is over.
      const double left =
          statusTimeoutSeconds - (ts.devices.monotonicSeconds() - ts.recordKeeping.writtenAt);
      napAtMost(ts, kWakeOnSerial, static_cast<float>(std::max(left, 0.0)));
    }
  }
}

// Makes at least one pass even when `until` has gone by, so the line is served between messages
// that follow at once.
void serveLineUntil(TerminalState& ts, double until) {
  for (;;) {
    runStep(ts, [&] { runPass(ts); });
    const double left = until - ts.devices.monotonicSeconds();
    if (left <= 0) return;
    napAtMost(ts, kWakeOnSerial, static_cast<float>(left));
  }
}

long long runRangeMessages(TerminalState& ts, const RangeTestPlan& plan,
                           const std::function<void(long long done)>& afterEach) {
  long long sent = 0;
  double nextStart = ts.devices.monotonicSeconds();
  while (plan.count == 0 || sent < plan.count) {
    serveLineUntil(ts, nextStart);
    // The interval runs from start to start. With 10 s and a start at 100 the next is due at 110;
    // if the exchange lasts until 125, that message starts then and the following one is due at
    // 135, with no burst to catch up.
    nextStart = std::max(nextStart, ts.devices.monotonicSeconds()) + plan.intervalSeconds;
    sent += 1;
    runRangeExchange(ts, rangeMessageText(plan.text, sent), plan.statusTimeoutSeconds);
    if (afterEach) afterEach(sent);
  }
  return sent;
}

}  // namespace kl
