/*
 * Checks how a run of session events becomes figures: counts for each destination, delivery
 * percentages, status times, chart marks, outages and the closing summary. A Session takes the
 * events in order, with after moving its time on, and gives them out as LinkStatistics through
 * statistics or as a ChartRecord through chart. The functions under test then work on those
 * values. Four tests share knownSession, so a change to its script shifts the expected numbers of
 * them all.
 */
#include "record/link_statistics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "session_events.h"

namespace kl {
namespace {

using test::Session;

// The result points into stats.destinations, so stats must outlive it. Null means that nothing was
// recorded for the destination. Broadcast and telemetry are part of the key, so telemetry to 2 is
// another entry than plain messages to 2.
const DestinationStatistics* find(const LinkStatistics& stats, const Destination& destination) {
  for (const DestinationStatistics& known : stats.destinations) {
    if (known.destination == destination) return &known;
  }
  return nullptr;
}

int count(const DestinationStatistics& stats, StatusKind kind) {
  return stats.statuses[static_cast<size_t>(kind)];
}

// A session with known answers: to 2, five messages of seven packets, two of them delivered on
// retries, one fault, one time-out, one left without a status; a broadcast and a telemetry
// message beside them; three received messages and two lost-packet reports.
Session knownSession() {
  Session session;
  session.message(1).after(0.1).status(1, "RX OK", 40);
  session.after(1)
      .message(3)
      .status(1, "RX OK", 60)
      .status(2, "RX OK ON 2", 180)
      .status(3, "RX OK", 50);
  session.after(1).message(1).status(1, "RF LINK FAULT", 90);
  session.after(1).message(1).after(9.5).timeout(1);
  // The second status is for a packet that already has its outcome. It adds neither to the packets
  // nor to the status times: with its 0 ms among them the median for 2 would be 57.5 instead of
  // 60.
  session.after(1).message(1).status(1, "RX OK ON 9", 700).status(1, "", 0);  // an unknown code
  session.after(1).message(2).status(1, "RX OK", 55).noStatus(2);
  session.after(1).message(1, 0, true).status(1, "BROADCAST FINISHED", 300);
  session.after(1).message(1, 2, false, true).noStatus(1);
  session.received(3).received(7).received(3).lost(2).lost(3);
  return session;
}

TEST(LinkStatistics, CountsEachDestinationsPacketsByOutcome) {
  const LinkStatistics stats = knownSession().statistics();
  ASSERT_EQ(stats.destinations.size(), 3u);

  const DestinationStatistics* to2 = find(stats, Destination{2, false, false});
  ASSERT_TRUE(to2);
  EXPECT_EQ(to2->messages, 6);
  // The messages to 2 hold 1 + 3 + 1 + 1 + 1 + 2 = 9 packets, and the outcomes checked below add
  // up to the same: 4 + 1 + 1 + 1 + 1 + 1.
  EXPECT_EQ(to2->packetsSent, 9) << "every packet whose lead byte went out, one outcome each";
  EXPECT_EQ(count(*to2, StatusKind::rxOk), 4);
  EXPECT_EQ(count(*to2, StatusKind::rxOkOn1), 0);
  // The retry statuses lie one after another from rxOkOn1, so n retries are found at offset n - 1.
  EXPECT_EQ(to2->statuses[static_cast<size_t>(StatusKind::rxOkOn1) + 1], 1) << "RX OK ON 2";
  EXPECT_EQ(to2->statuses[static_cast<size_t>(StatusKind::rxOkOn1) + 8], 1) << "RX OK ON 9";
  EXPECT_EQ(count(*to2, StatusKind::linkFault), 1);
  EXPECT_EQ(to2->timeouts, 1);
  EXPECT_EQ(to2->noStatus, 1);
  EXPECT_EQ(to2->delivered(), 6);

  const DestinationStatistics* broadcast = find(stats, Destination{0, true, false});
  ASSERT_TRUE(broadcast);
  EXPECT_EQ(broadcast->messages, 1);
  EXPECT_EQ(count(*broadcast, StatusKind::broadcastFinished), 1);
  const DestinationStatistics* telemetry = find(stats, Destination{2, false, true});
  ASSERT_TRUE(telemetry);
  EXPECT_EQ(telemetry->packetsSent, 1);
  EXPECT_EQ(telemetry->noStatus, 1);

  EXPECT_EQ(stats.receivedFrom, (std::map<int, int>{{3, 2}, {7, 1}}));
  EXPECT_EQ(stats.lostReports, (std::array<int, 3>{0, 1, 1}));
}

TEST(LinkStatistics, DeliveryLeavesBroadcastAndTelemetryOutAndCountsTimeOutsAsNotDelivered) {
  const LinkStatistics stats = knownSession().statistics();
  const Delivery delivery = overallDelivery(stats);
  EXPECT_EQ(delivery.sent, 9);
  EXPECT_EQ(delivery.delivered, 6);
  ASSERT_TRUE(delivery.percent());
  EXPECT_NEAR(*delivery.percent(), 66.666, 0.001);
  // A broadcast gives no percentage at all, rather than 0 or 100.
  EXPECT_FALSE(destinationDelivery(*find(stats, Destination{0, true, false})).percent());
}

TEST(StatusTimeFigures, MedianNearestRankNinetyFifthPercentileAndMaximum) {
  struct Case {
    std::vector<double> times;
    double median, p95, max;
  };
  std::vector<double> twenty;
  for (int i = 1; i <= 20; ++i) twenty.push_back(i * 10);
  std::vector<double> twentyOne = twenty;
  twentyOne.push_back(1000);
  // Some inputs are out of order, so the function can't rely on sorted times. An even count takes
  // the mean of the middle two, (20 + 30) / 2 = 25. The percentile is a time that did occur, at
  // rank ceil(0.95 n): rank 3 of three is the maximum, while rank 20 of 21 leaves the 1000 out.
  const Case cases[] = {
      {{42}, 42, 42, 42},          {{30, 10, 20}, 20, 30, 30}, {{40, 10, 20, 30}, 25, 40, 40},
      {twenty, 105, 190, 200},      // rank ceil(19) = 19
      {twentyOne, 110, 200, 1000},  // rank ceil(19.95) = 20
  };
  for (const Case& c : cases) {
    const auto figures = statusTimeFigures(c.times);
    ASSERT_TRUE(figures);
    EXPECT_DOUBLE_EQ(figures->median, c.median);
    EXPECT_DOUBLE_EQ(figures->p95, c.p95);
    EXPECT_DOUBLE_EQ(figures->max, c.max);
  }
  EXPECT_FALSE(statusTimeFigures({}));
}

TEST(LinkStatistics, EveryPacketHasOneMarkColouredByItsOutcome) {
  const ChartRecord stats = knownSession().chart();
  // Nine packets to 2, then the broadcast and the telemetry packet. The marks follow sending
  // order: 1 to 3 are the second message, 4 the fault, 5 the time-out, 7 and 8 the two-packet
  // message.
  ASSERT_EQ(stats.marks.size(), 11u);
  EXPECT_EQ(stats.marks[0].outcome, PacketOutcome::delivered);
  EXPECT_NEAR(stats.marks[0].seconds, 0.1, 1e-9) << "from the session's first event";
  EXPECT_EQ(stats.marks[2].outcome, PacketOutcome::deliveredOnRetry);
  EXPECT_EQ(stats.marks[2].retries, 2);
  EXPECT_EQ(stats.marks[4].outcome, PacketOutcome::fault);
  // On the chart a time-out shares its outcome with the unanswered packet at mark 8, while the
  // statistics count the two apart.
  EXPECT_EQ(stats.marks[5].outcome, PacketOutcome::noStatus);
  EXPECT_FALSE(stats.marks[5].milliseconds) << "a time-out has no status time";
  EXPECT_EQ(stats.marks[6].retries, 9);
  EXPECT_EQ(stats.marks[8].outcome, PacketOutcome::noStatus);
}

TEST(SlidingDelivery, IsTheDeliveryOfTheLastTenMessagesAfterEach) {
  Session session;
  // Twelve one-packet messages: the first two fail, the rest get through.
  for (int i = 1; i <= 12; ++i) {
    session.after(1).message(1);
    if (i <= 2) {
      session.timeout(1);
    } else {
      session.status(1, "RX OK", 50);
    }
  }
  // Until ten messages exist the window holds what there is, so the third point divides by 3 and
  // not by 10. From the eleventh on, the oldest message drops out as a new one enters.
  const std::vector<DeliveryPoint> points = slidingDelivery(session.chart());
  ASSERT_EQ(points.size(), 12u);
  EXPECT_DOUBLE_EQ(points[0].percent, 0);
  EXPECT_DOUBLE_EQ(points[2].percent, 100.0 / 3);
  EXPECT_DOUBLE_EQ(points[9].percent, 80);   // messages 1..10
  EXPECT_DOUBLE_EQ(points[10].percent, 90);  // 2..11
  EXPECT_DOUBLE_EQ(points[11].percent, 100);
  // Time runs from the first message, which itself comes 1 s into the session, so the twelfth
  // stands at 11.
  EXPECT_DOUBLE_EQ(points[11].seconds, 11);
}

TEST(SummaryText, ReadsLikePingsClosingLines) {
  // The times for 2 are those of the seven answered packets, 40 50 55 60 90 180 700, the fault's
  // 90 among them. Rank ceil(6.65) = 7 makes the percentile equal the maximum. A broadcast has no
  // delivered count, and a destination without statuses gets no status lines.
  EXPECT_EQ(summaryText(knownSession().statistics()),
            "--- kltest link statistics ---\n"
            "to 2: 6 messages, 9 packets sent, 6 delivered (66.7%), 1 time-out, 1 without status\n"
            "  statuses: 4 RX OK, 1 RX OK ON 2, 1 RX OK ON 9, 1 RF LINK FAULT\n"
            "  status time median/p95/max = 60/700/700 ms\n"
            "broadcast: 1 message, 1 packet sent\n"
            "  statuses: 1 BROADCAST FINISHED\n"
            "  status time median/p95/max = 300/300/300 ms\n"
            "telemetry to 2: 1 message, 1 packet sent, 1 without status\n"
            "delivery: 6 of 9 packets (66.7%)\n"
            "received: 3 messages (2 from 3, 1 from 7); lost-packet reports: 2 (1 @ 2, 1 @ 3)\n");
}

TEST(SummaryText, ManyKindsOfStatusWrapToTheWidthOfATerminal) {
  Session session;
  session.message(1).status(1, "RX OK", 50);
  for (int n = 1; n <= 9; ++n) session.message(1).status(1, "RX OK ON " + std::to_string(n), 50);
  session.message(1).status(1, "RF LINK FAULT (REMOTE)", 50);
  const std::string summary = summaryText(session.statistics());
  // The first line ends at 76 columns, and one more entry of 14 would pass 78. The comma stays on
  // the broken line, and continuations are indented by four.
  EXPECT_NE(
      summary.find("  statuses: 1 RX OK, 1 RX OK ON 1, 1 RX OK ON 2, 1 RX OK ON 3, 1 RX OK ON 4,\n"
                   "    1 RX OK ON 5, 1 RX OK ON 6, 1 RX OK ON 7, 1 RX OK ON 8, 1 RX OK ON 9,\n"
                   "    1 RF LINK FAULT (REMOTE)\n"),
      std::string::npos)
      << summary;
  size_t start = 0;
  for (size_t end; (end = summary.find('\n', start)) != std::string::npos; start = end + 1) {
    EXPECT_LE(end - start, 78u) << summary.substr(start, end - start);
  }
}

TEST(SummaryText, IsEmptyForASessionThatSentAndReceivedNothing) {
  // With nothing to report not even the heading is written. Receiving alone brings it back,
  // without a delivery line.
  EXPECT_EQ(summaryText(LinkStatistics{}), "");
  Session onlyReceived;
  onlyReceived.received(4);
  EXPECT_EQ(summaryText(onlyReceived.statistics()),
            "--- kltest link statistics ---\n"
            "received: 1 message (1 from 4); lost-packet reports: 0\n");
}

// Three packets sent and answered, two that the port never took, one in flight when the range
// test was stopped: only the three are sent, and the summary says what became of the rest.
TEST(LinkStatistics, PacketsThatNeverWentOutOrWereInterruptedAreCountedApart) {
  Session session;
  for (int i = 0; i < 3; ++i) session.after(1).message(1).sent(1).status(1, "RX OK", 50);
  session.after(1).message(1).after(10).noStatus(1, NoStatusReason::portNotOpen);
  session.after(1).message(1).after(10).noStatus(1, NoStatusReason::portNotOpen);
  // This packet did go out, yet packetsSent leaves it out; counting it would turn 3 of 3 delivered
  // into 3 of 4.
  session.after(1).message(1).sent(1).after(0.5).noStatus(1, NoStatusReason::interrupted);
  const LinkStatistics stats = session.statistics();
  const DestinationStatistics* to2 = find(stats, Destination{2, false, false});
  ASSERT_TRUE(to2);
  EXPECT_EQ(to2->messages, 6);
  EXPECT_EQ(to2->packetsSent, 3);
  EXPECT_EQ(to2->notSent, 2);
  EXPECT_EQ(to2->interrupted, 1);
  // The three failures all arrive as noStatus events, and their reason decides which counter takes
  // them.
  EXPECT_EQ(to2->noStatus, 0);
  EXPECT_EQ(to2->timeouts, 0);
  EXPECT_EQ(overallDelivery(stats).sent, 3);
  EXPECT_EQ(overallDelivery(stats).delivered, 3);
  ASSERT_TRUE(stats.lastOutcome);
  EXPECT_EQ(stats.lastOutcome->text, "interrupted");
  EXPECT_EQ(summaryText(stats),
            "--- kltest link statistics ---\n"
            "to 2: 6 messages, 3 packets sent, 3 delivered (100.0%), 2 not sent (port not open), "
            "1 interrupted\n"
            "  statuses: 3 RX OK\n"
            "  status time median/p95/max = 50/50/50 ms\n"
            "delivery: 3 of 3 packets (100.0%)\n");
}

// The first packet's lead byte goes out at 1000 s, the test ends 100 s later; a port outage of
// 6.7 s and a unit outage of 0.2 s leave the link available 93.1 % of it.
TEST(OutageFigures, CountTheKindsTheLongestAndTheLinksAvailability) {
  Session session;
  // The sent event dates its lead byte 0.1 s back, so the test's time starts at 1000 s and not at
  // 1000.1.
  session.message(1).after(0.1).sent(1, 1, 0.1).status(1, "RX OK", 50);
  session.after(20).outage(OutageKind::port, 6.7);
  session.after(30).message(1).sent(1, 2, 1.2).outage(OutageKind::unit, 0.2);
  LinkStatistics stats = session.statistics();
  stats.endedAt = 1100;
  const OutageFigures figures = outageFigures(stats);
  EXPECT_EQ(figures.count, 2);
  EXPECT_EQ(figures.port, 1);
  EXPECT_EQ(figures.unit, 1);
  EXPECT_DOUBLE_EQ(figures.longestSeconds, 6.7);
  ASSERT_TRUE(figures.availablePercent);
  EXPECT_NEAR(*figures.availablePercent, 93.1, 1e-9);
  EXPECT_NE(summaryText(stats).find(
                "\noutages: 2 (port 1, unit 1), longest 6.7 s; link available 93.1% of the test\n"),
            std::string::npos)
      << summaryText(stats);
}

TEST(OutageFigures, OnlyThePartWithinTheTestCountsAgainstIt) {
  struct Case {
    std::string name;
    double outageStart;  // from the first lead byte
    double outageSeconds;
    double available;
  };
  // An outage is clipped to the 100 s between the first lead byte and the end. One from -30
  // lasting 40 s overlaps by 10 and leaves 90; one from -5 lasting 200 s covers the whole span and
  // gives 0, not a negative share.
  const Case cases[] = {
      {"wholly within", 10, 25, 75},
      {"begun before the first packet", -30, 40, 90},
      {"to the end", 50, 50, 50},
      {"the whole test", -5, 200, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinkStatistics stats;
    stats.firstWrittenAt = 1000;
    stats.endedAt = 1100;
    stats.outages.push_back(Outage{.at = 1000 + c.outageStart + c.outageSeconds,
                                   .kind = OutageKind::port,
                                   .start = 1000 + c.outageStart,
                                   .seconds = c.outageSeconds});
    const OutageFigures figures = outageFigures(stats);
    ASSERT_TRUE(figures.availablePercent);
    EXPECT_NEAR(*figures.availablePercent, c.available, 1e-9);
  }
}

TEST(OutageFigures, BeforeAnyPacketWasWrittenTheAvailabilityIsNotKnown) {
  Session session;
  session.outage(OutageKind::port, 3);
  const LinkStatistics stats = session.statistics();
  EXPECT_EQ(outageFigures(stats).count, 1);
  // The span is measured from the first lead byte, so without one there is nothing to divide by.
  // The summary then leaves the availability out but still counts the outage.
  EXPECT_FALSE(outageFigures(stats).availablePercent);
  EXPECT_EQ(summaryText(stats),
            "--- kltest link statistics ---\n"
            "outages: 1 (port 1, unit 0), longest 3.0 s\n");
}

}  // namespace
}  // namespace kl
