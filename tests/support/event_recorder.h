// The tests' event sink: keeps every link event the terminal reports, in order, and finds them
// by kind.
#pragma once

#include <functional>
#include <vector>

#include "record/event_sink.h"

namespace kl::test {

struct EventRecorder final : EventSink {
  void record(const LinkEvent& event) override {
    events.push_back(event);
    if (onRecord) onRecord(events.back());
  }

  // Every event of kind `Kind`, in order.
  template <typename Kind>
  std::vector<Kind> all() const {
    std::vector<Kind> found;
    for (const LinkEvent& event : events) {
      if (const Kind* one = std::get_if<Kind>(&event)) found.push_back(*one);
    }
    return found;
  }
  // The first event of kind `Kind`, or null.
  template <typename Kind>
  const Kind* first() const {
    for (const LinkEvent& event : events) {
      if (const Kind* one = std::get_if<Kind>(&event)) return one;
    }
    return nullptr;
  }

  std::vector<LinkEvent> events;
  // Hears each event as it is kept.
  std::function<void(const LinkEvent& event)> onRecord;
};

}  // namespace kl::test
