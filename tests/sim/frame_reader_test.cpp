/*
 * Feeds timed bursts of bytes to the frame reader and checks the frames it makes of them: lead
 * bytes, commands, data packets, missing rests and unreadable bytes. Time is only a number passed
 * in, so no test sleeps; a quiet line is played by settling the reader at each deadline it names.
 * Calling expectRest() first tells the reader that a lead byte has been dealt with and the
 * remainder of a data packet should follow. Frames collect in the helper across bursts, so a test
 * with a second phase clears them or looks at the next index.
 */
#include "sim/frame_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "support/bytes.h"

namespace kl::sim {
namespace {

using Kind = FromTerminal::Kind;

using test::bytes;

// Feeds bursts at given times and lets the line go quiet at the end.
struct Reader {
  FrameReader reader;
  std::vector<FromTerminal> frames;

  void burst(double t, const Bytes& b) { feedReader(reader, t, b, frames); }
  // Settles at the reader's own deadlines, in order, because settling at one may leave another. A
  // deadline equal to `t` still counts. With nothing left to wait for the deadline is infinite,
  // which ends the loop, so `t` itself must be finite.
  void quietUntil(double t) {
    while (readerDeadline(reader) <= t) settleReader(reader, readerDeadline(reader), frames);
  }
};

TEST(FrameReader, LoneByteIsALeadByteOnlyOnceTheLineStaysQuiet) {
  Reader r;
  r.burst(1.0, bytes({0x21}));
  // A single byte may also be the start of a command, such as 0x33 in 33 00 01 32, so nothing can
  // be reported until the quiet time has passed.
  EXPECT_TRUE(r.frames.empty());
  EXPECT_DOUBLE_EQ(readerDeadline(r.reader), 1.0 + kLeadQuiet);
  r.quietUntil(1.0 + kLeadQuiet);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].kind, Kind::LeadByte);
  EXPECT_EQ(r.frames[0].lead, 0x21);
}

TEST(FrameReader, CommandFramesAreReadWholeAtOnce) {
  struct Case {
    Bytes in;
    char code;
    bool hasArgument;
    uint8_t lead;
    uint8_t argument;
  };
  // A command is a lead byte, a zero, a count, a code and perhaps an argument. The count includes
  // the code: 00 00 02 34 07 has count 2, code '4' and argument 7, while a count of 1 means no
  // argument.
  const Case cases[] = {
      {bytes({0x00, 0x00, 0x01, 0x31}), '1', false, 0x00, 0},
      {bytes({0x33, 0x00, 0x01, 0x32}), '2', false, 0x33, 0},
      {bytes({0x33, 0x00, 0x01, 0x33}), '3', false, 0x33, 0},
      {bytes({0x00, 0x00, 0x02, 0x34, 0x07}), '4', true, 0x00, 7},
      {bytes({0x11, 0x00, 0x01, 0x30}), '0', false, 0x11, 0},
      {bytes({0x11, 0x00, 0x01, 0x39}), '9', false, 0x11, 0},  // unknown: the unit decides
  };
  for (const auto& c : cases) {
    Reader r;
    r.burst(2.0, c.in);
    ASSERT_EQ(r.frames.size(), 1u);
    const auto& f = r.frames[0];
    EXPECT_EQ(f.kind, Kind::Command);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.lead, c.lead);
    EXPECT_EQ(f.hasArgument, c.hasArgument);
    EXPECT_EQ(f.argument, c.argument);
    EXPECT_EQ(f.raw, c.in);
    // An infinite deadline shows that the reader took the whole burst and waits for nothing more.
    EXPECT_TRUE(std::isinf(readerDeadline(r.reader)));
  }
}

TEST(FrameReader, LeadByteZeroAloneIsABroadcastLeadNotThePoll) {
  Reader r;
  // The poll 00 00 01 31 starts with the same byte; only the silence after it tells the two apart.
  r.burst(1.0, bytes({0x00}));
  r.quietUntil(1.1);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].kind, Kind::LeadByte);
  EXPECT_EQ(r.frames[0].lead, 0x00);
}

TEST(FrameReader, TheRestAfterTheEchoMakesTheDataPacket) {
  Reader r;
  expectRest(r.reader, 1.0, 0x25);
  // The rest is a number, a count and that many text bytes: packet 1 with 4 bytes, 02 and 03 among
  // them. The lead byte is not sent again, so the frame takes it from expectRest().
  r.burst(1.01, bytes({0x01, 0x04, 0x02, 0x48, 0x69, 0x03}));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].kind, Kind::DataPacket);
  EXPECT_EQ(r.frames[0].lead, 0x25);
  EXPECT_EQ(r.frames[0].number, 1);
  EXPECT_EQ(r.frames[0].text, bytes({0x02, 0x48, 0x69, 0x03}));
  EXPECT_FALSE(r.reader.awaitingRest);
}

TEST(FrameReader, TheRestMayComeInPiecesBeforeTheLineGoesQuiet) {
  Reader r;
  expectRest(r.reader, 1.0, 0x00);
  // Announces 3 text bytes but brings only the first. The other two come 0.002 later and complete
  // the packet without any wait for silence.
  r.burst(1.010, bytes({0x02, 0x03, 0x02}));
  r.burst(1.012, bytes({0x41, 0x03}));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].kind, Kind::DataPacket);
  EXPECT_EQ(r.frames[0].number, 2);
  EXPECT_EQ(r.frames[0].text, bytes({0x02, 0x41, 0x03}));
}

TEST(FrameReader, ALoneByteWhileWaitingForTheRestIsTheTerminalTryingAgain) {
  Reader r;
  expectRest(r.reader, 1.0, 0x21);
  r.burst(1.5, bytes({0x21}));
  r.quietUntil(1.6);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].kind, Kind::LeadByte);
  EXPECT_EQ(r.frames[0].lead, 0x21);
}

TEST(FrameReader, ACommandWhileWaitingForTheRestIsReadAsACommand) {
  Reader r;
  expectRest(r.reader, 1.0, 0x11);
  // Taken as a rest, this would be packet number 0x11 with a count of 0; the command form has to
  // win, and it also ends the wait.
  r.burst(1.2, bytes({0x11, 0x00, 0x01, 0x32}));
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].kind, Kind::Command);
  EXPECT_EQ(r.frames[0].code, '2');
  EXPECT_FALSE(r.reader.awaitingRest);
}

TEST(FrameReader, ARestThatNeverComesIsReportedOnceAndForgotten) {
  Reader r;
  expectRest(r.reader, 1.0, 0x21);
  EXPECT_DOUBLE_EQ(readerDeadline(r.reader), 1.0 + kRestWait);
  r.quietUntil(1.0 + kRestWait);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].kind, Kind::RestMissing);
  EXPECT_EQ(r.frames[0].lead, 0x21);
  EXPECT_FALSE(r.reader.awaitingRest);
  EXPECT_TRUE(std::isinf(readerDeadline(r.reader)));
}

TEST(FrameReader, ARestCutShortIsDroppedWhenTheLineGoesQuiet) {
  Reader r;
  expectRest(r.reader, 1.0, 0x21);
  // The count promises 7 text bytes and only 2 arrive, so the packet stays open until the line is
  // quiet. The dropped bytes do not include the lead byte 0x21.
  r.burst(1.01, bytes({0x01, 0x07, 0x02, 0x48}));
  EXPECT_TRUE(r.frames.empty());
  r.quietUntil(1.1);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].kind, Kind::Unreadable);
  EXPECT_EQ(r.frames[0].raw, bytes({0x01, 0x07, 0x02, 0x48}));
  // The next poll is read normally.
  r.burst(2.0, bytes({0x00, 0x00, 0x01, 0x31}));
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[1].kind, Kind::Command);
}

TEST(FrameReader, GarbageIsDroppedAndTheReaderResynchronises) {
  struct Case {
    const char* what;
    Bytes garbage;
  };
  const Case cases[] = {
      {"two bytes", bytes({0x41, 0x42})},
      {"a command cut short", bytes({0x00, 0x00, 0x01})},
      {"a bad count", bytes({0x00, 0x00, 0x09, 0x31})},
      {"line noise", bytes({0xFF, 0x13, 0x00, 0x7E, 0x80, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reader r;
    r.burst(1.0, c.garbage);
    r.quietUntil(1.1);
    ASSERT_FALSE(r.frames.empty());
    for (const auto& f : r.frames) EXPECT_EQ(f.kind, Kind::Unreadable);
    // The reader may drop garbage in one frame or in several, so the pieces are joined: together
    // they must give back the input, with no byte lost or repeated.
    Bytes dropped;
    for (const auto& f : r.frames) dropped += f.raw;
    EXPECT_EQ(dropped, c.garbage);
    EXPECT_TRUE(r.reader.pending.empty());
    r.frames.clear();
    r.burst(2.0, bytes({0x00, 0x00, 0x01, 0x31}));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].kind, Kind::Command);
    EXPECT_EQ(r.frames[0].code, '1');
  }
}

TEST(FrameReader, ACommandRightBehindGarbageInOneBurstIsStillRead) {
  Reader r;
  r.burst(1.0, bytes({0x7E, 0x7F, 0x11, 0x00, 0x01, 0x32}));
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0].kind, Kind::Unreadable);
  // The command's own lead byte 0x11 must not be swallowed with the two bytes before it.
  EXPECT_EQ(r.frames[0].raw, bytes({0x7E, 0x7F}));
  EXPECT_EQ(r.frames[1].kind, Kind::Command);
  EXPECT_EQ(r.frames[1].lead, 0x11);
}

TEST(FrameReader, TheLastByteOfALongerBurstIsNoLeadByte) {
  Reader r;
  // 0x21 alone would be a lead byte, but here it closes a burst of three.
  r.burst(1.0, bytes({0x55, 0x66, 0x21}));
  r.quietUntil(1.1);
  for (const auto& f : r.frames) EXPECT_NE(f.kind, Kind::LeadByte);
}

TEST(FrameReader, AFloodWithoutGapsIsDroppedInsteadOfGrowingWithoutEnd) {
  Reader r;
  const Bytes flood(kPendingLimit + 10, '\x41');
  // Bursts of 100 bytes follow each other at steps of 0.0001, so the line never rests between them
  // and only the limit can keep the pending bytes from growing.
  for (size_t i = 0; i < flood.size(); i += 100) r.burst(1.0 + i * 1e-6, flood.substr(i, 100));
  EXPECT_LE(r.reader.pending.size(), kPendingLimit);
  r.quietUntil(2.0);
  EXPECT_TRUE(r.reader.pending.empty());
}

TEST(FrameReader, WhateverCameBeforeAQuietLineThePollAfterItIsRead) {
  // The fixed seed gives the same bytes in each run, so the round number printed with a failure is
  // enough to repeat it.
  std::mt19937 rng(12345);
  for (int round = 0; round < 500; ++round) {
    Reader r;
    double t = 1.0;
    if (rng() % 2 == 0) expectRest(r.reader, t, static_cast<uint8_t>(rng()));
    const int bursts = 1 + static_cast<int>(rng() % 4);
    for (int b = 0; b < bursts; ++b) {
      Bytes garbage;
      const size_t length = 1 + rng() % 40;
      // About a quarter of the bytes are forced to zero. Commands have a zero in second place, so
      // this makes near misses far more frequent than even noise would.
      for (size_t i = 0; i < length; ++i) garbage += static_cast<char>(rng() % 4 == 0 ? 0 : rng());
      r.burst(t, garbage);
      t += (rng() % 3 == 0) ? 0.001 : 0.02;
    }
    // Has to reach beyond kRestWait as well as the short quiet time, because half of the rounds
    // begin with a rest expected.
    r.quietUntil(t + 2.0);
    ASSERT_TRUE(r.reader.pending.empty()) << round;
    ASSERT_FALSE(r.reader.awaitingRest) << round;
    r.frames.clear();
    r.burst(t + 2.0, bytes({0x00, 0x00, 0x01, 0x31}));
    ASSERT_EQ(r.frames.size(), 1u) << round;
    EXPECT_EQ(r.frames[0].kind, Kind::Command) << round;
    EXPECT_EQ(r.frames[0].code, '1') << round;
  }
}

}  // namespace
}  // namespace kl::sim
