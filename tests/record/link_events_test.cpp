// The link events the operations report, through the virtual devices and a scripted unit.
#include "record/link_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/main_loop.h"
#include "core/services.h"
#include "record/link_statistics.h"
#include "support/rig.h"
#include "support/scripted_unit.h"

namespace kl {
namespace {

using test::Rig;

// A data packet from remote unit `from` to unit 5 carrying `text`.
std::string incoming(const std::string& text, int from = 2, int to = 5) {
  // The first byte holds both addresses, receiver in the high half: 5 * 16 + 2 = 0x52 by default.
  // The third is the length of text, so a kStx or kEtx passed within it counts too.
  return std::string{static_cast<char>(to * 16 + from), '\x01', static_cast<char>(text.size())} +
         text;
}

// Each test starts with the port open and this unit at address 5, the receiver that incoming
// defaults to. rig comes before unit because unit is built on rig.dev; both exist when the
// constructor body opens the port.
class LinkEvents : public ::testing::Test {
 protected:
  LinkEvents() {
    openSerial(rig.ts, serialSpec(rig.ts), kStartupRecordLength);
    rig.ts.myAddress = 5;
    rig.runMainLoop();
  }
  // Copies the events of one kind, in the order of the device's log. The log is not cleared
  // between steps, so counts add up over a test, and the newest event is at back().
  std::vector<LinkEvent> of(EventKind kind) const {
    std::vector<LinkEvent> found;
    for (const LinkEvent& event : rig.dev.events()) {
      if (event.kind == kind) found.push_back(event);
    }
    return found;
  }
  std::vector<EventKind> kinds() const {
    std::vector<EventKind> found;
    for (const LinkEvent& event : rig.dev.events()) {
      if (event.kind != EventKind::port) found.push_back(event.kind);
    }
    return found;
  }
  void send(const std::string& text) {
    rig.type(text);
    rig.press(keys::enter);
  }

  Rig rig;
  test::ScriptedUnit unit{rig.dev};
};

TEST_F(LinkEvents, AOnePacketMessageIsAMessageAPacketAndItsStatusWithTheStatusTime) {
  unit.statusDelay = 0.123;
  send("HI");
  EXPECT_EQ(kinds(),
            (std::vector<EventKind>{EventKind::message, EventKind::packet, EventKind::status}));
  const LinkEvent message = of(EventKind::message).at(0);
  EXPECT_EQ(message.message, 1);
  EXPECT_EQ(message.toAddress, 2);
  EXPECT_FALSE(message.broadcast);
  EXPECT_EQ(message.text, "HI");
  EXPECT_EQ(message.packets, 1);

  const LinkEvent packet = of(EventKind::packet).at(0);
  EXPECT_EQ(packet.message, 1);
  EXPECT_EQ(packet.packet, 1);
  EXPECT_EQ(packet.packets, 1);
  EXPECT_EQ(packet.packetNumber, 1);
  EXPECT_EQ(packet.attempts, 1);

  const LinkEvent status = of(EventKind::status).at(0);
  EXPECT_EQ(status.code, 0xEE);
  EXPECT_EQ(status.text, "RX OK");
  EXPECT_NEAR(status.milliseconds, 123, 1e-6)
      << "from the write after the echo to the reply's read";
  EXPECT_GT(status.at, packet.at);
}

TEST_F(LinkEvents, EachPacketOfALongerMessageHasItsPlaceAndNumber) {
  for (const size_t length : {40u, 70u}) {
    send(std::string(length, 'x'));
  }
  const std::vector<LinkEvent> packets = of(EventKind::packet);
  ASSERT_EQ(packets.size(), 5u);
  // Each row is message, place in the message, packets in the message, packet number. The place
  // starts again at 1 with message 2, while the number runs on from 2 to 3.
  const int expected[][4] = {{1, 1, 2, 1}, {1, 2, 2, 2}, {2, 1, 3, 3}, {2, 2, 3, 4}, {2, 3, 3, 5}};
  for (size_t i = 0; i < packets.size(); ++i) {
    EXPECT_EQ(packets[i].message, expected[i][0]) << i;
    EXPECT_EQ(packets[i].packet, expected[i][1]) << i;
    EXPECT_EQ(packets[i].packets, expected[i][2]) << i;
    EXPECT_EQ(packets[i].packetNumber, expected[i][3]) << i;
  }
  const std::vector<LinkEvent> statuses = of(EventKind::status);
  ASSERT_EQ(statuses.size(), 5u);
  EXPECT_EQ(statuses[4].message, 2);
  EXPECT_EQ(statuses[4].packet, 3);
  EXPECT_EQ(of(EventKind::message).at(1).text, std::string(70, 'x'));
}

TEST_F(LinkEvents, LeadBytesUntilTheEchoAreCountedAndAReplyAfterRetriesNamesThem) {
  unit.acknowledge = false;
  unit.statusCode = 0xE3;  // took three tries over the air
  rig.type("A");
  // The echo comes back after 1.7 seconds, in time for the third lead byte. It must be scheduled
  // before Enter, because that press runs the whole exchange; so type and press stand apart here
  // instead of send.
  rig.dev.schedule(1.7, [this] { unit.acknowledge = true; });
  rig.press(keys::enter);
  EXPECT_EQ(of(EventKind::packet).at(0).attempts, 3);
  EXPECT_EQ(of(EventKind::status).at(0).text, "RX OK ON 3");
  EXPECT_EQ(of(EventKind::status).at(0).code, 0xE3);
}

TEST_F(LinkEvents, BothFaultsEndTheMessageWithTheirStatus) {
  struct Case {
    uint8_t firstByte;
    const char* text;
  };
  // The code is 221 both times; the first byte alone decides which side's fault is reported.
  for (const Case& c : {Case{0x52, "RF LINK FAULT (REMOTE)"}, Case{0x25, "RF LINK FAULT"}}) {
    unit.statusFirstByte = c.firstByte;
    unit.statusCode = 221;
    send(std::string(40, 'f'));
    const LinkEvent status = of(EventKind::status).back();
    EXPECT_EQ(status.text, c.text);
    EXPECT_EQ(status.packet, 1);
    EXPECT_EQ(status.packets, 2);
  }
  EXPECT_EQ(of(EventKind::packet).size(), 2u) << "the second packets never went out";
  EXPECT_TRUE(of(EventKind::noStatus).empty());
}

TEST_F(LinkEvents, ASilentUnitIsATimeOutAfterTenLeadBytes) {
  unit.acknowledge = false;
  send("GONE");
  // No packet event appears, because a packet is reported once its lead byte has been echoed, and
  // here none was.
  EXPECT_EQ(kinds(), (std::vector<EventKind>{EventKind::message, EventKind::timeout}));
  const LinkEvent timeout = of(EventKind::timeout).at(0);
  EXPECT_EQ(timeout.attempts, 10);
  EXPECT_EQ(timeout.message, 1);
  EXPECT_EQ(timeout.packet, 1);
}

TEST_F(LinkEvents, EscWhileAPacketWaitsEndsItWithoutAStatus) {
  // With no status code the unit takes the packet and stays silent, so the packet is still waiting
  // when Esc comes.
  unit.statusCode.reset();
  send(std::string(40, 'e'));
  rig.press(keys::esc);
  ASSERT_EQ(of(EventKind::noStatus).size(), 1u);
  EXPECT_EQ(of(EventKind::noStatus).at(0).what, "esc");
  EXPECT_EQ(of(EventKind::noStatus).at(0).packet, 1);
  rig.press(keys::esc);
  EXPECT_EQ(of(EventKind::noStatus).size(), 1u) << "nothing was waiting the second time";
}

TEST_F(LinkEvents, AnUnknownStatusCodeIsReportedAndThePacketStaysWaiting) {
  unit.statusCode = 0x40;
  send("Q");
  // A code without a text still gives a status event, but does not settle the packet. That is why
  // the restart below finds it waiting and reports noStatus as well.
  ASSERT_EQ(of(EventKind::status).size(), 1u);
  EXPECT_EQ(of(EventKind::status).at(0).text, "");
  rig.press(keys::altC);  // the restart ends the message
  ASSERT_EQ(of(EventKind::noStatus).size(), 1u);
  EXPECT_EQ(of(EventKind::noStatus).at(0).what, "restart");
}

TEST_F(LinkEvents, TelemetryAndBroadcastMessagesSayWhereTheyWent) {
  // Ctrl-T switches telemetry on and then off, and Alt-B switches broadcast on. These three
  // presses are the three mode events checked at the end.
  rig.press(keys::ctrlT);
  send("T");
  rig.press(keys::ctrlT);
  rig.press(keys::altB);
  unit.statusCode = 221;
  send("B");
  const std::vector<LinkEvent> messages = of(EventKind::message);
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[0].telemetry);
  EXPECT_EQ(messages[0].toAddress, 2);
  EXPECT_TRUE(messages[1].broadcast);
  EXPECT_EQ(messages[1].toAddress, 0);
  EXPECT_EQ(of(EventKind::packet).at(0).packetNumber, 8) << "the telemetry number byte";
  // The telemetry packet gets no status event and is closed with its own reason; the first status
  // belongs to the broadcast.
  ASSERT_EQ(of(EventKind::noStatus).size(), 1u);
  EXPECT_EQ(of(EventKind::noStatus).at(0).what, "telemetry");
  EXPECT_TRUE(of(EventKind::noStatus).at(0).telemetry);
  EXPECT_EQ(of(EventKind::status).at(0).text, "BROADCAST FINISHED");
  EXPECT_TRUE(of(EventKind::status).at(0).broadcast);

  const std::vector<LinkEvent> modes = of(EventKind::mode);
  ASSERT_EQ(modes.size(), 3u);
  EXPECT_TRUE(modes[0].telemetry);
  EXPECT_FALSE(modes[1].telemetry);
  EXPECT_TRUE(modes[2].broadcast);
  rig.press(keys::altI);
  EXPECT_EQ(of(EventKind::mode).back().toAddress, 3);
}

TEST_F(LinkEvents, AReceivedMessageNamesItsSourceAndPacketsAndALostPacketItsKind) {
  // kStx opens a message and kEtx closes it. With its mark each piece is one packet; the event
  // joins the two texts without the marks.
  rig.dev.deliver(incoming(kStx + std::string(31, 'a'), 7));
  rig.dev.deliver(incoming(std::string(4, 'b') + kEtx, 7), 0.3);
  rig.wait(1);
  ASSERT_EQ(of(EventKind::received).size(), 1u);
  const LinkEvent received = of(EventKind::received).at(0);
  EXPECT_EQ(received.from, 7);
  EXPECT_EQ(received.toAddress, 5);
  EXPECT_EQ(received.packets, 2);
  EXPECT_EQ(received.text, std::string(31, 'a') + "bbbb");

  // This packet closes a message that was not opened, as it has no kStx, and is reported as lost
  // kind 2.
  rig.dev.deliver(incoming("cont" + std::string{kEtx}, 3));
  rig.wait(3);
  ASSERT_EQ(of(EventKind::lost).size(), 1u);
  EXPECT_EQ(of(EventKind::lost).at(0).code, 2);
  EXPECT_EQ(of(EventKind::lost).at(0).text, " PACKET LOST @ 2 ");
}

TEST_F(LinkEvents, AnOverlongMessageIsReceivedWholeAndReportedLostKindThree) {
  std::string text = std::string(80, 'z');
  // The 80 characters go as 31, 32 and 17; kStx fills the first packet up to 32 and kEtx makes the
  // last 18. The message gives two events, the whole text and the lost report.
  rig.dev.deliver(incoming(kStx + text.substr(0, 31)));
  rig.dev.deliver(incoming(text.substr(31, 32)), 0.2);
  rig.dev.deliver(incoming(text.substr(63) + kEtx), 0.4);
  rig.wait(1);
  ASSERT_EQ(of(EventKind::received).size(), 1u);
  EXPECT_EQ(of(EventKind::received).at(0).text, text);
  ASSERT_EQ(of(EventKind::lost).size(), 1u);
  EXPECT_EQ(of(EventKind::lost).at(0).code, 3);
}

TEST_F(LinkEvents, TheUnitTestsReportTheirOutcomeAndReplyAndTheResetItself) {
  rig.press(keys::altV);
  unit.selfTestResult.reset();
  rig.press(keys::altT);
  rig.press(keys::altR);
  const std::vector<LinkEvent> tests = of(EventKind::unitTest);
  ASSERT_EQ(tests.size(), 2u);
  EXPECT_EQ(tests[0].what, "battery");
  EXPECT_EQ(tests[0].text, "BATTERY OK");
  // The length is given because the reply contains zero bytes, at which a plain C string would end
  // after two.
  EXPECT_EQ(tests[0].bytes, (std::string{"\x55\x55\x00\x00\x32", 5}));
  EXPECT_EQ(tests[1].what, "self test");
  EXPECT_EQ(tests[1].text, "KL UNIT NOT RESPONDING");
  EXPECT_EQ(tests[1].bytes, "");
  EXPECT_EQ(of(EventKind::reset).size(), 1u);
}

TEST_F(LinkEvents, ANewNodeAddressIsReportedWithThePollThatReadsItBack) {
  rig.press(keys::ctrlN);
  rig.type("9");
  rig.press(keys::enter);
  ASSERT_EQ(of(EventKind::nodeAddress).size(), 1u);
  // Two events come from one command: the address sent, then the address the unit gives when
  // polled.
  EXPECT_EQ(of(EventKind::nodeAddress).at(0).what, "sent");
  EXPECT_EQ(of(EventKind::nodeAddress).at(0).address, 9);
  ASSERT_EQ(of(EventKind::unitAddress).size(), 1u);
  EXPECT_EQ(of(EventKind::unitAddress).at(0).address, 9);
  EXPECT_EQ(of(EventKind::unitAddress).at(0).attempts, 1);
}

TEST_F(LinkEvents, ALeftNodeAddressIsReportedAsNotChanged) {
  rig.press(keys::ctrlN);
  rig.press(keys::esc);
  ASSERT_EQ(of(EventKind::nodeAddress).size(), 1u);
  EXPECT_EQ(of(EventKind::nodeAddress).at(0).what, "not changed");
  EXPECT_TRUE(of(EventKind::unitAddress).empty()) << "nothing was sent, nothing is read back";
}

TEST_F(LinkEvents, APollThatFindsNothingReportsEveryTry) {
  unit.answerPoll = false;
  rig.press(keys::altA);
  rig.press("r");  // a second series from the dialog
  rig.press(keys::esc);
  ASSERT_EQ(of(EventKind::unitAddress).size(), 1u);
  EXPECT_EQ(of(EventKind::unitAddress).at(0).address, 0);
  // One event covers both series, and its count is their sum; address 0 stands for no answer.
  EXPECT_EQ(of(EventKind::unitAddress).at(0).attempts, 16);
}

// Statistics made from what the terminal reported in a scripted run with known answers.
TEST_F(LinkEvents, StatisticsFromAScriptedRunMatchWhatTheUnitAnswered) {
  LinkStatistics stats;
  rig.dev.onRecord = [&stats](const LinkEvent& event) { countEvent(stats, event); };
  // Five one-packet messages, each with its own answer: 0xEE three times and 0xE2 once count as
  // delivered, 221 as a link fault. With the time-out and the packet ended by Esc that makes 4 + 1
  // + 1 + 1 = 7.
  const uint8_t answers[] = {0xEE, 0xEE, 0xE2, 221, 0xEE};
  for (uint8_t answer : answers) {
    unit.statusCode = answer;
    send("M");
  }
  unit.acknowledge = false;
  send("N");
  unit.acknowledge = true;
  unit.statusCode.reset();
  send("O");
  rig.press(keys::esc);

  ASSERT_EQ(stats.destinations.size(), 1u);
  const DestinationStatistics& to2 = stats.destinations[0];
  EXPECT_EQ(to2.messages, 7);
  EXPECT_EQ(to2.packetsSent, 7);
  EXPECT_EQ(to2.delivered(), 4);
  EXPECT_EQ(to2.timeouts, 1);
  EXPECT_EQ(to2.noStatus, 1);
  EXPECT_EQ(to2.statuses[static_cast<size_t>(StatusKind::linkFault)], 1);
  // The fault has a status time too; the time-out and the Esc have none, so there are five and not
  // seven.
  ASSERT_EQ(to2.statusMilliseconds.size(), 5u);
  for (double ms : to2.statusMilliseconds) EXPECT_NEAR(ms, 50, 1e-6);
}

}  // namespace
}  // namespace kl
