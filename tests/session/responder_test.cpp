// The responder on the virtual devices: what it takes into its queue, and the messages it sends
// back through a scripted unit, in virtual time.
#include "session/responder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/services.h"
#include "link/codec.h"
#include "record/json_reader.h"
#include "support/rig.h"
#include "support/scratch_directory.h"
#include "support/scripted_unit.h"

namespace kl {
namespace {

// Checks the echo logic at three levels: queue admission and status lines called directly, the
// echo loop on an open port, and a complete session with its log. The two fixtures pair a rig with
// a scripted unit on the same virtual device. Tests schedule incoming packets first, then call
// run, which drives the code until the requested number of echoes is reached or the session gives
// up. Results are then read from the packets the unit was handed, the recorded events and the
// tally.
struct AdmitCase {
  const char* name;
  int from;
  std::string text;
  double at;
  std::optional<NotEchoedReason> refused;
};

TEST(AdmitMessage, QueuesWhatIsToGoBackAndNamesWhyTheRestIsNot) {
  const std::string longest(3198, 'x');  // what the packet table holds
  const AdmitCase cases[] = {
      {"a new message", 2, "HELLO", 105, std::nullopt},
      {"its own echo within ten seconds", 2, "SENT", 110, NotEchoedReason::ownEcho},
      {"its own echo after ten seconds is a new message", 2, "SENT", 110.5, std::nullopt},
      {"the same bytes from another unit", 3, "SENT", 101, std::nullopt},
      {"what is being sent now", 4, "NOW", 500, NotEchoedReason::ownEcho},
      {"an empty message", 2, "", 101, NotEchoedReason::empty},
      {"the longest message", 2, longest, 101, std::nullopt},
      {"one byte more", 2, longest + "x", 101, NotEchoedReason::tooLong},
  };
  for (const AdmitCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue for each row, so a message admitted by one case can't fill the queue or count as
    // an echo in the next.
    ResponderQueue queue;
    // With this entry at 100, arrival at 110 is still refused and 110.5 is admitted: the
    // ten-second limit itself belongs to the echo window. The same text from unit 3 passes because
    // the address must match too.
    queue.recent.push_back({.to = 2, .text = "SENT", .at = 100, .sending = false});
    // The entry's time is 0 and the message comes at 500, so only the sending flag can cause the
    // refusal; age doesn't count while a message is going out.
    queue.recent.push_back({.to = 4, .text = "NOW", .at = 0, .sending = true});
    EXPECT_EQ(admitMessage(queue, c.from, c.text, c.at), c.refused);
    EXPECT_EQ(queue.waiting.size(), c.refused ? 0u : 1u);
  }
}

TEST(AdmitMessage, HoldsSixteenInOrderAndRefusesTheSeventeenth) {
  ResponderQueue queue;
  for (int i = 1; i <= 16; ++i) {
    EXPECT_EQ(admitMessage(queue, 2, "M" + std::to_string(i), 0), std::nullopt) << i;
  }
  EXPECT_EQ(admitMessage(queue, 2, "M17", 0), NotEchoedReason::queueFull);
  // Stops the test on a wrong size, since front and back need a queue that isn't empty. The
  // refused M17 must leave the sixteen as they were.
  ASSERT_EQ(queue.waiting.size(), 16u);
  EXPECT_EQ(queue.waiting.front().text, "M1");
  EXPECT_EQ(queue.waiting.back().text, "M16");
}

TEST(ResponderProgress, SaysHowManyWentBackToWhomAndWhenTheLastDid) {
  ResponderStatistics tally;
  EXPECT_EQ(responderProgressLine(tally, std::nullopt), "echoed 0 of 0 messages");
  tally.heard = 13;
  tally.echoed = 12;
  tally.echoedTo = {{2, 10}, {3, 2}};
  // The addresses come in map order without their own counts, and 0.44 is cut to one decimal.
  // Without a time, as above, the "last" part is left out.
  EXPECT_EQ(responderProgressLine(tally, 0.44),
            "echoed 12 of 13 messages from 2, 3; last 0.4 s ago");
  // The milliseconds are shown whole, 102.4 as 102; an outcome without a time drops them and the
  // comma.
  EXPECT_EQ(responderEchoLine(12, 2, LastOutcome{"RX OK", 102.4}), "echo 12 to 2: RX OK, 102 ms");
  EXPECT_EQ(responderEchoLine(3, 7, LastOutcome{"time-out", std::nullopt}),
            "echo 3 to 7: time-out");
}

// An incoming packet for unit `to` from `from`, with the text's own STX and ETX.
std::string incoming(int from, int to, const std::string& text) {
  const std::string body = kStx + text + kEtx;
  // Braces build the string from three single bytes: address, 0x01 and body length. The length has
  // one byte, so text with STX and ETX must stay within 255 bytes.
  return std::string{static_cast<char>(makeAddressByte(to, from)), '\x01',
                     static_cast<char>(body.size())} +
         body;
}

class Responder : public ::testing::Test {
 protected:
  Responder() {
    openSerial(rig.ts, serialSpec(rig.ts), kStartupRecordLength);
    rig.ts.myAddress = 5;
  }
  void run(long long count) {
    rig.run([&](TerminalState& ts) {
      runResponderEchoes(ts, ResponderPlan{.count = count}, tally, [&](long long n) {
        // The time is stored before the comparison, so the first echo, numbered 1, meets a size of
        // 1.
        echoedAt.push_back(rig.dev.now());
        EXPECT_EQ(n, static_cast<long long>(echoedAt.size()));
      });
    });
  }
  // The data packets' texts the unit was handed, joined per message.
  std::vector<std::string> messagesSent() const {
    std::vector<std::string> texts;
    for (const std::string& packet : unit.packetTexts) {
      // A packet beginning with STX opens a new message and others are appended to the last one.
      // The first packet must therefore begin with STX, or back() would have no element to return.
      if (!packet.empty() && packet.front() == kStx) texts.emplace_back();
      texts.back() += packet;
    }
    return texts;
  }

  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  ResponderTally tally;
  std::vector<double> echoedAt;
};

TEST_F(Responder, SendsEachMessageBackToItsSourceWithTheSameBytes) {
  // 14 bytes and 60 more, with STX and ETX 76 in all: they arrive as one packet but go back as
  // three. The bytes 0x01 and 0xB0 must survive unchanged.
  const std::string text = "FROM SEVEN \x01\xB0 " + std::string(60, 'z');  // three packets
  rig.dev.deliver(incoming(7, 5, text), 0.5);
  rig.dev.deliver(incoming(3, 5, "FROM THREE"), 3.0);
  run(2);
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(messagesSent(), (std::vector<std::string>{kStx + text + kEtx,
                                                      kStx + std::string{"FROM THREE"} + kEtx}));
  const std::vector<MessageStarted> messages = rig.events.all<MessageStarted>();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].place.toAddress, 7) << "the message event names the source";
  EXPECT_EQ(messages[0].place.packets, 3);
  EXPECT_EQ(messages[1].place.toAddress, 3);
  ASSERT_FALSE(rig.dev.writes().empty());
  // The first write is the address byte alone, with destination and source swapped from the
  // incoming packet: to 7, from 5.
  EXPECT_EQ(rig.dev.writes()[0].bytes, std::string(1, static_cast<char>(makeAddressByte(7, 5))));
  EXPECT_EQ(tally.echoes.echoed, 2);
  EXPECT_EQ(tally.echoes.echoedTo, (std::map<int, int>{{3, 1}, {7, 1}}));
}

TEST_F(Responder, BroadcastsAreNotAnswered) {
  rig.dev.deliver(incoming(7, 0, "TO ALL"), 0.5);
  // Gives run(1) the one echo it waits for, since the broadcast before it counts for nothing.
  rig.dev.deliver(incoming(7, 5, "TO FIVE"), 1.0);
  run(1);
  EXPECT_TRUE(rig.finished());
  EXPECT_EQ(messagesSent(), (std::vector<std::string>{kStx + std::string{"TO FIVE"} + kEtx}));
  EXPECT_EQ(tally.echoes.heard, 1);
  EXPECT_TRUE(rig.events.all<NotEchoed>().empty()) << "a broadcast is not refused, only not heard";
}

TEST_F(Responder, ItsOwnEchoComingBackIsNotSentAgainWithinTenSeconds) {
  rig.dev.deliver(incoming(7, 5, "PING"), 0.5);
  rig.dev.deliver(incoming(7, 5, "PING"), 2.0);   // the far end echoes it too
  rig.dev.deliver(incoming(7, 5, "PING"), 15.0);  // a new message with the same bytes
  run(2);
  EXPECT_TRUE(rig.finished());
  const std::vector<NotEchoed> refused = rig.events.all<NotEchoed>();
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].reason, NotEchoedReason::ownEcho);
  EXPECT_EQ(refused[0].from, 7);
  EXPECT_EQ(refused[0].text, "PING");
  ASSERT_EQ(echoedAt.size(), 2u);
  // Shows that the second echo answers the third delivery; had the one at 2.0 been answered, this
  // time would be far earlier.
  EXPECT_GE(echoedAt[1], 15.0);
  EXPECT_EQ(tally.echoes.notEchoed,
            (std::map<NotEchoedReason, int>{{NotEchoedReason::ownEcho, 1}}));
}

TEST_F(Responder, MessagesThatComeWhileOneGoesBackWaitInOrderSixteenAtMost) {
  unit.statusDelay = 2.0;  // a slow status: the others come meanwhile
  rig.dev.deliver(incoming(7, 5, "FIRST"), 0.5);
  for (int i = 1; i <= 19; ++i) {
    // Arrivals run from 0.65 to 1.55, all before the first status can come at 2.5. FIRST is being
    // sent and takes no waiting place, so WAIT 1 to 16 fit and 17 to 19 are refused.
    rig.dev.deliver(incoming(7, 5, "WAIT " + std::to_string(i)), 0.6 + 0.05 * i);
  }
  // FIRST and the sixteen that waited. Refused messages don't count towards the limit, though they
  // do count as heard: 17 + 3 = 20.
  run(17);
  EXPECT_TRUE(rig.finished());
  std::vector<std::string> expected{kStx + std::string{"FIRST"} + kEtx};
  for (int i = 1; i <= 16; ++i)
    expected.push_back(std::string{kStx} + "WAIT " + std::to_string(i) + kEtx);
  EXPECT_EQ(messagesSent(), expected);
  const std::vector<NotEchoed> refused = rig.events.all<NotEchoed>();
  ASSERT_EQ(refused.size(), 3u);
  for (const NotEchoed& one : refused) EXPECT_EQ(one.reason, NotEchoedReason::queueFull);
  EXPECT_EQ(refused[0].text, "WAIT 17");
  EXPECT_EQ(tally.echoes.heard, 20);
}

TEST_F(Responder, WhileNothingIsToBeSentTheProgressIsToldAtLeastEveryTenthOfASecond) {
  const double start = rig.dev.now();
  rig.dev.deliver(incoming(7, 5, "LATER"), 2.0);
  std::vector<double> told;
  rig.run([&](TerminalState& ts) {
    runResponderEchoes(
        ts, ResponderPlan{.count = 1}, tally, [](long long) {},
        [&] { told.push_back(rig.dev.now()); }, 0.1);
  });
  EXPECT_TRUE(rig.finished());
  // Two seconds at 0.1 s make about twenty calls; nineteen leaves room for one at the edge. It
  // also ensures that told.back() below has an element.
  ASSERT_GE(told.size(), 19u) << "two seconds of waiting";
  // The small margin absorbs floating-point rounding in the virtual times.
  for (size_t i = 1; i < told.size(); ++i) EXPECT_LE(told[i] - told[i - 1], 0.1 + 1e-6) << i;
  EXPECT_LE(told.back() - start, 2.0 + 1e-6) << "none once the message is there";
  EXPECT_EQ(tally.echoes.echoed, 1);
}

class WholeResponder : public test::TempDirTest {
 protected:
  // Recording is started before the session and ended after it with the session's exit status, so
  // the log's last line can be compared with the result.
  RangeTestResult run(const ResponderPlan& plan) {
    std::string error;
    RecordOptions options;
    options.logPath = "responder.jsonl";
    EXPECT_TRUE(startRecording(record, options, error)) << error;
    record.wallClock = [] { return WallTime{}; };
    FanOutSink events;
    // Each event goes both to the log and to the rig's list, so a test can check either.
    events.sinks = {&record, &rig.events};
    RangeTestResult result;
    rig.run([&](TerminalState&) {
      result = runResponder(rig.dev, plan, record, events, ProgressStyle::none);
    });
    EXPECT_TRUE(rig.finished());
    endStatus = endRecording(record, result.exitStatus);
    return result;
  }
  // The log's last line, as the program's end leaves it.
  test::JsonValue lastLogLine() const {
    const std::string log = test::readWholeFile("responder.jsonl");
    // Searches from before the final line end, which would otherwise be found first. For "a\nb\n"
    // the search starts at 2 and finds 1, giving "b\n". The size check keeps the unsigned
    // subtraction from wrapping, and a log of one line is taken from 0.
    const size_t start = log.rfind('\n', log.size() < 2 ? 0 : log.size() - 2);
    const std::string line = log.substr(start == std::string::npos ? 0 : start + 1);
    return test::JsonReader::parse(line).value_or(test::JsonValue{});
  }

  test::Rig rig;
  test::ScriptedUnit unit{rig.dev};
  SessionRecord record;
  // Starts at a value no test expects, so a run that never ended its recording would show.
  int endStatus = -1;
};

TEST_F(WholeResponder, AUnitThatNeverAnswersEndsItWithStatusThreeAfterOneSeries) {
  unit.answerPoll = false;
  const RangeTestResult result = run(ResponderPlan{.count = 1});
  EXPECT_EQ(result.exitStatus, 3);
  EXPECT_EQ(result.standardError,
            "kltest: the unit on COM2: did not answer the address poll (8 tries)\n");
  // One series is eight polls; a second series would make sixteen.
  EXPECT_EQ(unit.polls, 8);
  ASSERT_TRUE(rig.events.first<SessionStarted>());
  EXPECT_EQ(rig.events.first<SessionStarted>()->mode, SessionMode::responder);
  EXPECT_EQ(endStatus, 3);
  EXPECT_EQ(lastLogLine().str("event"), "end");
  EXPECT_EQ(lastLogLine().num("status"), 3);
}

TEST_F(WholeResponder, AfterCountEchoesItEndsWithStatusZeroAndTheLogsEnd) {
  rig.dev.deliver(incoming(2, 5, "ONE"), 1.0);
  rig.dev.deliver(incoming(2, 5, "TWO"), 2.0);
  const RangeTestResult result = run(ResponderPlan{.count = 2});
  EXPECT_EQ(result.exitStatus, 0);
  // The unit answers the first poll, and no further poll is made for either message.
  EXPECT_EQ(unit.polls, 1);
  EXPECT_EQ(unit.packetTexts.size(), 2u);
  EXPECT_EQ(endStatus, 0);
  EXPECT_EQ(lastLogLine().str("event"), "end");
  EXPECT_EQ(lastLogLine().num("status"), 0);
}

}  // namespace
}  // namespace kl
