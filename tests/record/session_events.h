// A session's link events built by hand, as the operations would report them, for the tests of
// what is made from them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "record/chart.h"
#include "record/link_event.h"
#include "record/link_statistics.h"

namespace kl::test {

// Builds the events of a session as the operations would report them.
class Session {
 public:
  // A message of `packets` packets to `to` (0 with broadcast).
  Session& message(int packets, int to = 2, bool broadcast = false, bool telemetry = false) {
    place_ = MessagePlace{.message = ++messages_,
                          .packets = packets,
                          .toAddress = broadcast ? 0 : to,
                          .broadcast = broadcast,
                          .telemetry = telemetry};
    events_.emplace_back(MessageStarted{.at = now_, .place = place_, .text = {}});
    return *this;
  }
  Session& status(int packet, std::string text, double milliseconds) {
    events_.emplace_back(StatusReceived{.at = now_,
                                        .place = place_,
                                        .packet = packet,
                                        .code = 0,
                                        .text = std::move(text),
                                        .milliseconds = milliseconds});
    return *this;
  }
  Session& timeout(int packet) {
    events_.emplace_back(TimedOut{.at = now_, .place = place_, .packet = packet, .attempts = 10});
    return *this;
  }
  Session& noStatus(int packet, NoStatusReason reason = NoStatusReason::esc) {
    events_.emplace_back(NoStatus{.at = now_, .place = place_, .packet = packet, .reason = reason});
    return *this;
  }
  // The link was out for `seconds`, ending now.
  Session& outage(OutageKind kind, double seconds) {
    events_.emplace_back(
        Outage{.at = now_, .kind = kind, .start = now_ - seconds, .seconds = seconds});
    return *this;
  }
  // Packet `packet` went out now after `attempts` lead bytes, the first `leadSeconds` ago.
  Session& sent(int packet, int attempts = 1, double leadSeconds = 0) {
    events_.emplace_back(
        PacketSent{.at = now_,
                   .place = place_,
                   .packet = packet,
                   .number = packet,
                   .attempts = attempts,
                   .firstLeadAt = now_ - leadSeconds,
                   .unansweredSince =
                       attempts > 1 ? std::optional<double>{now_ - leadSeconds} : std::nullopt});
    return *this;
  }
  double now() const { return now_; }
  Session& received(int from) {
    events_.emplace_back(
        MessageReceived{.at = now_, .from = from, .toAddress = 5, .text = {}, .packets = 1});
    return *this;
  }
  Session& lost(int kind) {
    events_.emplace_back(PacketLost{.at = now_, .kind = kind, .text = {}});
    return *this;
  }
  // The echo of the latest message (or of `message`, for a late one).
  Session& echo(EchoResult result, std::optional<double> milliseconds = std::nullopt,
                int message = 0) {
    events_.emplace_back(EchoChecked{.at = now_,
                                     .message = message == 0 ? messages_ : message,
                                     .result = result,
                                     .milliseconds = milliseconds,
                                     .text = {}});
    return *this;
  }
  Session& after(double seconds) {
    now_ += seconds;
    return *this;
  }
  const std::vector<LinkEvent>& events() const { return events_; }
  LinkStatistics statistics() const {
    LinkStatistics stats;
    for (const LinkEvent& event : events_) countEvent(stats, event);
    return stats;
  }
  ChartRecord chart() const {
    ChartRecord chart;
    for (const LinkEvent& event : events_) chart.record(event);
    return chart;
  }

 private:
  std::vector<LinkEvent> events_;
  MessagePlace place_;
  int messages_ = 0;
  double now_ = 1000;
};

}  // namespace kl::test
