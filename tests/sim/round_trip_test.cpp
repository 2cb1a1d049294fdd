// Every reply klsim builds, read the terminal's way, means what klsim built it to mean.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/codec.h"
#include "sim/simulator.h"

namespace kl::sim {
namespace {

// One outcome of a relay to try; retries is varied for `taken` only, and broadcast makes the
// destination 0.
struct RelayCase {
  const char* what;
  RelayResult::Kind kind;
  int retries;
  bool broadcast;
};

TEST(RoundTrip, EveryStatusReplyShowsTheTextItWasBuiltFor) {
  using Kind = RelayResult::Kind;
  std::vector<RelayCase> cases;
  // The first attempt is not a retry, so the highest count is one less than the attempts.
  for (int retries = 0; retries <= kRadioAttempts - 1; ++retries) {
    cases.push_back({"taken", Kind::taken, retries, false});
  }
  cases.push_back({"answers lost", Kind::answersLost, 0, false});
  cases.push_back({"nobody answered", Kind::nobodyAnswered, 0, false});
  cases.push_back({"broadcast goes on", Kind::broadcastGoesOn, 0, true});
  cases.push_back({"broadcast finished", Kind::broadcastFinished, 0, true});

  for (const RelayCase& c : cases) {
    for (const int unit : {1, 7, 15}) {
      for (const int destination : {2, 9, 15}) {
        for (int number = kFirstPacketNumber; number <= kTelemetryPacketNumber; ++number) {
          RelayResult result;
          result.kind = c.kind;
          result.retries = c.retries;
          // A broadcast carries destination 0, while statusTextFor() below still gets the loop's
          // destination together with the broadcast flag.
          result.destination = c.broadcast ? 0 : destination;
          const StatusReport report = statusReport(unit, number, result);
          SCOPED_TRACE(std::string(c.what) + ", retries " + std::to_string(c.retries) + ", unit " +
                       std::to_string(unit) + " to " + std::to_string(destination) + ", packet " +
                       std::to_string(number));

          // An assertion, because the reply is indexed at fixed places further down.
          ASSERT_TRUE(isStatusReplyTo(report.reply, number));
          FrameExpectation inFlight{true, number, unit, false};
          // The terminal's framing must find the complete reply, with no byte left over or
          // missing.
          const HeldFrame held = findHeldFrame(report.reply, inFlight);
          EXPECT_EQ(held.kind, HeldFrame::Kind::whole);
          EXPECT_EQ(held.length, kStatusReplyLength);

          // char may be signed, and a byte from 0x80 up would otherwise turn negative.
          const auto address = static_cast<uint8_t>(report.reply[kLeadByteAt]);
          const auto code = static_cast<uint8_t>(report.reply[kStatusCodeAt]);
          EXPECT_FALSE(report.shown.empty());
          // The text klsim says the terminal will show is compared with the text the terminal's
          // own code derives from the reply bytes.
          EXPECT_EQ(statusTextFor(code, address, c.broadcast, destination), report.shown);
        }
      }
    }
  }
}

TEST(RoundTrip, TheRetriesReportedAreTheRetriesTaken) {
  for (int retries = 0; retries <= kRadioAttempts - 1; ++retries) {
    RelayResult result;
    result.kind = RelayResult::Kind::taken;
    result.retries = retries;
    result.destination = 2;
    const StatusReport report = statusReport(1, 1, result);
    // No retry reads "RX OK", one retry "RX OK ON 1".
    const Bytes expected = retries == 0 ? Bytes{"RX OK"} : "RX OK ON " + std::to_string(retries);
    EXPECT_EQ(report.shown, expected);
  }
}

TEST(RoundTrip, TheUnknownStatusCodeShowsNothing) {
  EXPECT_EQ(statusTextFor(kUnknownStatusCode, 0x12, false, 2), "");
  EXPECT_EQ(statusTextFor(kUnknownStatusCode, 0x00, true, 2), "");
}

// A reply to the other test has to read as invalid, not as bad, or a mixed-up answer would pass
// for a failed unit.
TEST(RoundTrip, TestRepliesReadAsTheOutcomeTheUnitWasSetTo) {
  for (int unit = kLowestNodeAddress; unit <= kHighestNodeAddress; ++unit) {
    const uint8_t lead = makeAddressByte(unit, unit);
    for (const bool good : {true, false}) {
      const TestOutcome expected = good ? TestOutcome::good : TestOutcome::bad;
      EXPECT_EQ(readTestReply(batteryReply(lead, good), kBatteryTestCode, lead), expected);
      EXPECT_EQ(readTestReply(selfTestReply(lead, good), kSelfTestCode, lead), expected);
      // Each reply answers its own test only.
      EXPECT_EQ(readTestReply(batteryReply(lead, good), kSelfTestCode, lead), TestOutcome::invalid);
      EXPECT_EQ(readTestReply(selfTestReply(lead, good), kBatteryTestCode, lead),
                TestOutcome::invalid);
    }
  }
}

// Everything klsim puts on the line for `commands`, run to the end in simulated time.
Bytes lineAfter(const std::vector<std::string>& commands, int unitAddress = 1) {
  // Remote units 2 and 3 are fixed, so unitAddress must be neither of them.
  SimOptions options;
  options.address = unitAddress;
  options.remotes = {2, 3};
  SimState st = makeSimState(options);
  double t = 1.0;
  for (const std::string& line : commands) {
    ControlCommand command;
    std::string error;
    // An ASSERT can't be used in a function that returns a value; a bad command is reported and
    // the run goes on.
    EXPECT_TRUE(parseControlCommand(line, command, error)) << line << ": " << error;
    applyControl(st, t, command, line);
    t += 0.5;
  }
  // Ten more simulated minutes let everything still queued reach the line.
  advanceTo(st, t + 600.0);
  Bytes bytes;
  for (const LineChunk& chunk : st.units[0].toTerminal) bytes += chunk.bytes;
  return bytes;
}

// The messages in a stream of incoming packets, cut into frames the terminal's way.
std::vector<Bytes> messagesIn(Bytes held, int myAddress) {
  // Takes one frame after another from the front until no whole one is left. `open` gathers the
  // text of the current message, which may span several frames, and whatever remains in `held` at
  // the end is reported as a failure.
  std::vector<Bytes> messages;
  FrameExpectation expectation{false, 0, myAddress, false};
  Bytes open;
  for (;;) {
    const HeldFrame found = findHeldFrame(held, expectation);
    if (found.kind != HeldFrame::Kind::whole) break;
    EXPECT_EQ(found.start, 0u) << "nothing but frames on the line";
    const Bytes frame = held.substr(found.start, found.length);
    held.erase(0, found.start + found.length);
    EXPECT_TRUE(acceptIncomingPacket(frame, myAddress));
    const Bytes text = frame.substr(kHeaderLength);
    // STX marks the first frame of a message; a frame without it carries on the open one.
    // messageOpen tells findHeldFrame() about this before it cuts the next frame.
    if (text.front() == kStx) {
      expectation.messageOpen = true;
      open = text.substr(1);
    } else {
      open += text;
    }
    // ETX may come in the first frame or a later one. It is dropped, like STX, so the result holds
    // only the text.
    if (!open.empty() && open.back() == kEtx) {
      open.pop_back();
      messages.push_back(open);
      open.clear();
      expectation.messageOpen = false;
    }
  }
  EXPECT_EQ(held, "") << "every byte belongs to a frame";
  return messages;
}

TEST(RoundTrip, MessagesFromRemoteUnitsReassembleAsSentEvenAsOneBacklog) {
  std::vector<std::string> commands;
  std::vector<Bytes> sent;
  // With STX and ETX added, 30 characters make 32 bytes and 62 make 64; the lengths lie on both
  // sides of these.
  for (const size_t length : {1u, 29u, 30u, 31u, 32u, 61u, 62u, 63u, 79u}) {
    Bytes text;
    for (size_t i = 0; i < length; ++i) text += static_cast<char>('A' + i % 26);
    // Odd lengths come from unit 3 and even ones from unit 2, so the sender changes from message
    // to message: 29 from 3, 30 from 2, 31 from 3.
    commands.push_back("send " + std::to_string(2 + length % 2) + " " + text);
    sent.push_back(text);
  }
  for (const int unit : {1, 15}) {
    // Comparing the whole lists also catches a message lost, doubled or out of order.
    EXPECT_EQ(messagesIn(lineAfter(commands, unit), unit), sent) << "unit " << unit;
  }
}

TEST(RoundTrip, TheMessagesOfTheRemoteUnitsOwnReassembleToo) {
  // Remote units 2 and 3 speaking in turn, and a long message of 85 bytes.
  const std::vector<Bytes> messages = messagesIn(lineAfter({"talk 5", "long"}), 1);
  ASSERT_FALSE(messages.empty());
  bool sawLong = false;
  for (const Bytes& message : messages) {
    if (message.rfind("LONG MESSAGE OF 85 BYTES ", 0) == 0) {
      sawLong = true;
      EXPECT_EQ(message.size(), 85u);
    } else {
      EXPECT_EQ(message.rfind("HELLO FROM UNIT ", 0), 0u) << message;
    }
  }
  // Without this the loop would pass even if the long message never came.
  EXPECT_TRUE(sawLong);
}

}  // namespace
}  // namespace kl::sim
