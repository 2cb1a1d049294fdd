// A session's link events built by hand, as the operations would report them, for the tests of
// what is made from them.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "device/link_event.h"
#include "record/link_statistics.h"

namespace kl::test {

// Builds the events of a session as the operations would report them.
class Session {
 public:
  // A message of `packets` packets to `to` (0 with broadcast).
  Session& message(int packets, int to = 2, bool broadcast = false, bool telemetry = false) {
    current_ = LinkEvent{};
    current_.message = ++messages_;
    current_.packets = packets;
    current_.toAddress = broadcast ? 0 : to;
    current_.broadcast = broadcast;
    current_.telemetry = telemetry;
    LinkEvent event = current_;
    event.kind = EventKind::message;
    add(event);
    return *this;
  }
  Session& status(int packet, std::string text, double milliseconds) {
    LinkEvent event = current_;
    event.kind = EventKind::status;
    event.packet = packet;
    event.text = std::move(text);
    event.milliseconds = milliseconds;
    add(event);
    return *this;
  }
  Session& timeout(int packet) { return end(EventKind::timeout, packet); }
  Session& noStatus(int packet) { return end(EventKind::noStatus, packet); }
  Session& received(int from) {
    LinkEvent event;
    event.kind = EventKind::received;
    event.from = from;
    add(event);
    return *this;
  }
  Session& lost(int kind) {
    LinkEvent event;
    event.kind = EventKind::lost;
    event.code = kind;
    add(event);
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

 private:
  Session& end(EventKind kind, int packet) {
    LinkEvent event = current_;
    event.kind = kind;
    event.packet = packet;
    add(event);
    return *this;
  }
  void add(LinkEvent event) {
    event.at = now_;
    events_.push_back(std::move(event));
  }
  std::vector<LinkEvent> events_;
  LinkEvent current_;
  int messages_ = 0;
  double now_ = 1000;
};

}  // namespace kl::test
