// The range test's steps on the virtual devices, against a scripted unit, in virtual time.
#include "session/range_test.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "core/services.h"
#include "record/json_reader.h"
#include "record/link_statistics.h"
#include "record/session_events.h"
#include "record/session_record.h"
#include "support/rig.h"
#include "support/scratch_directory.h"
#include "support/scripted_unit.h"

namespace kl {
namespace {

// Checks the range test at two depths, with a scripted unit and virtual time in place of a radio
// and a real clock. The first fixture opens the port itself and runs just the message loop, so its
// tests are about pacing, packets and statuses. The second goes through the whole range test, from
// settings and address poll to exit status, log and summary, in a scratch directory. Both follow
// one order: script the unit, run the plan to its end, then read the recorded events and
// statistics. A helper changes the unit or the port in mid-run, and the last test checks the
// progress text alone.
class RangeTest : public ::testing::Test {
 protected:
  RangeTest() {
    openSerial(rig.ts, serialSpec(rig.ts), kStartupRecordLength);
    rig.ts.myAddress = 5;
    rig.events.onRecord = [this](const LinkEvent& event) { countEvent(stats, event); };
  }
  // Run the plan to its end; the times at which each message ended.
  std::vector<double> run(const RangeTestPlan& plan) {
    std::vector<double> ended;
    rig.run([&](TerminalState& ts) {
      applyRangeDestination(ts, plan);
      // The callback notes the virtual time at which a message is over, and the return value is
      // kept as the number of messages sent.
      sent = runRangeMessages(ts, plan, [&](long long) { ended.push_back(rig.dev.now()); });
    });
    EXPECT_TRUE(rig.finished());
    return ended;
  }
  // The times at which data packets' lead bytes went out first for each message.
  std::vector<double> messageStarts() const {
    std::vector<double> starts;
    for (const MessageStarted& message : rig.events.all<MessageStarted>()) {
      starts.push_back(message.at);
    }
    return starts;
  }
  template <typename Kind>
  std::vector<Kind> of() const {
    return rig.events.all<Kind>();
  }

  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  LinkStatistics stats;
  long long sent = 0;
};

TEST_F(RangeTest, SendsTheNumberedMessagesOneEveryIntervalStartToStart) {
  RangeTestPlan plan;
  plan.count = 5;
  run(plan);
  EXPECT_EQ(sent, 5);
  ASSERT_EQ(unit.packetTexts.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(unit.packetTexts[static_cast<size_t>(i)],
              kStx + std::string{"RANGE TEST "} + std::to_string(i + 1) + kEtx);
  }
  const std::vector<double> starts = messageStarts();
  ASSERT_EQ(starts.size(), 5u);
  // The plan leaves the interval at its default, and the starts show that to be one second. It is
  // measured from start to start, so the time an exchange takes does not add to it.
  for (size_t i = 1; i < starts.size(); ++i) EXPECT_NEAR(starts[i] - starts[i - 1], 1.0, 1e-6);
  const Delivery delivery = overallDelivery(stats);
  EXPECT_EQ(delivery.sent, 5);
  EXPECT_EQ(delivery.delivered, 5);
}

TEST_F(RangeTest, AnExchangeLongerThanTheIntervalIsFollowedAtOnce) {
  // The status takes longer than the interval of 1 s, so the next start is already overdue when
  // the message ends.
  unit.statusDelay = 1.5;
  RangeTestPlan plan;
  plan.count = 3;
  plan.intervalSeconds = 1;
  const std::vector<double> ended = run(plan);
  const std::vector<double> starts = messageStarts();
  ASSERT_EQ(starts.size(), 3u);
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_NEAR(starts[1], ended[0], 1e-9) << "no wait after a late end";
  EXPECT_NEAR(starts[2], ended[1], 1e-9);
}

TEST_F(RangeTest, AMessageOfSeventyNineBytesGoesOutAsTheThreePacketsEnterWouldMake) {
  RangeTestPlan plan;
  plan.count = 1;
  // {n} is replaced by the message number, which makes 77 + 1 + 1 = 79 characters. With STX and
  // ETX that is 81 bytes, split into packets of 32, 32 and 17: the first holds STX and 31 x, the
  // second 32 x, the third the last 14 x, "1!" and ETX.
  plan.text = std::string(77, 'x') + "{n}!";
  run(plan);
  ASSERT_EQ(unit.packetTexts.size(), 3u);
  EXPECT_EQ(unit.packetTexts[0], kStx + std::string(31, 'x'));
  EXPECT_EQ(unit.packetTexts[2], std::string(14, 'x') + "1!" + kEtx);
  EXPECT_EQ(overallDelivery(stats).delivered, 3);
}

TEST_F(RangeTest, AStatusThatNeverComesEndsTheMessageAndALateReplyIsNotTakenForTheNext) {
  unit.statusDelay = 6.5;  // after the five seconds the range test waits
  RangeTestPlan plan;
  plan.count = 2;
  plan.intervalSeconds = 0;
  run(plan);
  const std::vector<NoStatus> ended = of<NoStatus>();
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_EQ(ended[0].reason, NoStatusReason::statusTimeOut);
  // Message 1 is given up after 5 s and message 2 follows at once, so the first reply arrives
  // about 1.5 s into the second wait. The new packet number is what tells the two apart.
  EXPECT_EQ(unit.packetNumbers, (std::vector<int>{1, 2})) << "the number moved on";
  EXPECT_TRUE(of<StatusReceived>().empty())
      << "message 1's reply came while message 2 waited and was not taken for it";
  const std::vector<PacketSent> packets = of<PacketSent>();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_NEAR(ended[0].at - packets[0].at, 5.0, 0.06);
  EXPECT_EQ(overallDelivery(stats).delivered, 0);
  EXPECT_EQ(overallDelivery(stats).sent, 2);
}

TEST_F(RangeTest, BroadcastMessagesGoToEveryUnit) {
  // The same code stands for a link fault when the message goes to one unit, as in the minimum
  // delivery tests below; for a broadcast it is the normal end.
  unit.statusCode = 221;
  RangeTestPlan plan;
  plan.count = 2;
  plan.broadcast = true;
  run(plan);
  ASSERT_EQ(of<StatusReceived>().size(), 2u);
  EXPECT_EQ(of<StatusReceived>()[0].text, "BROADCAST FINISHED");
  ASSERT_FALSE(rig.dev.writes().empty());
  // The length is given because a plain "\0" literal would turn into an empty string.
  EXPECT_EQ(rig.dev.writes()[0].bytes, std::string(1, '\0'));
  // The percentage has no value here, which is different from 0%: a broadcast is not a delivery
  // that failed.
  EXPECT_FALSE(overallDelivery(stats).percent()) << "broadcast is left out of the delivery";
}

TEST_F(RangeTest, MessagesFromRemoteUnitsMeanwhileAreCounted) {
  const std::string text = kStx + std::string{"FROM 7"} + kEtx;
  const std::string block = std::string{'\x57', '\x01', static_cast<char>(text.size())} + text;
  // With starts one second apart, 1.5 s falls between the second and the third message, so the
  // block arrives in the middle of the run. Its third byte has to match the length of the text, 8
  // here.
  rig.dev.deliver(block, 1.5);
  RangeTestPlan plan;
  plan.count = 3;
  run(plan);
  EXPECT_EQ(stats.receivedFrom, (std::map<int, int>{{7, 1}}));
  EXPECT_EQ(overallDelivery(stats).delivered, 3);
}

TEST_F(RangeTest, ASilentUnitTimesOutEachMessage) {
  unit.acknowledge = false;
  RangeTestPlan plan;
  plan.count = 2;
  plan.intervalSeconds = 0;
  run(plan);
  EXPECT_EQ(of<TimedOut>().size(), 2u);
  // Two messages make 20 lead bytes, so a message is given up after ten tries without an echo.
  EXPECT_EQ(unit.leadBytes, 20);
}

// The whole range test on the virtual devices, in a working directory of its own.
class WholeRangeTest : public test::TempDirTest {
 protected:
  RangeTestResult run(const RangeTestPlan& plan, std::optional<double> minDelivery = {}) {
    std::string error;
    RecordOptions options;
    options.summary = true;
    options.logPath = "range.jsonl";
    EXPECT_TRUE(startRecording(record, options, error)) << error;
    // A fixed wall clock keeps the recorded start the same on every run.
    record.wallClock = [] { return WallTime{}; };
    FanOutSink events;
    // Events go to both sinks: the record makes the log and the figures from them, and the rig's
    // list lets a test look them up by type.
    events.sinks = {&record, &rig.events};
    rig.dev.onPortChange = [&events](const PortChange& change) { events.record(change); };
    RangeTestResult result;
    rig.run([&](TerminalState&) {
      result = runRangeTest(rig.dev, plan, minDelivery, record, events, ProgressStyle::none);
    });
    EXPECT_TRUE(rig.finished());
    // Ending the record completes the log, so lastLogLine() is of use after run() has returned.
    endStatus = endRecording(record, result.exitStatus);
    return result;
  }
  // The log's last line, as the program's end leaves it.
  test::JsonValue lastLogLine() const {
    const std::string log = test::readWholeFile("range.jsonl");
    // The search starts two characters before the end, so that it passes over the newline that
    // closes the last line. For "a\nb\n" it starts at index 2, finds the newline at 1 and leaves
    // "b\n". A log of a single line has no earlier newline and is taken from its start.
    const size_t start = log.rfind('\n', log.size() < 2 ? 0 : log.size() - 2);
    const std::string line = log.substr(start == std::string::npos ? 0 : start + 1);
    // A line that cannot be parsed gives a default value, so the caller's comparison fails and no
    // empty optional is dereferenced.
    return test::JsonReader::parse(line).value_or(test::JsonValue{});
  }
  template <typename Kind>
  const Kind* first() const {
    return rig.events.first<Kind>();
  }

  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  SessionRecord record;
  // Stays -1 until a run has ended its record, so it cannot be mistaken for a status of 0.
  int endStatus = -1;
};

TEST_F(WholeRangeTest, WithoutRftstCfgTheDefaultsAreUsedAndTheSessionSaysSo) {
  RangeTestPlan plan;
  plan.count = 2;
  plan.intervalSeconds = 0;
  const RangeTestResult result = run(plan);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardError, "");
  ASSERT_TRUE(first<SessionStarted>());
  EXPECT_EQ(first<SessionStarted>()->settings, SettingsSource::defaults);
  EXPECT_EQ(first<SessionStarted>()->mode, SessionMode::rangeTest);
  EXPECT_EQ(rig.dev.openedSpec(), "COM2:4800,N,8,1,RS,CD0,DS0,CS0");
  EXPECT_EQ(unit.polls, 1);
  EXPECT_EQ(overallDelivery(record.statistics).delivered, 2);
  EXPECT_FALSE(std::filesystem::exists("RFTST.CFG")) << "the range test never writes it";
  EXPECT_NE(recordEnding(record, 0).standardOutput, "");
}

TEST_F(WholeRangeTest, TheSettingsComeFromRftstCfgAndTheToOptionWins) {
  // The three quoted fields are the port, the speed and the TO address; the expectations below
  // find them again in the opened spec and in the messages.
  writeFile("RFTST.CFG", "\"COM1:\"\"9600\"\"7\"\r\n");
  RangeTestPlan plan;
  plan.count = 1;
  run(plan);
  EXPECT_EQ(first<SessionStarted>()->settings, SettingsSource::configFile);
  EXPECT_EQ(first<SessionStarted>()->toAddress, 7);
  EXPECT_EQ(rig.dev.openedSpec(), "COM1:9600,N,8,1,RS,CD0,DS0,CS0");
  EXPECT_EQ(first<MessageStarted>()->place.toAddress, 7);

  // The port is closed so that the second run can open it again on the same rig. The event list
  // keeps the first run's events, which is why the last message is looked at further down and not
  // the first.
  rig.dev.closeSerial();
  plan.toAddress = 4;
  run(plan);
  EXPECT_EQ(lastLogLine().str("event"), "end");
  const std::vector<MessageStarted> messages = rig.events.all<MessageStarted>();
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().place.toAddress, 4);
}

TEST_F(WholeRangeTest, AUnitThatNeverAnswersEndsItWithStatusThreeAfterOneSeries) {
  unit.answerPoll = false;
  RangeTestPlan plan;
  const RangeTestResult result = run(plan);
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.standardError,
            "kltest: the unit on COM2: did not answer the address poll (8 tries)\n");
  // One series is eight polls, the number the error text gives; no packet goes out after it.
  EXPECT_EQ(unit.polls, 8);
  EXPECT_EQ(unit.packetTexts.size(), 0u);
  EXPECT_EQ(endStatus, 3);
  EXPECT_EQ(lastLogLine().str("event"), "end");
  EXPECT_EQ(lastLogLine().num("status"), 3);
}

TEST_F(WholeRangeTest, APortThatDoesNotOpenEndsItWithStatusThreeAndTheReason) {
  rig.dev.openFailure.reason = kNoSuchDevice;
  rig.dev.openFailure.device = "/dev/ttyUSB7";
  const RangeTestResult result = run(RangeTestPlan{});
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.standardError, "kltest: COM2: /dev/ttyUSB7: no such device\n");
  // The poll comes after the port is opened, so a failed open leaves the unit without a single
  // one.
  EXPECT_EQ(unit.polls, 0);
  const PortEvent* port = first<PortEvent>();
  ASSERT_TRUE(port);
  EXPECT_EQ(port->state, PortState::failed);
  EXPECT_EQ(port->device, "/dev/ttyUSB7");
  EXPECT_EQ(port->reason, "no such device");
}

TEST_F(WholeRangeTest, ADeliveryBelowTheMinimumEndsItWithStatusOne) {
  unit.statusCode = 221;  // a link fault: sent, not delivered
  RangeTestPlan plan;
  plan.count = 4;
  plan.intervalSeconds = 0;
  // None of the four packets is delivered, and 0% is below 50.
  EXPECT_EQ(run(plan, 50.0).exitStatus, 1);
}

TEST_F(WholeRangeTest, ADeliveryAtTheMinimumEndsItWithStatusZero) {
  RangeTestPlan plan;
  plan.count = 4;
  plan.intervalSeconds = 0;
  // Four of four is exactly 100%, so reaching the minimum is enough.
  EXPECT_EQ(run(plan, 100.0).exitStatus, 0);
}

// The unit hears every write; `afterPacket` runs once after the data packet numbered
// `packets` has been written.
void afterDataPackets(test::Rig& rig, test::ScriptedUnit& unit, size_t packets,
                      std::function<void()> afterPacket) {
  // The handler already in place is kept and called from the new one, so the unit must have been
  // set up before this helper is used.
  auto unitHears = rig.dev.onWrite;
  rig.dev.onWrite = [&unit, packets, unitHears, afterPacket,
                     done = false](std::string_view bytes) mutable {
    // The unit has to hear the bytes first: it adds the packet to packetTexts, and the count
    // tested next would otherwise be one behind.
    unitHears(bytes);
    // The count stays the same while the next message's lead bytes are written, so without the
    // flag afterPacket would run again on each of those writes.
    if (!done && unit.packetTexts.size() == packets) {
      done = true;
      afterPacket();
    }
  };
}

TEST_F(WholeRangeTest, PacketsThatThePortNeverTookAreNotSentAndNotTimeOuts) {
  // The device goes away after the second packet's status and never comes back.
  afterDataPackets(rig, unit, 2, [this] { rig.dev.schedule(0.2, [this] { rig.dev.losePort(); }); });
  RangeTestPlan plan;
  plan.count = 5;
  const RangeTestResult result = run(plan);
  EXPECT_EQ(result.exitStatus, 0);
  // Position 0 holds the plan's one destination, unit 2; it is not the address.
  const DestinationStatistics& to2 = record.statistics.destinations.at(0);
  EXPECT_EQ(to2.packetsSent, 2);
  EXPECT_EQ(to2.delivered(), 2);
  // Packets 3 to 5 met a closed port. They are kept apart from sent packets and time-outs, so the
  // delivery stays 2 of 2 and says something about the link alone.
  EXPECT_EQ(to2.notSent, 3);
  EXPECT_EQ(to2.timeouts, 0);
  EXPECT_TRUE(rig.events.all<TimedOut>().empty());
  const std::vector<NoStatus> notSent = rig.events.all<NoStatus>();
  ASSERT_EQ(notSent.size(), 3u);
  for (const NoStatus& packet : notSent) EXPECT_EQ(packet.reason, NoStatusReason::portNotOpen);

  // The outage runs from the loss to the end of the session.
  ASSERT_EQ(record.statistics.outages.size(), 1u);
  const Outage& outage = record.statistics.outages[0];
  EXPECT_EQ(outage.kind, OutageKind::port);
  EXPECT_DOUBLE_EQ(outage.start, rig.events.all<PortEvent>().back().at);
  // The port does not come back, so the end of the session closes the outage.
  EXPECT_DOUBLE_EQ(outage.start + outage.seconds, *record.statistics.endedAt);
  const std::string summary = recordEnding(record, 0).standardOutput;
  EXPECT_NE(summary.find("3 not sent (port not open)"), std::string::npos) << summary;
  EXPECT_NE(summary.find("delivery: 2 of 2 packets (100.0%)"), std::string::npos) << summary;
  EXPECT_NE(summary.find("outages: 1 (port 1, unit 0)"), std::string::npos) << summary;
}

TEST_F(WholeRangeTest, AUnitSilentForAWhileIsOneOutageFromItsFirstUnansweredLeadByte) {
  double silentFrom = 0;
  afterDataPackets(rig, unit, 1, [this, &silentFrom] {
    rig.dev.schedule(0.5, [this, &silentFrom] {
      unit.acknowledge = false;
      silentFrom = rig.dev.now();
    });
    // Both delays count from the first packet. The unit is silent from 0.5 s to 14 s, long enough
    // for message 2 to time out; message 3 gets through once it answers again.
    rig.dev.schedule(14, [this] { unit.acknowledge = true; });
  });
  RangeTestPlan plan;
  plan.count = 3;
  run(plan);
  const std::vector<PacketSent> sent = rig.events.all<PacketSent>();
  ASSERT_EQ(sent.size(), 2u) << "the second message timed out";
  ASSERT_EQ(record.statistics.outages.size(), 1u);
  const Outage& outage = record.statistics.outages[0];
  EXPECT_EQ(outage.kind, OutageKind::unit);
  // From the second message's first lead byte, the first after the unit fell silent, to the echo
  // that came back.
  double firstUnanswered = 0;
  for (const VirtualDevices::Write& write : rig.dev.writes()) {
    // A lead byte is a write of a single byte, which tells it from a data packet.
    if (write.bytes.size() == 1 && write.time > silentFrom) {
      firstUnanswered = write.time;
      break;
    }
  }
  EXPECT_GT(firstUnanswered, silentFrom);
  EXPECT_DOUBLE_EQ(outage.start, firstUnanswered);
  // The outage ends when message 3's packet is sent, as the echo that lets the packet go is the
  // first sign of the unit's return.
  EXPECT_DOUBLE_EQ(outage.start + outage.seconds, sent[1].at);
  EXPECT_EQ(record.statistics.destinations.at(0).timeouts, 1);
}

// Asked to stop while the third packet waits for its status: that packet says nothing of the
// link, and the minimum is checked on the figures the summary shows.
TEST_F(WholeRangeTest, CtrlCInterruptsThePacketInFlightAndTheCheckUsesTheSummarysFigures) {
  unit.statusDelay = 0.5;
  // The exception is thrown 0.1 s after the third packet, well inside its status delay of 0.5 s.
  // It comes out of the virtual clock into the code that is waiting, and the range test has to
  // turn it into a normal end.
  afterDataPackets(rig, unit, 3,
                   [this] { rig.dev.schedule(0.1, [] { throw TerminationRequested{SIGINT}; }); });
  RangeTestPlan plan;
  plan.count = 0;  // until stopped
  // The minimum of 95 shows whether the interrupted packet is counted: 2 of 3 would be 66.7% and
  // status 1, while 2 of 2 is 100% and status 0.
  const RangeTestResult result = run(plan, 95.0);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardError, "");
  const std::vector<NoStatus> ended = rig.events.all<NoStatus>();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].reason, NoStatusReason::interrupted);
  EXPECT_EQ(ended[0].place.message, 3);
  const std::string summary = recordEnding(record, 0).standardOutput;
  EXPECT_NE(summary.find("to 2: 3 messages, 2 packets sent, 2 delivered (100.0%), 1 interrupted\n"),
            std::string::npos)
      << summary;
  EXPECT_NE(summary.find("delivery: 2 of 2 packets (100.0%)"), std::string::npos) << summary;
  EXPECT_EQ(endStatus, 0);
  EXPECT_EQ(lastLogLine().str("event"), "end");
  EXPECT_EQ(lastLogLine().num("status"), 0);
}

TEST_F(WholeRangeTest, ADeliveryBelowTheMinimumSaysSoOnStandardError) {
  unit.statusCode = 221;  // a link fault: sent, not delivered
  // The unit has heard packet 2 before this runs, so packets 1 and 2 fail and packets 3 and 4 are
  // delivered: 2 of 4 is 50.0%, below 90.
  afterDataPackets(rig, unit, 2, [this] { unit.statusCode = 0xEE; });
  RangeTestPlan plan;
  plan.count = 4;
  plan.intervalSeconds = 0;
  const RangeTestResult result = run(plan, 90.0);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError, "kltest: delivery 50.0% is below --min-delivery 90\n");
}

TEST(RangeTestProgress, SaysHowFarTheTestIsAndHowItGoes) {
  test::Session session;
  session.message(1)
      .status(1, "RX OK", 40)
      .message(1)
      .status(1, "RX OK ON 2", 60)
      .message(1)
      .timeout(1);
  const LinkStatistics stats = session.statistics();
  // Two of three packets were delivered, which is 66.7%. The time-out adds no time to the median
  // of 40 and 60 ms, and 3 of 10 messages fill 6 of the bar's 20 characters.
  EXPECT_EQ(progressLine(stats, 3, 10),
            "3/10 messages, delivery 66.7%, last time-out, median 50 ms [######..............]");
  // A total of 0 means a test without a set end, so there is neither a "/10" nor a bar.
  EXPECT_EQ(progressLine(stats, 3, 0), "3 messages, delivery 66.7%, last time-out, median 50 ms");
  EXPECT_EQ(messageLine(stats, 3), "message 3: time-out, delivery 66.7%");
}

}  // namespace
}  // namespace kl
