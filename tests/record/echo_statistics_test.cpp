// Which message an echo names and what became of it; the figures, the closing lines and the log's
// lines made from the outcomes.
#include "record/echo_statistics.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_reader.h"
#include "record/json_lines.h"
#include "record/link_statistics.h"

namespace kl {
namespace {

using test::JsonReader;

// What the tracker is told, in order: a message starts, a message comes, or the wait is over.
struct Step {
  // A start uses all the fields, a hear only the text and the time, and a giveUp only the time. A
  // heard message carries no number because finding that number is the tracker's task.
  enum Kind { start, hear, giveUp } kind;
  int message = 0;  // start
  std::string text;
  double at = 0;
};

// The text is filled only for a corrupted echo, where it holds what came instead. The time is
// empty for corrupted and missing echoes, as neither has a round trip to measure.
struct Outcome {
  int message;
  EchoResult result;
  std::optional<double> milliseconds;
  std::string text;
};

struct TrackerCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<Outcome> outcomes;
};

// Plays the steps into a fresh tracker, so no case inherits a message from the one before.
// Starting a message gives no event; hearing one or giving up may give one or none, and only
// actual events are collected.
std::vector<Outcome> outcomesOf(const std::vector<Step>& steps) {
  EchoTracker tracker;
  std::vector<Outcome> outcomes;
  for (const Step& step : steps) {
    std::optional<EchoChecked> event;
    switch (step.kind) {
      case Step::start:
        awaitEcho(tracker, step.message, step.text, step.at);
        break;
      case Step::hear:
        event = hearEcho(tracker, step.text, step.at);
        break;
      case Step::giveUp:
        event = giveUpOnEcho(tracker, step.at);
        break;
    }
    if (event) {
      // An event must bear the time of the step that caused it. It is checked here so that the
      // cases need not list it.
      EXPECT_EQ(event->at, step.at);
      outcomes.push_back({event->message, event->result, event->milliseconds, event->text});
    }
  }
  return outcomes;
}

TEST(EchoTracker, NamesEachEchoByItsBytes) {
  // Times are in seconds and results in milliseconds, counted from the start of the message that
  // the echo names. In the third case message 1 starts at 10.0 and its copy comes at 16.5, which
  // gives 6500 even though message 2 is already awaited. That late copy does not end the wait for
  // message 2, which is answered at 17.0, 1000 ms after its own start.
  const TrackerCase cases[] = {
      {"the same bytes are intact, timed from the start",
       {{Step::start, 1, "T 1", 10.0}, {Step::hear, 0, "T 1", 11.5}},
       {{1, EchoResult::intact, 1500.0, ""}}},
      {"other bytes while it is awaited are corrupted, and end the wait",
       {{Step::start, 1, "T 1", 10.0}, {Step::hear, 0, "T ?", 10.4}, {Step::hear, 0, "T 1", 10.6}},
       {{1, EchoResult::corrupted, std::nullopt, "T ?"}}},
      {"nothing in time is missing; the copy after it is late, and timed",
       {{Step::start, 1, "T 1", 10.0},
        {Step::giveUp, 0, "", 15.0},
        {Step::start, 2, "T 2", 16.0},
        {Step::hear, 0, "T 1", 16.5},
        {Step::hear, 0, "T 2", 17.0}},
       {{1, EchoResult::missing, std::nullopt, ""},
        {1, EchoResult::late, 6500.0, ""},
        {2, EchoResult::intact, 1000.0, ""}}},
      {"a late copy heard between two messages still counts",
       {{Step::start, 1, "T 1", 0.0}, {Step::giveUp, 0, "", 5.0}, {Step::hear, 0, "T 1", 5.5}},
       {{1, EchoResult::missing, std::nullopt, ""}, {1, EchoResult::late, 5500.0, ""}}},
      {"a second copy of an answered message is neither intact again nor corrupted",
       {{Step::start, 1, "T 1", 0.0},
        {Step::hear, 0, "T 1", 1.0},
        {Step::start, 2, "T 2", 2.0},
        {Step::hear, 0, "T 1", 2.2},
        {Step::hear, 0, "T 2", 2.5}},
       {{1, EchoResult::intact, 1000.0, ""}, {2, EchoResult::intact, 500.0, ""}}},
      {"a message heard when nothing is awaited or missing gives nothing",
       {{Step::hear, 0, "HELLO", 1.0}, {Step::giveUp, 0, "", 2.0}},
       {}},
      {"a late echo is late only once",
       {{Step::start, 1, "T 1", 0.0},
        {Step::giveUp, 0, "", 5.0},
        {Step::hear, 0, "T 1", 6.0},
        {Step::start, 2, "T 2", 7.0},
        {Step::hear, 0, "T 1", 7.5}},
       {{1, EchoResult::missing, std::nullopt, ""}, {1, EchoResult::late, 6000.0, ""}}},
  };
  for (const TrackerCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Outcome> got = outcomesOf(c.steps);
    // The count must match before the loop, which reads both lists by the same index. A step that
    // should give nothing shows up here, as an extra event.
    ASSERT_EQ(got.size(), c.outcomes.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].message, c.outcomes[i].message) << i;
      EXPECT_EQ(got[i].result, c.outcomes[i].result) << i;
      EXPECT_EQ(got[i].text, c.outcomes[i].text) << i;
      // Both sides must agree on whether there is a time before either is dereferenced.
      ASSERT_EQ(got[i].milliseconds.has_value(), c.outcomes[i].milliseconds.has_value()) << i;
      if (got[i].milliseconds) {
        // The times are differences of doubles scaled to milliseconds, so they are compared with a
        // small tolerance instead of exactly.
        EXPECT_NEAR(*got[i].milliseconds, *c.outcomes[i].milliseconds, 1e-6);
      }
    }
  }
}

SessionStarted responderSession() {
  SessionStarted session;
  session.mode = SessionMode::responder;
  return session;
}

// The time is fixed at 0, since the statistics tests depend on the order of the outcomes and on
// the given round trip, not on when they came.
EchoChecked echo(int message, EchoResult result, std::optional<double> ms = std::nullopt) {
  return EchoChecked{.at = 0, .message = message, .result = result, .milliseconds = ms, .text = {}};
}

TEST(EchoStatistics, ALateEchoTakesTheMissingOnesPlaceAndTheRateIsIntactOfAll) {
  EchoStatistics stats;
  // With no messages there is nothing to divide by, so the rate is empty instead of 0.
  EXPECT_FALSE(stats.percent());
  EXPECT_EQ(echoSummaryLine(stats), "") << "no line before the first outcome";
  countEcho(stats, echo(1, EchoResult::intact, 1920));
  countEcho(stats, echo(2, EchoResult::missing));
  countEcho(stats, echo(3, EchoResult::intact, 2600));
  // Message 2 was already counted as missing. Its late echo moves it from missing to late and adds
  // no message, so the total is 2 intact + 1 late + 1 corrupted = 4 and the rate is 2 / 4 = 50 %.
  countEcho(stats, echo(2, EchoResult::late, 7000));
  countEcho(stats, echo(4, EchoResult::corrupted));
  EXPECT_EQ(stats.messages(), 4);
  EXPECT_EQ(stats.missing, 0);
  EXPECT_EQ(stats.late, 1);
  ASSERT_TRUE(stats.percent());
  EXPECT_DOUBLE_EQ(*stats.percent(), 50.0);
  EXPECT_EQ(stats.roundTripMilliseconds, (std::vector<double>{1920, 2600}))
      << "only intact echoes make the round trip figures";
}

TEST(EchoStatistics, TheClosingLineNamesEveryOutcomeThatHappenedAndTheRoundTrip) {
  EchoStatistics stats;
  // The round trips run from 1100 to 2800 ms in steps of 100. The median lies between the 9th and
  // 10th values, (1900 + 2000) / 2 = 1950 ms. For p95, 0.95 * 18 = 17.1, and the next whole rank
  // is the 18th value, 2800 ms, which is also the maximum.
  for (int i = 1; i <= 18; ++i) countEcho(stats, echo(i, EchoResult::intact, 1000.0 + 100 * i));
  countEcho(stats, echo(19, EchoResult::corrupted));
  countEcho(stats, echo(20, EchoResult::missing));
  EXPECT_EQ(echoSummaryLine(stats),
            "echoes: 18 of 20 intact (90.0%), 1 corrupted, 1 missing; round trip median 1.95 s, "
            "p95 2.80 s, max 2.80 s\n");

  // Without an intact echo there are no times, so the line ends after the counts and has no round
  // trip part. Outcomes that did not happen, here corrupted, are left out as well.
  EchoStatistics none;
  countEcho(none, echo(1, EchoResult::missing));
  countEcho(none, echo(2, EchoResult::missing));
  EXPECT_EQ(echoSummaryLine(none), "echoes: 0 of 2 intact (0.0%), 2 missing\n");
}

TEST(EchoStatistics, TheSummaryAndItsEventCarryTheEchoFigures) {
  LinkStatistics stats;
  // Echo outcomes go through the same countEvent as every other link event. A single intact echo
  // of 400 ms is median, p95 and maximum at once.
  countEvent(stats, echo(1, EchoResult::intact, 400));
  countEvent(stats, echo(2, EchoResult::missing));
  EXPECT_NE(summaryText(stats).find("echoes: 1 of 2 intact (50.0%), 1 missing; round trip "
                                    "median 0.40 s, p95 0.40 s, max 0.40 s\n"),
            std::string::npos)
      << summaryText(stats);
  const auto summary = JsonReader::parse(summaryLine(stats, WallTime{}));
  ASSERT_TRUE(summary);
  const test::JsonValue* figures = summary->find("echo");
  ASSERT_TRUE(figures);
  // The list compares the names in order, so moving a key in the summary breaks this test as
  // surely as renaming it.
  EXPECT_EQ(figures->names(), (std::vector<std::string>{"messages", "intact", "corrupted", "late",
                                                        "missing", "percent", "round_trip_ms"}));
  EXPECT_EQ(figures->num("messages"), 2);
  EXPECT_EQ(figures->num("intact"), 1);
  EXPECT_EQ(figures->num("missing"), 1);
  EXPECT_EQ(figures->num("percent"), 50);
  ASSERT_TRUE(figures->find("round_trip_ms"));
  EXPECT_EQ(figures->find("round_trip_ms")->num("max"), 400);
  EXPECT_FALSE(summary->find("responder")) << "not a responder's session";

  const auto without = JsonReader::parse(summaryLine(LinkStatistics{}, WallTime{}));
  ASSERT_TRUE(without);
  EXPECT_FALSE(without->find("echo")) << "a run without --echo has no echo figures";
}

TEST(ResponderStatistics, CountWhatCameWhatWentBackAndWhyTheRestDidNot) {
  LinkStatistics stats;
  // The session's mode makes this a responder's run. The summary in the echo test above, counted
  // without such an event, must have no responder object.
  countEvent(stats, responderSession());
  const auto heard = [&](int from, int to) {
    countEvent(stats,
               MessageReceived{.at = 0, .from = from, .toAddress = to, .text = "X", .packets = 1});
  };
  // In a responder's session a started message is an echo going back, and its destination address
  // feeds the tally per unit.
  const auto sent = [&](int to) {
    countEvent(stats,
               MessageStarted{
                   .at = 0, .place = {.message = 1, .packets = 1, .toAddress = to}, .text = "X"});
  };
  // Unit 5 hears three messages addressed to it, answers units 2 and 3 once each, and leaves the
  // third alone as its own echo. That gives 2 echoed of 3 and one reason for the rest.
  heard(2, 5);
  sent(2);
  heard(3, 5);
  sent(3);
  heard(2, 5);
  countEvent(stats, NotEchoed{.at = 0, .from = 2, .text = "X", .reason = NotEchoedReason::ownEcho});
  heard(2, 0);  // a broadcast is not addressed to the unit
  EXPECT_EQ(stats.responderEchoes.heard, 3);
  EXPECT_EQ(stats.responderEchoes.echoed, 2);
  EXPECT_EQ(responderSummaryLine(stats.responderEchoes),
            "responder: echoed 2 of 3 messages (1 to 2, 1 to 3); not echoed: 1 own echo\n");
  const auto summary = JsonReader::parse(summaryLine(stats, WallTime{}));
  ASSERT_TRUE(summary);
  const test::JsonValue* responder = summary->find("responder");
  ASSERT_TRUE(responder);
  EXPECT_EQ(responder->num("messages"), 3);
  EXPECT_EQ(responder->num("echoed"), 2);
  ASSERT_TRUE(responder->find("not_echoed"));
  EXPECT_EQ(responder->find("not_echoed")->num("own echo"), 1);
  EXPECT_EQ(responder->find("not_echoed")->num("queue full"), 0);
  ASSERT_TRUE(responder->find("to"));
  // The tally is an object keyed by the address written as text, so unit 3 is looked up as "3".
  EXPECT_EQ(responder->find("to")->num("3"), 1);
}

TEST(EchoEventLines, CarryTheMessageTheResultAndWhatCame) {
  // The first number is milliseconds since 1970 in UTC, the second the local offset in seconds. It
  // is 21:59:59.999 UTC, and two hours more give 23:59:59.999, the last millisecond of a leap day,
  // so an error in the offset or a rounding up would change the date.
  const WallTime time{1709243999999, 7200};
  // Milliseconds are rounded to one decimal (1923.46 becomes 1923.5), and the key is dropped when
  // there is no time. Received text appears twice: the text shows the control byte 01 as a visible
  // symbol, while the hex keeps the exact bytes, 54 01.
  const std::pair<LinkEvent, std::string> cases[] = {
      {echo(3, EchoResult::intact, 1923.46),
       R"({"time":"2024-02-29T23:59:59.999+02:00","event":"echo","message":3,"result":"intact","ms":1923.5})"},
      {echo(4, EchoResult::missing),
       R"({"time":"2024-02-29T23:59:59.999+02:00","event":"echo","message":4,"result":"missing"})"},
      {EchoChecked{.at = 0,
                   .message = 5,
                   .result = EchoResult::corrupted,
                   .milliseconds = std::nullopt,
                   .text = "T\x01"},
       R"({"time":"2024-02-29T23:59:59.999+02:00","event":"echo","message":5,"result":"corrupted","text":"T☺","hex":"5401"})"},
      {NotEchoed{.at = 0, .from = 2, .text = "HI", .reason = NotEchoedReason::queueFull},
       R"({"time":"2024-02-29T23:59:59.999+02:00","event":"not_echoed","from":2,"text":"HI","hex":"4849","reason":"queue full"})"},
      {responderSession(),
       R"({"time":"2024-02-29T23:59:59.999+02:00","event":"session","version":"1.0","mode":"responder","port":"","path":"","device":"","baud":"","to":0,"broadcast":false,"telemetry":false,"settings":"RFTST.CFG"})"},
  };
  for (const auto& [event, line] : cases) {
    // The writer ends each line with a newline, which the expected text leaves out. The line is
    // also parsed, so a mistake in the expected JSON itself would be noticed.
    EXPECT_EQ(eventLine(event, time, "1.0"), line + "\n");
    EXPECT_TRUE(JsonReader::parse(line)) << line;
  }
}

}  // namespace
}  // namespace kl
