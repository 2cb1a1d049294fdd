/*
 * Runs sendNextPacket against a rig with a scripted serial port and unit, then reads what it did
 * from the written bytes and their times, the TerminalState fields, the recorded events and the
 * screen. A send has two steps: one lead byte goes out alone, and the rest of the frame follows
 * after that same byte has come back alone. Without the echo the lead byte is repeated up to ten
 * times, then the message is dropped with a time-out text. A test therefore sets the state and the
 * unit's behaviour first, calls send() and looks at the results last.
 */
#include "link/sending.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/line_reader.h"
#include "core/services.h"
#include "device/clock.h"
#include "support/bytes.h"
#include "support/rig.h"
#include "support/scripted_unit.h"

namespace kl {
namespace {

using test::Rig;
using test::ScriptedUnit;

using test::bytes;

// Four bytes, the text between 0x02 and 0x03. That count is the 0x04 in the expected frames: lead
// byte, packet number, length, then these bytes.
const Text kHiPacket = bytes({0x02, 'H', 'i', 0x03});

// A window of at least 0.5 s and a pause of at least 0.5 s, each ending on a clock tick.
void expectAboutOncePerSecond(const std::vector<double>& times) {
  // Starts at the second time, so a list of fewer than two passes unchecked. Both callers assert
  // ten entries before they call this.
  for (size_t i = 1; i < times.size(); ++i) {
    const double gap = times[i] - times[i - 1];
    EXPECT_GE(gap, 1.0) << "lead byte " << i + 1;
    // The two waits give the 1.0 s floor. Since each ends on a clock tick, a gap may run over by a
    // few ticks, hence the margin of four.
    EXPECT_LE(gap, 1.0 + 4 * kTickSeconds) << "lead byte " << i + 1;
  }
}

// The unit is built on rig.dev and ts refers into rig, so rig has to stay the first member
// declared.
class Sending : public ::testing::Test {
 protected:
  Sending() {
    rig.dev.openSerial(serialSpec(rig.ts), kStartupRecordLength);
    unit.statusCode.reset();  // the status reply is not this operation's business
    // The two addresses share the lead byte, the receiver in the upper half and the sender in the
    // lower: 2 * 16 + 5 = 0x25, the byte most tests here expect.
    ts.toAddress = 2;
    ts.myAddress = 5;
    setColors(rig.console, 0, 7);
  }

  // A message of one packet, as the editor leaves it right before the first send.
  void readyToSend(const Text& packet) {
    // Slots, sendIndex and packetCount count from 1, so a message of one packet lives in slot 1.
    ts.packetSlots[1] = packet;
    ts.packetCount = 1;
    ts.sendIndex = 1;
  }
  void send() { rig.run(sendNextPacket); }

  // Tells lead bytes by their length: the rest of a frame has at least a number and a length byte,
  // so it is never a write of one byte. Writes the port did not take are absent from the list.
  std::vector<double> leadByteTimes() const {
    std::vector<double> times;
    for (const auto& write : rig.dev.writes())
      if (write.bytes.size() == 1) times.push_back(write.time);
    return times;
  }
  // Answer every lead byte with `answer` after `delay`.
  void answerLeadBytesWith(Text answer, double delay = 0.01) {
    // Assigning onWrite replaces the handler in place, so the echo does not come from the unit any
    // more. The lambda runs during send(), after this call has returned, which is why answer and
    // delay are captured by value.
    rig.dev.onWrite = [this, answer, delay](std::string_view written) {
      ++leadBytes;
      if (written.size() == 1) rig.dev.deliver(answer, delay);
    };
  }

  Rig rig;
  ScriptedUnit unit{rig.dev};
  TerminalState& ts = rig.ts;
  int leadBytes = 0;
};

TEST_F(Sending, TheLeadByteGoesAloneAndTheRestInOneWriteAfterTheEcho) {
  ts.nextPacketNumber = 1;
  readyToSend(kHiPacket);
  const double start = rig.dev.now();
  send();

  const auto& writes = rig.dev.writes();
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0].bytes, bytes({0x25}));
  // Packet number 1, length 4, then the packet. The lead byte is not repeated in this write.
  EXPECT_EQ(writes[1].bytes, bytes({0x01, 0x04, 0x02, 'H', 'i', 0x03}));
  EXPECT_DOUBLE_EQ(writes[0].time, start);
  EXPECT_NEAR(writes[1].time, start + unit.ackDelay, 1e-9) << "sent as soon as the echo is there";
  EXPECT_EQ(ts.awaitingReply, 1);
  EXPECT_EQ(ts.packetCount, 1);
  EXPECT_EQ(ts.replyText, "");
  EXPECT_EQ(ts.telemetrySent, 0);
  EXPECT_EQ(rig.dev.beeps(), 0);
}

TEST_F(Sending, SendsThePacketAtSendIndexWithTheCurrentNumber) {
  ts.packetSlots[1] = bytes({0x02, 'a'});
  ts.packetSlots[2] = bytes({'b', 0x03});
  ts.packetCount = 2;
  ts.sendIndex = 2;
  ts.nextPacketNumber = 7;
  send();
  // The second 0x02 is the length of the two bytes 'b' and 0x03, not a start mark, because slot 2
  // holds none. Slot 1 stays out of the frame altogether.
  EXPECT_EQ(rig.dev.allWrittenBytes(), bytes({0x25, 0x07, 0x02, 'b', 0x03}));
  EXPECT_EQ(ts.nextPacketNumber, 7) << "only the status reply moves the number on";
}

TEST_F(Sending, BeforeTheAddressIsLearnedTheSourceHalfIsZero) {
  ts.myAddress = 0;
  readyToSend(kHiPacket);
  send();
  ASSERT_FALSE(rig.dev.writes().empty());
  // 2 * 16 + 0 = 0x20. The echo of that byte counts like any other, so the send completes.
  EXPECT_EQ(rig.dev.writes()[0].bytes, bytes({0x20}));
  EXPECT_EQ(ts.awaitingReply, 1);
}

TEST_F(Sending, BroadcastLeadsWithZeroAndOnlyALoneZeroIsTheEcho) {
  ts.broadcastMode = 1;
  readyToSend(kHiPacket);
  send();
  // Addresses 2 and 5 are still set but do not enter the lead byte. Number, length and packet are
  // the same as in an addressed frame.
  EXPECT_EQ(rig.dev.allWrittenBytes(), bytes({0x00, 0x01, 0x04, 0x02, 'H', 'i', 0x03}));
  EXPECT_EQ(ts.awaitingReply, 1);
}

TEST_F(Sending, InBroadcastTheDataAddressByteIsAWrongAnswer) {
  ts.broadcastMode = 1;
  readyToSend(kHiPacket);
  // 0x25 would be the right echo outside broadcast. Here it leaves all ten attempts unanswered, so
  // the message is dropped.
  answerLeadBytesWith(bytes({0x25}));
  send();
  EXPECT_EQ(leadByteTimes().size(), 10u);
  EXPECT_EQ(ts.awaitingReply, 0);
  EXPECT_EQ(ts.packetCount, 0);
}

TEST_F(Sending, ASilentUnitGetsExactlyTenLeadBytesThenTheTimeOutText) {
  unit.acknowledge = false;
  ts.nextPacketNumber = 4;
  // Two packets, so that a packetCount of 0 afterwards shows the whole message dropped and not
  // just the packet at sendIndex.
  ts.packetSlots[1] = kHiPacket;
  ts.packetSlots[2] = bytes({0x03});
  ts.packetCount = 2;
  ts.sendIndex = 1;
  // Rows 16 and 23 are filled beforehand, otherwise the checks for blank rows further down would
  // pass without any clearing.
  moveCursor(rig.console, 16, 1);
  printText(rig.console, "listing of the packets");
  moveCursor(rig.console, 23, 1);
  printText(rig.console, "BUSY SENDING DATA");
  send();

  const std::vector<double> leads = leadByteTimes();
  ASSERT_EQ(leads.size(), 10u);
  EXPECT_EQ(rig.dev.writes().size(), 10u) << "nothing but lead bytes";
  for (const auto& write : rig.dev.writes()) EXPECT_EQ(write.bytes, bytes({0x25}));
  expectAboutOncePerSecond(leads);
  ASSERT_EQ(rig.dev.beeps(), 1);
  const double timeOut = rig.dev.beepTimes()[0] - leads.front();
  // Ten windows and the nine pauses between them, each at least 0.5 s: 19 * 0.5 = 9.5 s. The upper
  // limit leaves room for waits that run on to the next tick.
  EXPECT_GE(timeOut, 9.5);
  EXPECT_LE(timeOut, 11.0);
  const double lastWindow = rig.dev.beepTimes()[0] - leads.back();
  EXPECT_GE(lastWindow, 0.5);
  EXPECT_LE(lastWindow, 0.5 + 2 * kTickSeconds) << "the time-out follows the tenth window at once";

  EXPECT_EQ(ts.packetCount, 0);
  EXPECT_EQ(ts.awaitingReply, 0);
  EXPECT_EQ(ts.sendIndex, 1);
  EXPECT_EQ(ts.nextPacketNumber, 4);
  EXPECT_EQ(rig.text(17, 5, 34), "TIME OUT - KL UNIT NOT RESPONDING.");
  EXPECT_EQ(rig.colors(17, 5), kInverseColors);
  // The text has 34 characters from column 5, so column 38 is its last one.
  EXPECT_EQ(rig.colors(17, 38), kInverseColors);
  EXPECT_EQ(rig.text(17, 1, 4), "    ");
  EXPECT_EQ(rig.trimmedRow(16), "") << "the listing is gone";
  EXPECT_EQ(rig.trimmedRow(23), "") << "BUSY SENDING DATA is gone";
  EXPECT_EQ(rig.cursorRow(), 23);
  EXPECT_EQ(rig.cursorColumn(), 1);
  EXPECT_TRUE(rig.cursor().visible);
  EXPECT_EQ(rig.cursor().startLine, 5);
  EXPECT_EQ(rig.cursor().stopLine, 7);
  EXPECT_EQ(rig.console.colors, kInverseColors);
}

// The screen is as for a silent unit, but the records tell the truth: the packet never went out.
TEST_F(Sending, APacketNoneOfWhoseLeadBytesThePortTookIsNotSentAndNoTimeOut) {
  for (const bool neverOpened : {true, false}) {
    SCOPED_TRACE(neverOpened ? "the port never opened" : "the port was lost");
    // The fixture has already opened its own port, so both cases need a fresh rig that starts out
    // closed.
    Rig other;
    ScriptedUnit otherUnit{other.dev};
    if (!neverOpened) {
      other.dev.openSerial(serialSpec(other.ts), kStartupRecordLength);
      other.dev.losePort();
    }
    other.ts.packetSlots[1] = kHiPacket;
    other.ts.packetCount = 1;
    other.ts.sendIndex = 1;
    other.run(sendNextPacket);
    EXPECT_EQ(other.text(17, 5, 34), "TIME OUT - KL UNIT NOT RESPONDING.");
    EXPECT_EQ(other.dev.beeps(), 1);
    EXPECT_EQ(otherUnit.leadBytes, 0);
    // A time-out event would claim that the unit was asked and kept quiet. NoStatus with
    // portNotOpen is recorded instead, for a lost port as well as for one never opened.
    EXPECT_TRUE(other.events.all<TimedOut>().empty());
    const std::vector<NoStatus> ended = other.events.all<NoStatus>();
    ASSERT_EQ(ended.size(), 1u);
    EXPECT_EQ(ended[0].reason, NoStatusReason::portNotOpen);
    EXPECT_EQ(ended[0].packet, 1);
  }
}

TEST_F(Sending, ALeadByteThePortTookMakesTheEndATimeOutEvenIfTheRestFailed) {
  unit.acknowledge = false;
  readyToSend(kHiPacket);
  // With a lead byte about once per second, roughly the first four get out before the port goes.
  // The remaining attempts fail, yet the event still reports 10 attempts.
  rig.dev.schedule(3.5, [this] { rig.dev.losePort(); });
  send();
  EXPECT_TRUE(rig.events.all<NoStatus>().empty());
  const std::vector<TimedOut> timedOut = rig.events.all<TimedOut>();
  ASSERT_EQ(timedOut.size(), 1u);
  EXPECT_EQ(timedOut[0].attempts, 10);
  EXPECT_DOUBLE_EQ(timedOut[0].firstLeadAt, leadByteTimes().front());
}

// Lead bytes the port could not take were never left unanswered by the unit.
TEST_F(Sending, OnlyLeadBytesThePortTookCountAsUnanswered) {
  struct Case {
    std::string name;
    bool portBackFirst;  // the port returns before the unit answers again
    // Index into the lead bytes the port took, naming the one at which the unit's silence began.
    // Empty when no lead byte went unanswered.
    std::optional<int> unansweredLeadByte;
  };
  const Case cases[] = {{"the port lost for the first two", true, std::nullopt},
                        {"the unit silent for the first two", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig other;
    ScriptedUnit otherUnit{other.dev};
    other.dev.openSerial(serialSpec(other.ts), kStartupRecordLength);
    if (c.portBackFirst) {
      other.dev.losePort();
      // 1.8 s falls between the second lead byte, at about 1 s, and the third, at about 2 s. In
      // both cases the third attempt is thus the first that can succeed, which gives attempts ==
      // 3.
      other.dev.schedule(1.8, [&] { other.dev.restorePort(); });
    } else {
      otherUnit.acknowledge = false;
      other.dev.schedule(1.8, [&] { otherUnit.acknowledge = true; });
    }
    other.ts.packetSlots[1] = kHiPacket;
    other.ts.packetCount = 1;
    other.ts.sendIndex = 1;
    other.run(sendNextPacket);
    const std::vector<PacketSent> sent = other.events.all<PacketSent>();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].attempts, 3);
    std::vector<double> written;
    for (const auto& write : other.dev.writes()) {
      if (write.bytes.size() == 1) written.push_back(write.time);
    }
    ASSERT_FALSE(written.empty());
    // The first lead byte taken is that of the third attempt when the port was lost, and that of
    // the first attempt when the unit was silent.
    EXPECT_DOUBLE_EQ(sent[0].firstLeadAt, written.front());
    if (c.unansweredLeadByte) {
      ASSERT_TRUE(sent[0].unansweredSince);
      EXPECT_DOUBLE_EQ(*sent[0].unansweredSince, written.at(*c.unansweredLeadByte));
    } else {
      EXPECT_FALSE(sent[0].unansweredSince);
      EXPECT_EQ(written.size(), 1u);
    }
  }
}

TEST_F(Sending, TheWaitsGiveTheProcessorAwayInsteadOfSpinning) {
  // A silent unit makes every window and pause run its full length, so this is the longest wait a
  // single call can have here.
  unit.acknowledge = false;
  readyToSend(kHiPacket);
  send();
  // One nap per clock tick of the roughly ten seconds, not one per poll.
  EXPECT_LE(rig.dev.napCount(), static_cast<uint64_t>(11.0 / kTickSeconds));
}

TEST_F(Sending, AUnitAnsweringEachLeadByteWithAWrongByteGetsTenAboutOncePerSecond) {
  readyToSend(kHiPacket);
  answerLeadBytesWith(bytes({0x52}));
  send();

  const std::vector<double> leads = leadByteTimes();
  ASSERT_EQ(leads.size(), 10u);
  EXPECT_EQ(rig.dev.writes().size(), 10u);
  // The wrong byte comes after 0.01 s, so this fails if a wrong answer cuts the window short and
  // the next lead byte goes out early.
  expectAboutOncePerSecond(leads);
  EXPECT_EQ(rig.dev.beeps(), 1);
  EXPECT_EQ(rig.text(17, 5, 34), "TIME OUT - KL UNIT NOT RESPONDING.");
  EXPECT_EQ(ts.packetCount, 0);
  EXPECT_EQ(ts.awaitingReply, 0);
  EXPECT_EQ(ts.replyText, "");
  EXPECT_EQ(rig.trimmedRow(5), "") << "one wrong byte is not incoming text";
}

TEST_F(Sending, AWrongByteThenTheEchoInTheSameWindowSends) {
  readyToSend(kHiPacket);
  rig.dev.onWrite = [this](std::string_view written) {
    if (written.size() != 1) return;
    // Both answers fall inside the window of at least 0.5 s. The wrong byte at 0.05 s must be
    // discarded without closing the window, or the echo at 0.3 s would come too late for this lead
    // byte.
    rig.dev.deliver(bytes({0x99}), 0.05);
    rig.dev.deliver(written, 0.3);
  };
  send();
  EXPECT_EQ(leadByteTimes().size(), 1u);
  EXPECT_EQ(rig.dev.allWrittenBytes(), bytes({0x25, 0x01, 0x04, 0x02, 'H', 'i', 0x03}));
  EXPECT_EQ(ts.awaitingReply, 1);
}

TEST_F(Sending, AnEchoAfterSilentAttemptsStillSends) {
  readyToSend(kHiPacket);
  int heard = 0;
  rig.dev.onWrite = [&](std::string_view written) {
    // The size test comes first, so the remainder of the frame does not advance the counter. The
    // first three lead bytes stay unanswered and the fourth gets its echo.
    if (written.size() == 1 && ++heard == 4) rig.dev.deliver(written, 0.2);
  };
  send();
  EXPECT_EQ(leadByteTimes().size(), 4u);
  EXPECT_EQ(ts.awaitingReply, 1);
  EXPECT_EQ(rig.dev.beeps(), 0);
}

TEST_F(Sending, TheEchoBesideOtherBytesIsNotAnEcho) {
  readyToSend(kHiPacket);
  // Two bytes delivered together form one block. Only a block of exactly one byte can be the echo,
  // even if every byte in it has the right value.
  answerLeadBytesWith(bytes({0x25, 0x25}));
  send();
  EXPECT_EQ(leadByteTimes().size(), 1u) << "a longer block ends the call";
  EXPECT_EQ(rig.dev.writes().size(), 1u) << "nothing more of the frame is written";
  EXPECT_EQ(ts.awaitingReply, 0);
  EXPECT_EQ(ts.packetCount, 1) << "the packet stays pending";
  EXPECT_EQ(rig.dev.beeps(), 0);
}

TEST_F(Sending, ADataBlockDuringTheWaitIsHandledAsIncomingAndThePacketStartsAfreshLater) {
  readyToSend(kHiPacket);
  // A whole frame for this terminal: address 5 in the upper half of the first byte, number 1,
  // length 5, then the five packet bytes.
  const Text incoming = bytes({0x50, 0x01, 0x05, 0x02, 'H', 'I', 'J', 0x03});
  rig.dev.onWrite = [&](std::string_view written) {
    // The write is already in the list when this runs, so a count of 1 means the first lead byte.
    // Later ones get no answer, and the second send() below therefore times out.
    if (written.size() == 1 && leadByteTimes().size() == 1) rig.dev.deliver(incoming, 0.1);
  };
  const double start = rig.dev.now();
  send();

  EXPECT_EQ(rig.dev.writes().size(), 1u);
  EXPECT_EQ(rig.trimmedRow(5), "HIJ") << "the remote unit's message is shown";
  EXPECT_EQ(ts.awaitingReply, 0);
  EXPECT_EQ(ts.packetCount, 1);
  EXPECT_EQ(ts.sendIndex, 1);
  EXPECT_EQ(ts.replyText, "");
  EXPECT_GE(rig.dev.now() - start, 0.5) << "the window runs to its end first";

  // The next attempt at the packet counts ten lead bytes of its own.
  send();
  EXPECT_EQ(leadByteTimes().size(), 11u);
  EXPECT_EQ(ts.packetCount, 0);
  EXPECT_EQ(rig.text(17, 5, 34), "TIME OUT - KL UNIT NOT RESPONDING.");
}

TEST_F(Sending, ALateLoneEchoAfterAnotherBlockStillCompletesTheSend) {
  readyToSend(kHiPacket);
  rig.dev.onWrite = [&](std::string_view written) {
    if (written.size() != 1) return;
    // The same block as in the test before, but here the lone echo follows within the window. The
    // echo decides the outcome: the send completes and the block waits its turn.
    rig.dev.deliver(bytes({0x50, 0x01, 0x05, 0x02, 'H', 'I', 'J', 0x03}), 0.05);
    rig.dev.deliver(written, 0.3);
  };
  send();
  EXPECT_EQ(rig.dev.allWrittenBytes(), bytes({0x25, 0x01, 0x04, 0x02, 'H', 'i', 0x03}));
  EXPECT_EQ(ts.awaitingReply, 1);
  EXPECT_EQ(rig.trimmedRow(5), "") << "the earlier block is not shown during the send";
  EXPECT_TRUE(holdsWholeFrame(ts)) << "it stays held for the main loop";
  EXPECT_EQ(ts.replyText, "");
}

TEST_F(Sending, ASendIndexBeyondTheMessageOnlyClearsAwaitingReply) {
  readyToSend(kHiPacket);
  ts.sendIndex = 2;
  // Each field starts at a value a real send in telemetry mode would change: telemetrySent would
  // become 1 and nextPacketNumber 8.
  ts.awaitingReply = 1;
  ts.telemetryMode = 1;
  ts.telemetrySent = 0;
  ts.nextPacketNumber = 3;
  send();
  EXPECT_EQ(ts.awaitingReply, 0);
  EXPECT_TRUE(rig.dev.writes().empty());
  EXPECT_EQ(ts.telemetrySent, 0);
  EXPECT_EQ(ts.nextPacketNumber, 3);
  EXPECT_EQ(ts.packetCount, 1);
}

TEST_F(Sending, TelemetrySendsNumberEightAndMarksThePacketHandedOver) {
  ts.telemetryMode = 1;
  // Telemetry overrides the running number: 3 is replaced by 8 in the frame and in the state.
  ts.nextPacketNumber = 3;
  readyToSend(kHiPacket);
  send();
  EXPECT_EQ(rig.dev.allWrittenBytes(), bytes({0x25, 0x08, 0x04, 0x02, 'H', 'i', 0x03}));
  EXPECT_EQ(ts.nextPacketNumber, 8);
  EXPECT_EQ(ts.telemetrySent, 1);
  EXPECT_EQ(ts.awaitingReply, 1);
}

TEST_F(Sending, TelemetryMarksThePacketHandedOverEvenAfterATimeOut) {
  ts.telemetryMode = 1;
  unit.acknowledge = false;
  readyToSend(kHiPacket);
  send();
  // The mark says that the packet was dealt with, not that it arrived. It is set although the unit
  // never answered.
  EXPECT_EQ(ts.telemetrySent, 1);
  EXPECT_EQ(ts.nextPacketNumber, 8);
  EXPECT_EQ(ts.packetCount, 0);
}

TEST_F(Sending, OutsideTelemetryEverySendClearsTheTelemetryMark) {
  // Starts at 1 so that the clearing shows. From the default the test could pass without any.
  ts.telemetrySent = 1;
  readyToSend(kHiPacket);
  send();
  EXPECT_EQ(ts.telemetrySent, 0);
}

TEST_F(Sending, OnAClosedPortNothingIsSentAndTheMessageTimesOut) {
  rig.dev.closeSerial();
  readyToSend(kHiPacket);
  send();
  EXPECT_TRUE(rig.dev.writes().empty());
  EXPECT_NE(ts.errorCode, 0);
  EXPECT_EQ(ts.packetCount, 0);
  EXPECT_EQ(rig.text(17, 5, 34), "TIME OUT - KL UNIT NOT RESPONDING.");
}

}  // namespace
}  // namespace kl
