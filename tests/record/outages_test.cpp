/*
 * Runs short, hand-made sequences of link events through an outage watch and checks which outages
 * come out, of which kind, from when and for how long. Within a case one watch carries the state:
 * outagesEndedBy gives what an event ends, then outagesAtEnd gives what is still open at the
 * session's end. Both results go into one list in that order, which is then compared with the
 * expected one. The events of a case are listed in time order.
 */
#include "record/outages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kl {
namespace {

MessagePlace place() {
  return MessagePlace{.message = 1, .packets = 1, .toAddress = 2};
}

// The echo came at `at` after `written` lead bytes that the port took, the first at
// `firstLeadAt`.
LinkEvent echoed(double at, int written, double firstLeadAt) {
  // A single lead byte leaves unansweredSince empty, as its echo answered it. With three,
  // echoed(12.1, 3, 10) sets it to 10, and the outage expected is 12.1 - 10 = 2.1 s.
  return PacketSent{
      .at = at,
      .place = place(),
      .packet = 1,
      .number = 1,
      .attempts = written,
      .firstLeadAt = firstLeadAt,
      .unansweredSince = written > 1 ? std::optional<double>{firstLeadAt} : std::nullopt};
}

LinkEvent timedOut(double at, double firstLeadAt) {
  return TimedOut{
      .at = at, .place = place(), .packet = 1, .attempts = 10, .firstLeadAt = firstLeadAt};
}

LinkEvent port(double at, PortState state) {
  return PortChange{
      .at = at, .state = state, .portName = "COM2:", .device = "/dev/ttyUSB0", .reason = {}};
}

struct Expected {
  OutageKind kind;
  double start;
  double seconds;
};

struct Case {
  std::string name;
  std::vector<LinkEvent> events;
  double end;
  std::vector<Expected> outages;  // those the events end, then those the end ends
};

TEST(OutageWatch, TellsEachOutageFromItsStartToItsEnd) {
  // A second time-out must not move the start: with first lead bytes at 10 and 20.6 and the end at
  // 40, the silence lasts 30 s from 10, not 19.4 s.
  const Case cases[] = {
      {"an echo at the first lead byte is no outage", {echoed(10.1, 1, 10)}, 20, {}},
      {"an echo after three lead bytes ends the unit's silence",
       {echoed(12.1, 3, 10)},
       20,
       {{OutageKind::unit, 10, 2.1}}},
      {"a silence runs through a time-out to the next echo",
       {timedOut(20.4, 10), echoed(21.5, 1, 21.4)},
       30,
       {{OutageKind::unit, 10, 11.5}}},
      {"a silence that lasts to the end ends with the session",
       {timedOut(20.4, 10), timedOut(31, 20.6)},
       40,
       {{OutageKind::unit, 10, 30}}},
      {"a port lost until it reopens",
       {port(5, PortState::lost), port(11.7, PortState::reopened)},
       20,
       {{OutageKind::port, 5, 6.7}}},
      {"a port still lost at the end",
       {echoed(1.1, 1, 1), port(5, PortState::lost)},
       9,
       {{OutageKind::port, 5, 4}}},
      {"the port's loss ends the unit's silence and none begins while it is away",
       {timedOut(20.4, 10), port(21, PortState::lost), timedOut(32, 22),
        port(33, PortState::reopened), echoed(33.2, 1, 33.1)},
       40,
       {{OutageKind::unit, 10, 11}, {OutageKind::port, 21, 12}}},
      {"lead bytes written before the port came back say nothing of the unit",
       {port(5, PortState::lost), port(6, PortState::reopened), echoed(7, 4, 4)},
       10,
       {{OutageKind::port, 5, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new watch for each case, so that an outage left open in one cannot end in the next.
    OutageWatch watch;
    std::vector<Outage> found;
    for (const LinkEvent& event : c.events) {
      for (const Outage& outage : outagesEndedBy(watch, event)) {
        EXPECT_DOUBLE_EQ(outage.at, eventTime(event)) << "told when it ends";
        found.push_back(outage);
      }
    }
    for (const Outage& outage : outagesAtEnd(watch, c.end)) {
      EXPECT_DOUBLE_EQ(outage.at, c.end);
      found.push_back(outage);
    }
    // Fatal on a mismatch, because the loop below indexes c.outages by the size of found.
    ASSERT_EQ(found.size(), c.outages.size());
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_EQ(found[i].kind, c.outages[i].kind) << i;
      EXPECT_DOUBLE_EQ(found[i].start, c.outages[i].start) << i;
      // The length is a difference of doubles, and 12.1 - 10 need not equal 2.1 exactly, hence the
      // tolerance.
      EXPECT_NEAR(found[i].seconds, c.outages[i].seconds, 1e-9) << i;
    }
    EXPECT_TRUE(outagesAtEnd(watch, c.end + 1).empty()) << "each outage is told once";
  }
}

}  // namespace
}  // namespace kl
