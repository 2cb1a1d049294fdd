#include "session/responder.h"

#include <algorithm>
#include <csignal>
#include <cstdio>

#include "cli/exit_status.h"
#include "config/config_file.h"
#include "core/link_reports.h"
#include "core/main_loop.h"
#include "core/services.h"
#include "device/host_devices.h"
#include "device/record_files.h"
#include "link/codec.h"
#include "session/recorded_session.h"

namespace kl {

std::optional<NotEchoedReason> admitMessage(ResponderQueue& queue, int from,
                                            const std::string& text, double at) {
  while (!queue.recent.empty() && !queue.recent.front().sending &&
         at - queue.recent.front().at > kOwnEchoSeconds) {
    queue.recent.pop_front();
  }
  for (const ResponderQueue::Sent& sent : queue.recent) {
    if (sent.to == from && sent.text == text && (sent.sending || at - sent.at <= kOwnEchoSeconds)) {
      return NotEchoedReason::ownEcho;
    }
  }
  // ENTER on an empty line sends the last message again, and the packet table holds only so
  // much: neither can go back as it came.
  if (text.empty()) return NotEchoedReason::empty;
  if (cutIntoPacketTexts(text).size() > PacketSlots{}.texts.size()) return NotEchoedReason::tooLong;
  if (queue.waiting.size() >= kResponderQueueLimit) return NotEchoedReason::queueFull;
  queue.waiting.push_back(EchoRequest{.from = from, .text = text});
  return std::nullopt;
}

namespace {

// Hands every event on; takes each whole message addressed to this unit into the queue, and
// counts what the responder does.
struct ResponderWatch final : EventSink {
  ResponderWatch(TerminalState& ts, ResponderTally& tally)
      : ts(ts), next(*ts.events), tally(tally) {
    ts.events = this;
  }
  ~ResponderWatch() override { ts.events = &next; }
  ResponderWatch(const ResponderWatch&) = delete;
  ResponderWatch& operator=(const ResponderWatch&) = delete;

  void record(const LinkEvent& event) override {
    next.record(event);
    std::visit(Overloaded{
                   [&](const MessageReceived& e) { hear(e); },
                   [&](const StatusReceived& e) {
                     if (!e.text.empty()) tally.lastOutcome = {e.text, e.milliseconds};
                   },
                   [&](const TimedOut&) {
                     tally.lastOutcome = {"time-out", std::nullopt};
                   },
                   [&](const NoStatus&) {
                     tally.lastOutcome = {"no status", std::nullopt};
                   },
                   [](const auto&) {},
               },
               event);
  }

  void hear(const MessageReceived& message) {
    // Broadcasts are not answered: every unit would answer at once.
    if (message.toAddress == 0 || message.toAddress != ts.myAddress) return;
    tally.echoes.heard += 1;
    const auto refused = admitMessage(queue, message.from, message.text, message.at);
    if (!refused) return;
    tally.echoes.notEchoed[*refused] += 1;
    next.record(NotEchoed{
        .at = message.at, .from = message.from, .text = message.text, .reason = *refused});
  }

  TerminalState& ts;
  EventSink& next;
  ResponderTally& tally;
  ResponderQueue queue;
};

}  // namespace

void runResponderEchoes(TerminalState& ts, const ResponderPlan& plan, ResponderTally& tally,
                        const std::function<void(long long echoed)>& afterEach,
                        const std::function<void()>& idle, double idleSeconds) {
  // On the heap: it stands in the terminal state until it is gone.
  const auto owned = std::make_unique<ResponderWatch>(ts, tally);
  ResponderWatch& watch = *owned;
  long long echoed = 0;
  while (plan.count == 0 || echoed < plan.count) {
    while (watch.queue.waiting.empty()) {
      runOnePass(ts);
      if (!watch.queue.waiting.empty()) break;
      if (idle) {
        idle();
        napAtMost(ts, kWakeOnSerial, static_cast<float>(idleSeconds));
      } else {
        nap(ts, kWakeOnSerial);
      }
    }
    const EchoRequest request = std::move(watch.queue.waiting.front());
    watch.queue.waiting.pop_front();
    // The message goes back where it came from.
    ts.toAddress = static_cast<int16_t>(request.from);
    ts.toAddressChar = Text(1, addressCharFor(request.from));
    ts.broadcastMode = 0;
    ts.telemetryMode = 0;
    watch.queue.recent.push_back(
        {.to = request.from, .text = request.text, .at = 0, .sending = true});
    runRangeExchange(ts, request.text, plan.statusTimeoutSeconds);
    // The entry just pushed is the last one: nothing is dropped while it is being sent.
    ResponderQueue::Sent& sent = watch.queue.recent.back();
    sent.sending = false;
    sent.at = ts.devices.monotonicSeconds();
    echoed += 1;
    tally.echoes.echoed += 1;
    tally.echoes.echoedTo[request.from] += 1;
    tally.lastEchoAt = sent.at;
    tally.lastTo = request.from;
    if (afterEach) afterEach(echoed);
  }
}

std::string responderProgressLine(const ResponderStatistics& tally,
                                  std::optional<double> secondsSinceLast) {
  std::string line = "echoed " + std::to_string(tally.echoed) + " of " +
                     std::to_string(tally.heard) + (tally.heard == 1 ? " message" : " messages");
  if (!tally.echoedTo.empty()) {
    std::string sources;
    for (const auto& [address, count] : tally.echoedTo) {
      if (!sources.empty()) sources += ", ";
      sources += std::to_string(address);
    }
    line += " from " + sources;
  }
  if (secondsSinceLast) {
    char ago[48];
    std::snprintf(ago, sizeof ago, "; last %.1f s ago", std::max(0.0, *secondsSinceLast));
    line += ago;
  }
  return line;
}

std::string responderEchoLine(long long echoed, int to, const LastOutcome& outcome) {
  std::string line = "echo " + std::to_string(echoed) + " to " + std::to_string(to) + ": " +
                     (outcome.text.empty() ? "-" : outcome.text);
  if (outcome.milliseconds) {
    char text[32];
    std::snprintf(text, sizeof text, ", %.0f ms", *outcome.milliseconds);
    line += text;
  }
  return line;
}

namespace {

constexpr double kProgressSeconds = 0.1;

}  // namespace

RangeTestResult runResponder(DeviceServices& devices, const ResponderPlan& plan,
                             SessionRecord& record, EventSink& events, ProgressStyle progress) {
  Console console;
  TerminalState ts(console, devices);
  ts.events = &events;
  RangeTestResult result;

  const bool fromFile = readConfiguration(ts);
  ts.broadcastMode = 0;
  ts.telemetryMode = 0;
  recordSession(ts, SessionMode::responder,
                fromFile ? SettingsSource::configFile : SettingsSource::defaults);
  if (!startHeadlessUnit(ts, record, result)) return result;

  ResponderTally tally;
  const auto showInPlace = [&] {
    const std::optional<double> ago =
        tally.lastEchoAt ? std::optional<double>{devices.monotonicSeconds() - *tally.lastEchoAt}
                         : std::nullopt;
    printStandardOutput("\r" + responderProgressLine(tally.echoes, ago) + "\x1b[K");
  };
  const auto afterEach = [&](long long echoed) {
    if (progress == ProgressStyle::linePerMessage) {
      printStandardOutput(responderEchoLine(echoed, tally.lastTo, tally.lastOutcome) + "\n");
    } else if (progress == ProgressStyle::inPlace) {
      showInPlace();
    }
  };
  try {
    if (progress == ProgressStyle::inPlace) {
      runResponderEchoes(ts, plan, tally, afterEach, showInPlace, kProgressSeconds);
    } else {
      runResponderEchoes(ts, plan, tally, afterEach);
    }
  } catch (const TerminationRequested& request) {
    // Ctrl+C is the planned end of an endless responder.
    if (request.signal != SIGINT) {
      result.signal = request.signal;
      result.exitStatus = exitStatusForSignal(request.signal);
    }
  }
  if (progress == ProgressStyle::inPlace) printStandardOutput("\n");
  closeRecording(record, ts, result.exitStatus);
  return result;
}

int runResponderSession(const ResponderPlan& plan, const RecordOptions& options) {
  return runUnattendedSession(
      options, [&](HostDevices& host, SessionRecord& record, ProgressStyle progress) {
        return runResponder(host, plan, record, record, progress);
      });
}

}  // namespace kl
