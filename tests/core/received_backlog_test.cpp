// Frames that arrive while the terminal is busy elsewhere (the exit question, a unit command)
// wait on the line as one backlog. The main loop hands them out one frame a pass, in the order
// they came, each message on its row; noise among them is dropped and never glued onto a frame.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/services.h"
#include "link/codec.h"
#include "support/rig.h"
#include "support/scripted_unit.h"
#include "support/terminal_fixture.h"

namespace kl {
namespace {

using test::Rig;

constexpr int kMyAddress = 5;
constexpr double kByteSeconds = 10.0 / 4800;

// Line noise that holds no frame for unit 5 (no byte with 5 or 0 in its high half, no 0x00).
const Bytes kNoise{"\x7A\xC3\x99\xF1\x6E\x3B\xA4\x18\xE2\x97", 10};
// Noise that begins like a packet for unit 5 but asks for more bytes than will ever come.
const Bytes kFakeHeader{"\x51\x01\x20\x02", 4};

// The packets remote unit 2 sends for `message`.
Bytes framesOf(const std::string& message, int remote = 2) {
  return test::incomingFrames(message, kMyAddress, remote);
}

std::string messageNumber(int n) {
  return "MESSAGE NUMBER " + std::to_string(n);
}

class ReceivedBacklog : public ::testing::Test {
 protected:
  ReceivedBacklog() {
    test::openPort(rig);
    rig.ts.myAddress = kMyAddress;
    rig.runMainLoop();
  }

  // The exit question stands while `bytes` arrive at the line's pace; then N answers it.
  void arriveDuringTheExitQuestion(const Bytes& bytes) {
    rig.press(keys::kAltX);
    ASSERT_EQ(rig.text(17, 30, 21), " EXIT PROGRAM Yes/No ");
    rig.dev.deliver(bytes, 0.01, kByteSeconds);
    rig.wait(static_cast<double>(bytes.size()) * kByteSeconds + 1.0);
    ASSERT_EQ(rig.dev.bytesInFlight(), bytes.size()) << "nothing is read meanwhile";
    beepsBefore = rig.dev.beeps();  // the question's own
    rig.press("N");
  }

  // The received window from row 5, as many rows as `expected` has, must hold those texts.
  void expectWindow(const std::vector<std::string>& expected) {
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(rig.trimmedRow(5 + static_cast<int>(i)), expected[i]) << "row " << 5 + i;
    }
  }

  Rig rig;
  int beepsBefore = 0;
};

struct BacklogCase {
  const char* name;
  int messages;
  bool noiseBetween;
  bool longMessages;  // of two and three packets, so that messages are open across frames
};

void PrintTo(const BacklogCase& c, std::ostream* os) {
  *os << c.name;
}

class Backlogs : public ReceivedBacklog, public ::testing::WithParamInterface<BacklogCase> {};

TEST_P(Backlogs, ComeOutFrameByFrameEachMessageOnItsRow) {
  const BacklogCase& c = GetParam();
  std::vector<std::string> sent;
  Bytes backlog = c.noiseBetween ? kNoise : Bytes{};
  for (int n = 1; n <= c.messages; ++n) {
    std::string message = messageNumber(n);
    if (c.longMessages) message += " " + test::repeatedText("0123456789", 20 + 9 * (n % 5));
    sent.push_back(message);
    backlog += framesOf(message, 2 + n % 3);
    if (c.noiseBetween) backlog += kNoise.substr(0, 3 + n % 7);
  }
  ASSERT_NO_FATAL_FAILURE(arriveDuringTheExitQuestion(backlog));

  EXPECT_EQ(rig.dev.bytesInFlight(), 0u);
  EXPECT_EQ(rig.ts.rxPending, c.noiseBetween ? kNoise.substr(0, 3 + c.messages % 7) : "")
      << "only the noise after the last frame waits for more bytes";
  EXPECT_EQ(rig.dev.beeps(), beepsBefore) << "no PACKET LOST";
  EXPECT_EQ(rig.ts.rxMessageOpen, 0);
  // The window holds the last ten messages, oldest at the top.
  const size_t shown = std::min<size_t>(sent.size(), 10);
  expectWindow(
      std::vector<std::string>(sent.end() - static_cast<std::ptrdiff_t>(shown), sent.end()));
}

INSTANTIATE_TEST_SUITE_P(Sizes, Backlogs,
                         ::testing::Values(BacklogCase{"Two", 2, false, false},
                                           BacklogCase{"Five", 5, false, false},
                                           BacklogCase{"Twenty", 20, false, false},
                                           BacklogCase{"TwoWithNoise", 2, true, false},
                                           BacklogCase{"FiveWithNoise", 5, true, false},
                                           BacklogCase{"TwentyWithNoise", 20, true, false},
                                           BacklogCase{"FiveLongWithNoise", 5, true, true},
                                           BacklogCase{"TwentyLong", 20, false, true}),
                         [](const auto& info) { return std::string{info.param.name}; });

TEST_F(ReceivedBacklog, TheStatusReplyAmongTheFramesIsDecodedInItsTurn) {
  test::ScriptedUnit unit{rig.dev};
  unit.statusCode.reset();  // the status comes in the backlog below
  rig.type("PING");
  rig.press(keys::kEnter);
  ASSERT_EQ(rig.ts.awaitingReply, 1);
  const int number = rig.ts.nextPacketNumber;

  const Bytes status = buildStatusReply(makeAddressByte(kMyAddress, 2), number, kStatusRxOk);
  // A packet whose number byte is the awaited one stays a packet.
  Bytes backlog =
      framesOf("FIRST") + kNoise + status + framesOf("SECOND") +
      buildDataPacket(makeAddressByte(kMyAddress, 3), number, kStx + Bytes{"THIRD"} + kEtx);
  ASSERT_NO_FATAL_FAILURE(arriveDuringTheExitQuestion(backlog));

  expectWindow({"FIRST", "SECOND", "THIRD"});
  EXPECT_EQ(rig.text(16, 62, 5), "RX OK");
  EXPECT_EQ(rig.ts.awaitingReply, 0);
  EXPECT_EQ(rig.ts.nextPacketNumber, packetNumberAfter(number));
  EXPECT_EQ(rig.dev.beeps(), beepsBefore);
  EXPECT_EQ(rig.ts.rxPending, "");
}

TEST_F(ReceivedBacklog, AnIdleLoopWithAWholeFrameHeldDoesNotSleep) {
  rig.press(keys::kAltX);
  rig.dev.deliver(framesOf("ONE") + framesOf("TWO"), 0.01, kByteSeconds);
  rig.wait(1.0);
  rig.press("N");
  // Both frames arrived in one read; the second came out without any byte arriving after it.
  expectWindow({"ONE", "TWO"});
  EXPECT_EQ(rig.ts.rxPending, "");
}

TEST_F(ReceivedBacklog, MessagesThatArriveDuringAUnitCommandAreAllShown) {
  test::ScriptedUnit unit{rig.dev};
  // The battery test waits a second for its reply and shows the outcome a second more; the
  // messages come meanwhile.
  const Bytes backlog = framesOf("DURING THE TEST") + framesOf("AND ANOTHER");
  rig.dev.deliver(backlog, 1.5, kByteSeconds);
  rig.press(keys::kAltV);
  rig.wait(3.0);
  expectWindow({"DURING THE TEST", "AND ANOTHER"});
  EXPECT_EQ(rig.dev.beeps(), 0);
}

TEST_F(ReceivedBacklog, AFrameSplitByAPauseIsCompletedByTheBytesThatComeNext) {
  const Bytes frame = framesOf("SPLIT IN TWO");
  rig.dev.deliver(frame.substr(0, 6), 0.01, kByteSeconds);
  rig.wait(0.5);
  EXPECT_EQ(rig.ts.rxPending, frame.substr(0, 6)) << "held, waiting for the rest";
  EXPECT_EQ(rig.trimmedRow(5), "");
  rig.dev.deliver(frame.substr(6), 0.01, kByteSeconds);
  rig.wait(0.5);
  expectWindow({"SPLIT IN TWO"});
  EXPECT_EQ(rig.ts.rxPending, "");
}

TEST_F(ReceivedBacklog, AHeaderThatNoiseFakedHoldsFramesBackOnlyUntilTheNextBytesSettle) {
  // The fake header asks for 35 bytes; the real frame behind it is shorter than that.
  rig.dev.deliver(kNoise + kFakeHeader, 0.01, kByteSeconds);
  rig.wait(0.5);
  EXPECT_EQ(rig.ts.rxPending, kNoise + kFakeHeader) << "held: it may yet be a frame";
  rig.dev.deliver(framesOf("REAL"), 0.01, kByteSeconds);
  rig.wait(0.5);
  expectWindow({"REAL"});
  EXPECT_EQ(rig.dev.beeps(), 0);
  EXPECT_EQ(rig.ts.rxPending, "");
}

TEST_F(ReceivedBacklog, EveryFrameAfterABurstOfNoiseAppears) {
  // 1000 bytes of line noise at once (as a pseudo-terminal hands them over), then 60 messages
  // 0.3 s apart, at the line's pace.
  Bytes noise;
  uint32_t state = 12345;
  for (int i = 0; i < 1000; ++i) {
    state = state * 1103515245u + 12345u;
    noise += static_cast<char>(state >> 24);
  }
  rig.dev.deliver(noise, 0.01);
  const double framesFrom = 0.3;
  std::set<std::string> seen;
  constexpr int kFrames = 60;
  for (int n = 1; n <= kFrames; ++n) {
    const double at = framesFrom + 0.3 * (n - 1);
    rig.dev.schedule(at,
                     [this, n] { rig.dev.deliver(framesOf(messageNumber(n)), 0, kByteSeconds); });
    rig.dev.schedule(at + 0.29, [this, &seen] {
      for (int row = 5; row <= 14; ++row) seen.insert(rig.trimmedRow(row));
    });
  }
  rig.wait(framesFrom + 0.3 * kFrames + 1.0);
  int shown = 0;
  for (int n = 1; n <= kFrames; ++n) shown += seen.count(messageNumber(n)) != 0 ? 1 : 0;
  EXPECT_EQ(shown, kFrames);
}

TEST_F(ReceivedBacklog, HeldBytesWithNoFrameKeepThe35ByteCutAndComeOutInFrontOfTheNext) {
  // 50 bytes of noise in one burst: the first 35 are one block, the last 15 wait for the next
  // bytes.
  const Bytes burst = test::repeatedText(kNoise, 50);
  rig.dev.deliver(burst, 0.01);
  rig.wait(0.5);
  EXPECT_EQ(rig.ts.rxPending, burst.substr(35));
  rig.dev.deliver(kNoise.substr(0, 5), 0.01, kByteSeconds);
  rig.wait(0.5);
  EXPECT_EQ(rig.ts.rxPending, "") << "the 15 went out with the 5 as one block";
  EXPECT_EQ(rig.dev.beeps(), 0);
}

}  // namespace
}  // namespace kl
