// The event sinks: the fan-out hands each event on in order, the statistics count what they take.
#include "record/event_sink.h"

#include <gtest/gtest.h>

#include <vector>

#include "record/link_statistics.h"
#include "support/event_recorder.h"

namespace kl {
namespace {

TEST(FanOutSink, HandsEachEventToEverySinkInTheOrderTheyCame) {
  test::EventRecorder first;
  test::EventRecorder second;
  std::vector<int> heard;
  first.onRecord = [&](const LinkEvent&) { heard.push_back(1); };
  second.onRecord = [&](const LinkEvent&) { heard.push_back(2); };
  FanOutSink fanOut;
  fanOut.sinks = {&first, &second};
  fanOut.record(ResetSent{.at = 1});
  fanOut.record(SessionEnded{.at = 2, .status = 3});
  EXPECT_EQ(heard, (std::vector<int>{1, 2, 1, 2}));
  for (const test::EventRecorder* sink : {&first, &second}) {
    ASSERT_EQ(sink->events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ResetSent>(sink->events[0]));
    ASSERT_NE(sink->first<SessionEnded>(), nullptr);
    EXPECT_EQ(sink->first<SessionEnded>()->status, 3);
  }
}

TEST(StatisticsSink, CountsWhatItTakesFromTheFirstEventsClock) {
  LinkStatistics statistics;
  StatisticsSink sink{statistics};
  const MessagePlace place{.message = 1, .packets = 1, .toAddress = 4};
  EventSink& events = sink;
  events.record(ModeChanged{.at = 10, .toAddress = 4});
  events.record(MessageStarted{.at = 11, .place = place, .text = "HI"});
  events.record(StatusReceived{
      .at = 12, .place = place, .packet = 1, .code = 0xEE, .text = "RX OK", .milliseconds = 40});
  events.record(PacketLost{.at = 13, .kind = 3, .text = " PACKET LOST @ 3 "});
  ASSERT_EQ(statistics.startedAt, 10.0);
  ASSERT_EQ(statistics.destinations.size(), 1u);
  EXPECT_EQ(statistics.destinations[0].destination.toAddress, 4);
  EXPECT_EQ(statistics.destinations[0].messages, 1);
  EXPECT_EQ(statistics.destinations[0].delivered(), 1);
  ASSERT_EQ(statistics.marks.size(), 1u);
  EXPECT_DOUBLE_EQ(statistics.marks[0].seconds, 2);
  EXPECT_EQ(statistics.lostReports, (std::array<int, 3>{0, 0, 1}));
}

}  // namespace
}  // namespace kl
