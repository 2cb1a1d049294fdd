// Frames that arrive while an operation waits for its own reply (the echo of a lead byte, a test
// reply, an address reply) are not that reply: the operation gets its reply and the frames stay
// held, in the order they came, for the main loop to show.
#include "core/line_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/services.h"
#include "link/codec.h"
#include "support/rig.h"
#include "support/scripted_unit.h"
#include "support/terminal_fixture.h"
#include "unit/address_poll.h"

namespace kl {
namespace {

using test::Rig;

constexpr int kMyAddress = 5;
constexpr uint8_t kLeadByte = 0x25;  // to unit 2 from unit 5
const Bytes kEcho(1, static_cast<char>(kLeadByte));

Bytes framesOf(const std::string& message, int remote = 3) {
  return test::incomingFrames(message, kMyAddress, remote);
}

class LineReader : public ::testing::Test {
 protected:
  LineReader() {
    test::openPort(rig);
    rig.ts.myAddress = kMyAddress;
    rig.ts.toAddress = 2;
    unitHears = rig.dev.onWrite;
  }

  // The unit answers data packets with RX OK and tests as scripted; `onLeadByte` decides what
  // it sends for the n-th lead byte (counted from 1) instead of the echo.
  void answerLeadBytes(std::function<void(int)> onLeadByte) {
    unit.acknowledge = false;
    rig.dev.onWrite = [this, onLeadByte](std::string_view bytes) {
      if (bytes.size() == 1) onLeadByte(unit.leadBytes + 1);
      unitHears(bytes);
    };
  }

  // The received window's rows 5 to 14 hold `messages` from row 5 on, in that order.
  void expectReceived(const std::vector<std::string>& messages) {
    for (size_t i = 0; i < messages.size(); ++i) {
      EXPECT_EQ(rig.trimmedRow(5 + static_cast<int>(i)), messages[i]) << "row " << 5 + i;
    }
    EXPECT_EQ(rig.trimmedRow(5 + static_cast<int>(messages.size())), "");
  }

  // ENTER on `message` and the main loop runs until the terminal waits for a key.
  void sendAndSettle(const std::string& message) {
    rig.runMainLoop();
    rig.type(message);
    rig.press(keys::kEnter);
    rig.wait(15.0);
  }

  Rig rig;
  test::ScriptedUnit unit{rig.dev};
  std::function<void(std::string_view)> unitHears;
};

// What the unit sends between the lead byte and the echo of it.
struct EchoCase {
  const char* name;
  std::vector<std::string> messages;
  bool echoInTheSameRead;  // the last message and the echo arrive together
  bool echoFirst;          // the echo comes before the messages, in the same read
  double secondsPerByte;   // 0: each piece at once
};

void PrintTo(const EchoCase& c, std::ostream* os) {
  *os << c.name;
}

class MessageBeforeTheEcho : public LineReader, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(MessageBeforeTheEcho, ThePacketGetsItsStatusAndTheMessageAppears) {
  const EchoCase& c = GetParam();
  answerLeadBytes([&](int) {
    Bytes before;
    for (const std::string& message : c.messages) before += framesOf(message);
    if (c.echoFirst) {
      rig.dev.deliver(kEcho + before, 0.02, c.secondsPerByte);
    } else if (c.echoInTheSameRead) {
      rig.dev.deliver(before + kEcho, 0.02, c.secondsPerByte);
    } else {
      rig.dev.deliver(before, 0.01, c.secondsPerByte);
      rig.dev.deliver(kEcho, 0.2);
    }
  });
  sendAndSettle("PING");

  EXPECT_EQ(unit.leadBytes, 1) << "the first echo let the packet go";
  EXPECT_EQ(test::messagesReceived(unit), std::vector<std::string>{"PING"});
  EXPECT_EQ(rig.text(16, 62, 5), "RX OK");
  EXPECT_EQ(rig.ts.awaitingReply, 0);
  EXPECT_EQ(rig.ts.packetCount, 0);
  expectReceived(c.messages);
  EXPECT_EQ(rig.dev.beeps(), 0);
  EXPECT_EQ(rig.ts.rxPending, "");
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, MessageBeforeTheEcho,
    ::testing::Values(
        EchoCase{"ReadApart", {"FROM UNIT THREE"}, false, false, 0},
        EchoCase{"ReadTogether", {"FROM UNIT THREE"}, true, false, 0},
        EchoCase{"EchoReadFirst", {"FROM UNIT THREE"}, false, true, 0},
        EchoCase{"PacedAt4800", {"FROM UNIT THREE"}, true, false, test::kSecondsPerByteAt4800},
        EchoCase{"TwoMessagesApart", {"FIRST", "SECOND"}, false, false, 0},
        EchoCase{"LongMessageTogether",
                 {test::repeatedText("A LONG ONE ", 70)},
                 true,
                 false,
                 test::kSecondsPerByteAt4800}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(LineReader, AWrongByteBesideAFrameIsNotTheEchoAndTheFrameStillAppears) {
  // One wrong byte and a frame, read together: no echo in this window; the unit echoes the
  // next lead byte.
  answerLeadBytes([&](int lead) {
    if (lead == 1) rig.dev.deliver(framesOf("BESIDE") + "\x99", 0.02);
    if (lead >= 2) rig.dev.deliver(kEcho, 0.02);
  });
  sendAndSettle("PING");
  EXPECT_EQ(unit.leadBytes, 2);
  EXPECT_EQ(rig.text(16, 62, 5), "RX OK");
  expectReceived({"BESIDE"});
  EXPECT_EQ(rig.ts.rxPending, "") << "the wrong byte went with the window";
}

// A unit silent for its first lead bytes hands over messages, then echoes the next lead byte.
enum class Handover { inThePause, inTheSilentWindow, withTheEcho };

struct SilentCase {
  const char* name;
  int silentLeads;
  int messages;
  Handover handover;
};

void PrintTo(const SilentCase& c, std::ostream* os) {
  *os << c.name;
}

class SilentThenMessages : public LineReader, public ::testing::WithParamInterface<SilentCase> {};

TEST_P(SilentThenMessages, EveryMessageAppearsAndThePacketGoesOut) {
  const SilentCase& c = GetParam();
  std::vector<std::string> expected;
  Bytes frames;
  for (int n = 1; n <= c.messages; ++n) {
    expected.push_back("MESSAGE NUMBER " + std::to_string(n));
    frames += framesOf(expected.back());
  }
  answerLeadBytes([&](int lead) {
    if (lead == c.silentLeads && c.handover == Handover::inThePause) {
      rig.dev.deliver(frames, 0.7);  // the window lasts 0.5 s, the pause after it as long
    }
    if (lead == c.silentLeads && c.handover == Handover::inTheSilentWindow) {
      rig.dev.deliver(frames, 0.2);
    }
    if (lead == c.silentLeads + 1) {
      rig.dev.deliver(c.handover == Handover::withTheEcho ? frames + kEcho : kEcho, 0.02);
    }
  });
  sendAndSettle("HELLO");

  EXPECT_EQ(unit.leadBytes, c.silentLeads + 1);
  EXPECT_EQ(test::messagesReceived(unit), std::vector<std::string>{"HELLO"});
  EXPECT_EQ(rig.text(16, 62, 5), "RX OK");
  EXPECT_EQ(rig.ts.awaitingReply, 0);
  EXPECT_EQ(rig.ts.packetCount, 0);
  expectReceived(expected);
  EXPECT_EQ(rig.dev.beeps(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Units, SilentThenMessages,
    ::testing::Values(SilentCase{"OneInThePause", 3, 1, Handover::inThePause},
                      SilentCase{"ThreeInThePause", 3, 3, Handover::inThePause},
                      SilentCase{"OneWithTheEcho", 3, 1, Handover::withTheEcho},
                      SilentCase{"OneInTheSilentWindow", 3, 1, Handover::inTheSilentWindow},
                      SilentCase{"SixInThePauseAfterNine", 9, 6, Handover::inThePause}),
    [](const auto& info) { return std::string{info.param.name}; });

// A battery test whose reply comes with a message from a remote unit.
enum class Arrival { apart, messageThenReply, replyThenMessage, noReply };

struct BatteryCase {
  const char* name;
  Arrival arrival;
  std::string outcome;
};

void PrintTo(const BatteryCase& c, std::ostream* os) {
  *os << c.name;
}

class BatteryTestBesideAMessage : public LineReader,
                                  public ::testing::WithParamInterface<BatteryCase> {};

TEST_P(BatteryTestBesideAMessage, ShowsItsOutcomeAndTheMessageAppearsAfterwards) {
  const BatteryCase& c = GetParam();
  const Bytes reply = buildTestReply(kBatteryTestCode, 0x55, true, 0, 0);
  const Bytes message = framesOf("DURING THE TEST");
  unit.batteryResult.reset();
  rig.dev.onWrite = [&](std::string_view bytes) {
    unitHears(bytes);
    if (bytes.size() != 4 || bytes[3] != kBatteryTestCode) return;
    switch (c.arrival) {
      case Arrival::apart:
        rig.dev.deliver(message, 0.25);
        rig.dev.deliver(reply, 0.5);
        break;
      case Arrival::messageThenReply:
        rig.dev.deliver(message + reply, 0.5, test::kSecondsPerByteAt4800);
        break;
      case Arrival::replyThenMessage:
        rig.dev.deliver(reply + message, 0.5, test::kSecondsPerByteAt4800);
        break;
      case Arrival::noReply:
        rig.dev.deliver(message, 0.25);
        break;
    }
  };
  std::string shown;
  rig.runMainLoop();
  rig.dev.schedule(1.5, [&] { shown = rig.text(17, 30, static_cast<int>(c.outcome.size())); });
  rig.press(keys::kAltV);
  rig.wait(3.0);

  EXPECT_EQ(shown, c.outcome);
  EXPECT_EQ(rig.dev.beeps(), c.outcome == " BATTERY OK " ? 0 : 1);
  expectReceived({"DURING THE TEST"});
  EXPECT_EQ(rig.ts.rxPending, "");
}

INSTANTIATE_TEST_SUITE_P(
    Arrivals, BatteryTestBesideAMessage,
    ::testing::Values(BatteryCase{"AQuarterSecondBefore", Arrival::apart, " BATTERY OK "},
                      BatteryCase{"RightBefore", Arrival::messageThenReply, " BATTERY OK "},
                      BatteryCase{"RightAfter", Arrival::replyThenMessage, " BATTERY OK "},
                      BatteryCase{"InsteadOfTheReply", Arrival::noReply,
                                  " INVALID TEST - RETRY ALT-V "}),
    [](const auto& info) { return std::string{info.param.name}; });

TEST_F(LineReader, AStatusReplyRightBeforeTheTestReplyIsDecodedAfterTheTest) {
  // The packet in flight gets its status while the self test waits, in one burst with the
  // test's reply; the test still has its reply.
  unit.statusCode.reset();
  unit.selfTestResult.reset();
  rig.dev.onWrite = [&](std::string_view bytes) {
    unitHears(bytes);
    if (bytes.size() == 4 && bytes[3] == kSelfTestCode) {
      rig.dev.deliver(buildStatusReply(kLeadByte, 1, kStatusRxOk) +
                          buildTestReply(kSelfTestCode, 0x55, true, 0, 0),
                      0.5, test::kSecondsPerByteAt4800);
    }
  };
  rig.runMainLoop();
  rig.type("PING");
  rig.press(keys::kEnter);
  ASSERT_EQ(rig.ts.awaitingReply, 1);
  std::string shown;
  rig.dev.schedule(2.5, [&] { shown = rig.text(17, 30, 17); });
  rig.press(keys::kAltT);
  rig.wait(4.0);
  EXPECT_EQ(shown, " KL UNIT TEST OK ");
  EXPECT_EQ(rig.text(16, 62, 5), "RX OK") << "the status came out after the test";
  EXPECT_EQ(rig.ts.awaitingReply, 0);
  EXPECT_EQ(rig.dev.beeps(), 0);
}

TEST_F(LineReader, ThePollFindsItsAddressBehindABacklogOfFrames) {
  // Messages waited on the line before the port opened, and more follow while the poll tries,
  // as a pseudo-terminal hands over what its unit sent when nobody listened. The unit answers
  // each poll 20 ms after it, between two of those frames.
  unit.pollDelay = 0.02;
  Bytes backlog;
  for (int n = 0; n < 60; ++n) {
    backlog += framesOf(test::repeatedText("OLD MESSAGE FROM UNIT THREE ", 30), 3);
  }
  rig.dev.deliver(backlog);
  for (int n = 0; n < 100; ++n) {
    rig.dev.schedule(0.003 + 0.04 * n, [this] {
      rig.dev.deliver(framesOf(test::repeatedText("STILL COMING ", 30), 2));
    });
  }
  rig.run(pollUnitAddress);
  ASSERT_TRUE(rig.finished()) << "the poll went on to the retry dialog";
  EXPECT_EQ(rig.ts.myAddress, kMyAddress);
  EXPECT_EQ(unit.polls, 1);
  EXPECT_TRUE(holdsWholeFrame(rig.ts)) << "the frames stay held for the main loop";
}

TEST_F(LineReader, AnAnswerLeftFromAnEarlierTryIsNotTakenButTheFramesBesideItStay) {
  // The unit answered an earlier poll with address 9 late, beside a message; this try's answer
  // carries 5.
  rig.dev.deliver(framesOf("EARLIER") + Bytes{"\x00\x99\x00\x31\x35", 5});
  rig.run(pollUnitAddress);
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.ts.myAddress, kMyAddress);
  EXPECT_EQ(rig.ts.rxPending, framesOf("EARLIER"));
}

TEST_F(LineReader, APollFromTheMainLoopFindsTheAddressAndTheMessagesHeldAppearAfterIt) {
  // Messages came while the exit question stood; ALT+A is dispatched while most are still held.
  std::vector<std::string> messages;
  Bytes backlog;
  for (int n = 1; n <= 6; ++n) {
    messages.push_back("HELD MESSAGE " + std::to_string(n));
    backlog += framesOf(messages.back());
  }
  rig.runMainLoop();
  rig.press(keys::kAltX);
  rig.dev.deliver(backlog, 0.01);
  rig.wait(0.5);
  rig.press({"N", keys::kAltA});
  rig.wait(3.0);

  EXPECT_EQ(unit.polls, 1) << "the first try found the address";
  EXPECT_EQ(rig.ts.myAddress, kMyAddress);
  // The first message came out in the pass that read ALT+A and went with the restart; the rest
  // follow it.
  expectReceived(std::vector<std::string>(messages.begin() + 1, messages.end()));
}

TEST_F(LineReader, AFrameHeldGoesOutBeforeAnythingMoreIsRead) {
  rig.ts.rxPending = framesOf("HELD");
  rig.dev.deliver(framesOf("WAITING"));
  rig.run([](TerminalState& ts) {
    while (bytesWaiting(ts) == 0) nap(ts, kWakeOnSerial);
    readNextFrame(ts);
  });
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.ts.replyText, framesOf("HELD"));
  EXPECT_EQ(rig.dev.bytesInFlight(), framesOf("WAITING").size()) << "left on the port";
}

TEST_F(LineReader, AKeyTypedAsAWholePacketArrivesIsNotHeldBackBehindIt) {
  // The packet says by its count that it has ended: no settle wait for the line to go quiet
  // behind it stands between the pass that reads it and the next key.
  rig.runMainLoop();
  const double arrives = test::delayToAfterNextTick(rig, 0.001);
  rig.dev.deliver(framesOf("WHOLE AT ONCE"), arrives);
  rig.dev.pressKeyAfter(arrives + 0.002, "A");
  std::string entryRow;
  std::string receivedRow;
  rig.dev.schedule(arrives + 0.004, [&] {
    entryRow = rig.text(23, 1, 1);
    receivedRow = rig.trimmedRow(5);
  });
  rig.wait(1.0);
  EXPECT_EQ(receivedRow, "WHOLE AT ONCE");
  EXPECT_EQ(entryRow, "A");
}

TEST_F(LineReader, RestartScreenDiscardsWhatWaitsAndKeepsTheFramesHeld) {
  rig.ts.rxPending = framesOf("HELD");
  rig.dev.deliver(framesOf("WAITING"));
  rig.run([](TerminalState& ts) { enterLoop(ts, LoopEntry::restartScreen); });
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.dev.bytesInFlight(), 0u);
  EXPECT_EQ(rig.ts.rxPending, framesOf("HELD"));
}

}  // namespace
}  // namespace kl
