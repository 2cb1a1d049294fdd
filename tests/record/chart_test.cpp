/*
 * Draws recorded sessions as SVG with chartSvg, parses the text back and checks the elements by
 * name, class and attribute. A Session is a list of timed events, and draw() turns it into a
 * ChartRecord, the SVG text, the element tree and the packet marks, so a test calls draw() before
 * it looks at any of them. Positions are mostly compared with one another, not with fixed
 * coordinates. The last test skips the drawing and hands points and outages straight to
 * deliveryRuns.
 */
#include "record/chart.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "session_events.h"
#include "xml_reader.h"

namespace kl {
namespace {

using test::Session;
using test::XmlElement;
using test::XmlReader;

// The pointers lead into root's own tree and hold only as long as that tree is neither changed nor
// destroyed. Tests index the result, so they rely on elements coming in the order in which they
// were drawn.
std::vector<const XmlElement*> all(const XmlElement& root, auto match) {
  std::vector<const XmlElement*> found;
  root.collect(match, found);
  return found;
}

// Two messages to 2 (a retry among them), a fault, a time-out, a message ended by ESC.
Session mixedSession() {
  // Five messages with six packets, since the first has two. The outcomes in order are delivered,
  // retry, fault, none, none, delivered, so marks[1] is the retry and marks[3] and marks[4] are
  // the packets without a status. Three of six count as delivered; a changed event shifts these
  // indexes in several tests.
  Session session;
  session.message(2).after(0.2).status(1, "RX OK", 40).after(0.1).status(2, "RX OK ON 3", 400);
  session.after(1).message(1).status(1, "RF LINK FAULT (REMOTE)", 120);
  session.after(1).message(1).after(9.5).timeout(1);
  session.after(1).message(1).after(2).noStatus(1);
  session.after(1).message(1).status(1, "RX OK", 60);
  return session;
}

// The parsed tree is a member because marks points into it.
class Chart : public ::testing::Test {
 protected:
  void draw(const Session& session,
            const std::string& title = "--- kltest link statistics ---\nto 2: 5 messages") {
    chart = session.chart();
    svg = chartSvg(chart, title);
    std::string error;
    auto parsed = XmlReader::parse(svg, &error);
    // A text that is not well formed fails here with the reader's message, so every test that
    // draws also checks the XML.
    ASSERT_TRUE(parsed) << error;
    // The copy has to come before the search: parsed ends with this function, and pointers into it
    // would dangle.
    root = *parsed;
    marks = all(root, [](const XmlElement& e) { return e.name == "circle" && e.hasClass("mark"); });
  }
  double plotTop() const {
    const auto frames =
        all(root, [](const XmlElement& e) { return e.name == "rect" && e.attribute("y") != ""; });
    EXPECT_EQ(frames.size(), 1u);
    // ASSERT cannot be used in a function that returns a value. The check above only records the
    // failure, and -1 keeps an empty result from being indexed.
    return frames.empty() ? -1 : std::stod(frames[0]->attribute("y"));
  }

  ChartRecord chart;
  std::string svg;
  XmlElement root;
  std::vector<const XmlElement*> marks;
};

TEST_F(Chart, IsAnSvgDocumentWithOneMarkPerPacketInItsOutcomesColour) {
  draw(mixedSession());
  EXPECT_EQ(root.name, "svg");
  EXPECT_EQ(root.attribute("xmlns"), "http://www.w3.org/2000/svg");
  // Has to stop the test on a mismatch, because the loop below indexes marks and the six expected
  // entries together.
  ASSERT_EQ(marks.size(), 6u);
  const struct {
    const char* outcome;
    const char* color;
  } expected[] = {
      {"delivered", "#2e9e3e"}, {"retry", "#f0a000"}, {"fault", "#d62020"},
      {"none", "#8c8c8c"},      {"none", "#8c8c8c"},  {"delivered", "#2e9e3e"},
  };
  for (size_t i = 0; i < marks.size(); ++i) {
    EXPECT_TRUE(marks[i]->hasClass(expected[i].outcome))
        << i << ": " << marks[i]->attribute("class");
    EXPECT_EQ(marks[i]->attribute("fill"), expected[i].color) << i;
  }
}

TEST_F(Chart, AmberMarksCarryTheirRetriesAndGreyMarksStandAtTheTopEdge) {
  draw(mixedSession());
  const auto retries =
      all(root, [](const XmlElement& e) { return e.name == "text" && e.hasClass("retries"); });
  ASSERT_EQ(retries.size(), 1u);
  // The number comes from the status text "RX OK ON 3". The plain "RX OK" packets get no number,
  // so there is one such text in the whole chart.
  EXPECT_EQ(retries[0]->text, "3");
  // Compared as text: number and mark must be written with the very same x.
  EXPECT_EQ(retries[0]->attribute("x"), marks[1]->attribute("cx"));

  const double top = plotTop();
  // Packets without a status have no time to give them a height, so they stand on the edge itself.
  EXPECT_DOUBLE_EQ(std::stod(marks[3]->attribute("cy")), top);
  EXPECT_DOUBLE_EQ(std::stod(marks[4]->attribute("cy")), top);
  // A longer status time stands higher; every timed mark is below the top edge.
  const double fast = std::stod(marks[0]->attribute("cy"));
  const double slow = std::stod(marks[1]->attribute("cy"));
  // SVG's y grows downwards, so the packet with 400 ms has a smaller cy than the one with 40 ms.
  EXPECT_LT(slow, fast);
  EXPECT_GT(slow, top);
  // Later packets stand further right.
  for (size_t i = 1; i < marks.size(); ++i) {
    EXPECT_GT(std::stod(marks[i]->attribute("cx")), std::stod(marks[i - 1]->attribute("cx")));
  }
}

TEST_F(Chart, HasTheDeliveryLineAxesWithUnitsALegendAndTheSummaryAsTitle) {
  const std::string title = "--- kltest link statistics ---\ndelivery: 3 of 6 packets (50.0%)";
  draw(mixedSession(), title);
  const auto lines =
      all(root, [](const XmlElement& e) { return e.name == "polyline" && e.hasClass("delivery"); });
  ASSERT_EQ(lines.size(), 1u);
  const std::string points = lines[0]->attribute("points");
  // A point is written as "x,y", so commas count points. There are five and not six because the
  // line advances by message, and the first message has two packets.
  EXPECT_EQ(std::count(points.begin(), points.end(), ','), 5) << "one point after each message";

  const auto texts = all(root, [](const XmlElement& e) { return e.name == "text"; });
  std::string shown;
  // The line break between the texts keeps a search from matching across two elements.
  for (const XmlElement* text : texts) shown += text->text + "\n";
  EXPECT_NE(shown.find("(s)"), std::string::npos);
  EXPECT_NE(shown.find("status time (ms)"), std::string::npos);
  EXPECT_NE(shown.find("(%)"), std::string::npos);
  EXPECT_NE(shown.find("delivery: 3 of 6 packets (50.0%)"), std::string::npos);

  ASSERT_FALSE(root.children.empty());
  // The title element holds the full summary with both lines, apart from the visible text checked
  // above.
  EXPECT_EQ(root.children[0].name, "title");
  EXPECT_EQ(root.children[0].text, title);

  const auto legend =
      all(root, [](const XmlElement& e) { return e.name == "g" && e.hasClass("legend"); });
  ASSERT_EQ(legend.size(), 1u);
  std::vector<std::string> colors;
  for (const XmlElement& entry : legend[0]->children) {
    // The legend also has children that are not circles. The circles' fills must follow the order
    // delivered, retry, fault, none.
    if (entry.name == "circle") colors.push_back(entry.attribute("fill"));
  }
  EXPECT_EQ(colors, (std::vector<std::string>{"#2e9e3e", "#f0a000", "#d62020", "#8c8c8c"}));
}

TEST_F(Chart, StaysWellFormedWhateverTheTitleHolds) {
  // The explicit length of 24 covers the whole literal. It holds the characters that XML reserves
  // and two control characters, 0x01 and 0x1b, which XML 1.0 does not allow even when escaped. The
  // check for well-formed text is in draw().
  draw(mixedSession(), std::string{"a & b < c > d \" ' \x01\x1b end", 24});
  EXPECT_EQ(marks.size(), 6u);
}

TEST_F(Chart, AnEmptyRunIsStillAPicture) {
  // No events and an empty title: there is nothing to scale the axes by, yet the result must still
  // parse.
  draw(Session{}, "");
  EXPECT_TRUE(marks.empty());
  EXPECT_TRUE(all(root, [](const XmlElement& e) { return e.name == "polyline"; }).empty());
}

TEST_F(Chart, BroadcastOnlyRunsHaveNoDeliveryLine) {
  Session session;
  // The third argument makes the message a broadcast. Its packet gets a mark like any other, but
  // it adds nothing to the delivery rate, so there is no point to draw a line from.
  session.message(1, 0, true).status(1, "BROADCAST FINISHED", 300);
  draw(session);
  EXPECT_EQ(marks.size(), 1u);
  EXPECT_TRUE(all(root, [](const XmlElement& e) { return e.name == "polyline"; }).empty());
}

TEST_F(Chart, EachRoundTripHasAMarkerOfItsOwnAndTheEchoRateALineBesideTheDelivery) {
  Session session;
  session.message(1).status(1, "RX OK", 50).after(1.9).echo(EchoResult::intact, 1900);
  session.after(1).message(1).status(1, "RX OK", 50).after(5).echo(EchoResult::missing);
  // Belongs to message 2, whose echo was already recorded as missing after 5 s. Two seconds more
  // make the 7000 ms. The late echo replaces the missing one, so three messages give three
  // markers.
  session.after(2).echo(EchoResult::late, 7000, 2);
  session.message(1).status(1, "RX OK", 50).after(0.5).echo(EchoResult::corrupted);
  draw(session);
  const auto trips = all(
      root, [](const XmlElement& e) { return e.name == "polygon" && e.hasClass("round-trip"); });
  ASSERT_EQ(trips.size(), 3u) << "the late echo takes the missing one's place";
  EXPECT_TRUE(trips[0]->hasClass("intact"));
  EXPECT_TRUE(trips[1]->hasClass("late"));
  EXPECT_TRUE(trips[2]->hasClass("corrupted"));
  EXPECT_EQ(trips[0]->attribute("fill"), "#8e3ca8");
  EXPECT_EQ(trips[1]->attribute("fill"), "white") << "only intact echoes are filled";
  ASSERT_EQ(marks.size(), 3u) << "the packets keep their own marks";

  // The round trip axis reaches the slowest round trip: the late one stands inside the plot,
  // above the intact one.
  const auto topOf = [](const XmlElement& diamond) {
    const std::string points = diamond.attribute("points");
    // Reads the y of the first corner in "x,y x,y ...": strtod starts after the first comma and
    // stops at the blank.
    return std::strtod(points.substr(points.find(',') + 1).c_str(), nullptr);
  };
  EXPECT_GT(topOf(*trips[1]), plotTop());
  EXPECT_LT(topOf(*trips[1]), topOf(*trips[0]));

  const std::vector<DeliveryPoint> rate = slidingEchoRate(chart);
  ASSERT_EQ(rate.size(), 3u);
  // Only intact echoes count: 1 of 1, then 1 of 2 as the late one does not count, then 1 of 3.
  // Three messages are fewer than the ten the rate looks back on, so none has dropped out yet.
  EXPECT_DOUBLE_EQ(rate[0].percent, 100);
  EXPECT_DOUBLE_EQ(rate[1].percent, 50);
  EXPECT_NEAR(rate[2].percent, 100.0 / 3, 1e-9);
  const auto lines = all(
      root, [](const XmlElement& e) { return e.name == "polyline" && e.hasClass("echo-rate"); });
  ASSERT_EQ(lines.size(), 1u);
  const std::string points = lines[0]->attribute("points");
  EXPECT_EQ(std::count(points.begin(), points.end(), ','), 3) << "a point after each echo";

  std::string legend;
  for (const XmlElement* text : all(root, [](const XmlElement& e) { return e.name == "text"; })) {
    legend += text->text + "\n";
  }
  EXPECT_NE(legend.find("echo rate over the last 10 messages"), std::string::npos);
  EXPECT_NE(legend.find("round trip of an intact echo"), std::string::npos);
  EXPECT_NE(legend.find("status time, round trip (ms)"), std::string::npos);
}

TEST_F(Chart, ARunWithoutEchoesHasNoRoundTripsAndKeepsItsSize) {
  draw(mixedSession());
  EXPECT_TRUE(all(root, [](const XmlElement& e) { return e.name == "polygon"; }).empty());
  // Compared as text. A chart without echoes must not grow to make room for them.
  EXPECT_EQ(root.attribute("height"), "640");
}

// Messages once a second, the port lost for 5 s after the third: a band over the outage, and the
// delivery line in two runs, none across the band.
TEST_F(Chart, ShadesEachOutageAndTheDeliveryLineDoesNotRunAcrossIt) {
  Session session;
  for (int i = 0; i < 3; ++i) session.message(1).after(0.1).status(1, "RX OK", 40).after(0.9);
  // An outage is recorded when it ends and reaches back by its length. Three messages of 1 s each
  // bring the clock to 3 s, so this one is recorded at 8 s and covers 3 to 8 s.
  session.after(5).outage(OutageKind::port, 5);
  for (int i = 0; i < 2; ++i) session.message(1).after(0.1).status(1, "RX OK", 40).after(0.9);
  // Recorded at 12 s, so it covers 10.5 to 12 s, after the last message. It gets a band but does
  // not split the line, which is why there are two lines and not three.
  session.after(2).outage(OutageKind::unit, 1.5);
  draw(session);

  const auto bands =
      all(root, [](const XmlElement& e) { return e.name == "rect" && e.hasClass("outage"); });
  ASSERT_EQ(bands.size(), 2u);
  EXPECT_TRUE(bands[0]->hasClass("port"));
  EXPECT_TRUE(bands[1]->hasClass("unit"));
  const double bandLeft = std::strtod(bands[0]->attribute("x").c_str(), nullptr);
  const double bandRight = bandLeft + std::strtod(bands[0]->attribute("width").c_str(), nullptr);
  EXPECT_LT(bandLeft, bandRight);

  const auto lines =
      all(root, [](const XmlElement& e) { return e.name == "polyline" && e.hasClass("delivery"); });
  ASSERT_EQ(lines.size(), 2u);
  const auto xs = [](const XmlElement& line) {
    std::vector<double> found;
    const std::string points = line.attribute("points");
    for (size_t start = 0; start < points.size();) {
      // strtod reads the x and stops at the comma. The search for the next blank then skips the y,
      // and the last point has no blank after it, which ends the loop.
      found.push_back(std::strtod(points.c_str() + start, nullptr));
      const size_t blank = points.find(' ', start);
      if (blank == std::string::npos) break;
      start = blank + 1;
    }
    return found;
  };
  const std::vector<double> before = xs(*lines[0]);
  const std::vector<double> after = xs(*lines[1]);
  EXPECT_EQ(before.size(), 3u);
  EXPECT_EQ(after.size(), 2u);
  for (double x : before) EXPECT_LE(x, bandLeft);
  for (double x : after) EXPECT_GE(x, bandRight);
}

TEST(DeliveryRuns, BreakOnlyWhereAnOutageLiesBetweenTwoPoints) {
  // Pairs of time in seconds and percentage. The gap from 3 to 9 is where the second case puts its
  // outage.
  const std::vector<DeliveryPoint> points = {{1, 100}, {2, 100}, {3, 50}, {9, 60}, {10, 70}};
  struct Case {
    std::string name;
    std::vector<OutageBand> outages;
    std::vector<size_t> runLengths;
  };
  // The band from 2.5 to 3.5 covers the point at 3, so it touches the gaps on both sides. That
  // point becomes a run of its own, giving 2, 1 and 2 points. A band after the last point lies
  // between no two points and splits nothing.
  const Case cases[] = {
      {"no outage", {}, {5}},
      {"one between the third and the fourth", {{4, 8, OutageKind::port}}, {3, 2}},
      {"one that overlaps a point's side", {{2.5, 3.5, OutageKind::unit}}, {2, 1, 2}},
      {"one after the last point", {{11, 12, OutageKind::port}}, {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> lengths;
    for (const auto& run : deliveryRuns(points, c.outages)) lengths.push_back(run.size());
    EXPECT_EQ(lengths, c.runLengths);
  }
}

}  // namespace
}  // namespace kl
