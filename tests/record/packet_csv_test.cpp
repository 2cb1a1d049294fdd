/*
 * Checks the packet table as CSV text: first the quoting of a single field, then whole rows made
 * from sequences of link events. Events go one by one into a PacketCsv with a stamp, and
 * packetCsvRows turns what has gathered there into text. A row stands for a packet's outcome, and
 * the echo check of its message can still fill two of its columns later. The tests therefore ask
 * for the text only after the last event. Helper functions build the events, so that a case shows
 * just the values that matter to it.
 */
#include "record/packet_csv.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kl {
namespace {

struct FieldCase {
  const char* text;
  const char* written;
};

// A comma, a double quote, a line feed or a carriage return puts the field in quotes, and a quote
// inside is doubled: say "hi" has two inner quotes and comes out with four, plus the outer pair.
// Spaces and the UTF-8 bytes of an accented letter need no quotes.
TEST(CsvField, QuotesOnlyWhatRfc4180Needs) {
  const FieldCase cases[] = {
      {"", ""},
      {"RX OK", "RX OK"},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\r", "\"cr\r\""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
  };
  for (const FieldCase& c : cases) EXPECT_EQ(csvField(c.text), c.written) << c.text;
}

// The defaults describe a plain message to address 2, which the rows show as "2,false" after the
// message number, the packet number and the packet count. The broadcast case passes 0 and true,
// and its address column must come out empty.
MessagePlace placeOf(int message, int packets, int to = 2, bool broadcast = false) {
  return MessagePlace{.message = message,
                      .packets = packets,
                      .toAddress = to,
                      .broadcast = broadcast,
                      .telemetry = false};
}

// The rows of `events`, each stamped "T<i>" by its place, after a session line stamped "S".
std::vector<std::string> rowsOf(const std::vector<LinkEvent>& events,
                                const std::optional<LoggedPosition>& position = {}) {
  PacketCsv csv;
  // The session line has to go in first: its stamp "S" is what these rows show in their second
  // column. It is not counted in the T numbers, so T0 is the first of `events`.
  addCsvEvent(csv, SessionStarted{},
              CsvStamp{.time = "S", .position = {}, .statusTimeKnown = true});
  std::vector<std::string> stamps;
  // All stamps are built before the first one is used, so the vector no longer grows, and moves
  // its strings, while events are being added.
  for (size_t i = 0; i < events.size(); ++i) stamps.push_back("T" + std::to_string(i));
  for (size_t i = 0; i < events.size(); ++i) {
    addCsvEvent(csv, events[i],
                CsvStamp{.time = stamps[i], .position = position, .statusTimeKnown = true});
  }
  const std::string text = packetCsvRows(csv);
  std::vector<std::string> rows;
  // Relies on a CR LF at the end of every row, the last one too: end + 2 is then the start of the
  // next row, or text.size(), which ends the loop. Empty text gives no rows.
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find("\r\n", start);
    rows.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return rows;
}

// The code is 0 in every status built here, so the differing outcomes expected below (delivered,
// retried, failed) cannot come from it; the cases vary the text instead.
StatusReceived status(const MessagePlace& place, int packet, const char* text, double ms) {
  return StatusReceived{
      .at = 0, .place = place, .packet = packet, .code = 0, .text = text, .milliseconds = ms};
}
// The attempts given here appear in the column after the milliseconds. A status without such an
// event before it leaves that column empty, as the position and echo tests below show.
PacketSent sent(const MessagePlace& place, int packet, int attempts) {
  return PacketSent{.at = 0,
                    .place = place,
                    .packet = packet,
                    .number = packet,
                    .attempts = attempts,
                    .firstLeadAt = 0,
                    .unansweredSince = std::nullopt};
}

struct OutcomeCase {
  const char* what;
  std::vector<LinkEvent> events;
  std::vector<std::string> rows;
};

// A row carries the stamp of the event that settled its packet. In the second case the statuses
// are events 2 and 4, so the rows read T2 and T4, and SessionEnded, event 5, settles the third
// packet as "not sent" under T5. The next MessageStarted does the same for packets left over from
// a time-out. A status with empty text settles nothing, so the row waits for the one after it.
TEST(PacketCsv, OneRowForEveryPacketOutcome) {
  const MessagePlace one = placeOf(1, 1);
  const MessagePlace three = placeOf(1, 3);
  const MessagePlace all = placeOf(1, 1, 0, true);
  const OutcomeCase cases[] = {
      {"delivered",
       {MessageStarted{.at = 0, .place = one, .text = "X"}, sent(one, 1, 2),
        status(one, 1, "RX OK", 52.5)},
       {"T2,S,1,1,1,2,false,delivered,RX OK,52.5,2,,,,,"}},
      {"delivered on a retry, then a fault",
       {MessageStarted{.at = 0, .place = three, .text = "X"}, sent(three, 1, 1),
        status(three, 1, "RX OK ON 3", 418.6), sent(three, 2, 1),
        status(three, 2, "RF LINK FAULT (REMOTE)", 90), SessionEnded{}},
       {"T2,S,1,1,3,2,false,retried,RX OK ON 3,418.6,1,,,,,",
        "T4,S,1,2,3,2,false,failed,RF LINK FAULT (REMOTE),90,1,,,,,",
        "T5,S,1,3,3,2,false,not sent,,,,,,,,"}},
      {"a time-out, and the packets after it that never went out",
       {MessageStarted{.at = 0, .place = three, .text = "X"},
        TimedOut{.at = 0, .place = three, .packet = 1, .attempts = 10},
        MessageStarted{.at = 0, .place = placeOf(2, 1), .text = "Y"}},
       {"T1,S,1,1,3,2,false,time-out,,,10,,,,,", "T2,S,1,2,3,2,false,not sent,,,,,,,,",
        "T2,S,1,3,3,2,false,not sent,,,,,,,,"}},
      {"the range test gave up waiting; ESC ended the next",
       {MessageStarted{.at = 0, .place = one, .text = "X"}, sent(one, 1, 1),
        NoStatus{.at = 0, .place = one, .packet = 1, .reason = NoStatusReason::statusTimeOut},
        MessageStarted{.at = 0, .place = placeOf(2, 1), .text = "Y"}, sent(placeOf(2, 1), 1, 3),
        NoStatus{.at = 0, .place = placeOf(2, 1), .packet = 1, .reason = NoStatusReason::esc}},
       {"T2,S,1,1,1,2,false,no status,,,1,,,,,", "T5,S,2,1,1,2,false,interrupted,,,3,,,,,"}},
      {"a broadcast has no TO address",
       {MessageStarted{.at = 0, .place = all, .text = "X"}, sent(all, 1, 1),
        status(all, 1, "BROADCAST FINISHED", 7)},
       {"T2,S,1,1,1,,true,delivered,BROADCAST FINISHED,7,1,,,,,"}},
      {"a code the terminal does not know leaves the packet in flight",
       {MessageStarted{.at = 0, .place = one, .text = "X"}, sent(one, 1, 1), status(one, 1, "", 5),
        status(one, 1, "RX OK", 9)},
       {"T3,S,1,1,1,2,false,delivered,RX OK,9,1,,,,,"}},
      {"received messages and the rest are no packet's outcome",
       {MessageReceived{.at = 0, .from = 7, .toAddress = 5, .text = "HI", .packets = 1},
        PacketLost{.at = 0, .kind = 2, .text = "LOST"}, ResetSent{}, SessionEnded{}},
       {}},
  };
  for (const OutcomeCase& c : cases) EXPECT_EQ(rowsOf(c.events), c.rows) << c.what;
}

// The last three columns are latitude and longitude with seven decimals and the distance in
// metres. The three empty columns before them are the attempts, as no PacketSent came, and the
// echo's result and time.
TEST(PacketCsv, APacketWhereAPositionWasFreshCarriesIt) {
  const MessagePlace one = placeOf(1, 1);
  const std::vector<LinkEvent> events{MessageStarted{.at = 0, .place = one, .text = "X"},
                                      status(one, 1, "RX OK", 40)};
  EXPECT_EQ(rowsOf(events, LoggedPosition{.lat = 51.5, .lon = -0.125, .distanceMetres = 250.5}),
            std::vector<std::string>{"T1,S,1,1,1,2,false,delivered,RX OK,40,,,,51.5000000,"
                                     "-0.1250000,250.5"});
}

// Without `ms` the row names the result and leaves the echo's time empty, as for a missing or
// corrupted echo.
EchoChecked echo(int message, EchoResult result, std::optional<double> ms = std::nullopt) {
  return EchoChecked{.at = 0, .message = message, .result = result, .milliseconds = ms, .text = {}};
}

// An echo adds no row of its own; it fills two columns of a row that is already there. The late
// case shows why rows must stay open to change: message 1 is first marked missing, message 2 gets
// its row, and then the late echo turns the first row into "late,7102.3". With several packets the
// echo goes to the last one that got a status, here the third of three, or the second when that
// one failed and the third was never sent.
TEST(PacketCsv, EachMessagesEchoStandsOnTheOutcomeOfThePacketThatCompletedIt) {
  const MessagePlace one = placeOf(1, 1);
  const MessagePlace three = placeOf(1, 3);
  const MessagePlace next = placeOf(2, 1);
  const OutcomeCase cases[] = {
      {"intact, with its round trip",
       {MessageStarted{.at = 0, .place = one, .text = "X"}, status(one, 1, "RX OK", 40),
        echo(1, EchoResult::intact, 1923.46)},
       {"T1,S,1,1,1,2,false,delivered,RX OK,40,,intact,1923.5,,,"}},
      {"on the last packet of three; the earlier two have none",
       {MessageStarted{.at = 0, .place = three, .text = "X"}, status(three, 1, "RX OK", 40),
        status(three, 2, "RX OK", 41), status(three, 3, "RX OK ON 2", 42),
        echo(1, EchoResult::corrupted)},
       {"T1,S,1,1,3,2,false,delivered,RX OK,40,,,,,,",
        "T2,S,1,2,3,2,false,delivered,RX OK,41,,,,,,",
        "T3,S,1,3,3,2,false,retried,RX OK ON 2,42,,corrupted,,,,"}},
      {"a message ended by a fault: on the fault, not on the packets never sent",
       {MessageStarted{.at = 0, .place = three, .text = "X"}, status(three, 1, "RX OK", 40),
        status(three, 2, "RF LINK FAULT", 90), echo(1, EchoResult::missing),
        MessageStarted{.at = 0, .place = next, .text = "Y"}},
       {"T1,S,1,1,3,2,false,delivered,RX OK,40,,,,,,",
        "T2,S,1,2,3,2,false,failed,RF LINK FAULT,90,,missing,,,,",
        "T4,S,1,3,3,2,false,not sent,,,,,,,,"}},
      {"a late echo takes the place of the missing one, after the next message",
       {MessageStarted{.at = 0, .place = one, .text = "X"}, status(one, 1, "RX OK", 40),
        echo(1, EchoResult::missing), MessageStarted{.at = 0, .place = next, .text = "Y"},
        status(next, 1, "RX OK", 50), echo(1, EchoResult::late, 7102.3),
        echo(2, EchoResult::intact, 800)},
       {"T1,S,1,1,1,2,false,delivered,RX OK,40,,late,7102.3,,,",
        "T4,S,2,1,1,2,false,delivered,RX OK,50,,intact,800,,,"}},
      {"an echo of a message without an outcome here joins nothing",
       {echo(4, EchoResult::intact, 100), MessageStarted{.at = 0, .place = one, .text = "X"},
        status(one, 1, "RX OK", 40)},
       {"T2,S,1,1,1,2,false,delivered,RX OK,40,,,,,,"}},
  };
  for (const OutcomeCase& c : cases) EXPECT_EQ(rowsOf(c.events), c.rows) << c.what;
}

// A message number alone does not identify a row. The echo at C names message 1, but the new
// session has no outcome for it yet, so row B from the session before must keep its echo columns
// empty. The result at F comes after E and belongs there.
TEST(PacketCsv, AnEchoJoinsOnlyItsOwnSessionsMessage) {
  // Two sessions appended to one log both number their messages from 1.
  const MessagePlace one = placeOf(1, 1);
  PacketCsv csv;
  const auto add = [&csv](const LinkEvent& event, const char* time) {
    addCsvEvent(csv, event, CsvStamp{.time = time, .position = {}, .statusTimeKnown = true});
  };
  add(SessionStarted{}, "S1");
  add(MessageStarted{.at = 0, .place = one, .text = "X"}, "A");
  add(status(one, 1, "RX OK", 40), "B");
  add(SessionStarted{}, "S2");
  add(echo(1, EchoResult::intact, 900), "C");
  add(MessageStarted{.at = 0, .place = one, .text = "X"}, "D");
  add(status(one, 1, "RX OK", 41), "E");
  add(echo(1, EchoResult::missing), "F");
  EXPECT_EQ(packetCsvRows(csv),
            "B,S1,1,1,1,2,false,delivered,RX OK,40,,,,,,\r\n"
            "E,S1,1,1,1,2,false,delivered,RX OK,41,,missing,,,,\r\n");
}

}  // namespace
}  // namespace kl
