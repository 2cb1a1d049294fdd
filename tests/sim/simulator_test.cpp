/*
 * Plays the terminal's side of the line against one simulated unit and checks the bytes that come
 * back, their times, the remote units' records and the trace. Time is a number: `Line` hands the
 * simulator a moment and some bytes, lets it run to a later moment, and moves what it put out for
 * unit 0 into `got`. The tests then ask for a window of `got`, cut into blocks at the pauses, and
 * compare it with frames built by the codec. Steps go in rising time, since `Line` holds one
 * simulator state that moves forward. Exact comparisons of time rest on a byte being stamped when
 * its last bit is in, ten bit times after it began.
 */
#include "sim/simulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <set>

#include "link/codec.h"
#include "sim/trace.h"
#include "support/bytes.h"

namespace kl::sim {
namespace {

// About 0.0549 s. It lies between the two pauses that matter here: 2.08 ms from byte to byte at
// 4800 baud, and the 0.15 s between frames that `baseOptions` sets. That is why bytes of one frame
// stay together and frames come apart.
constexpr double kTick = 65536.0 / 1193182.0;  // the terminal's clock step

using test::bytes;

const Bytes kPoll = bytes({0x00, 0x00, 0x01, 0x31});

// The times are far enough apart to tell replies from each other: a status comes after 0.1 s, the
// echo at least 0.3 s later. The frame gap must stay longer than `kTick`, or `blocksIn` would
// merge two frames into one block. The rest are defaults the tests lean on: address 1, 4800 baud,
// remote units 2 and 3.
SimOptions baseOptions() {
  SimOptions o;
  o.radioTime = 0.1;
  o.frameGap = 0.15;
  o.echoDelay = 0.3;
  return o;
}

// `start` and `end` are the stamps of the first and the last chunk, so `start` is already one byte
// time after the sending began. Expected starts therefore carry an extra 10.0 / baud.
struct Block {
  double start = 0;
  double end = 0;
  Bytes bytes;
};

// The terminal's side of the line: what it writes, and every byte it gets with its time.
struct Line {
  SimState st;
  // Grows through the whole test and is not cleared, so each check has to pick its own window or
  // remember an earlier size. The order is the order of arrival, which `blocksIn` relies on.
  std::vector<LineChunk> got;
  std::vector<std::pair<double, double>> handshakes;  // lead byte written, rest written

  explicit Line(const SimOptions& o = baseOptions()) : st(makeSimState(o)) {}

  // The queue is emptied after the move; otherwise the next call would add the same chunks again
  // as empty ones.
  void collect() {
    for (auto& c : st.units[0].toTerminal) got.push_back(std::move(c));
    st.units[0].toTerminal.clear();
  }
  void write(double t, const Bytes& b) {
    receiveFromTerminal(st, t, b);
    collect();
  }
  void runTo(double t) {
    advanceTo(st, t);
    collect();
  }
  // Runs a command line as a user would type it. A line that does not parse fails the test and
  // leaves this helper only; the test itself goes on without the command.
  void control(double t, const std::string& line) {
    ControlCommand command;
    std::string error;
    ASSERT_TRUE(parseControlCommand(line, command, error)) << error;
    applyControl(st, t, command, line);
    collect();
  }

  // Blocks as the terminal's reply reader gathers them: a pause of a clock tick ends one.
  std::vector<Block> blocksIn(double from, double to, double quiet = kTick) const {
    std::vector<Block> blocks;
    for (const auto& c : got) {
      // The window takes in `from` and leaves out `to`, so windows that meet share no byte. A
      // window that opens inside a frame yields only the rest of that frame, so callers start just
      // after the last byte they want to skip.
      if (c.time < from || c.time >= to) continue;
      // The pause is measured from the last byte of the block, not from its start, so a long frame
      // is not cut. At 4800 baud, bytes at 1.000 and 1.002 join, while one at 1.150 opens a new
      // block.
      if (blocks.empty() || c.time - blocks.back().end > quiet) {
        blocks.push_back(Block{c.time, c.time, {}});
      }
      blocks.back().bytes += c.bytes;
      blocks.back().end = c.time;
    }
    return blocks;
  }
  // Pauses are dropped here: two frames in the window come out as one run of bytes. Use `blocksIn`
  // where the number of frames matters.
  Bytes bytesIn(double from, double to) const {
    Bytes out;
    for (const auto& b : blocksIn(from, to)) out += b.bytes;
    return out;
  }

  // The terminal's handshake: the lead byte alone, the rest once the echo has come. Returns when
  // the rest was written, or nothing when no echo came within half a second.
  std::optional<double> sendPacket(double t, uint8_t lead, int number, const Bytes& text) {
    // Taken before the write, so that an equal byte from an earlier handshake is not mistaken for
    // this echo.
    const size_t seen = got.size();
    write(t, Bytes(1, static_cast<char>(lead)));
    while (st.now < t + 0.5) {
      // Goes from event to event. An idle simulator reports an infinite next event, and the limit
      // of half a second keeps the step finite and ends the loop.
      runTo(std::min(nextEventTime(st), t + 0.5));
      for (size_t i = seen; i < got.size(); ++i) {
        if (got[i].bytes == Bytes(1, static_cast<char>(lead))) {
          // The rest follows 1 ms after the echo. The tests that compute `*sent` exactly include
          // this 0.001.
          const double at = got[i].time + 0.001;
          runTo(at);
          // The lead byte is already on the line, so the packet goes out without its first byte;
          // sending it twice would shift every field after it.
          write(at, buildDataPacket(lead, number, text).substr(1));
          handshakes.emplace_back(t, at);
          return at;
        }
      }
    }
    return std::nullopt;
  }
  // The first block from `from` on, once a clock tick has passed without more bytes.
  std::optional<Block> awaitBlock(double from, double limit) {
    for (;;) {
      const auto blocks = blocksIn(from, 1e300);
      double target = limit;
      if (!blocks.empty()) {
        // The extra microsecond puts the moment past the pause that `blocksIn` allows, so a byte
        // arriving later opens a new block and cannot change the one returned.
        const double done = blocks[0].end + kTick + 1e-6;
        if (st.now >= done) return blocks[0];
        target = std::min(target, done);
      }
      // Tested after the finished block, so one that is complete exactly at the limit still
      // counts. A block whose closing pause has not yet passed at the limit gives nothing.
      if (st.now >= limit) return std::nullopt;
      runTo(std::min(nextEventTime(st), target));
    }
  }
  // A whole message from the terminal, each packet after the status of the one before.
  // `think`: how long the terminal takes to send the next lead byte after a status.
  std::vector<Block> sendMessage(double t, uint8_t lead, int firstNumber, const Bytes& message,
                                 double think = 0) {
    std::vector<Block> statuses;
    int number = firstNumber;
    for (const Bytes& text : cutIntoPacketTexts(message)) {
      const auto sent = sendPacket(t, lead, number, text);
      // A missing echo or status ends the message early, and the caller sees fewer statuses than
      // packets. Tests compare the two counts before they look at the statuses.
      if (!sent) break;
      const auto status = awaitBlock(*sent, *sent + 3.0);
      if (!status) break;
      statuses.push_back(*status);
      t = st.now + think;
      runTo(t);
      // Packet numbers run from 1 to 7 and start again: 6 % 7 + 1 is 7, and 7 % 7 + 1 is 1. Zero
      // is not reached.
      number = number % 7 + 1;
    }
    return statuses;
  }
};

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// ---------------------------------------------------------------------------------------------

TEST(SimUnit, AnswersTheAddressPollWithItsAddressWithinHalfASecond) {
  for (int address = 1; address <= 15; ++address) {
    SimOptions o = baseOptions();
    o.address = address;
    // The loop also gives the unit the addresses 2 and 3, which the default remote units have.
    o.remotes.clear();
    Line line(o);
    line.write(1.0, kPoll);
    line.runTo(2.0);
    const auto blocks = line.blocksIn(1.0, 2.0);
    ASSERT_EQ(blocks.size(), 1u) << address;
    EXPECT_EQ(blocks[0].bytes, buildAddressReply(address));
    EXPECT_EQ(blocks[0].bytes.size(), 5u);
    EXPECT_EQ(unitAddressFromReply(blocks[0].bytes), address);
    // The last byte must be in one clock tick before the half second is over, because the terminal
    // knows the block has ended only after that pause.
    EXPECT_LT(blocks[0].end, 1.5 - kTick);
  }
  EXPECT_EQ(buildAddressReply(1), bytes({0x00, 0x11, 0x00, 0x31, 0x35}));
}

TEST(SimUnit, PacesWhatItSendsAtTenBitsAByte) {
  for (int baud : {4800, 9600, 19200}) {
    SimOptions o = baseOptions();
    o.baud = baud;
    Line line(o);
    line.write(1.0, kPoll);
    line.runTo(2.0);
    ASSERT_EQ(line.got.size(), 5u);
    // Ten bit times: 2.08 ms at 4800 baud, 0.52 ms at 19200. The first byte lands one byte time
    // after the unit has finished with the command, the others one byte time apart.
    const double byteTime = 10.0 / baud;
    EXPECT_NEAR(line.got[0].time, 1.0 + kCommandTime + byteTime, 1e-9);
    for (size_t i = 1; i < line.got.size(); ++i) {
      EXPECT_NEAR(line.got[i].time - line.got[i - 1].time, byteTime, 1e-9) << baud;
    }
  }
}

TEST(SimUnit, DeliversEachFrameInOnePieceWhenAskedWithoutChangingItsTimeOnTheLine) {
  SimOptions o = baseOptions();
  o.wholeFrames = true;
  o.talkInterval = 1.0;
  // Without radio time the talk due at 1.0 s starts on the line at 1.0 s, so the stamp checked
  // below holds nothing but the length of the frame.
  o.radioTime = 0;
  Line line(o);
  line.write(0.1, kPoll);
  line.runTo(1.5);
  ASSERT_EQ(line.got.size(), 2u);
  EXPECT_EQ(line.got[0].bytes, buildAddressReply(1));
  // A frame in one piece carries the stamp of its last byte: five bytes at 4800 baud take 10.4 ms.
  EXPECT_NEAR(line.got[0].time, 0.1 + kCommandTime + 5 * 10.0 / 4800, 1e-9);
  const Bytes talk = line.got[1].bytes;
  EXPECT_TRUE(acceptIncomingPacket(talk, 1));
  EXPECT_NEAR(line.got[1].time, 1.0 + static_cast<double>(talk.size()) * 10.0 / 4800, 1e-9);
}

TEST(SimUnit, FollowsTheSpeedTheTerminalSetsOnTheLine) {
  Line line;
  lineSpeedSeen(line.st, 0.5, 19200);
  line.write(1.0, kPoll);
  line.runTo(2.0);
  ASSERT_EQ(line.got.size(), 5u);
  EXPECT_NEAR(line.got[1].time - line.got[0].time, 10.0 / 19200, 1e-9);
  EXPECT_EQ(line.bytesIn(1.0, 2.0), buildAddressReply(1));
  EXPECT_NE(joined(line.st.trace).find("line speed 19200 baud, set by the terminal"),
            std::string::npos);
}

TEST(SimUnit, AtAFixedSpeedBytesAtAnotherSpeedAreGarbledBothWays) {
  SimOptions o = baseOptions();
  o.followBaud = false;
  Line line(o);
  lineSpeedSeen(line.st, 0.5, 9600);
  line.write(1.0, kPoll);
  line.runTo(2.0);
  EXPECT_EQ(line.bytesIn(1.0, 2.0).find(buildAddressReply(1)), Bytes::npos);
  line.control(2.0, "noise 5");
  line.runTo(3.0);
  // A wrong speed changes the values of the bytes, not how many arrive, so the count is all that
  // can be checked here.
  EXPECT_EQ(line.bytesIn(2.0, 3.0).size(), 5u);

  lineSpeedSeen(line.st, 3.0, 4800);  // the terminal is back at the unit's speed
  line.write(3.5, kPoll);
  line.runTo(4.5);
  EXPECT_EQ(line.bytesIn(3.5, 4.5), buildAddressReply(1));
}

TEST(SimUnit, EchoesALoneLeadByteAndReportsRxOkAfterTheRadioTime) {
  Line line;
  const auto sent = line.sendPacket(1.0, 0x21, 1, Bytes(1, kStx) + "HELLO" + kEtx);
  ASSERT_TRUE(sent);
  // The unit waits `kLeadQuiet` to be sure the byte stands alone, then sends the echo, which takes
  // one byte time. The last millisecond is the pause `sendPacket` makes.
  EXPECT_NEAR(*sent, 1.0 + kLeadQuiet + 10.0 / 4800 + 0.001, 1e-9);
  line.runTo(*sent + 0.35);  // before the echo
  const auto blocks = line.blocksIn(*sent, *sent + 0.35);
  ASSERT_EQ(blocks.size(), 1u);
  // The lead byte 0x21 holds the destination 2 in its high half and the sender 1 in its low half.
  // A delivered packet is answered with the halves swapped, 0x12, as an answer from 2 to 1.
  EXPECT_EQ(blocks[0].bytes, bytes({0x12, 0x01, 0xEE}));
  EXPECT_NEAR(blocks[0].start, *sent + 0.1 + 10.0 / 4800, 1e-9);
}

TEST(SimUnit, RetriesShowInTheStatusCodeAndInTheTimeTheStatusTakes) {
  SimOptions o = baseOptions();
  o.lossPercent = 30;
  // An echo would put more blocks on the line, and the next round could take one for its status.
  o.echo = false;
  o.seed = 7;
  Line line(o);
  std::set<int> codes;
  double t = 1.0;
  for (int i = 0; i < 60; ++i) {
    const int number = i % 7 + 1;
    const auto sent = line.sendPacket(t, 0x21, number, Bytes(1, kStx) + "X" + kEtx);
    ASSERT_TRUE(sent);
    const auto status = line.awaitBlock(*sent, *sent + 2.0);
    ASSERT_TRUE(status);
    const Bytes& s = status->bytes;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(s[1]), number);
    const int code = static_cast<uint8_t>(s[2]);
    codes.insert(code);
    int attempts = 0;
    if (code == 0xEE) {
      attempts = 1;
    } else if (code >= 0xE1 && code <= 0xE9) {
      // The code counts the retries, not the attempts: 0xE3 is the third retry and so the fourth
      // attempt. Its status starts 4 * 0.1 s plus one byte time after the packet, about 0.402 s.
      attempts = code - 0xE0 + 1;
    } else {
      ASSERT_EQ(code, 0xDD);
      attempts = kRadioAttempts;
    }
    EXPECT_NEAR(status->start - *sent, attempts * 0.1 + 10.0 / 4800, 1e-9) << code;
    t = line.st.now;
  }
  // With the seed fixed the run is the same each time, so asking for both a first try and a retry
  // among 60 packets does not depend on luck.
  EXPECT_TRUE(codes.count(0xEE));
  EXPECT_TRUE(
      std::any_of(codes.begin(), codes.end(), [](int c) { return c >= 0xE1 && c <= 0xE9; }));
}

TEST(SimUnit, LinkFaultStatusTellsTheTerminalWhichSideFailed) {
  struct Case {
    const char* what;
    uint8_t lead;
    double loss;
    double answerLoss;
    bool remoteHalf;  // low half = destination: "RF LINK FAULT (REMOTE)"
    bool remoteHasIt;
  };
  const Case cases[] = {
      {"no unit has that address", 0x41, 0, 0, false, false},
      {"the packet never gets there", 0x21, 100, 0, false, false},
      {"the remote unit's answers are lost", 0x21, 0, 100, true, true},
      {"the unit's own address", 0x11, 0, 0, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SimOptions o = baseOptions();
    o.lossPercent = c.loss;
    o.answerLossPercent = c.answerLoss;
    o.echo = false;
    Line line(o);
    const auto sent = line.sendPacket(1.0, c.lead, 3, Bytes(1, kStx) + "HI" + kEtx);
    ASSERT_TRUE(sent);
    line.runTo(*sent + 3.0);
    const auto blocks = line.blocksIn(*sent, *sent + 3.0);
    ASSERT_EQ(blocks.size(), 1u);
    const Bytes& s = blocks[0].bytes;
    ASSERT_EQ(s.size(), 3u);
    EXPECT_EQ(static_cast<uint8_t>(s[2]), kStatusLinkFault);
    EXPECT_EQ(s[1], 3);
    const int destination = c.lead >> 4;
    const int first = static_cast<uint8_t>(s[0]);
    // The code is the same for both faults, and only the place of the destination tells them
    // apart. For a packet 0x21, a low half of 2 means the remote side failed; a high half of 2
    // with some other low half means the packet was not taken.
    if (c.remoteHalf) {
      EXPECT_EQ(first & 15, destination);
    } else {
      EXPECT_EQ(first >> 4, destination);
      EXPECT_NE(first & 15, destination);
    }
    // The unit uses up all its attempts before it gives up, also for an address nobody has and for
    // its own, so each fault takes equally long.
    EXPECT_NEAR(blocks[0].start - *sent, kRadioAttempts * 0.1 + 10.0 / 4800, 1e-9);
    // Lost answers do not undo the delivery: the remote unit holds the message although the sender
    // is told of a fault.
    EXPECT_EQ(!line.st.remotes[0].received.empty(), c.remoteHasIt);
  }
}

TEST(SimUnit, ABroadcastEndsWith221AndReachesEveryRemoteUnitWithoutAnEcho) {
  Line line;
  const auto sent = line.sendPacket(1.0, 0x00, 1, Bytes(1, kStx) + "ALL" + kEtx);
  ASSERT_TRUE(sent);
  line.runTo(*sent + 5.0);
  const auto blocks = line.blocksIn(*sent, *sent + 5.0);
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].bytes.size(), 3u);
  // 221 is 0xDD, the link fault code. After a broadcast it means that the broadcast is finished,
  // and the records of the remote units below show that it got through.
  EXPECT_EQ(static_cast<uint8_t>(blocks[0].bytes[2]), kStatusLinkFault);
  for (const auto& r : line.st.remotes) EXPECT_EQ(r.received, std::vector<Bytes>{"ALL"});
}

TEST(SimUnit, AMultiPacketBroadcastLetsItsFirstPacketsPassAndEndsAtTheEtx) {
  // 221 ends the terminal's message: answered to the first packet it would cut a long broadcast.
  Line line;
  // STX and 31 letters fill a packet text of 32 bytes with no ETX in it, which marks the message
  // as unfinished. The unit has to answer such a packet with RX OK so that the terminal sends the
  // next one.
  const auto first = line.sendPacket(1.0, 0x00, 1, Bytes(1, kStx) + Bytes(31, 'A'));
  ASSERT_TRUE(first);
  line.runTo(*first + 2.0);
  auto blocks = line.blocksIn(*first, *first + 2.0);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(static_cast<uint8_t>(blocks[0].bytes[2]), kStatusRxOk);

  const auto last = line.sendPacket(*first + 2.0, 0x00, 2, Bytes("BB") + kEtx);
  ASSERT_TRUE(last);
  line.runTo(*last + 2.0);
  blocks = line.blocksIn(*last, *last + 2.0);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(static_cast<uint8_t>(blocks[0].bytes[2]), kStatusLinkFault);
}

TEST(SimMessages, AreCutAsTheTerminalCutsItsOwn) {
  struct Case {
    size_t length;
    std::vector<size_t> sizes;
  };
  // STX and ETX count towards the 32 bytes of a packet text. 30 characters make 32 bytes and fit
  // in one; 31 make 33, and the ETX travels alone in a second packet; 79 make 81, cut into 32, 32
  // and 17.
  const Case cases[] = {{0, {2}},          {30, {32}},         {31, {32, 1}},     {62, {32, 32}},
                        {63, {32, 32, 1}}, {79, {32, 32, 17}}, {77, {32, 32, 15}}};
  for (const auto& c : cases) {
    Bytes message;
    for (size_t i = 0; i < c.length; ++i) message += static_cast<char>('A' + i % 26);
    const auto packets = cutIntoPacketTexts(message);
    std::vector<size_t> sizes;
    Bytes whole;
    for (const auto& p : packets) {
      sizes.push_back(p.size());
      whole += p;
    }
    EXPECT_EQ(sizes, c.sizes) << c.length;
    EXPECT_EQ(whole, Bytes(1, kStx) + message + kEtx);
  }
}

TEST(SimRemote, EchoesTheMessageInPacketsAddressedToTheLocalUnitWithGapsBetween) {
  for (size_t length : {5u, 30u, 31u, 63u, 79u}) {
    SCOPED_TRACE(length);
    Line line;
    Bytes message;
    for (size_t i = 0; i < length; ++i) message += static_cast<char>('a' + i % 26);
    const auto statuses = line.sendMessage(1.0, 0x21, 1, message);
    const auto expected = cutIntoPacketTexts(message);
    ASSERT_EQ(statuses.size(), expected.size());
    for (const auto& s : statuses) EXPECT_EQ(static_cast<uint8_t>(s.bytes[2]), kStatusRxOk);

    // Steps past the last byte of the final status, which would otherwise be the first block of
    // the window.
    const double after = statuses.back().end + 0.01;
    line.runTo(after + 10.0);
    const auto blocks = line.blocksIn(after, after + 10.0);
    ASSERT_EQ(blocks.size(), expected.size());
    EXPECT_GE(blocks[0].start - statuses.back().end, 0.3);  // the echo delay
    for (size_t i = 0; i < blocks.size(); ++i) {
      const Bytes& b = blocks[i].bytes;
      EXPECT_TRUE(acceptIncomingPacket(b, 1));
      EXPECT_EQ(static_cast<uint8_t>(b[0]), 0x12);  // to the local unit, from unit 2
      // The remote unit numbers its own packets from 1, whatever numbers the terminal used. Each
      // length gets a new `Line`, so the count starts again.
      EXPECT_EQ(b[1], static_cast<char>(i + 1));
      // Three bytes stand before the text: the address byte, the packet number and the length.
      EXPECT_EQ(b.substr(3), expected[i]);
      if (i > 0) {
        // The tolerance covers rounding in the sums of byte times, not a shorter gap.
        EXPECT_GE(blocks[i].start - blocks[i - 1].end, 0.15 - 1e-9);
      }
    }
  }
}

TEST(SimUnit, BatteryAndSelfTestRepliesFollowTheChosenOutcome) {
  struct Case {
    char code;
    bool good;
    Bytes reply;
    double terminalWait;
  };
  const Case cases[] = {
      {kBatteryTestCode, true, bytes({0x33, 0x33, 12, 6, '2'}), 1.0},
      {kBatteryTestCode, false, bytes({0x33, 0x33, 10, 8, '1'}), 1.0},
      {kSelfTestCode, true, bytes({0x33, 0x00, 0, 0, '4'}), 2.0},
      {kSelfTestCode, false, bytes({0x33, 0x00, 0, 1, '3'}), 2.0},
  };
  for (const auto& c : cases) {
    SimOptions o = baseOptions();
    o.address = 3;
    // The unit takes address 3 here, so the default remote unit 3 has to go.
    o.remotes = {2};
    o.batteryOk = c.good;
    o.selfTestPasses = c.good;
    Line line(o);
    line.write(1.0, buildCommandFrame(0x33, c.code));
    // The window ends when the terminal would read: a reply that comes later counts as missing,
    // even if it is correct.
    line.runTo(1.0 + c.terminalWait);
    const auto blocks = line.blocksIn(1.0, 1.0 + c.terminalWait);
    ASSERT_EQ(blocks.size(), 1u) << c.code;
    EXPECT_EQ(blocks[0].bytes, c.reply) << c.code << c.good;
  }
}

TEST(SimUnit, TestRepliesRepeatTheLeadByteOfTheCommand) {
  Line line;  // the terminal has not learned the address: its commands carry 0
  line.write(1.0, buildCommandFrame(0x00, kBatteryTestCode));
  line.runTo(2.0);
  const Bytes reply = line.bytesIn(1.0, 2.0);
  ASSERT_EQ(reply.size(), 5u);
  EXPECT_EQ(reply.substr(0, 2), bytes({0x00, 0x00}));
}

TEST(SimUnit, TakesANewNodeAddressAndUsesItFromThenOn) {
  Line line;
  line.write(1.0, buildCommandFrame(0x00, kSetAddressCode, 7));
  line.runTo(2.0);
  line.write(2.0, kPoll);
  line.runTo(2.5);
  EXPECT_EQ(unitAddressFromReply(line.bytesIn(2.0, 2.5)), 7);

  const auto statuses = line.sendMessage(3.0, 0x27, 1, "HI");
  ASSERT_EQ(statuses.size(), 1u);
  // The status is addressed to the new address: 0x72 is the swapped lead byte 0x27.
  EXPECT_EQ(statuses[0].bytes, bytes({0x72, 0x01, 0xEE}));
  line.runTo(10.0);
  const auto echo = line.blocksIn(statuses[0].end + 0.01, 10.0);
  ASSERT_EQ(echo.size(), 1u);
  EXPECT_TRUE(acceptIncomingPacket(echo[0].bytes, 7));
  EXPECT_EQ(static_cast<uint8_t>(echo[0].bytes[0]), 0x72);
}

TEST(SimUnit, AfterAWarmResetItIsSilentForAMomentThenAnswersAgain) {
  Line line;
  line.write(1.0, buildCommandFrame(0x11, kResetCode));
  line.write(1.5, kPoll);
  // The poll at 1.5 s falls into the reset, which runs from 1.0 s to about 2.5 s. The window
  // closes before that end, and the next poll is sent just after it.
  line.runTo(2.4);
  EXPECT_TRUE(line.bytesIn(1.0, 2.4).empty());
  line.write(2.6, kPoll);  // the reset lasts 1.5 s
  line.runTo(3.1);
  EXPECT_EQ(line.bytesIn(2.6, 3.1), buildAddressReply(1));
}

TEST(SimFaults, ASilentUnitAnswersNothingAtAll) {
  SimOptions o = baseOptions();
  o.silent = true;
  o.talkInterval = 1;
  Line line(o);
  line.write(1.0, kPoll);
  line.write(2.0, bytes({0x21}));
  // Leaves the lead byte alone on the line for 0.2 s. Without this pause it would run into the
  // command that follows and not test a handshake at all.
  line.runTo(2.2);
  line.write(2.2, buildCommandFrame(0x11, kBatteryTestCode));
  line.runTo(8.0);
  EXPECT_TRUE(line.got.empty());
  EXPECT_NE(joined(line.st.trace).find("silent unit: no answer"), std::string::npos);
}

TEST(SimFaults, AWrongAckAnswersEachLeadByteWithOneOtherByte) {
  SimOptions o = baseOptions();
  o.wrongAck = true;
  Line line(o);
  for (double t : {1.0, 2.0, 3.0}) {
    // `sendPacket` looks for the exact lead byte, so the wrong one leaves it waiting out its half
    // second. The packet is not sent, and no status can follow after the last try.
    EXPECT_FALSE(line.sendPacket(t, 0x21, 1, Bytes(1, kStx) + "X" + kEtx));
    const auto blocks = line.blocksIn(t, t + 0.5);
    ASSERT_EQ(blocks.size(), 1u);
    ASSERT_EQ(blocks[0].bytes.size(), 1u);
    EXPECT_NE(blocks[0].bytes[0], '\x21');
  }
  line.runTo(6.0);
  EXPECT_EQ(line.bytesIn(3.5, 6.0), "");
}

TEST(SimFaults, LostStatusRepliesNeverComeThoughThePacketWasDelivered) {
  SimOptions o = baseOptions();
  o.statusLossPercent = 100;
  o.echo = false;
  Line line(o);
  const auto sent = line.sendPacket(1.0, 0x21, 1, Bytes(1, kStx) + "X" + kEtx);
  ASSERT_TRUE(sent);
  line.runTo(5.0);
  EXPECT_EQ(line.bytesIn(*sent, 5.0), "");
  // Compares the whole list, so a second delivery of the same packet would fail as well.
  EXPECT_EQ(line.st.remotes[0].received, std::vector<Bytes>{"X"});
}

TEST(SimFaults, UnknownStatusCodesAreNoneTheTerminalKnows) {
  SimOptions o = baseOptions();
  o.unknownStatusPercent = 100;
  Line line(o);
  const auto sent = line.sendPacket(1.0, 0x21, 4, Bytes(1, kStx) + "X" + kEtx);
  ASSERT_TRUE(sent);
  // The status comes after 0.1 s and the echo no earlier than 0.4 s, so this window holds the
  // status alone.
  line.runTo(*sent + 0.3);
  const Bytes s = line.bytesIn(*sent, *sent + 0.3);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[1], 4);
  const int code = static_cast<uint8_t>(s[2]);
  EXPECT_TRUE(code != 0xDD && code != 0xEE && (code < 0xE1 || code > 0xE9)) << code;
}

// Which " PACKET LOST @ n " the terminal reports for these packet texts in a row (0: none).
int lostReport(const std::vector<Bytes>& texts) {
  bool open = false;
  Bytes message;
  for (const auto& t : texts) {
    if (!t.empty() && t[0] == kStx) {
      if (open || !message.empty()) return 1;
      open = true;
      message = t.substr(1);
    } else {
      if (!open) return 2;
      message += t;
    }
    if (!message.empty() && message.back() == kEtx) {
      message.pop_back();
      if (message.size() > 79) return 3;
      open = false;
      message.clear();
    }
  }
  return 0;
}

TEST(SimFaults, LostPacketFaultsBreakTheTerminalsReassemblyEachItsOwnWay) {
  for (int kind : {1, 2, 3}) {
    SCOPED_TRACE(kind);
    Line line;
    line.control(1.0, "lost " + std::to_string(kind));
    line.runTo(10.0);
    std::vector<Bytes> texts;
    for (const auto& b : line.blocksIn(1.0, 10.0)) {
      // Each packet is valid by itself; only their sequence is broken, which is what the fault is
      // meant to show.
      ASSERT_TRUE(acceptIncomingPacket(b.bytes, 1)) << hexBytes(b.bytes);
      texts.push_back(b.bytes.substr(3));
    }
    EXPECT_EQ(lostReport(texts), kind);
  }
}

TEST(SimFaults, ALongMessageHasTheLengthAsked) {
  Line line;
  line.control(1.0, "long 120");
  line.runTo(10.0);
  Bytes whole;
  for (const auto& b : line.blocksIn(1.0, 10.0)) whole += b.bytes.substr(3);
  // The 120 characters plus STX and ETX. That is beyond the 79 the terminal accepts, so the length
  // must not be trimmed on the way.
  ASSERT_EQ(whole.size(), 122u);
  EXPECT_EQ(whole.front(), kStx);
  EXPECT_EQ(whole.back(), kEtx);
}

TEST(SimFaults, NoiseBurstsAreAsLongAsAskedAndComeAtTheirInterval) {
  SimOptions o = baseOptions();
  o.noiseInterval = 2;
  o.noiseBytes = 8;
  Line line(o);
  line.runTo(7.0);
  const auto blocks = line.blocksIn(0, 7.0);
  // Bursts at 2, 4 and 6 s: the first comes after one full interval, not at the start.
  ASSERT_EQ(blocks.size(), 3u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].bytes.size(), 8u);
    EXPECT_NEAR(blocks[i].start, 2.0 * static_cast<double>(i + 1) + 10.0 / 4800, 1e-9);
  }
}

// The flood keeps the line busy: a message from each remote unit in turn and a burst of noise,
// one after the other, the line quiet only for the gap between two frames.
TEST(SimFlood, MessagesAndNoiseTakeTurnsBackToBackWithOnlyTheGapBetween) {
  SimOptions o = baseOptions();
  o.baud = 19200;
  o.flood = true;
  o.noiseBytes = 20;
  Line line(o);
  line.runTo(5.0);
  const double byteTime = 10.0 / 19200;
  const auto blocks = line.blocksIn(0, 5.0);
  // A message of 33 bytes takes 17 ms at 19200 baud and 20 bytes of noise take 10 ms. With two
  // gaps of 0.15 s a pair needs about 0.33 s, which gives some 30 blocks in 5 s.
  ASSERT_GE(blocks.size(), 28u);
  EXPECT_NEAR(blocks[0].start, byteTime, 1e-9);
  for (size_t i = 0; i < blocks.size(); ++i) {
    const Bytes& b = blocks[i].bytes;
    if (i % 2 == 1) {
      EXPECT_EQ(b.size(), 20u) << i;
    } else {
      // The pattern repeats every four blocks: unit 2, noise, unit 3, noise. Each unit counts its
      // own messages, so blocks 4 and 6 both carry MESSAGE 2.
      const int sender = i % 4 == 0 ? 2 : 3;
      const Bytes text =
          "HELLO FROM UNIT " + std::to_string(sender) + ", MESSAGE " + std::to_string(i / 4 + 1);
      EXPECT_TRUE(acceptIncomingPacket(b, 1)) << i;
      EXPECT_EQ(static_cast<uint8_t>(b[0]), makeAddressByte(1, sender)) << i;
      EXPECT_EQ(b.substr(3), Bytes(1, kStx) + text + kEtx) << i;
    }
    if (i > 0) {
      // One byte time is added to the gap because a block's start is the stamp of its first byte,
      // taken when that byte has arrived.
      EXPECT_NEAR(blocks[i].start - blocks[i - 1].end, o.frameGap + byteTime, 1e-9) << i;
    }
  }
}

TEST(SimFlood, StartsAndStopsOnCommandAndWaitsWhileTheUnitIsSilent) {
  SimOptions o = baseOptions();
  o.baud = 19200;
  Line line(o);
  line.runTo(1.0);
  EXPECT_TRUE(line.got.empty());
  line.control(1.0, "flood on");
  line.runTo(2.0);
  const auto on = line.blocksIn(1.0, 2.0);
  ASSERT_GE(on.size(), 5u);
  EXPECT_TRUE(acceptIncomingPacket(on[0].bytes, 1));
  EXPECT_NEAR(on[0].start, 1.0 + 10.0 / 19200, 1e-9);

  line.control(2.0, "silent on");
  line.runTo(3.0);
  EXPECT_EQ(line.bytesIn(2.0 + 0.05, 3.0), "");  // what was on the line at 2.0 ends by then
  line.control(3.0, "silent off");
  line.runTo(4.0);
  EXPECT_GE(line.blocksIn(3.0, 4.0).size(), 5u);

  line.control(4.0, "flood off");
  line.runTo(6.0);
  EXPECT_EQ(line.bytesIn(4.0 + 0.05, 6.0), "");
  // With the flood off no timer may be left behind; an idle simulator has no next event.
  EXPECT_TRUE(std::isinf(nextEventTime(line.st)));
}

TEST(SimFaults, AnUnpluggedUnitIsGoneUntilItIsPluggedInAgain) {
  SimOptions o = baseOptions();
  o.talkInterval = 0.5;
  Line line(o);
  line.control(1.0, "unplug 3");
  // Counted after the command, so what was on the line before the unit was unplugged does not
  // matter. The talk every 0.5 s would raise the count if the unit still passed anything on.
  const size_t before = line.got.size();
  EXPECT_FALSE(line.st.units[0].plugged);
  EXPECT_NE(joined(line.st.trace).find("klsim  the unit is unplugged for 3 s\n"),
            std::string::npos);
  line.write(2.0, kPoll);
  line.runTo(3.9);
  EXPECT_FALSE(line.st.units[0].plugged);
  EXPECT_EQ(line.got.size(), before);
  line.runTo(4.0);
  EXPECT_TRUE(line.st.units[0].plugged);
  // Stops the talk, and the two seconds that follow let the rest of it pass, so that the reply to
  // the poll stands alone.
  line.control(4.0, "talk 0");
  line.runTo(6.0);
  line.write(6.0, kPoll);
  line.runTo(6.5);
  EXPECT_EQ(line.bytesIn(6.0, 6.5), buildAddressReply(1));
}

TEST(SimFaults, ScheduledCommandsRunAtTheirTime) {
  SimOptions o = baseOptions();
  ScheduledCommand event;
  event.at = 2.0;
  std::string error;
  ASSERT_TRUE(parseControlCommand("silent on", event.command, error));
  event.text = "silent on";
  o.events.push_back(event);
  Line line(o);
  line.write(1.0, kPoll);
  line.runTo(1.5);
  // The same poll is sent before and after the event at 2.0 s, so the later silence can only come
  // from the scheduled command.
  EXPECT_EQ(line.bytesIn(1.0, 1.5), buildAddressReply(1));
  line.write(3.0, kPoll);
  line.runTo(4.0);
  EXPECT_EQ(line.bytesIn(3.0, 4.0), "");
}

TEST(SimRemote, RemoteUnitsTalkInTurnAtTheChosenInterval) {
  SimOptions o = baseOptions();
  o.talkInterval = 2;
  o.radioTime = 0;
  Line line(o);
  line.runTo(7.0);
  const auto blocks = line.blocksIn(0, 7.0);
  ASSERT_EQ(blocks.size(), 3u);
  const char* texts[] = {"HELLO FROM UNIT 2, MESSAGE 1", "HELLO FROM UNIT 3, MESSAGE 1",
                         "HELLO FROM UNIT 2, MESSAGE 2"};
  const int senders[] = {2, 3, 2};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(acceptIncomingPacket(blocks[i].bytes, 1));
    EXPECT_EQ(static_cast<uint8_t>(blocks[i].bytes[0]) & 15, senders[i]);
    EXPECT_EQ(blocks[i].bytes.substr(3), Bytes(1, kStx) + texts[i] + kEtx);
    // With `radioTime` at 0 the frame starts exactly at its interval, at 2, 4 and 6 s, and its
    // first byte is in one byte time later.
    EXPECT_NEAR(blocks[i].start, 2.0 * static_cast<double>(i + 1) + 10.0 / 4800, 1e-9);
  }
}

TEST(SimRemote, RadioTrafficWaitsUntilTheTerminalHasReadATestReply) {
  SimOptions o = baseOptions();
  o.talkInterval = 0.25;
  o.radioTime = 0;
  Line line(o);
  // The talk sent at 0.75 s takes about 69 ms at 4800 baud and is over by 0.82 s, so the command
  // at 0.9 s meets a quiet line. The next talks, due from 1.0 s on, are the ones that must wait.
  line.runTo(0.9);
  line.write(0.9, buildCommandFrame(0x11, kBatteryTestCode));
  line.runTo(5.0);
  // The terminal reads once, one second after the command: it must find the reply alone.
  const auto blocks = line.blocksIn(0.9, 1.9 + kTick);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].bytes, batteryReply(0x11, true));
  EXPECT_FALSE(line.blocksIn(1.9 + kTick, 5.0).empty());  // the talk goes on afterwards
}

TEST(SimRemote, RadioTrafficWaitsWhileTheTerminalSendsAMessage) {
  SimOptions o = baseOptions();
  o.talkInterval = 0.2;
  o.radioTime = 0.05;
  o.echo = false;
  Line line(o);
  line.runTo(3.0);
  // 70 characters make 72 bytes and so three packets. The terminal thinks for 0.3 s after a
  // status, longer than the talk interval of 0.2 s, so traffic that did not wait would show up
  // there.
  const auto statuses = line.sendMessage(3.0, 0x31, 1, Bytes(70, 'M'), 0.3);
  ASSERT_EQ(statuses.size(), 3u);
  ASSERT_EQ(line.handshakes.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const auto [lead, rest] = line.handshakes[i];
    // Only the echo of the lead byte between the lead byte and the rest ...
    const auto during = line.blocksIn(lead, rest);
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].bytes, "\x31");
    // ... and nothing between a status and the next lead byte.
    EXPECT_EQ(statuses[i].bytes.size(), 3u) << joined(line.st.trace);
    // The last status has no lead byte after it, so only the first two pauses are checked.
    if (i + 1 < 3) {
      EXPECT_EQ(line.bytesIn(statuses[i].end + 1e-9, line.handshakes[i + 1].first), "");
    }
  }
  line.runTo(8.0);
  EXPECT_FALSE(line.blocksIn(statuses.back().end + 1e-9, 8.0).empty());  // the talk goes on
}

TEST(SimUnit, HasNothingToDoWhenIdle) {
  Line line;
  EXPECT_TRUE(std::isinf(nextEventTime(line.st)));
  line.write(1.0, kPoll);
  line.runTo(2.0);
  EXPECT_TRUE(std::isinf(nextEventTime(line.st)));

  SimOptions o = baseOptions();
  o.talkInterval = 30;
  Line talking(o);
  // Asks before anything has run: the first talk is already scheduled one interval after the
  // start.
  EXPECT_DOUBLE_EQ(nextEventTime(talking.st), 30.0);
}

TEST(SimTrace, EveryFrameInBothDirectionsIsTracedWithItsTimeAndMeaning) {
  Line line;
  line.write(1.0, kPoll);
  line.runTo(1.5);
  ASSERT_TRUE(line.sendPacket(2.0, 0x21, 1, Bytes(1, kStx) + "HI \"X\"" + kEtx));
  line.write(5.0, buildCommandFrame(0x11, kBatteryTestCode));
  line.runTo(6.0);
  line.write(6.0, bytes({0x7E, 0x7F}));
  line.runTo(8.0);
  const std::string trace = joined(line.st.trace);
  // The lead byte is traced at 2.005, not 2.000, because its meaning is known only after the quiet
  // that follows it. Most expected texts end with a newline to pin the end of the line, so nothing
  // may be added after them. Lines without a time depend on the moment the handshake ended.
  for (const char* expected : {
           "     1.000  T>U    address poll  00 00 01 31\n",
           "     1.020  U>T    AddressReply 00 11 00 31 35  address 1\n",
           "     2.005  T>U    lead byte 21  to 2 from 1\n",
           "     2.005  U>T    AddressAck 21\n",
           "T>U    DataPacket 21 01 08  \"<STX>HI \\\"X\\\"<ETX>\"  packet 1 to 2 from 1\n",
           "radio  unit 2 took packet 1 at once\n",
           "U>T    StatusReply 12 01 EE  RX OK (packet 1)\n",
           "U>T    DataPacket 12 01 08  \"<STX>HI \\\"X\\\"<ETX>\"  packet 1 to 1 from 2\n",
           "     5.000  T>U    battery test  11 00 01 32\n",
           "     5.200  U>T    TestReply 11 11 0C 06 32  battery OK\n",
           "T>U    unreadable bytes (2): 7E 7F\n",
       }) {
    EXPECT_NE(trace.find(expected), std::string::npos) << expected << "\nin\n" << trace;
  }
}

TEST(SimTrace, TextIsShownSafely) {
  // Control and high bytes become names or \x codes. A real backslash is doubled, so that text
  // containing one cannot be read as such a code.
  EXPECT_EQ(safeText(bytes({0x02, 'A', 0x00, 0x1B, 0xFF, '\\', 0x03})),
            "\"<STX>A\\x00\\x1B\\xFF\\\\<ETX>\"");
  EXPECT_EQ(statusCodeName(0xE3), "RX OK ON 3");
  EXPECT_EQ(statusCodeName(0xEE), "RX OK");
}

}  // namespace
}  // namespace kl::sim
