// Where the operations hand what happened on the link: the session log, the link statistics, the
// chart and the tests' recorder each take the events through this one interface, beside the
// device services rather than through them.
#pragma once

#include <vector>

#include "record/link_event.h"

namespace kl {

struct EventSink {
  virtual ~EventSink() = default;
  virtual void record(const LinkEvent& event) = 0;
};

// Takes every event and keeps none: for a terminal state no one records.
struct NoEventSink final : EventSink {
  void record(const LinkEvent& /*event*/) override {}
};
inline EventSink& noEventSink() {
  static NoEventSink sink;
  return sink;
}

// Hands each event to every sink it holds, in the order they were added.
struct FanOutSink final : EventSink {
  std::vector<EventSink*> sinks;
  void record(const LinkEvent& event) override {
    for (EventSink* sink : sinks) sink->record(event);
  }
};

}  // namespace kl
