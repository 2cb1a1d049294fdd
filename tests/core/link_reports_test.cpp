// The link events the operations report, through the virtual devices and a scripted unit.
#include "core/link_reports.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/services.h"
#include "record/json_lines.h"
#include "record/link_statistics.h"
#include "support/rig.h"
#include "support/scripted_unit.h"

namespace kl {
namespace {

using test::Rig;

// A data packet from remote unit `from` to unit 5 carrying `text`.
std::string incoming(const std::string& text, int from = 2, int to = 5) {
  // The address byte holds the receiver in its high half and the sender in its low half: to 5 from
  // 2 gives 5 * 16 + 2 = 0x52. The number byte is fixed at 1, and the third byte is the length of
  // the text that follows, counting kStx and kEtx where a test puts them in.
  return std::string{static_cast<char>(to * 16 + from), '\x01', static_cast<char>(text.size())} +
         text;
}

// Events pile up in rig.events from the constructor on, so a test that sends twice sees both
// messages and picks by index or takes the last one.
class LinkEvents : public ::testing::Test {
 protected:
  // The scripted unit is a member, so it is already built on the device when the port opens and
  // the main loop starts here.
  LinkEvents() {
    openSerial(rig.ts, serialSpec(rig.ts), kStartupRecordLength);
    rig.ts.myAddress = 5;
    rig.runMainLoop();
  }
  template <typename Kind>
  std::vector<Kind> of() const {
    // The result is a fresh vector by value. Callers copy the element out of it, since a reference
    // from at(0) would dangle once the statement ends.
    return rig.events.all<Kind>();
  }
  // The log's names of the events reported, the port's changes left out.
  std::vector<std::string> kinds() const {
    std::vector<std::string> found;
    for (const LinkEvent& event : rig.events.events) {
      if (!std::holds_alternative<PortEvent>(event)) found.emplace_back(eventName(event));
    }
    return found;
  }
  void send(const std::string& text) {
    rig.type(text);
    rig.press(keys::kEnter);
  }

  // rig must stay declared before unit: unit is built from rig.dev, and members are made in order
  // of declaration and destroyed in reverse.
  Rig rig;
  test::ScriptedUnit unit{rig.dev};
};

TEST_F(LinkEvents, AOnePacketMessageIsAMessageAPacketAndItsStatusWithTheStatusTime) {
  unit.statusDelay = 0.123;
  send("HI");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"message", "packet", "status"}));
  const MessageStarted message = of<MessageStarted>().at(0);
  EXPECT_EQ(message.place.message, 1);
  EXPECT_EQ(message.place.toAddress, 2);
  EXPECT_FALSE(message.place.broadcast);
  EXPECT_EQ(message.text, "HI");
  EXPECT_EQ(message.place.packets, 1);

  const PacketSent packet = of<PacketSent>().at(0);
  EXPECT_EQ(packet.place.message, 1);
  EXPECT_EQ(packet.packet, 1);
  EXPECT_EQ(packet.place.packets, 1);
  EXPECT_EQ(packet.number, 1);
  EXPECT_EQ(packet.attempts, 1);

  const StatusReceived status = of<StatusReceived>().at(0);
  EXPECT_EQ(status.code, 0xEE);
  EXPECT_EQ(status.text, "RX OK");
  // A delay of 0.123 s must read as 123 ms. The tolerance covers only the rounding of clock times
  // held as doubles.
  EXPECT_NEAR(status.milliseconds, 123, 1e-6)
      << "from the write after the echo to the reply's read";
  EXPECT_GT(status.at, packet.at);
}

TEST_F(LinkEvents, EachPacketOfALongerMessageHasItsPlaceAndNumber) {
  // 40 characters go out as two packets and 70 as three, which makes the five packets checked
  // below.
  for (const size_t length : {40u, 70u}) {
    send(std::string(length, 'x'));
  }
  const std::vector<PacketSent> packets = of<PacketSent>();
  ASSERT_EQ(packets.size(), 5u);
  // Columns: message, packet within the message, packets in the message, number byte. The packet
  // count starts again at 1 with the second message, but the number byte runs on from 2 to 3.
  const int expected[][4] = {{1, 1, 2, 1}, {1, 2, 2, 2}, {2, 1, 3, 3}, {2, 2, 3, 4}, {2, 3, 3, 5}};
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].place.message, expected[i][0]) << i;
    EXPECT_EQ(packets[i].packet, expected[i][1]) << i;
    EXPECT_EQ(packets[i].place.packets, expected[i][2]) << i;
    EXPECT_EQ(packets[i].number, expected[i][3]) << i;
  }
  const std::vector<StatusReceived> statuses = of<StatusReceived>();
  ASSERT_EQ(statuses.size(), 5u);
  // Index 4 is the fifth status, which belongs to the third packet of the second message.
  EXPECT_EQ(statuses[4].place.message, 2);
  EXPECT_EQ(statuses[4].packet, 3);
  EXPECT_EQ(of<MessageStarted>().at(1).text, std::string(70, 'x'));
}

// Two separate counts both come to 3 here: attempts is the number of lead bytes written until the
// unit echoed one, while the text takes its digit from the status code, 0xE3 giving "RX OK ON 3".
TEST_F(LinkEvents, LeadBytesUntilTheEchoAreCountedAndAReplyAfterRetriesNamesThem) {
  unit.acknowledge = false;
  unit.statusCode = 0xE3;  // took three tries over the air
  rig.type("A");
  // Scheduled just before Enter, so the 1.7 s run from the start of the sending. Two lead bytes go
  // unanswered in that time and the third gets its echo.
  rig.dev.schedule(1.7, [this] { unit.acknowledge = true; });
  rig.press(keys::kEnter);
  EXPECT_EQ(of<PacketSent>().at(0).attempts, 3);
  EXPECT_EQ(of<StatusReceived>().at(0).text, "RX OK ON 3");
  EXPECT_EQ(of<StatusReceived>().at(0).code, 0xE3);
}

// The low half of the first byte tells the faults apart. In 0x52 it is 2, the address sent to, so
// the text says REMOTE; in 0x25 it is 5, this terminal's own address.
TEST_F(LinkEvents, BothFaultsEndTheMessageWithTheirStatus) {
  struct Case {
    uint8_t firstByte;
    const char* text;
  };
  for (const Case& c : {Case{0x52, "RF LINK FAULT (REMOTE)"}, Case{0x25, "RF LINK FAULT"}}) {
    unit.statusFirstByte = c.firstByte;
    unit.statusCode = 221;
    // 40 characters need two packets, so a fault on the first leaves one unsent. Two such messages
    // therefore give two PacketSent events, not four.
    send(std::string(40, 'f'));
    const StatusReceived status = of<StatusReceived>().back();
    EXPECT_EQ(status.text, c.text);
    EXPECT_EQ(status.packet, 1);
    EXPECT_EQ(status.place.packets, 2);
  }
  EXPECT_EQ(of<PacketSent>().size(), 2u) << "the second packets never went out";
  EXPECT_TRUE(of<NoStatus>().empty());
}

// A packet is reported as sent only after the unit has echoed a lead byte. With no echo there is
// no "packet" event, and the time-out itself carries the packet's place and the count of lead
// bytes.
TEST_F(LinkEvents, ASilentUnitIsATimeOutAfterTenLeadBytes) {
  unit.acknowledge = false;
  send("GONE");
  EXPECT_EQ(kinds(), (std::vector<std::string>{"message", "timeout"}));
  const TimedOut timeout = of<TimedOut>().at(0);
  EXPECT_EQ(timeout.attempts, 10);
  EXPECT_EQ(timeout.place.message, 1);
  EXPECT_EQ(timeout.packet, 1);
}

TEST_F(LinkEvents, EscWhileAPacketWaitsEndsItWithoutAStatus) {
  // With no status code the unit still echoes and takes the packet but sends no status, so the
  // packet stays waiting until a key ends it.
  unit.statusCode.reset();
  send(std::string(40, 'e'));
  rig.press(keys::kEsc);
  ASSERT_EQ(of<NoStatus>().size(), 1u);
  EXPECT_EQ(of<NoStatus>().at(0).reason, NoStatusReason::esc);
  EXPECT_EQ(of<NoStatus>().at(0).packet, 1);
  rig.press(keys::kEsc);
  EXPECT_EQ(of<NoStatus>().size(), 1u) << "nothing was waiting the second time";
}

TEST_F(LinkEvents, AnUnknownStatusCodeIsReportedAndThePacketStaysWaiting) {
  unit.statusCode = 0x40;
  send("Q");
  ASSERT_EQ(of<StatusReceived>().size(), 1u);
  EXPECT_EQ(of<StatusReceived>().at(0).text, "");
  // An unknown code does not settle the packet, so the restart still finds it waiting and reports
  // a NoStatus. Had the status ended the message, that event would be missing.
  rig.press(keys::kAltC);  // the restart ends the message
  ASSERT_EQ(of<NoStatus>().size(), 1u);
  EXPECT_EQ(of<NoStatus>().at(0).reason, NoStatusReason::restart);
}

// The help page's redraw empties the packet slots: the message ends there, as on a restart.
TEST_F(LinkEvents, TheHelpPageEndsAMessageWhosePacketWaits) {
  unit.statusCode.reset();
  // Two packets' worth of text, so that a message wrongly kept alive past the help page would show
  // itself by sending the second.
  send(std::string(40, 'h'));
  rig.press(keys::kAltH);
  rig.press(keys::kEnter);  // closes the page
  ASSERT_EQ(of<NoStatus>().size(), 1u);
  EXPECT_EQ(of<NoStatus>().at(0).reason, NoStatusReason::restart);
  EXPECT_EQ(rig.ts.packetCount, 0);
  EXPECT_EQ(unit.packetTexts.size(), 1u) << "the second packet never went out";
}

// Ctrl-T switches telemetry on and then off again before Alt-B turns broadcast on, hence the three
// mode changes. A telemetry packet is closed at once with a NoStatus, so the first StatusReceived
// belongs to the broadcast message.
TEST_F(LinkEvents, TelemetryAndBroadcastMessagesSayWhereTheyWent) {
  rig.press(keys::kCtrlT);
  send("T");
  rig.press(keys::kCtrlT);
  rig.press(keys::kAltB);
  // Code 221 is a link fault for an addressed message but the normal end of a broadcast one.
  unit.statusCode = 221;
  send("B");
  const std::vector<MessageStarted> messages = of<MessageStarted>();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].place.telemetry);
  EXPECT_EQ(messages[0].place.toAddress, 2);
  EXPECT_TRUE(messages[1].place.broadcast);
  EXPECT_EQ(messages[1].place.toAddress, 0);
  EXPECT_EQ(of<PacketSent>().at(0).number, 8) << "the telemetry number byte";
  ASSERT_EQ(of<NoStatus>().size(), 1u);
  EXPECT_EQ(of<NoStatus>().at(0).reason, NoStatusReason::telemetry);
  EXPECT_TRUE(of<NoStatus>().at(0).place.telemetry);
  EXPECT_EQ(of<StatusReceived>().at(0).text, "BROADCAST FINISHED");
  EXPECT_TRUE(of<StatusReceived>().at(0).place.broadcast);

  const std::vector<ModeChanged> modes = of<ModeChanged>();
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_TRUE(modes[0].telemetry);
  EXPECT_FALSE(modes[1].telemetry);
  EXPECT_TRUE(modes[2].broadcast);
  rig.press(keys::kAltI);
  EXPECT_EQ(of<ModeChanged>().back().toAddress, 3);
}

TEST_F(LinkEvents, AReceivedMessageNamesItsSourceAndPacketsAndALostPacketItsKind) {
  // kStx and 31 characters make a 32-byte first packet; the second carries the last four and kEtx.
  // The reported text has neither mark.
  rig.dev.deliver(incoming(kStx + std::string(31, 'a'), 7));
  rig.dev.deliver(incoming(std::string(4, 'b') + kEtx, 7), 0.3);
  rig.wait(1);
  ASSERT_EQ(of<MessageReceived>().size(), 1u);
  const MessageReceived received = of<MessageReceived>().at(0);
  EXPECT_EQ(received.from, 7);
  EXPECT_EQ(received.toAddress, 5);
  EXPECT_EQ(received.packets, 2);
  EXPECT_EQ(received.text, std::string(31, 'a') + "bbbb");

  // This packet has an end mark but no kStx, and no message from unit 3 is open, so it is reported
  // as lost with kind 2, the digit in the text.
  rig.dev.deliver(incoming("cont" + std::string{kEtx}, 3));
  rig.wait(3);
  ASSERT_EQ(of<PacketLost>().size(), 1u);
  EXPECT_EQ(of<PacketLost>().at(0).kind, 2);
  EXPECT_EQ(of<PacketLost>().at(0).text, " PACKET LOST @ 2 ");
}

// The 80 characters arrive as 31, 32 and 17, with kStx in front of the first part and kEtx after
// the last. One message gives both events: the whole text as received and a loss of kind 3.
TEST_F(LinkEvents, AnOverlongMessageIsReceivedWholeAndReportedLostKindThree) {
  std::string text = std::string(80, 'z');
  rig.dev.deliver(incoming(kStx + text.substr(0, 31)));
  rig.dev.deliver(incoming(text.substr(31, 32)), 0.2);
  rig.dev.deliver(incoming(text.substr(63) + kEtx), 0.4);
  rig.wait(1);
  ASSERT_EQ(of<MessageReceived>().size(), 1u);
  EXPECT_EQ(of<MessageReceived>().at(0).text, text);
  ASSERT_EQ(of<PacketLost>().size(), 1u);
  EXPECT_EQ(of<PacketLost>().at(0).kind, 3);
}

TEST_F(LinkEvents, TheUnitTestsReportTheirOutcomeAndReplyAndTheResetItself) {
  rig.press(keys::kAltV);
  // Without a self-test result the unit stays silent, which gives the second outcome an empty
  // reply. The reset that follows has its own event and adds nothing to the two tests.
  unit.selfTestResult.reset();
  rig.press(keys::kAltT);
  rig.press(keys::kAltR);
  const std::vector<UnitTestEnded> tests = of<UnitTestEnded>();
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_EQ(tests[0].test, UnitTestKind::battery);
  EXPECT_EQ(tests[0].outcome, "BATTERY OK");
  // The length is given because the reply contains zero bytes; without it the string would end
  // after the second byte.
  EXPECT_EQ(tests[0].reply, (std::string{"\x55\x55\x00\x00\x32", 5}));
  EXPECT_EQ(tests[1].test, UnitTestKind::selfTest);
  EXPECT_EQ(tests[1].outcome, "KL UNIT NOT RESPONDING");
  EXPECT_EQ(tests[1].reply, "");
  EXPECT_EQ(of<ResetSent>().size(), 1u);
}

// One Enter gives two events: the address as sent, then the poll that reads it back, which finds 9
// at its first try.
TEST_F(LinkEvents, ANewNodeAddressIsReportedWithThePollThatReadsItBack) {
  rig.press(keys::kCtrlN);
  rig.type("9");
  rig.press(keys::kEnter);
  ASSERT_EQ(of<NodeAddressSet>().size(), 1u);
  EXPECT_EQ(of<NodeAddressSet>().at(0).result, NodeAddressResult::sent);
  EXPECT_EQ(of<NodeAddressSet>().at(0).address, 9);
  ASSERT_EQ(of<UnitAddressFound>().size(), 1u);
  EXPECT_EQ(of<UnitAddressFound>().at(0).address, 9);
  EXPECT_EQ(of<UnitAddressFound>().at(0).tries, 1);
}

TEST_F(LinkEvents, ALeftNodeAddressIsReportedAsNotChanged) {
  rig.press(keys::kCtrlN);
  rig.press(keys::kEsc);
  ASSERT_EQ(of<NodeAddressSet>().size(), 1u);
  EXPECT_EQ(of<NodeAddressSet>().at(0).result, NodeAddressResult::notChanged);
  EXPECT_TRUE(of<UnitAddressFound>().empty()) << "nothing was sent, nothing is read back";
}

// Both series end in a single event, reported when Esc leaves the dialog. Its 16 tries are the sum
// of the two, and address 0 stands for no unit found.
TEST_F(LinkEvents, APollThatFindsNothingReportsEveryTry) {
  unit.answerPoll = false;
  rig.press(keys::kAltA);
  rig.press("r");  // a second series from the dialog
  rig.press(keys::kEsc);
  ASSERT_EQ(of<UnitAddressFound>().size(), 1u);
  EXPECT_EQ(of<UnitAddressFound>().at(0).address, 0);
  EXPECT_EQ(of<UnitAddressFound>().at(0).tries, 16);
}

// Statistics made from what the terminal reported in a scripted run with known answers.
TEST_F(LinkEvents, StatisticsFromAScriptedRunMatchWhatTheUnitAnswered) {
  LinkStatistics stats;
  // Counting happens as each event is recorded, so the hook has to be in place before the first
  // send.
  rig.events.onRecord = [&stats](const LinkEvent& event) { countEvent(stats, event); };
  // Three 0xEE and one 0xE2 make the four delivered; 221 is the one link fault.
  const uint8_t answers[] = {0xEE, 0xEE, 0xE2, 221, 0xEE};
  for (uint8_t answer : answers) {
    unit.statusCode = answer;
    send("M");
  }
  unit.acknowledge = false;
  send("N");
  // The echo must be back before "O" is sent, or that message would time out like "N" instead of
  // waiting for the Esc.
  unit.acknowledge = true;
  unit.statusCode.reset();
  send("O");
  rig.press(keys::kEsc);

  ASSERT_EQ(stats.destinations.size(), 1u);
  const DestinationStatistics& to2 = stats.destinations[0];
  EXPECT_EQ(to2.messages, 7);
  // "N" timed out and so gave no PacketSent event, yet it is counted here: five "M", one "N" and
  // one "O" make seven.
  EXPECT_EQ(to2.packetsSent, 7);
  EXPECT_EQ(to2.delivered(), 4);
  EXPECT_EQ(to2.timeouts, 1);
  EXPECT_EQ(to2.noStatus, 1);
  EXPECT_EQ(to2.statuses[static_cast<size_t>(StatusKind::linkFault)], 1);
  // The link fault's time is kept along with the four deliveries; "N" and "O" got no status and
  // add none.
  ASSERT_EQ(to2.statusMilliseconds.size(), 5u);
  for (double ms : to2.statusMilliseconds) EXPECT_NEAR(ms, 50, 1e-6);
}

}  // namespace
}  // namespace kl
