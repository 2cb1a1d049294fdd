/*
 * Checks how bytes from the serial line are cut into reply blocks and how a status reply then
 * changes the screen and the message being sent. The first half delivers bytes at chosen moments
 * of the virtual clock's tick, calls readReply once bytes wait, and compares the block in
 * replyText with what stays held in rxPending. The second half leaves the line out: it puts a
 * reply straight into replyText while a packet is in flight and runs decodeStatusReply. Both
 * halves work on the TerminalState inside the rig, so what one call holds back or counts is the
 * starting point of the next.
 */
#include "core/reply.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/services.h"
#include "device/clock.h"
#include "screen/main_screen.h"
#include "support/rig.h"
#include "support/terminal_fixture.h"

namespace kl {
namespace {

using test::Rig;

// The bytes run from '!' to 'z' and start again after 90, so neighbours always differ and a lost,
// doubled or swapped byte shows up in a comparison.
std::string numberedBytes(size_t count) {
  std::string bytes;
  for (size_t i = 0; i < count; ++i) bytes += static_cast<char>('!' + i % 90);
  return bytes;
}

class ReplyReader : public ::testing::Test {
 protected:
  ReplyReader() { test::openPort(rig); }

  // As every caller does: read only once bytes are waiting.
  void readWhenBytesWait() {
    // The nap lets the virtual clock move on until serial bytes wake it. If none ever come, the
    // run does not finish and the assertion below reports it.
    rig.run([](TerminalState& ts) {
      while (bytesWaiting(ts) == 0) nap(ts, kWakeOnSerial);
      readReply(ts);
    });
    ASSERT_TRUE(rig.finished()) << "nothing arrived to read";
  }

  Rig rig;
};

// The parameter is the time in seconds from the next tick to the reply's first byte.
class PacedReplyPhase : public ReplyReader, public ::testing::WithParamInterface<double> {};

TEST_P(PacedReplyPhase, AReplyPacedAt4800BaudIsReadAsOneBlock) {
  const std::string reply = numberedBytes(20);
  // At ten bits a byte, 4800 baud gives about 2.1 ms a byte, so the 20 bytes need some 42 ms. A
  // late start can carry the reply across a tick, and the reader must go on gathering there.
  rig.dev.deliver(reply, test::delayToAfterNextTick(rig, GetParam()), test::kSecondsPerByteAt4800);
  readWhenBytesWait();
  EXPECT_EQ(rig.ts.replyText, reply);
  EXPECT_EQ(rig.ts.rxPending, "");
  EXPECT_EQ(rig.dev.bytesInFlight(), 0u);
}

// Where in the tick the first byte lands; each leaves more than a byte time before the next tick.
INSTANTIATE_TEST_SUITE_P(StartWithinTheTick, PacedReplyPhase, ::testing::Values(0.001, 0.02, 0.05));

TEST_F(ReplyReader, AReplyWhoseFirstByteLandsJustBeforeATickIsStillOneBlock) {
  // At 4800 baud a byte takes about 2 ms: when the tick comes sooner than the second byte, a
  // settle that ended at the tick would cut a status reply or a data packet in two.
  for (int step = 0; step * 0.0005 < kTickSeconds; ++step) {
    // Steps of 0.5 ms go through the whole tick, so several of them put the first byte less than
    // one byte time before the next tick.
    const double phase = step * 0.0005;
    SCOPED_TRACE(phase);
    const std::string reply = numberedBytes(3);
    rig.dev.deliver(reply, test::delayToAfterNextTick(rig, phase), test::kSecondsPerByteAt4800);
    readWhenBytesWait();
    EXPECT_EQ(rig.ts.replyText, reply);
    // Lets the line go quiet, so that the next phase starts from an idle reader; the delay is
    // worked out anew from the clock each round.
    rig.wait(0.2);
  }
}

TEST_F(ReplyReader, AReplyThatTricklesInEndsWithinATickOfItsLastByte) {
  // Each byte is read as it comes, so the settle runs once after the last byte rather than once
  // for every piece read: a status reply is shown up to a tick sooner.
  for (int step = 0; step * 0.0025 < kTickSeconds; ++step) {
    const double phase = step * 0.0025;
    SCOPED_TRACE(phase);
    const std::string reply = numberedBytes(3);
    const double delay = test::delayToAfterNextTick(rig, phase);
    rig.dev.deliver(reply, delay, test::kSecondsPerByteAt4800);
    // The first byte arrives at the delay itself and the third two byte times later. This must be
    // worked out before the read, which moves the clock.
    const double lastByte = rig.dev.now() + delay + 2 * test::kSecondsPerByteAt4800;
    readWhenBytesWait();
    EXPECT_EQ(rig.ts.replyText, reply);
    // The small allowance is for rounding in the sums of doubles.
    EXPECT_LE(rig.dev.now() - lastByte, kTickSeconds + 1e-9);
    rig.wait(0.2);
  }
}

// The parameter is the baud rate. It sets both the terminal's own setting and how many bytes each
// hand-over holds.
class UsbAdapterPieces : public ReplyReader, public ::testing::WithParamInterface<int> {};

TEST_P(UsbAdapterPieces, AFrameHandedOverEvery16msIsOneBlock) {
  // A USB serial adapter passes on what it holds every 16 ms: a 35-byte frame comes in pieces,
  // and a tick may fall in any of the gaps.
  rig.ts.baudRate = std::to_string(GetParam());
  const double secondsPerByte = 10.0 / GetParam();
  const std::string frame = numberedBytes(35);
  constexpr double kHandOver = 0.016;
  for (int step = 0; step * 0.002 < kTickSeconds; ++step) {
    const double phase = step * 0.002;
    SCOPED_TRACE(phase);
    const double start = test::delayToAfterNextTick(rig, phase);
    size_t sent = 0;
    for (int piece = 1; sent < frame.size(); ++piece) {
      // Counts the bytes that have fully crossed the line by this hand-over, rounded down. At 4800
      // baud that is 7, 15, 23, 30 and then the whole 35, so the pieces are 7, 8, 8, 7 and 5
      // bytes; at 19200 they are 30 and 5.
      const auto onLine = static_cast<size_t>(piece * kHandOver / secondsPerByte);
      const size_t upTo = std::min(frame.size(), onLine);
      // Only what is new since the last hand-over is delivered, as one burst 16 ms after the one
      // before.
      rig.dev.deliver(frame.substr(sent, upTo - sent), start + piece * kHandOver);
      sent = upTo;
    }
    readWhenBytesWait();
    EXPECT_EQ(rig.ts.replyText, frame);
    EXPECT_EQ(rig.dev.bytesInFlight(), 0u);
    rig.wait(0.2);
  }
}

INSTANTIATE_TEST_SUITE_P(Baud, UsbAdapterPieces, ::testing::Values(4800, 19200));

TEST_F(ReplyReader, APauseLongerThanATickEndsTheBlockAndTheRestIsReadNext) {
  const double start = test::delayToAfterNextTick(rig, 0.001);
  rig.dev.deliver("ABCDE", start, test::kSecondsPerByteAt4800);
  // The 0.2 s count from the start of the first part, whose five bytes take about 10 ms, so the
  // line is silent for some 190 ms.
  rig.dev.deliver("FGH", start + 0.2, test::kSecondsPerByteAt4800);
  const double secondPartArrives = rig.dev.now() + start + 0.2;

  readWhenBytesWait();
  EXPECT_EQ(rig.ts.replyText, "ABCDE");
  // Shows that the first call returned during the silence. Matching text alone would not tell a
  // prompt return from one that came just as "FGH" arrived.
  EXPECT_LT(rig.dev.now(), secondPartArrives) << "the reader waited past the pause";

  readWhenBytesWait();
  EXPECT_EQ(rig.ts.replyText, "FGH");
  EXPECT_EQ(rig.ts.rxPending, "");
}

TEST_F(ReplyReader, TheSettleWaitLastsUntilTheNextTickAfterTheLastRead) {
  const double delay = test::delayToAfterNextTick(rig, 0.001);
  // Without a byte time the three bytes land together, so the last read happens at the arrival and
  // the expected end is exactly the first tick after it.
  rig.dev.deliver("\x25\x01\xEE", delay);
  const double arrival = rig.dev.now() + delay;
  readWhenBytesWait();
  EXPECT_EQ(rig.ts.replyText, "\x25\x01\xEE");
  EXPECT_DOUBLE_EQ(rig.dev.now(), nextTickAfter(arrival)) << "one tick of settle, no more";
}

// A block holds at most 35 bytes, so 15 of the 50 stay in rxPending. Held bytes alone do not end
// the wait in readWhenBytesWait: they come out when "vwxyz" arrives half a second later, as one
// block of 20.
TEST_F(ReplyReader, A50ByteBurstGives35ThenThe15HeldInFrontOfTheNextReply) {
  const std::string burst = numberedBytes(50);
  rig.dev.deliver(burst, test::delayToAfterNextTick(rig, 0.001));
  readWhenBytesWait();
  EXPECT_EQ(rig.ts.replyText, burst.substr(0, 35));
  EXPECT_EQ(rig.ts.rxPending, burst.substr(35));

  rig.dev.deliver("vwxyz", 0.5);
  readWhenBytesWait();
  EXPECT_EQ(rig.ts.replyText, burst.substr(35) + "vwxyz");
  EXPECT_EQ(rig.ts.rxPending, "");
}

TEST_F(ReplyReader, FramesBackToBackOnAPacedLineAreHandedOutOneByOne) {
  // The gathering stops once a block is held, while the next frame is still on the line: the
  // rest of that frame joins the byte already held, so each block is one whole frame and none
  // waits for the unit's next reply.
  const std::string first = numberedBytes(35);
  // The letter x does not occur in the first 35 numbered bytes, so a byte that slipped from one
  // frame into the other would be seen.
  const std::string second(35, 'x');
  rig.dev.deliver(first + second, test::delayToAfterNextTick(rig, 0.001),
                  test::kSecondsPerByteAt4800);
  readWhenBytesWait();
  EXPECT_EQ(rig.ts.replyText, first);
  readWhenBytesWait();
  EXPECT_EQ(rig.ts.replyText, second);
  EXPECT_EQ(rig.ts.rxPending, "");
  EXPECT_EQ(rig.dev.bytesInFlight(), 0u);
}

TEST_F(ReplyReader, ALineThatNeverPausesStillHandsOutBlocksWithinAFewTicks) {
  // A byte every 2 ms for 10 s: the settle wait always sees new bytes.
  const std::string flood = numberedBytes(5000);
  // At 2 ms a byte there is new data at every look, so a reader that waited for silence would
  // gather for the full 10 s. The settle must also end once a block is held.
  rig.dev.deliver(flood, 0.001, 0.002);
  std::vector<std::string> blocks;
  double longestCall = 0;
  size_t largestPending = 0;
  rig.run([&](TerminalState& ts) {
    // The bound stops the loop even if calls were to return empty blocks; the normal way out is
    // the return below, once nothing waits and nothing is on its way.
    while (blocks.size() < flood.size()) {
      while (bytesWaiting(ts) == 0) {
        if (rig.dev.bytesInFlight() == 0) return;
        nap(ts, kWakeOnSerial);
      }
      const double before = rig.dev.now();
      readReply(ts);
      longestCall = std::max(longestCall, rig.dev.now() - before);
      // Taken after each call, so it records what was held back once the block had been cut off.
      largestPending = std::max(largestPending, ts.rxPending.size());
      blocks.push_back(ts.replyText);
    }
  });
  ASSERT_TRUE(rig.finished());

  EXPECT_GT(blocks.size(), 50u);
  EXPECT_LE(longestCall, 3 * kTickSeconds) << "a call kept gathering";
  std::string received;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // Only the block that takes the end of the flood may be shorter.
    if (i + 1 < blocks.size()) {
      // 5000 bytes make 142 blocks of 35 with 30 bytes over, so a shorter block is allowed only at
      // the very end.
      EXPECT_EQ(blocks[i].size(), kReplyBlockLength) << "block " << i;
    }
    received += blocks[i];
  }
  // The run can end with bytes still held, since it stops when the line is empty; they belong at
  // the end of the comparison.
  received += rig.ts.rxPending;
  EXPECT_EQ(received, flood) << "bytes lost or reordered below the pending limit";
  EXPECT_LE(largestPending, kRxPendingLimit);
}

TEST_F(ReplyReader, AFloodKeepsOnlyTheNewestBytesPending) {
  // Three times the limit arrives at once, so the older two thirds are dropped. The excess goes
  // before the block is cut: the block starts with the oldest byte kept, not with the first byte
  // of the flood.
  const std::string flood = numberedBytes(3 * kRxPendingLimit);
  rig.dev.deliver(flood);
  readWhenBytesWait();
  const std::string kept = flood.substr(flood.size() - kRxPendingLimit);
  EXPECT_EQ(rig.ts.replyText, kept.substr(0, kReplyBlockLength));
  EXPECT_EQ(rig.ts.rxPending, kept.substr(kReplyBlockLength));
}

TEST_F(ReplyReader, PendingTextIsHandedOutEvenWhenTheReadFails) {
  rig.ts.rxPending = "xyz";
  rig.ts.replyText = "old";
  // With the port closed no byte can ever arrive, so readReply is called directly instead of
  // through readWhenBytesWait. The failed read sets errorCode, but the held bytes still replace
  // the old reply.
  closeSerial(rig.ts);
  rig.run(readReply);
  EXPECT_EQ(rig.ts.replyText, "xyz");
  EXPECT_EQ(rig.ts.rxPending, "");
  EXPECT_NE(rig.ts.errorCode, 0);
}

// A message in flight: packet sendIndex of packetCount waits for its status; the entry area
// shows the busy text and the status column still holds the listing.
class StatusDecoding : public ::testing::Test {
 protected:
  // The leftovers are there to be changed: the old status text must be replaced, and the painted
  // rows and the hidden cursor at column 18 let expectMessageEnded see that the entry area was
  // really cleared.
  StatusDecoding() {
    TerminalState& ts = rig.ts;
    ts.toAddress = 2;
    ts.myAddress = 5;
    ts.nextPacketNumber = 1;
    ts.sendIndex = 1;
    ts.packetCount = 1;
    ts.awaitingReply = 1;
    ts.statusText = "RX OK";  // left by the previous message
    useInverseColors(ts);
    test::paint(rig, 22, 1, "ROW22");
    test::paint(rig, 23, 1, "BUSY SENDING DATA");
    moveCursor(rig.console, 23, 18, false);
  }

  // Takes the place of readReply by setting the block itself, so the tests depend on no timing.
  void decode(std::string reply) {
    rig.ts.replyText = std::move(reply);
    rig.run(decodeStatusReply);
    ASSERT_TRUE(rig.finished());
  }

  // An ended message leaves sendIndex at 1 and packetCount at 0, with rows 22 and 23 blank in
  // inverse colors and a visible cursor back at the start of row 23.
  void expectMessageEnded() {
    EXPECT_EQ(rig.ts.sendIndex, 1);
    EXPECT_EQ(rig.ts.packetCount, 0);
    EXPECT_EQ(rig.ts.awaitingReply, 0);
    EXPECT_EQ(rig.trimmedRow(22), "");
    EXPECT_EQ(rig.trimmedRow(23), "");
    EXPECT_EQ(rig.colors(23, 1), kInverseColors);
    EXPECT_EQ(rig.console.colors, kInverseColors);
    EXPECT_EQ(rig.cursorRow(), 23);
    EXPECT_EQ(rig.cursorColumn(), 1);
    EXPECT_TRUE(rig.cursor().visible);
    EXPECT_EQ(rig.cursor().startLine, 5);
    EXPECT_EQ(rig.cursor().stopLine, 7);
  }

  Rig rig;
};

TEST_F(StatusDecoding, TheLastPacketsRxOkIsShownAndEndsTheMessage) {
  // The packet in flight is the first of one, so its good status is also the last and clears the
  // message. The number still moves on from 1 to 2.
  decode("\x21\x01\xEE");
  EXPECT_EQ(rig.text(16, 62, 5), "RX OK");
  EXPECT_EQ(rig.colors(16, 62), kInverseColors);
  EXPECT_EQ(rig.ts.nextPacketNumber, 2);
  EXPECT_EQ(rig.ts.statusText, "RX OK");
  EXPECT_EQ(rig.ts.replyText, "");
  EXPECT_EQ(rig.dev.beeps(), 0);
  expectMessageEnded();
}

// One reply and what it must do. fault marks the codes that end the message with a beep, and that
// includes the normal end of a broadcast.
struct StatusCase {
  const char* name;
  uint8_t firstByte;
  uint8_t status;
  bool broadcast;
  const char* text;
  // From column 62 to column 80 there are 19 places, so the remote fault's text goes to the start
  // of the next row.
  int row;  // where the text lands: 22 characters do not fit from column 62
  int column;
  bool fault;
};

void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class StatusTable : public StatusDecoding, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusTable, ShowsItsTextAndFaultsEndTheMessageEvenWithPacketsLeft) {
  const StatusCase& c = GetParam();
  rig.ts.broadcastMode = c.broadcast ? 1 : 0;
  // With packet 1 of 3 in flight, a good status must move on to packet 2, while a fault must drop
  // the two that are left.
  rig.ts.packetCount = 3;
  decode(std::string{static_cast<char>(c.firstByte), '\x01', static_cast<char>(c.status)});

  const std::string text = c.text;
  EXPECT_EQ(rig.ts.statusText, text);
  EXPECT_EQ(rig.text(c.row, c.column, static_cast<int>(text.size())), text);
  if (c.row != 16) {
    EXPECT_EQ(rig.text(16, 62, 19), std::string(19, ' '));
  }
  EXPECT_EQ(rig.ts.nextPacketNumber, 2);
  EXPECT_EQ(rig.ts.awaitingReply, 0);
  if (c.fault) {
    EXPECT_EQ(rig.dev.beeps(), 1);
    expectMessageEnded();
  } else {
    EXPECT_EQ(rig.dev.beeps(), 0);
    EXPECT_EQ(rig.ts.sendIndex, 2) << "the next packet goes out on the next pass";
    EXPECT_EQ(rig.ts.packetCount, 3);
    EXPECT_EQ(rig.text(23, 1, 17), "BUSY SENDING DATA");
    EXPECT_FALSE(rig.cursor().visible);
  }
}

// Codes 225 to 233 give the digit as code minus 224, so 227 reads "ON 3". For 221 the low half of
// the first byte decides: 18 is 0x12 and 34 is 0x22, both ending in 2, the address sent to, hence
// REMOTE. 33 is 0x21, where the 2 in the high half does not count. In broadcast mode the first
// byte makes no difference.
INSTANTIATE_TEST_SUITE_P(
    Codes, StatusTable,
    ::testing::Values(
        StatusCase{"RxOk", 0x25, 238, false, "RX OK", 16, 62, false},
        StatusCase{"RxOkOn1", 0x25, 225, false, "RX OK ON 1", 16, 62, false},
        StatusCase{"RxOkOn3", 0x25, 227, false, "RX OK ON 3", 16, 62, false},
        StatusCase{"RxOkOn9", 0x25, 233, false, "RX OK ON 9", 16, 62, false},
        StatusCase{"FaultLowHalf", 18, 221, false, "RF LINK FAULT (REMOTE)", 17, 1, true},
        StatusCase{"FaultHighHalf", 33, 221, false, "RF LINK FAULT", 16, 62, true},
        StatusCase{"FaultBothHalves", 34, 221, false, "RF LINK FAULT (REMOTE)", 17, 1, true},
        StatusCase{"FaultNeitherHalf", 0x35, 221, false, "RF LINK FAULT", 16, 62, true},
        StatusCase{"BroadcastByteZero", 0x00, 221, true, "BROADCAST FINISHED", 16, 62, true},
        StatusCase{"BroadcastAnyByte", 0x22, 221, true, "BROADCAST FINISHED", 16, 62, true}),
    [](const auto& info) { return std::string{info.param.name}; });

class UnknownStatus : public StatusDecoding, public ::testing::WithParamInterface<uint8_t> {};

// The packet number and the screen part ways here: the number advances and the reply is used up,
// but awaitingReply stays 1, so the packet is neither finished nor followed by another.
TEST_P(UnknownStatus, ShowsNothingAndLeavesThePacketInFlight) {
  decode(std::string{'\x25', '\x01', static_cast<char>(GetParam())});
  EXPECT_EQ(rig.ts.statusText, "");
  EXPECT_EQ(rig.text(16, 62, 19), std::string(19, ' '));
  EXPECT_EQ(rig.ts.awaitingReply, 1);
  EXPECT_EQ(rig.ts.sendIndex, 1);
  EXPECT_EQ(rig.ts.packetCount, 1);
  EXPECT_EQ(rig.ts.nextPacketNumber, 2) << "the number moves on all the same";
  EXPECT_EQ(rig.ts.replyText, "");
  EXPECT_EQ(rig.text(23, 1, 17), "BUSY SENDING DATA");
  EXPECT_EQ(rig.dev.beeps(), 0);
}

// The values sit at the edges of the known codes: 224 and 234 around the range 225 to 233, 237 and
// 239 around 238, and 220 just below 221.
INSTANTIATE_TEST_SUITE_P(Codes, UnknownStatus, ::testing::Values(224, 234, 237, 239, 220, 0));

// Ordinary numbers go round from 1 to 7 and skip 0. The telemetry number 8 lies outside that round
// and moves to 9 instead of wrapping.
TEST_F(StatusDecoding, ThePacketNumberWrapsFrom7To1AndATelemetryReplyMovesItTo9) {
  const std::vector<std::pair<int, int>> steps = {{1, 2}, {6, 7}, {7, 1}, {8, 9}};
  for (const auto& [before, after] : steps) {
    rig.ts.nextPacketNumber = static_cast<int16_t>(before);
    // Each decode clears the flag, so it is set again for the next step to have a packet in
    // flight.
    rig.ts.awaitingReply = 1;
    decode(std::string{'\x25', static_cast<char>(before), '\xEE'});
    EXPECT_EQ(rig.ts.nextPacketNumber, after) << "from " << before;
  }
}

TEST_F(StatusDecoding, AThreePacketMessageShowsEachStatusOnItsPacketsRow) {
  rig.ts.packetCount = 3;
  for (int packet = 1; packet <= 3; ++packet) {
    rig.ts.awaitingReply = 1;
    decode(std::string{'\x25', static_cast<char>(packet), '\xEE'});
    // Packets 1, 2 and 3 show on rows 16, 17 and 18.
    EXPECT_EQ(rig.text(15 + packet, 62, 5), "RX OK") << "packet " << packet;
    if (packet < 3) {
      EXPECT_EQ(rig.ts.sendIndex, packet + 1);
      EXPECT_EQ(rig.ts.packetCount, 3);
      EXPECT_EQ(rig.ts.awaitingReply, 0);
    }
  }
  EXPECT_EQ(rig.ts.nextPacketNumber, 4);
  expectMessageEnded();
}

TEST_F(StatusDecoding, APacketBeyondTheThirdRowGetsNoTextButStillCounts) {
  rig.ts.sendIndex = 4;
  rig.ts.packetCount = 5;
  // Row 19 is where a fourth packet's text would fall by the same rule. Filling every column with
  // dots shows up a stray blank as well as a stray text.
  for (int row = 16; row <= 19; ++row) test::paint(rig, row, 1, std::string(80, '.'));
  decode("\x25\x01\xEE");
  for (int row = 16; row <= 19; ++row) EXPECT_EQ(rig.row(row), std::string(80, '.'));
  EXPECT_EQ(rig.ts.sendIndex, 5);
  EXPECT_EQ(rig.ts.awaitingReply, 0);
}

}  // namespace
}  // namespace kl
