// The range test with --echo on the virtual devices: a scripted far end sends each message back
// (or does not, or sends other bytes, or sends it too late), in virtual time.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/services.h"
#include "record/link_statistics.h"
#include "record/session_events.h"
#include "record/session_record.h"
#include "session/range_test.h"
#include "support/rig.h"
#include "support/scratch_directory.h"
#include "support/scripted_unit.h"

namespace kl {
namespace {

// Drives the range test's messages through a scripted unit in virtual time and compares the echo
// results it records with what the far end was told to do. A test sets up the unit and the plan,
// calls run(), which returns once the plan has ended, and then checks the recorded events and the
// statistics counted from them. A second fixture takes the whole range test as far as its exit
// status and summary. The last test needs no devices: it formats progress lines from a session
// built by hand.
class RangeTestEcho : public ::testing::Test {
 protected:
  RangeTestEcho() {
    openSerial(rig.ts, serialSpec(rig.ts), kStartupRecordLength);
    rig.ts.myAddress = 5;
    // Recorded events are counted as they occur, so the statistics and the event list describe the
    // same run.
    rig.events.onRecord = [this](const LinkEvent& event) { countEvent(stats, event); };
    unit.echoFrom = 2;  // the TO address
    plan.echo = true;
    // With no interval, the wait for the echo alone decides when the next message starts.
    plan.intervalSeconds = 0;
  }
  // Run the plan to its end; the times at which each message ended.
  std::vector<double> run() {
    std::vector<double> ended;
    rig.run([&](TerminalState& ts) {
      applyRangeDestination(ts, plan);
      runRangeMessages(ts, plan, [&](long long) { ended.push_back(rig.dev.now()); });
    });
    EXPECT_TRUE(rig.finished());
    return ended;
  }
  std::vector<EchoChecked> echoes() const { return rig.events.all<EchoChecked>(); }

  test::Rig rig;
  // Members are constructed in the order they are declared, so the rig has to stand before the
  // unit that is built on its devices.
  test::ScriptedUnit unit{rig.dev};
  LinkStatistics stats;
  RangeTestPlan plan;
};

TEST_F(RangeTestEcho, EachEchoIsIntactWithItsRoundTripAndTheNextMessageWaitsForIt) {
  plan.count = 3;
  const std::vector<double> ended = run();
  const std::vector<EchoChecked> got = echoes();
  ASSERT_EQ(got.size(), 3u);
  const std::vector<MessageStarted> messages = rig.events.all<MessageStarted>();
  ASSERT_EQ(messages.size(), 3u);
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].message, messages[i].place.message);
    EXPECT_EQ(got[i].result, EchoResult::intact);
    ASSERT_TRUE(got[i].milliseconds);
    // The lead byte's echo (10 ms), then the far end's 300 ms; the read that completes it comes
    // within one clock tick (1/18.2 s).
    EXPECT_GE(*got[i].milliseconds, 310 - 1e-6);
    EXPECT_LE(*got[i].milliseconds, 310 + 1000 / 18.2 + 1);
    // The round trip is counted from the start of the message, not from its status: 310 ms means
    // the echo's event lies 0.310 s after MessageStarted.
    EXPECT_NEAR(got[i].at - messages[i].at, *got[i].milliseconds / 1000, 1e-9);
  }
  ASSERT_EQ(ended.size(), 3u);
  EXPECT_NEAR(ended[0], got[0].at, 1e-9) << "the message ends when its echo has come";
  EXPECT_GE(messages[1].at, got[0].at) << "the next message starts after the echo";
  EXPECT_EQ(stats.echoes.intact, 3);
  EXPECT_EQ(stats.echoes.roundTripMilliseconds.size(), 3u);
}

TEST_F(RangeTestEcho, AnEchoThatNeverComesIsMissingOnceItsTimeIsUp) {
  unit.echoFrom.reset();
  plan.count = 2;
  plan.echoTimeoutSeconds = 2;
  const std::vector<double> ended = run();
  const std::vector<EchoChecked> got = echoes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].result, EchoResult::missing);
  EXPECT_FALSE(got[0].milliseconds);
  const std::vector<StatusReceived> statuses = rig.events.all<StatusReceived>();
  ASSERT_EQ(statuses.size(), 2u);
  // The tolerance of 0.06 s leaves room for one clock tick, 1/18.2 s or about 0.055 s.
  EXPECT_NEAR(got[0].at - statuses[0].at, 2.0, 0.06) << "timed from the last packet's status";
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_NEAR(rig.events.all<MessageStarted>()[1].at, ended[0], 1e-9);
  EXPECT_EQ(stats.echoes.missing, 2);
  EXPECT_EQ(stats.echoes.percent(), 0.0);
}

TEST_F(RangeTestEcho, OtherBytesFromTheToAddressAreACorruptedEchoWithWhatCame) {
  unit.alterEcho = [](const std::string& text) {
    std::string changed = text;
    // "TEST " is five characters, so the offset 5 lands on the number: "RANGE TEST 1" becomes
    // "RANGE TEST ?", while message 2 does not match and goes back as it came.
    if (changed.find("TEST 1") != std::string::npos) changed[changed.find("TEST 1") + 5] = '?';
    return changed;
  };
  plan.count = 2;
  run();
  const std::vector<EchoChecked> got = echoes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].result, EchoResult::corrupted);
  EXPECT_EQ(got[0].text, "RANGE TEST ?");
  EXPECT_EQ(got[1].result, EchoResult::intact);
  EXPECT_EQ(stats.echoes.corrupted, 1);
  EXPECT_EQ(stats.echoes.intact, 1);
}

TEST_F(RangeTestEcho, AnEchoAfterItsTimeIsLateAndTakesTheMissingOnesPlace) {
  // Each echo comes half a second after its message's wait is over, while the next one waits.
  unit.echoDelay = 1.5;
  // The wait must be shorter than the echo's delay of 1.5 s, so message 1's echo arrives about 0.5
  // s into message 2's wait. Message 3 has no successor to wait through, so its echo is not seen
  // and it stays missing.
  plan.echoTimeoutSeconds = 1;
  plan.count = 3;
  run();
  std::vector<std::pair<int, EchoResult>> got;
  for (const EchoChecked& e : echoes()) got.emplace_back(e.message, e.result);
  EXPECT_EQ(got, (std::vector<std::pair<int, EchoResult>>{{1, EchoResult::missing},
                                                          {1, EchoResult::late},
                                                          {2, EchoResult::missing},
                                                          {2, EchoResult::late},
                                                          {3, EchoResult::missing}}));
  EXPECT_EQ(stats.echoes.late, 2);
  // Three messages were recorded as missing and two of those turned late, which leaves one; a
  // message is thus counted once although it may have two events.
  EXPECT_EQ(stats.echoes.missing, 1);
  EXPECT_EQ(stats.echoes.messages(), 3);
  EXPECT_EQ(stats.echoes.intact, 0);
}

TEST_F(RangeTestEcho, AnEchoBeforeTheStatusStillCounts) {
  // The echo is back after 0.2 s, 0.4 s before the status, so it has to be kept while the packet
  // is still waiting for its outcome.
  unit.statusDelay = 0.6;
  unit.echoDelay = 0.2;
  plan.count = 2;
  run();
  const std::vector<EchoChecked> got = echoes();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].result, EchoResult::intact);
  EXPECT_EQ(got[1].result, EchoResult::intact);
  EXPECT_EQ(overallDelivery(stats).delivered, 2);
}

TEST_F(RangeTestEcho, MessagesFromOtherUnitsAreNoEchoes) {
  unit.echoFrom.reset();
  const std::string text = kStx + std::string{"FROM 7"} + kEtx;
  // The third byte is the length of the text with its STX and ETX, 8 for "FROM 7". The block
  // arrives before the echo's wait of 1 s can be over, so it could be mistaken for the echo if the
  // sender's address were ignored.
  rig.dev.deliver(std::string{'\x57', '\x01', static_cast<char>(text.size())} + text, 0.5);
  plan.count = 1;
  plan.echoTimeoutSeconds = 1;
  run();
  const std::vector<EchoChecked> got = echoes();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].result, EchoResult::missing);
  EXPECT_EQ(stats.receivedFrom, (std::map<int, int>{{7, 1}}));
}

// The whole range test with its closing: the echo rate decides with --min-echo.
class WholeRangeTestEcho : public test::TempDirTest {
 protected:
  RangeTestResult run(const RangeTestPlan& plan) {
    std::string error;
    RecordOptions options;
    options.summary = true;
    EXPECT_TRUE(startRecording(record, options, error));
    record.wallClock = [] { return WallTime{}; };
    RangeTestResult result;
    rig.run([&](TerminalState&) {
      // The record is passed twice: as the session's record and as the sink that takes the events.
      result = runRangeTest(rig.dev, plan, std::nullopt, record, record, ProgressStyle::none);
    });
    EXPECT_TRUE(rig.finished());
    return result;
  }

  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  SessionRecord record;
};

TEST_F(WholeRangeTestEcho, BelowTheMinimumEchoRateItEndsWithStatusOneAndSaysSo) {
  unit.echoFrom = 2;
  // An empty string makes the unit send nothing back, so just message 1 of the four is echoed: 1
  // of 4 is 25.0%, below the minimum of 50.
  unit.alterEcho = [](const std::string& text) {
    return text.find("TEST 1") != std::string::npos ? text : std::string{};
  };
  RangeTestPlan plan;
  plan.count = 4;
  plan.intervalSeconds = 0;
  plan.echo = true;
  plan.echoTimeoutSeconds = 0.5;
  plan.minEchoPercent = 50;
  const RangeTestResult result = run(plan);
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_EQ(result.standardError, "kltest: echo rate 25.0% is below --min-echo 50\n");
  EXPECT_NE(recordEnding(record, 0).standardOutput.find("echoes: 1 of 4 intact (25.0%), 3 missing"),
            std::string::npos)
      << recordEnding(record, 0).standardOutput;
}

TEST_F(WholeRangeTestEcho, AtTheMinimumEchoRateItEndsWithStatusZero) {
  unit.echoFrom = 2;
  RangeTestPlan plan;
  plan.count = 2;
  plan.intervalSeconds = 0;
  plan.echo = true;
  // Two intact echoes of two give exactly 100%, so a rate equal to the minimum has to pass.
  plan.minEchoPercent = 100;
  const RangeTestResult result = run(plan);
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.standardError, "");
}

}  // namespace
}  // namespace kl

namespace kl {
namespace {

TEST(RangeTestEchoProgress, TheLinesTellTheEchoRateAndEachMessagesEcho) {
  test::Session session;
  session.message(1).status(1, "RX OK", 40).echo(EchoResult::intact, 560);
  session.message(1).status(1, "RX OK", 60).echo(EchoResult::missing);
  const LinkStatistics stats = session.statistics();
  // The bar is 20 characters wide and 2 of 4 messages fill 10 of them; the median of 40 and 60 ms
  // is 50, and one intact echo of two is 50.0%.
  EXPECT_EQ(progressLine(stats, 2, 4),
            "2/4 messages, delivery 100.0%, echoes 50.0%, last RX OK, median 50 ms "
            "[##########..........]");
  EXPECT_EQ(messageLine(stats, 2), "message 2: RX OK, 60 ms, delivery 100.0%, echo missing");
  test::Session first;
  first.message(1).status(1, "RX OK", 40).echo(EchoResult::intact, 560);
  // The echo's 560 ms are printed in seconds, while the status time beside it stays in
  // milliseconds.
  EXPECT_EQ(messageLine(first.statistics(), 1),
            "message 1: RX OK, 40 ms, delivery 100.0%, echo intact 0.56 s");
}

}  // namespace
}  // namespace kl
