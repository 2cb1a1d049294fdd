/*
 * Runs the unattended test: it opens the port, polls the unit, sends numbered messages at an
 * interval and turns the results into an exit status. Messages go through the terminal's own loop
 * operations, whose jumps to a loop entry are caught here so that control stays with the test.
 * Events flow into the session record, whose statistics feed the progress text and the final
 * thresholds. The destination must be set before the messages start, because the echo watch takes
 * its address once.
 */
#include "session/range_test.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <memory>

#include "cli/exit_status.h"
#include "config/command_line.h"
#include "config/config_file.h"
#include "core/line_editor.h"
#include "core/link_reports.h"
#include "core/main_loop.h"
#include "core/services.h"
#include "device/port_state.h"
#include "device/record_files.h"
#include "link/codec.h"
#include "record/echo_statistics.h"
#include "record/json_lines.h"
#include "record/session_record.h"
#include "unit/address_poll.h"

namespace kl {

namespace {

// Run one operation of the loop; where it continues the loop at an entry, go through it.
template <typename Step>
void runStep(TerminalState& ts, Step step) {
  // Only ContinueAt is handled. A termination request passes through to the caller, which is how a
  // signal gets out of the nested loops below.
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
  // The outcome is recorded before the reset, while the packet is still the pending one.
  recordSendEnded(ts, NoStatusReason::statusTimeOut);
  ts.nextPacketNumber = static_cast<int16_t>(packetNumberAfter(ts.nextPacketNumber));
  runStep(ts, [&] { resetSending(ts); });
}

}  // namespace

void applyRangeDestination(TerminalState& ts, const RangeTestPlan& plan) {
  // Without an address in the plan the configured one stays. The number and its character form are
  // set together so that they cannot disagree.
  if (plan.toAddress) {
    ts.toAddress = static_cast<int16_t>(*plan.toAddress);
    ts.toAddressChar = Text(1, addressCharFor(*plan.toAddress));
  }
  ts.broadcastMode = plan.broadcast ? 1 : 0;
  ts.telemetryMode = 0;
}

void runRangeExchange(TerminalState& ts, const std::string& text, double statusTimeoutSeconds) {
  ts.messageLine = text;
  runStep(ts, [&] { sendMessageLine(ts); });
  // Each round gives up, or runs a pass and then sleeps only if a reply is pending and the loop is
  // idle. The wait counts from writtenAt, not from the start of the message: with a limit of 5 s,
  // written at 100.0 and now 103.2, the nap lasts at most 1.8 s.
  while (messageInProgress(ts)) {
    if (ts.awaitingReply == 1) {
      const double waited = ts.devices.monotonicSeconds() - ts.recordKeeping.writtenAt;
      if (waited >= statusTimeoutSeconds) {
        giveUpOnStatus(ts);
        break;
      }
    }
    runStep(ts, [&] { runPass(ts); });
    present(ts);
    if (ts.awaitingReply == 1 && loopIsIdle(ts)) {
      const double left =
          statusTimeoutSeconds - (ts.devices.monotonicSeconds() - ts.recordKeeping.writtenAt);
      napAtMost(ts, kWakeOnSerial, static_cast<float>(std::max(left, 0.0)));
    }
  }
}

void runOnePass(TerminalState& ts) {
  runStep(ts, [&] { runPass(ts); });
}

void serveLineUntil(TerminalState& ts, double until) {
  // The pass comes before the clock check, so the line is served at least once even when `until`
  // has already gone by.
  for (;;) {
    runStep(ts, [&] { runPass(ts); });
    const double left = until - ts.devices.monotonicSeconds();
    if (left <= 0) return;
    napAtMost(ts, kWakeOnSerial, static_cast<float>(left));
  }
}

namespace {

// Hands every event on, and tells the echo tracker each message from the TO address: the
// outcome it gives goes on as an event of its own.
struct EchoWatch final : EventSink {
  // Puts itself in front of the current sink, which must be set, and the destructor puts that sink
  // back, also when an exception ends the test. The terminal state holds this object's address, so
  // it must not be copied.
  EchoWatch(TerminalState& ts, int from) : ts(ts), next(*ts.events), from(from) {
    ts.events = this;
  }
  ~EchoWatch() override { ts.events = &next; }
  EchoWatch(const EchoWatch&) = delete;
  EchoWatch& operator=(const EchoWatch&) = delete;

  void record(const LinkEvent& event) override {
    // The message is handed on first, so its event precedes the echo outcome drawn from it. The
    // outcome goes straight to the next sink and does not pass through here again.
    next.record(event);
    const auto* received = std::get_if<MessageReceived>(&event);
    if (received == nullptr || received->from != from) return;
    if (const auto outcome = hearEcho(tracker, received->text, received->at)) next.record(*outcome);
  }

  TerminalState& ts;
  EventSink& next;
  int from;
  EchoTracker tracker;
};

// Serve the line until the awaited echo has come or the clock reaches `until`; then a missing
// echo is told.
void awaitEchoUntil(TerminalState& ts, EchoWatch& watch, double until) {
  // The tracker is updated from inside runPass, through EchoWatch::record. As a pass follows each
  // nap before the clock is read again, an echo that arrives during the last nap still counts.
  while (watch.tracker.awaited) {
    const double left = until - ts.devices.monotonicSeconds();
    if (left <= 0) {
      if (const auto missing = giveUpOnEcho(watch.tracker, ts.devices.monotonicSeconds())) {
        watch.next.record(*missing);
      }
      return;
    }
    napAtMost(ts, kWakeOnSerial, static_cast<float>(left));
    runStep(ts, [&] { runPass(ts); });
  }
}

}  // namespace

long long runRangeMessages(TerminalState& ts, const RangeTestPlan& plan,
                           const std::function<void(long long done)>& afterEach) {
  // On the heap: it stands in the terminal state until it is gone.
  std::unique_ptr<EchoWatch> watch;
  if (plan.echo) watch = std::make_unique<EchoWatch>(ts, ts.toAddress);
  long long sent = 0;
  double nextStart = ts.devices.monotonicSeconds();
  // A count of 0 never ends this loop; only an exception does.
  while (plan.count == 0 || sent < plan.count) {
    serveLineUntil(ts, nextStart);
    // Late starts are not made up. With a 1 s interval and a start due at 11.0, an exchange that
    // lasts until 13.0 is followed at once, and the next start is then due at 14.0, not 12.0.
    nextStart = std::max(nextStart, ts.devices.monotonicSeconds()) + plan.intervalSeconds;
    sent += 1;
    const std::string text = rangeTestMessage(plan.text, sent);
    if (watch) {
      // The first lead byte goes out in the same step as the message starts.
      awaitEcho(watch->tracker, ts.recordKeeping.messagesStarted + 1, text,
                ts.devices.monotonicSeconds());
    }
    runRangeExchange(ts, text, plan.statusTimeoutSeconds);
    if (watch) {
      // The echo's time starts once the exchange is over, so a slow status does not shorten it.
      awaitEchoUntil(ts, *watch, ts.devices.monotonicSeconds() + plan.echoTimeoutSeconds);
    }
    if (afterEach) afterEach(sent);
  }
  return sent;
}

namespace {

constexpr double kProgressSeconds = 0.1;
constexpr int kBarWidth = 20;

std::string lastStatus(const LinkStatistics& statistics) {
  return statistics.lastOutcome ? statistics.lastOutcome->text : "-";
}

// Pools the times of all destinations before taking the median: 100 and 120 from one and 300 from
// another give 120. Without any times the text is "-".
std::string medianText(const LinkStatistics& statistics) {
  std::vector<double> all;
  for (const DestinationStatistics& destination : statistics.destinations) {
    all.insert(all.end(), destination.statusMilliseconds.begin(),
               destination.statusMilliseconds.end());
  }
  const auto figures = statusTimeFigures(all);
  if (!figures) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.0f ms", figures->median);
  return text;
}

std::string deliveryText(const LinkStatistics& statistics) {
  const auto percent = overallDelivery(statistics).percent();
  if (!percent) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f%%", *percent);
  return text;
}

// The line for standard error when the delivery is below what --min-delivery asks for.
std::string belowMinDelivery(std::optional<double> percent, double minimum) {
  char text[160];
  if (percent) {
    std::snprintf(text, sizeof text, "kltest: delivery %.1f%% is below --min-delivery %g\n",
                  *percent, minimum);
  } else {
    std::snprintf(text, sizeof text,
                  "kltest: no packet was sent to a TO address, so no delivery meets "
                  "--min-delivery %g\n",
                  minimum);
  }
  return text;
}

}  // namespace

std::string progressLine(const LinkStatistics& statistics, long long done, long long count) {
  std::string line = std::to_string(done);
  if (count > 0) line += "/" + std::to_string(count);
  line += " messages, delivery " + deliveryText(statistics);
  if (const auto echoes = statistics.echoes.percent()) line += ", echoes " + percentText(*echoes);
  line += ", last " + lastStatus(statistics) + ", median " + medianText(statistics);
  if (count > 0) {
    // Multiplying before dividing keeps the fraction: 7 of 30 gives 140 / 30 = 4 filled cells and
    // 16 dots, where 7 / 30 alone would give 0. The min keeps the dot count from going negative,
    // and the test on count avoids a division by zero.
    const auto filled = static_cast<int>(kBarWidth * std::min(done, count) / count);
    line += " [" + std::string(static_cast<size_t>(filled), '#') +
            std::string(static_cast<size_t>(kBarWidth - filled), '.') + "]";
  }
  return line;
}

std::string messageLine(const LinkStatistics& statistics, long long done) {
  std::string line = "message " + std::to_string(done) + ": " + lastStatus(statistics);
  if (statistics.lastOutcome && statistics.lastOutcome->milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, ", %.0f ms", *statistics.lastOutcome->milliseconds);
    line += text;
  }
  line += ", delivery " + deliveryText(statistics);
  if (statistics.echoes.latest) line += ", echo " + echoOutcomeText(*statistics.echoes.latest);
  return line;
}

void closeRecording(SessionRecord& record, TerminalState& ts, int exitStatus) {
  // The pending packet is ended first so that its outcome comes before the session's end and the
  // summary.
  recordSendEnded(ts, NoStatusReason::exit);
  endSessionAt(record, ts.devices.monotonicSeconds());
  writeSummaryLine(record);
  (void)exitStatus;  // the end event waits for standard output: see endRecording
  finishRecording(record);
}

bool startHeadlessUnit(TerminalState& ts, SessionRecord& record, RangeTestResult& result) {
  try {
    // The open reports failure through errorCode, so a value left from earlier would look like a
    // failed open.
    ts.errorCode = 0;
    openConfiguredPort(ts);
    if (ts.errorCode != 0) {
      const std::optional<PortDiagnosis> failure = ts.devices.lastOpenFailure();
      result.standardError =
          "kltest: " +
          (failure ? describePortFailure(*failure) : ts.comPort + " cannot be opened") + "\n";
      result.exitStatus = kExitUnitUnusable;
    } else {
      pollUnitAddressOnce(ts);
      if (ts.myAddress == 0) {
        result.standardError = "kltest: the unit on " + ts.comPort +
                               " did not answer the address poll (" + std::to_string(kPollTries) +
                               " tries)\n";
        result.exitStatus = kExitUnitUnusable;
      }
    }
  } catch (const TerminationRequested& request) {
    // Ended before the first message: nothing was tested.
    result.signal = request.signal;
    result.exitStatus = exitStatusForSignal(request.signal);
  }
  // Every failure above, signals included, sets a nonzero status and meets here. The records are
  // then already closed, so the caller must return without closing them again.
  if (result.exitStatus != 0) {
    closeRecording(record, ts, result.exitStatus);
    return false;
  }
  return true;
}

RangeTestResult runRangeTest(DeviceServices& devices, const RangeTestPlan& plan,
                             std::optional<double> minDeliveryPercent, SessionRecord& record,
                             EventSink& events, ProgressStyle progress) {
  Console console;
  TerminalState ts(console, devices);
  ts.events = &events;
  RangeTestResult result;

  const bool fromFile = readConfiguration(ts);
  // The plan overrides the configuration, so it is applied after the settings are read and before
  // the session event is recorded.
  applyRangeDestination(ts, plan);
  recordSession(ts, SessionMode::rangeTest,
                fromFile ? SettingsSource::configFile : SettingsSource::defaults);

  if (!startHeadlessUnit(ts, record, result)) return result;

  double lastShown = -1;
  long long messagesDone = 0;
  const auto show = [&](long long done) {
    // Noted before the rate limit can return, so that the redraw after Ctrl+C shows the true
    // number even if the last update was skipped.
    messagesDone = done;
    if (progress == ProgressStyle::linePerMessage) {
      printStandardOutput(messageLine(record.statistics, done) + "\n");
    } else if (progress == ProgressStyle::inPlace) {
      const double now = devices.monotonicSeconds();
      // An update 0.04 s after the last is dropped, but the final message is always drawn. The
      // negative start value lets the first one through.
      if (lastShown >= 0 && now - lastShown < kProgressSeconds && done != plan.count) return;
      lastShown = now;
      printStandardOutput("\r" + progressLine(record.statistics, done, plan.count) + "\x1b[K");
    }
  };
  bool interrupted = false;
  try {
    runRangeMessages(ts, plan, show);
  } catch (const TerminationRequested& request) {
    // The first Ctrl+C ends the test early with everything a planned end has.
    if (request.signal != SIGINT) {
      result.signal = request.signal;
      result.exitStatus = exitStatusForSignal(request.signal);
    } else {
      interrupted = true;
    }
  }
  // The packet in flight when the test was asked to stop says nothing of the link.
  if (interrupted) recordSendEnded(ts, NoStatusReason::interrupted);
  if (progress == ProgressStyle::inPlace) {
    // Written over the terminal's echo of the Ctrl+C.
    if (interrupted) {
      printStandardOutput("\r" + progressLine(record.statistics, messagesDone, plan.count) +
                          "\x1b[K");
    }
    printStandardOutput("\n");
  }

  // A test stopped by Ctrl+C still has status 0 here and is judged on what it sent; one ended by
  // another signal is not. A rate equal to the minimum passes.
  if (result.exitStatus == 0 && minDeliveryPercent) {
    // A run without packets that count for the delivery has none to show.
    const auto percent = overallDelivery(record.statistics).percent();
    if (!percent || *percent < *minDeliveryPercent) {
      result.exitStatus = kExitBelowMinDelivery;
      result.standardError += belowMinDelivery(percent, *minDeliveryPercent);
    }
  }
  // Checked only if the delivery passed, so at most one of the two shortfalls is reported. With no
  // rate to show the test fails, and the message gives the rate as 0.
  if (result.exitStatus == 0 && plan.minEchoPercent) {
    const auto percent = record.statistics.echoes.percent();
    if (!percent || *percent < *plan.minEchoPercent) {
      result.exitStatus = kExitBelowMinDelivery;
      result.standardError += "kltest: echo rate " + percentText(percent.value_or(0)) +
                              " is below --min-echo " + decimalText(*plan.minEchoPercent) + "\n";
    }
  }
  closeRecording(record, ts, result.exitStatus);
  return result;
}

}  // namespace kl
