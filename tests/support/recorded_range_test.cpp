/*
 * Wires a range test's events and the rig's port changes through one fan-out sink into the session
 * record, then closes the record and returns its closing output.
 */
#include "support/recorded_range_test.h"

#include <gtest/gtest.h>

#include <cmath>

#include "record/event_sink.h"

namespace kl::test {

std::function<WallTime()> virtualWallClock(const VirtualDevices& dev) {
  // With 1.5 seconds run this gives 1709251201500.
  return [&dev] { return WallTime{1709251200000 + std::llround(dev.now() * 1000), 3600}; };
}

std::string runRecordedRangeTest(Rig& rig, SessionRecord& record, const RangeTestPlan& plan) {
  FanOutSink events;
  events.sinks = {&record};
  // Takes the place of the handler Rig's constructor set, so port changes no longer reach
  // rig.events.
  rig.dev.onPortChange = [&events](const PortChange& change) { events.record(change); };
  rig.run([&](TerminalState&) {
    runRangeTest(rig.dev, plan, std::nullopt, record, events, ProgressStyle::none);
  });
  EXPECT_TRUE(rig.finished());
  endRecording(record, 0);
  return recordEnding(record, 0).standardOutput;
}

}  // namespace kl::test
