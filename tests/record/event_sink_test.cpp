// The event sinks: the fan-out hands each event on in order, the statistics and the chart's
// record take what concerns them.
#include "record/event_sink.h"

#include <gtest/gtest.h>

#include <vector>

#include "record/chart.h"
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
  // The fan-out is given the addresses of the recorders, so they must live as long as it is used.
  fanOut.sinks = {&first, &second};
  fanOut.record(ResetSent{.at = 1});
  fanOut.record(SessionEnded{.at = 2, .status = 3});
  // Both sinks have the first event before either gets the second, and within each event they are
  // called in the order of the list.
  EXPECT_EQ(heard, (std::vector<int>{1, 2, 1, 2}));
  for (const test::EventRecorder* sink : {&first, &second}) {
    ASSERT_EQ(sink->events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ResetSent>(sink->events[0]));
    ASSERT_NE(sink->first<SessionEnded>(), nullptr);
    EXPECT_EQ(sink->first<SessionEnded>()->status, 3);
  }
}

TEST(StatisticsSink, CountsWhatItTakes) {
  LinkStatistics statistics;
  // The sink keeps its counts in the statistics object it is given, so the results are read from
  // there afterwards.
  StatisticsSink sink{statistics};
  const MessagePlace place{.message = 1, .packets = 1, .toAddress = 4};
  EventSink& events = sink;
  events.record(ModeChanged{.at = 10, .toAddress = 4});
  events.record(MessageStarted{.at = 11, .place = place, .text = "HI"});
  events.record(StatusReceived{
      .at = 12, .place = place, .packet = 1, .code = 0xEE, .text = "RX OK", .milliseconds = 40});
  events.record(PacketLost{.at = 13, .kind = 3, .text = " PACKET LOST @ 3 "});
  // The mode change and the message both name address 4, and they must share one entry instead of
  // making two.
  ASSERT_EQ(statistics.destinations.size(), 1u);
  EXPECT_EQ(statistics.destinations[0].destination.toAddress, 4);
  EXPECT_EQ(statistics.destinations[0].messages, 1);
  EXPECT_EQ(statistics.destinations[0].delivered(), 1);
  // Kinds are numbered from 1 and the array from 0, so a report of kind 3 is counted at index 2.
  EXPECT_EQ(statistics.lostReports, (std::array<int, 3>{0, 0, 1}));
}

// The chart's record times each outcome from the session's first event, whatever its kind, and
// keeps the delivery of the messages that count for it.
TEST(ChartRecord, TimesEachOutcomeFromTheFirstEventAndKeepsTheDeliveryPerMessage) {
  ChartRecord chart;
  EventSink& events = chart;
  const MessagePlace toFour{.message = 1, .packets = 2, .toAddress = 4};
  const MessagePlace broadcast{.message = 2, .packets = 1, .toAddress = 0, .broadcast = true};
  // This event yields no mark, but its time, 10, becomes zero on the chart. The status at 12 is
  // then at 2 seconds; counted from the message's start at 11 it would be at 1.
  events.record(ModeChanged{.at = 10, .toAddress = 4, .broadcast = false, .telemetry = false});
  events.record(MessageStarted{.at = 11, .place = toFour, .text = "HI"});
  events.record(StatusReceived{.at = 12,
                               .place = toFour,
                               .packet = 1,
                               .code = 0xE2,
                               .text = "RX OK ON 2",
                               .milliseconds = 40});
  // The unknown code must not settle packet 2. The packet stays open until the time-out at 13,
  // which gives it its only mark.
  events.record(StatusReceived{
      .at = 12.5, .place = toFour, .packet = 2, .code = 0x40, .text = "", .milliseconds = 45});
  events.record(TimedOut{.at = 13, .place = toFour, .packet = 2, .attempts = 10});
  events.record(StatusReceived{.at = 14,
                               .place = broadcast,
                               .packet = 1,
                               .code = 0xDD,
                               .text = "BROADCAST FINISHED",
                               .milliseconds = 50});
  ASSERT_EQ(chart.marks.size(), 3u) << "a code the decoder does not know is no outcome";
  EXPECT_DOUBLE_EQ(chart.marks[0].seconds, 2);
  EXPECT_EQ(chart.marks[0].outcome, PacketOutcome::deliveredOnRetry);
  EXPECT_EQ(chart.marks[0].retries, 2);
  EXPECT_EQ(chart.marks[1].outcome, PacketOutcome::noStatus);
  EXPECT_EQ(chart.marks[1].text, "time-out");
  EXPECT_EQ(chart.marks[2].outcome, PacketOutcome::delivered);
  // The broadcast still has its mark among the three above; only the delivery per message leaves
  // it out.
  ASSERT_EQ(chart.deliveries.size(), 1u) << "broadcast is left out of the delivery";
  EXPECT_EQ(chart.deliveries[0].sent, 2);
  EXPECT_EQ(chart.deliveries[0].delivered, 1);
  // The delivery stands at the message's last outcome, the time-out at 13 - 10 = 3 seconds, and
  // not at its start. By then 1 of its 2 packets had been delivered.
  EXPECT_DOUBLE_EQ(chart.deliveries[0].seconds, 3);
}

}  // namespace
}  // namespace kl
