/*
 * Runs the main loop against a simulated device and checks what it does with keys, incoming blocks
 * and packets in flight. Each test sets state in `rig.ts`, starts the loop, then feeds it keys or
 * bytes; the loop is still running when the checks read the state, the screen and the device. A
 * scripted unit on the same device answers the packets sent, unless a test silences it or delivers
 * the reply itself. Options that must hold from the first pass, such as telemetry mode, are set
 * before `start()`.
 */
#include "core/main_loop.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/reply.h"
#include "core/services.h"
#include "device/clock.h"
#include "support/rig.h"
#include "support/scripted_unit.h"
#include "support/terminal_fixture.h"

namespace kl {
namespace {

using test::Rig;
using Messages = std::vector<std::string>;

// An incoming packet for unit 5 that opens a message (STX, nothing more): it shows nothing, but
// leaves an incoming message open.
const std::string kOpeningPacket{"\x50\x01\x01\x02", 4};

class MainLoop : public ::testing::Test {
 protected:
  MainLoop() {
    test::openPort(rig);
    rig.ts.myAddress = 5;
  }
  void start() {
    rig.runMainLoop();
    // The loop must still be running here. A fatal failure in a helper leaves only the helper, so
    // the test body would go on after it.
    ASSERT_FALSE(rig.finished());
  }
  // Packet 1 of `count` is on the line and waits for its status (the loop must be waiting).
  void putPacketInFlight(int count = 1) {
    TerminalState& ts = rig.ts;
    // Slot 1 opens the message with STX and slot 2 closes it with ETX. Slot 2 is filled even when
    // `count` is 1; `packetCount` alone decides whether it belongs to the message.
    ts.packetSlots[1] = "\x02" + std::string(31, 'a');
    ts.packetSlots[2] = std::string(8, 'b') + "\x03";
    ts.packetCount = static_cast<int16_t>(count);
    ts.sendIndex = 1;
    ts.nextPacketNumber = 1;
    ts.awaitingReply = 1;
  }

  Rig rig;
  // Declared after `rig` because it is built on `rig.dev`: members are constructed in this order
  // and destroyed in reverse.
  test::ScriptedUnit unit{rig.dev};
};

TEST_F(MainLoop, WithAPacketInFlightEditingKeysAreLostWhileTheOtherKeysAct) {
  start();
  rig.type("XY");
  putPacketInFlight();
  rig.press({"A", keys::kDel, keys::kBackspace, keys::kEnter, keys::kF1});
  EXPECT_EQ(rig.ts.messageLine, "XY");
  EXPECT_EQ(rig.trimmedRow(23), "XY");
  EXPECT_TRUE(rig.dev.writes().empty());
  EXPECT_EQ(rig.dev.keysQueued(), 0u) << "dropped, not kept for later";
  EXPECT_EQ(rig.ts.awaitingReply, 1);

  // Mode keys take effect at once, yet the packet must stay in flight: `awaitingReply` is checked
  // again after both.
  rig.press(keys::kAltB);
  EXPECT_EQ(rig.ts.broadcastMode, 1);
  rig.press(keys::kCtrlT);
  EXPECT_EQ(rig.ts.telemetryMode, 1);
  EXPECT_EQ(rig.ts.awaitingReply, 1);

  // ESC gives the message up without any status, which clears both the wait and the packet count.
  // The text typed earlier survives, so Z is appended to XY.
  rig.press(keys::kEsc);
  EXPECT_EQ(rig.ts.awaitingReply, 0);
  EXPECT_EQ(rig.ts.packetCount, 0);
  rig.type("Z");
  EXPECT_EQ(rig.ts.messageLine, "XYZ") << "the line takes keys again once ESC freed it";
}

TEST_F(MainLoop, EscBlanksTheEntryRowsButKeepsTheTypedText) {
  start();
  rig.type("HEL");
  rig.press(keys::kEsc);
  EXPECT_EQ(rig.ts.messageLine, "HEL");
  EXPECT_EQ(rig.trimmedRow(22), "");
  EXPECT_EQ(rig.trimmedRow(23), "");
  EXPECT_EQ(rig.cursorRow(), 23);
  EXPECT_EQ(rig.cursorColumn(), 1);
  EXPECT_TRUE(rig.cursor().visible);
  EXPECT_EQ(rig.console.colors, kInverseColors);
  EXPECT_EQ(rig.ts.sendIndex, 1);

  // The screen and the text part ways here: the echo restarts at column 1 of the blanked row and
  // shows only LO, while `messageLine` still holds HEL in front of it. Enter sends the whole text.
  rig.type("LO");
  EXPECT_EQ(rig.ts.messageLine, "HELLO");
  EXPECT_EQ(rig.trimmedRow(23), "LO");
  rig.press(keys::kEnter);
  EXPECT_EQ(test::messagesReceived(unit), Messages{"HELLO"});
}

TEST_F(MainLoop, AStatusShapedBlockReadWhileIdleIsNotDecoded) {
  start();
  // Three bytes with the expected number 1 and the RX OK code 0xEE: the same block is decoded when
  // a packet is in flight, so only the idle state keeps it from counting here.
  rig.dev.deliver("\x25\x01\xEE", 0.1);
  rig.resume();
  EXPECT_EQ(rig.dev.bytesInFlight(), 0u) << "the block was read";
  EXPECT_EQ(rig.ts.nextPacketNumber, 1);
  EXPECT_EQ(rig.ts.statusText, "");
  EXPECT_EQ(rig.trimmedRow(16), "");
}

struct BlockInFlight {
  const char* name;
  std::string block;
  bool decoded;   // taken as the packet's status
  bool incoming;  // handed to the incoming messages
};

// GoogleTest finds this by argument type and prints the case name in failures instead of the raw
// bytes of the struct.
void PrintTo(const BlockInFlight& c, std::ostream* os) {
  *os << c.name;
}

class BlocksInFlight : public MainLoop, public ::testing::WithParamInterface<BlockInFlight> {};

TEST_P(BlocksInFlight, OnlyAThreeByteBlockWithTheExpectedNumberIsTheStatus) {
  const BlockInFlight& c = GetParam();
  start();
  putPacketInFlight();
  rig.dev.deliver(c.block, 0.1);
  rig.resume();
  EXPECT_EQ(rig.dev.bytesInFlight(), 0u);
  EXPECT_EQ(rig.ts.rxMessageOpen, c.incoming ? 1 : 0);
  if (c.decoded) {
    EXPECT_EQ(rig.text(16, 62, 5), "RX OK");
    EXPECT_EQ(rig.ts.awaitingReply, 0);
    EXPECT_EQ(rig.ts.nextPacketNumber, 2);
  } else {
    // These columns must still be blank, so a rejected block leaves no trace in the status column
    // either.
    EXPECT_EQ(rig.text(16, 62, 5), "     ");
    EXPECT_EQ(rig.ts.awaitingReply, 1) << "the packet stays in flight";
    EXPECT_EQ(rig.ts.nextPacketNumber, 1);
  }
}

// Each rejected case breaks one condition. WrongNumber has the right length but carries 2 while 1
// is expected; FourBytes carries the expected number 1, so only its length rules it out.
INSTANTIATE_TEST_SUITE_P(Blocks, BlocksInFlight,
                         ::testing::Values(BlockInFlight{"Status", "\x25\x01\xEE", true, false},
                                           BlockInFlight{"WrongNumber", "\x25\x02\xEE", false,
                                                         false},
                                           BlockInFlight{"FourBytes", kOpeningPacket, false, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(MainLoop, InTheMessageThatAStatusFreesTheLineTheKeyOfThatPassIsTyped) {
  start();
  putPacketInFlight(2);
  // Status and key are both waiting when the pass begins.
  rig.dev.deliver("\x25\x01\xEE", 0.1);
  rig.dev.pressKeyAfter(0.1, "Z");
  unit.statusCode.reset();  // packet 2 stays unanswered
  rig.resume();

  // RX OK fills columns 62 to 66 and the cursor is left behind it, so Z lands in column 67 instead
  // of on the entry row.
  EXPECT_EQ(rig.text(16, 62, 6), "RX OKZ") << "echoed after the status text";
  EXPECT_EQ(rig.ts.messageLine, "Z");
  // Packet 1 was put in flight by hand and never reached the unit, so the one text it holds is
  // packet 2.
  ASSERT_EQ(unit.packetTexts.size(), 1u) << "the next packet followed";
  EXPECT_EQ(unit.packetTexts[0], rig.ts.packetSlots[2]);
  EXPECT_EQ(unit.packetNumbers, std::vector<int>{2});
}

TEST_F(MainLoop, AThreePacketMessageIsAnsweredRowByRowAndEnds) {
  const std::string line = test::repeatedText("0123456789", 70);
  start();
  rig.type(line);
  rig.press(keys::kEnter);

  EXPECT_EQ(test::messagesReceived(unit), Messages{line});
  EXPECT_EQ(unit.packetNumbers, (std::vector<int>{1, 2, 3}));
  // Packet 1 reports on row 16, packet 2 on row 17 and packet 3 on row 18. The sixth character
  // must be blank, which rules out a longer text such as RX OK ON 1.
  for (int row = 16; row <= 18; ++row) EXPECT_EQ(rig.text(row, 62, 6), "RX OK ") << row;
  EXPECT_EQ(rig.ts.nextPacketNumber, 4);
  EXPECT_EQ(rig.ts.packetCount, 0);
  EXPECT_EQ(rig.trimmedRow(23), "") << "the busy text went with the end of the message";
  EXPECT_EQ(rig.cursorRow(), 23);
  EXPECT_EQ(rig.cursorColumn(), 1);
  EXPECT_TRUE(rig.cursor().visible);

  // Each later lead byte leaves as soon as the status before it has been read.
  std::vector<double> leadTimes;
  for (const auto& write : rig.dev.writes()) {
    // A write of one byte is a packet's lead byte; longer writes are the packet data. Both lists
    // are in sending order, so equal indexes belong to the same packet.
    if (write.bytes.size() == 1) leadTimes.push_back(write.time);
  }
  ASSERT_EQ(leadTimes.size(), 3u);
  std::vector<double> dataTimes;
  for (const auto& write : rig.dev.writes()) {
    if (write.bytes.size() > 1) dataTimes.push_back(write.time);
  }
  for (size_t i = 1; i < leadTimes.size(); ++i) {
    // The status to packet i arrives `statusDelay` after its data was written. For i = 1, the lead
    // byte of packet 2 is measured against the data of packet 1.
    const double statusArrives = dataTimes[i - 1] + unit.statusDelay;
    EXPECT_LE(leadTimes[i] - statusArrives, 2 * kTickSeconds) << "packet " << i + 1;
  }
}

class FaultMidMessage : public MainLoop, public ::testing::WithParamInterface<uint8_t> {};

TEST_P(FaultMidMessage, AFaultStatusDropsTheRestOfTheMessage) {
  unit.statusCode = 0xDD;
  unit.statusFirstByte = GetParam();
  start();
  rig.type(test::repeatedText("0123456789", 70));
  rig.press(keys::kEnter);
  // One lead byte means that packets 2 and 3 were never even announced.
  EXPECT_EQ(unit.leadBytes, 1);
  // The text has 13 characters; the 14th must be blank, so the longer (REMOTE) wording would fail
  // here.
  EXPECT_EQ(rig.text(16, 62, 14), "RF LINK FAULT ");
  EXPECT_EQ(rig.dev.beeps(), 1);
  EXPECT_EQ(rig.ts.packetCount, 0);
  EXPECT_EQ(rig.ts.awaitingReply, 0);
  EXPECT_EQ(rig.trimmedRow(23), "");
}

// 0x21: TO unit 2 in the high half; 0x35: neither half names it, still a fault.
INSTANTIATE_TEST_SUITE_P(FirstBytes, FaultMidMessage, ::testing::Values(0x21, 0x35));

TEST_F(MainLoop, TelemetryEndsTheMessageInThePassAfterItsFirstPacket) {
  rig.ts.telemetryMode = 1;
  start();
  // Enter is not pressed: in telemetry mode typing alone gets the packet sent.
  rig.type(test::repeatedText("ABCDEFGHIJ", 30));

  EXPECT_EQ(unit.leadBytes, 1);
  EXPECT_EQ(rig.ts.packetCount, 0);
  EXPECT_EQ(rig.ts.awaitingReply, 0);
  EXPECT_EQ(rig.ts.telemetrySent, 0);
  EXPECT_EQ(rig.ts.sendIndex, 1);
  for (int row = 16; row <= 19; ++row) EXPECT_EQ(rig.trimmedRow(row), "") << row;
  EXPECT_EQ(rig.trimmedRow(23), "");
  EXPECT_EQ(rig.cursorRow(), 23);
  EXPECT_EQ(rig.cursorColumn(), 1);
  EXPECT_EQ(rig.console.colors, kInverseColors);
  // The status came after the break: handed to the incoming messages, not decoded.
  EXPECT_EQ(rig.dev.bytesInFlight(), 0u);
  // The telemetry packet goes out under number 8. Decoding its status would have moved this to 9,
  // as the next test shows.
  EXPECT_EQ(rig.ts.nextPacketNumber, 8);
}

TEST_F(MainLoop, ATelemetryStatusAlreadyWaitingIsDecodedBeforeTheBreakBlanksIt) {
  rig.ts.telemetryMode = 1;
  // With no delay the status is already on the line when the next pass begins, so it is read
  // before that pass ends the message.
  unit.statusDelay = 0;
  start();
  rig.type(test::repeatedText("ABCDEFGHIJ", 30));
  EXPECT_EQ(rig.ts.nextPacketNumber, 9);
  EXPECT_EQ(rig.ts.statusText, "RX OK");
  EXPECT_EQ(rig.trimmedRow(16), "") << "the break blanked the sent window after the status";
}

TEST_F(MainLoop, RestartScreenDiscardsTheWaitingBytesAndParksTheCursor) {
  // Bytes already taken off the line are kept by a restart, unlike those still waiting on it. The
  // row and column are set away from 5 and 1 so that the reset shows.
  rig.ts.rxPending = "held";
  rig.ts.rxRow = 9;
  rig.ts.rxColumn = 7;
  rig.ts.packetSlots[3] = "old";
  rig.dev.deliver(kOpeningPacket + "\x25\x01\xEE");
  // Calls the restart step alone instead of the whole loop, so the run is expected to finish.
  rig.run([](TerminalState& ts) { enterLoop(ts, LoopEntry::restartScreen); });
  ASSERT_TRUE(rig.finished());
  EXPECT_EQ(rig.dev.bytesInFlight(), 0u);
  EXPECT_EQ(rig.ts.replyText, "");
  EXPECT_EQ(rig.ts.rxPending, "held");
  EXPECT_EQ(rig.ts.rxRow, 5);
  EXPECT_EQ(rig.ts.rxColumn, 1);
  EXPECT_EQ(rig.ts.packetSlots[3], "");
  EXPECT_EQ(rig.trimmedRow(4), "MESSAGES RECEIVED");
  EXPECT_EQ(rig.cursorRow(), 23);
  EXPECT_EQ(rig.cursorColumn(), 1);
  EXPECT_TRUE(rig.cursor().visible);
  EXPECT_EQ(rig.cursor().startLine, 5);
  EXPECT_EQ(rig.cursor().stopLine, 7);
}

TEST_F(MainLoop, BytesThatArriveDuringTheHelpPageAreDiscardedByTheRestart) {
  start();
  putPacketInFlight();
  rig.press(keys::kAltH);
  // Either frame would leave a mark if it were handled: the first opens an incoming message, the
  // second is the status that packet 1 waits for.
  rig.dev.deliver(kOpeningPacket + "\x25\x01\xEE");
  rig.wait(0.2);
  rig.press("x");
  EXPECT_EQ(rig.trimmedRow(4), "MESSAGES RECEIVED");
  EXPECT_EQ(rig.dev.bytesInFlight(), 0u);
  EXPECT_EQ(rig.ts.rxMessageOpen, 0) << "the incoming packet was not handled";
  EXPECT_EQ(rig.ts.nextPacketNumber, 1) << "the status was not decoded";
  EXPECT_EQ(rig.trimmedRow(16), "");
  EXPECT_EQ(rig.ts.messageLine, "") << "the key that closed the page is not typed";
}

TEST_F(MainLoop, KeysAreStillServedOnALineThatNeverPauses) {
  start();
  // Noise for no unit: a byte every 2 ms for 10 s.
  rig.dev.deliver(std::string(5000, '\xFF'), 0.0, 0.002);
  rig.dev.pressKeyAfter(1.0, "A");
  std::string seenAt1_3;
  // The screen is sampled 0.3 s after the key, while the noise still has seconds to run. The check
  // on `messageLine` at the end would pass even if the key had waited for the line to fall quiet.
  rig.dev.schedule(1.3, [&] { seenAt1_3 = rig.text(23, 1, 1); });
  rig.resume();
  EXPECT_EQ(seenAt1_3, "A") << "the key waited for the noise to end";
  EXPECT_EQ(rig.ts.messageLine, "A");
  EXPECT_EQ(rig.dev.bytesInFlight(), 0u);
  EXPECT_LE(rig.ts.rxPending.size(), kRxPendingLimit);
}

}  // namespace
}  // namespace kl
