// Several local units on one radio network: what one terminal sends through its unit reaches the
// terminal on the addressed unit, and the status the sender sees follows what the radio did.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/codec.h"
#include "sim/simulator.h"
#include "sim/track.h"
#include "support/bytes.h"

namespace kl::sim {
namespace {

using test::bytes;

SimOptions twoUnits(std::vector<int> remotes = {}) {
  SimOptions o;
  o.units = {{1, "./COM1"}, {2, "./COM2"}};
  o.remotes = std::move(remotes);
  o.wholeFrames = true;  // each frame one chunk: the terminal's side reads frames, not bytes
  return o;
}

// The terminals on every unit of one network: what each got, frame by frame.
struct Network {
  SimState st;
  std::vector<std::vector<Bytes>> got;

  explicit Network(const SimOptions& o) : st(makeSimState(o)), got(st.units.size()) {}

  void runTo(double t) {
    advanceTo(st, t);
    for (size_t i = 0; i < st.units.size(); ++i) {
      for (auto& chunk : st.units[i].toTerminal) got[i].push_back(std::move(chunk.bytes));
      st.units[i].toTerminal.clear();
    }
  }
  // The handshake and the packet from the terminal on `unit`; the StatusReply it then got, or
  // an empty text when none came within the radio's ten attempts.
  Bytes sendPacket(size_t unit, uint8_t lead, int number, const Bytes& text) {
    const double t = st.now + 1;
    runTo(t);
    const size_t seen = got[unit].size();
    receiveFromTerminal(st, t, Bytes(1, static_cast<char>(lead)), unit);
    runTo(t + 0.1);
    if (got[unit].size() != seen + 1 || got[unit][seen] != Bytes(1, static_cast<char>(lead))) {
      ADD_FAILURE() << "no AddressAck for the lead byte";
      return {};
    }
    receiveFromTerminal(st, t + 0.1, buildDataPacket(lead, number, text).substr(1), unit);
    runTo(t + 3);
    for (size_t i = seen + 1; i < got[unit].size(); ++i) {
      if (got[unit][i].size() == kStatusReplyLength) return got[unit][i];
    }
    return {};
  }
  std::string traceText() const {
    std::string all;
    for (const auto& line : st.trace) all += line + "\n";
    return all;
  }
};

const Bytes kHello = Bytes(1, kStx) + "HELLO" + kEtx;

TEST(LocalUnits, AMessageThroughUnitOneToTwoArrivesAtUnitTwoAsAMessageFromOne) {
  Network net(twoUnits());
  const Bytes status = net.sendPacket(0, makeAddressByte(2, 1), 3, kHello);
  // "RX OK", with the answer from unit 2 to unit 1.
  EXPECT_EQ(status, bytes({0x12, 0x03, kStatusRxOk}));
  EXPECT_EQ(statusTextFor(kStatusRxOk, 0x12, false, 2), Bytes(kRxOkText));

  ASSERT_EQ(net.got[1].size(), 1u) << net.traceText();
  const Bytes& packet = net.got[1][0];
  EXPECT_EQ(packet, buildDataPacket(0x21, 3, kHello));
  EXPECT_TRUE(acceptIncomingPacket(packet, 2));
  EXPECT_FALSE(acceptIncomingPacket(packet, 1));
  EXPECT_EQ(static_cast<uint8_t>(packet[0]) & 0x0F, 1) << "the sender is unit 1";

  const std::string trace = net.traceText();
  EXPECT_NE(trace.find("(unit 1) unit 2 took packet 3 at once"), std::string::npos) << trace;
  EXPECT_NE(trace.find("(unit 2) DataPacket 21 03 07"), std::string::npos) << trace;
  EXPECT_NE(trace.find("from unit 1"), std::string::npos) << trace;
}

TEST(LocalUnits, BothWaysEachUnitHearsOnlyWhatIsForIt) {
  Network net(twoUnits({3}));
  EXPECT_EQ(net.sendPacket(1, makeAddressByte(1, 2), 1, kHello), bytes({0x21, 0x01, kStatusRxOk}));
  ASSERT_EQ(net.got[0].size(), 1u);
  EXPECT_EQ(net.got[0][0], buildDataPacket(0x12, 1, kHello));
  // To the remote unit 3: its echo comes back to the unit that sent, not to the other.
  const size_t before = net.got[1].size();
  EXPECT_EQ(net.sendPacket(0, makeAddressByte(3, 1), 2, kHello), bytes({0x13, 0x02, kStatusRxOk}));
  net.runTo(net.st.now + 3);
  EXPECT_EQ(net.got[1].size(), before) << "unit 2 heard traffic for unit 1";
  EXPECT_EQ(net.got[0].back(), buildDataPacket(0x13, 1, kHello)) << "the echo of unit 3";
}

TEST(LocalUnits, TheStatusTellsWhatTheRadioDidWithThePacket) {
  struct Case {
    double loss;
    double answerLoss;
    std::string_view shown;
    bool arrives;
  };
  const Case cases[] = {
      {0, 0, kRxOkText, true},
      {100, 0, kLinkFaultText, false},
      {0, 100, kRemoteFaultText, true},
  };
  for (const auto& c : cases) {
    SimOptions o = twoUnits();
    o.lossPercent = c.loss;
    o.answerLossPercent = c.answerLoss;
    Network net(o);
    const Bytes status = net.sendPacket(0, makeAddressByte(2, 1), 1, kHello);
    ASSERT_EQ(status.size(), kStatusReplyLength) << c.shown;
    const Bytes shown =
        statusTextFor(static_cast<uint8_t>(status[2]), static_cast<uint8_t>(status[0]), false, 2);
    EXPECT_EQ(shown, Bytes(c.shown));
    EXPECT_EQ(net.got[1].size(), c.arrives ? 1u : 0u) << c.shown;
  }
}

// With loss on the way and on the answers, every status agrees with what unit 2's terminal got:
// taken (RX OK, RX OK ON n) and "the answers were lost" mean it arrived, a link fault that it did
// not; and the seed decides the same run twice.
TEST(LocalUnits, UnderLossEveryStatusAgreesWithWhatTheOtherTerminalGot) {
  SimOptions o = twoUnits();
  o.lossPercent = 80;
  o.answerLossPercent = 30;
  o.seed = 7;
  std::vector<Bytes> firstRun;
  for (int run = 0; run < 2; ++run) {
    Network net(o);
    int arrived = 0;
    int lost = 0;
    std::vector<Bytes> statuses;
    for (int i = 0; i < 40; ++i) {
      const size_t before = net.got[1].size();
      const Bytes text = Bytes(1, kStx) + "M" + std::to_string(i) + kEtx;
      const Bytes status = net.sendPacket(0, makeAddressByte(2, 1), i % 7 + 1, text);
      ASSERT_EQ(status.size(), kStatusReplyLength) << i;
      statuses.push_back(status);
      const auto code = static_cast<uint8_t>(status[2]);
      const bool fault = code == kStatusLinkFault;
      const bool remoteFault = fault && (static_cast<uint8_t>(status[0]) & 0x0F) == 2;
      const bool got = net.got[1].size() == before + 1;
      EXPECT_EQ(got, !fault || remoteFault) << "packet " << i << " status " << int{code};
      if (got) {
        EXPECT_EQ(net.got[1].back(), buildDataPacket(0x21, i % 7 + 1, text));
      }
      (got ? arrived : lost) += 1;
    }
    EXPECT_GT(arrived, 0);
    EXPECT_GT(lost, 0) << "with 80 % loss some packet never arrives";
    if (run == 0)
      firstRun = statuses;
    else
      EXPECT_EQ(statuses, firstRun) << "the same seed, the same run";
  }
}

TEST(LocalUnits, ABroadcastReachesTheOtherLocalUnitsAndTheRemoteUnits) {
  Network net(twoUnits({3}));
  const Bytes status = net.sendPacket(0, kBroadcastByte, 1, kHello);
  EXPECT_EQ(status, bytes({0x00, 0x01, kStatusLinkFault})) << "BROADCAST FINISHED";
  ASSERT_EQ(net.got[1].size(), 1u);
  EXPECT_EQ(net.got[1][0], buildDataPacket(kBroadcastByte, 1, kHello));
  EXPECT_TRUE(acceptIncomingPacket(net.got[1][0], 2));
  EXPECT_EQ(net.st.remotes.at(0).received, std::vector<Bytes>{"HELLO"});
}

TEST(LocalUnits, TalkingRemoteUnitsSpeakToEveryLocalUnitInTurn) {
  SimOptions o = twoUnits({3, 4});
  o.talkInterval = 2;
  Network net(o);
  net.runTo(9.5);  // four messages of their own, at 2, 4, 6 and 8 s
  const auto senders = [&net](size_t unit) {
    std::vector<int> from;
    for (const Bytes& frame : net.got[unit]) {
      EXPECT_TRUE(acceptIncomingPacket(frame, net.st.units[unit].address));
      from.push_back(static_cast<uint8_t>(frame[0]) & 0x0F);
    }
    return from;
  };
  EXPECT_EQ(senders(0), (std::vector<int>{3, 4}));
  EXPECT_EQ(senders(1), (std::vector<int>{3, 4}));
}

TEST(LocalUnits, AnUnplugUnplugsEveryUnitAndEachComesBack) {
  Network net(twoUnits());
  ControlCommand unplug;
  std::string error;
  ASSERT_TRUE(parseControlCommand("unplug 2", unplug, error)) << error;
  applyControl(net.st, 1, unplug, "unplug 2");
  EXPECT_FALSE(net.st.units[0].plugged);
  EXPECT_FALSE(net.st.units[1].plugged);
  net.runTo(3.5);
  EXPECT_TRUE(net.st.units[0].plugged);
  EXPECT_TRUE(net.st.units[1].plugged);
  EXPECT_EQ(net.sendPacket(0, makeAddressByte(2, 1), 1, kHello), bytes({0x12, 0x01, kStatusRxOk}));
}

}  // namespace
}  // namespace kl::sim

namespace kl::sim {
namespace {

int linesWith(const std::vector<std::string>& trace, std::string_view text) {
  int count = 0;
  for (const auto& line : trace) count += line.find(text) != std::string::npos ? 1 : 0;
  return count;
}

SimOptions onTheMove(Drive drive, double range) {
  SimOptions o;
  o.remotes = {2};
  o.wholeFrames = true;
  o.drive = drive;
  o.rangeMetres = range;
  return o;
}

TEST(Range, NearTheBaseEveryAttemptGoesFarBeyondItNone) {
  // Due north from the base at 100 m/s, a range of 1000 m: in reach up to 7 s, out from 13 s.
  Network net(onTheMove(Drive{{52.2, 0.1}, 0, 100}, 1000));
  const Bytes near = net.sendPacket(0, makeAddressByte(2, 1), 1, kHello);  // at 1.1 s
  EXPECT_EQ(near, bytes({0x12, 0x01, kStatusRxOk}));
  EXPECT_EQ(linesWith(net.st.trace, "attempt 1 at 110.0 m (range loss 0.0 %): taken and answered"),
            1)
      << net.traceText();

  net.runTo(19);
  const Bytes far = net.sendPacket(0, makeAddressByte(2, 1), 2, kHello);  // at 20.1 s, 2 km out
  ASSERT_EQ(far.size(), kStatusReplyLength);
  EXPECT_EQ(statusTextFor(static_cast<uint8_t>(far[2]), static_cast<uint8_t>(far[0]), false, 2),
            Bytes(kLinkFaultText));
  // Each of the ten attempts with its own distance, 0.1 s and so 10 m apart.
  for (int attempt = 1; attempt <= 10; ++attempt) {
    const std::string line = "attempt " + std::to_string(attempt) + " at " +
                             std::to_string(2010 + 10 * (attempt - 1)) +
                             ".0 m (range loss 100.0 %): lost on the way";
    EXPECT_EQ(linesWith(net.st.trace, line), 1) << line << "\n" << net.traceText();
  }
}

TEST(Range, LossAddsToTheRadioLossNearTheBaseToo) {
  SimOptions o = onTheMove(Drive{{52.2, 0.1}, 90, 1}, 1000);
  o.lossPercent = 100;
  Network net(o);
  const Bytes status = net.sendPacket(0, makeAddressByte(2, 1), 1, kHello);
  ASSERT_EQ(status.size(), kStatusReplyLength);
  EXPECT_EQ(static_cast<uint8_t>(status[2]), kStatusLinkFault);
}

// Half way between 0.7 and 1.3 times the range, half the attempts are lost, on the way from the
// remote units as on the way to them; the seed makes it the same run every time.
TEST(Range, AtTheRangeItselfHalfTheAttemptsAreLost) {
  SimOptions o;
  o.remotes = {2};
  o.wholeFrames = true;
  o.radioTime = 0.05;
  o.rangeMetres = 1000;
  o.seed = 3;
  const GeoPoint base{52.2, 0.1};
  o.route = {base, destinationPoint(base, 60, 1000)};  // at the base, then 1000 m out, in turn
  Network net(o);
  for (int i = 0; i < 100; ++i) {
    ControlCommand send;
    std::string error;
    ASSERT_TRUE(parseControlCommand("send 2 M" + std::to_string(i), send, error)) << error;
    applyControl(net.st, 2 * i + 1.1, send, "");
  }
  net.runTo(205);
  const int arrived = linesWith(net.st.trace, "(range loss 50.0 %): arrived");
  const int lost = linesWith(net.st.trace, "(range loss 50.0 %): lost");
  ASSERT_GT(arrived + lost, 150) << net.traceText();
  EXPECT_NEAR(static_cast<double>(arrived) / (arrived + lost), 0.5, 0.1);
  EXPECT_EQ(linesWith(net.st.trace, "at 1000.0 m (range loss 50.0 %)"), arrived + lost);
}

TEST(GpsReceiver, TellsGgaAndRmcEverySecondWhereTheDriveHasGot) {
  SimOptions o = onTheMove(Drive{{52.2053, 0.1218}, 45, 10}, 0);
  o.nmeaPath = "./GPS";
  o.clockStart = 1700000000;  // 2023-11-14 22:13:20 UTC
  Network net(o);
  net.runTo(3.5);
  std::vector<std::string> sentences;
  for (size_t start = 0; start < net.st.nmea.size();) {
    const size_t end = net.st.nmea.find("\r\n", start);
    ASSERT_NE(end, std::string::npos);
    sentences.push_back(net.st.nmea.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(sentences.size(), 8u) << "seconds 0, 1, 2 and 3";
  for (int second = 0; second < 4; ++second) {
    const std::string& gga = sentences[2 * second];
    const std::string& rmc = sentences[2 * second + 1];
    const std::string time = "2213" + std::to_string(20 + second) + ".00";
    EXPECT_EQ(gga.rfind("$GPGGA," + time + ",", 0), 0u) << gga;
    EXPECT_EQ(rmc.rfind("$GPRMC," + time + ",A,", 0), 0u) << rmc;
    const GeoPoint at = positionAt(o, second);
    EXPECT_NE(gga.find(latitudeField(at.lat) + "," + longitudeField(at.lon)), std::string::npos)
        << gga;
  }
  EXPECT_EQ(linesWith(net.st.trace, "gps    fix 52.2053636,0.1219038, 10.0 m from the base"), 1)
      << net.traceText();
}

}  // namespace
}  // namespace kl::sim
