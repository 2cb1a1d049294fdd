/*
 * Sorts packet outcomes into bands of equal width by their distance and checks the counts, the
 * range derived from them, the summary text and the JSON. distanceFigures does the reckoning from
 * the outcomes, the band width, the required percentage and a flag for echoes; distanceSummaryText
 * and distanceJson only present its result. exampleDrive() feeds most of the tests, so a change to
 * it alters the expected counts, text and JSON together.
 */
#include "record/distance_bands.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json_reader.h"

namespace kl {
namespace {

using test::JsonReader;
using test::JsonValue;

// `packets` outcomes spread evenly over [from, to) metres, the first `delivered` of them delivered.
void addPackets(std::vector<PlacedOutcome>& outcomes, double from, double to, int packets,
                int delivered) {
  // Packet i stands at from + (to - from) * i / packets, so the far end is never reached and stays
  // out of the next band. The delivered ones are the nearest, the losses the farthest.
  for (int i = 0; i < packets; ++i) {
    outcomes.push_back({.distanceMetres = from + (to - from) * i / packets,
                        .delivered = i < delivered,
                        .intactEcho = false});
  }
}

// The drive the summary's example shows: delivery falls with distance, three packets without
// a position.
std::vector<PlacedOutcome> exampleDrive() {
  std::vector<PlacedOutcome> outcomes;
  addPackets(outcomes, 0, 100, 40, 40);
  addPackets(outcomes, 100, 200, 40, 38);
  // One packet every 10 m, so ten in each band of 100 m. The 37 delivered reach up to 560 m; those
  // at 570, 580 and 590 m are lost, which gives 500-600 m its 7 of 10 and leaves the nearer bands
  // whole.
  addPackets(outcomes, 200, 600, 40, 37);
  addPackets(outcomes, 600, 700, 20, 10);
  // Leaves 700 to 800 m without a packet, which several tests need as a gap.
  outcomes.push_back({.distanceMetres = 812, .delivered = true, .intactEcho = false});
  // Marked as delivered, yet without a distance they may count in no band, nor for the farthest
  // delivery.
  for (int i = 0; i < 3; ++i)
    outcomes.push_back({.distanceMetres = std::nullopt, .delivered = true, .intactEcho = false});
  return outcomes;
}

TEST(DistanceBands, CountEachBandFromTheBase) {
  const DistanceFigures figures = distanceFigures(exampleDrive(), 100, 90, false);
  struct Band {
    int from;
    int to;
    int packets;
    int delivered;
  };
  // There is no entry for 700-800: a band without packets is left out, not listed with zeros.
  const std::vector<Band> expected = {{0, 100, 40, 40},   {100, 200, 40, 38}, {200, 300, 10, 10},
                                      {300, 400, 10, 10}, {400, 500, 10, 10}, {500, 600, 10, 7},
                                      {600, 700, 20, 10}, {800, 900, 1, 1}};
  ASSERT_EQ(figures.bands.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const DistanceBand& band = figures.bands[i];
    EXPECT_EQ(band.fromMetres, expected[i].from) << i;
    EXPECT_EQ(band.toMetres, expected[i].to) << i;
    EXPECT_EQ(band.delivery.sent, expected[i].packets) << i;
    EXPECT_EQ(band.delivery.delivered, expected[i].delivered) << i;
  }
  EXPECT_EQ(figures.noPosition, 3);
  // The packet's own distance, not the edge of its band, which would be 800 or 900.
  EXPECT_EQ(figures.farthestDeliveredMetres, 812);
}

TEST(DistanceBands, RangeIsTheEdgeWhereDeliveryFirstFallsShort) {
  struct Case {
    const char* name;
    std::vector<PlacedOutcome> outcomes;
    int band;
    double percent;
    // Empty when the nearest band already falls short or when no packet has a position.
    std::optional<int> range;
  };
  // Builds the outcomes from parts of {from, to, packets, delivered}, so that a case fits on a
  // line.
  const auto drive = [](std::initializer_list<std::tuple<double, double, int, int>> parts) {
    std::vector<PlacedOutcome> outcomes;
    for (const auto& [from, to, packets, delivered] : parts) {
      addPackets(outcomes, from, to, packets, delivered);
    }
    return outcomes;
  };
  // The range is the outer edge of the last band that holds before the first one that does not. At
  // 70, 500-600 with 7 of 10 just holds and 600-700 with 10 of 20 does not, so 600. At 50 the
  // latter holds too, the empty 700-800 does not stop the walk, and 800-900 with 1 of 1 moves the
  // range to 900.
  const Case cases[] = {
      // 500-600 delivers 70 %: the range ends at 500 though 800-900 delivers everything.
      {"example at 90", exampleDrive(), 100, 90, 500},
      {"example at 70: 500-600 holds, 600-700 does not", exampleDrive(), 100, 70, 600},
      {"example at 50: bands without packets are passed over", exampleDrive(), 100, 50, 900},
      {"a band exactly at the percentage holds", drive({{0, 100, 10, 9}, {100, 200, 10, 8}}), 100,
       90, 100},
      {"the nearest band short: no range", drive({{0, 100, 10, 8}, {100, 200, 10, 10}}), 100, 90,
       std::nullopt},
      {"wider bands", drive({{0, 250, 10, 10}, {250, 500, 10, 9}, {500, 750, 10, 5}}), 250, 90,
       500},
      {"every band holds", drive({{0, 100, 5, 5}, {100, 200, 5, 5}}), 100, 100, 200},
      {"no positions", {}, 100, 90, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(distanceFigures(c.outcomes, c.band, c.percent, false).rangeMetres, c.range) << c.name;
  }
}

TEST(DistanceBands, ABandsOuterEdgeBelongsToTheNextBand) {
  // The packets at 99.99 and 100 m lie on either side of the edge. The first two are delivered and
  // the last two are not, so a packet in the wrong band would change the delivered counts as well.
  const std::vector<PlacedOutcome> outcomes = {
      {.distanceMetres = 0, .delivered = true, .intactEcho = false},
      {.distanceMetres = 99.99, .delivered = true, .intactEcho = false},
      {.distanceMetres = 100, .delivered = false, .intactEcho = false},
      {.distanceMetres = 199.9, .delivered = false, .intactEcho = false}};
  const DistanceFigures figures = distanceFigures(outcomes, 100, 90, false);
  ASSERT_EQ(figures.bands.size(), 2u);
  EXPECT_EQ(figures.bands[0].delivery.sent, 2);
  EXPECT_EQ(figures.bands[0].delivery.delivered, 2);
  EXPECT_EQ(figures.bands[1].fromMetres, 100);
  EXPECT_EQ(figures.bands[1].delivery.delivered, 0);
  EXPECT_EQ(figures.farthestDeliveredMetres, 99.99);
}

TEST(DistanceSummary, LinesAsTheSummaryShowsThem) {
  struct Case {
    const char* name;
    std::vector<PlacedOutcome> outcomes;
    double percent;
    bool echo;
    std::string text;
  };
  // One intact echo in the first band and none in the second, to cover both "1 intact echo" and "0
  // intact echoes". The farthest delivery is at 20 m while the range is 100 m, because the range
  // is a band edge.
  std::vector<PlacedOutcome> echoed = {
      {.distanceMetres = 10, .delivered = true, .intactEcho = true},
      {.distanceMetres = 20, .delivered = true, .intactEcho = false},
      {.distanceMetres = 150, .delivered = false, .intactEcho = false}};
  // Lines break between bands and go on with four blanks. The first line of the example has 61
  // characters, and the next band with its blank would make 87, so it wraps. The third line fills
  // the limit of 78 exactly. When no packet has a position, only the last line remains; without
  // packets the text is empty.
  const Case cases[] = {
      {"the example", exampleDrive(), 90, false,
       "by distance: 0-100 m 40/40 (100.0%), 100-200 m 38/40 (95.0%),\n"
       "    200-300 m 10/10 (100.0%), 300-400 m 10/10 (100.0%),\n"
       "    400-500 m 10/10 (100.0%), 500-600 m 7/10 (70.0%), 600-700 m 10/20 (50.0%),\n"
       "    800-900 m 1/1 (100.0%)\n"
       "farthest delivered: 812 m\n"
       "range at 90%: 500 m\n"
       "no position: 3 packets\n"},
      {"with echoes, a fractional percentage, nothing beyond the first band", echoed, 92.5, true,
       "by distance: 0-100 m 2/2 (100.0%) 1 intact echo,\n"
       "    100-200 m 0/1 (0.0%) 0 intact echoes\n"
       "farthest delivered: 20 m\n"
       "range at 92.5%: 100 m\n"
       "no position: 0 packets\n"},
      {"nothing delivered",
       {{.distanceMetres = 40, .delivered = false, .intactEcho = false}},
       90,
       false,
       "by distance: 0-100 m 0/1 (0.0%)\n"
       "farthest delivered: none\n"
       "range at 90%: none\n"
       "no position: 0 packets\n"},
      {"no packet had a position",
       {{.distanceMetres = std::nullopt, .delivered = true, .intactEcho = false}},
       90,
       false,
       "no position: 1 packet\n"},
      {"no packets", {}, 90, false, ""},
  };
  for (const Case& c : cases) {
    const std::string text =
        distanceSummaryText(distanceFigures(c.outcomes, 100, c.percent, c.echo));
    EXPECT_EQ(text, c.text) << c.name;
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      // The line break itself does not count towards the 78.
      EXPECT_LE(end - start, 78u) << c.name << ": " << text.substr(start, end - start);
      start = end + 1;
    }
  }
}

TEST(DistanceJson, HoldsTheSameFiguresAsTheSummary) {
  const std::string json = distanceJson(distanceFigures(exampleDrive(), 100, 90, false));
  std::string error;
  const auto parsed = JsonReader::parse(json, &error);
  ASSERT_TRUE(parsed) << error << "\n" << json;
  // Compares the order of the names too. With the echo flag off, the bands below must not have a
  // member for echoes either.
  EXPECT_EQ(parsed->names(), (std::vector<std::string>{"band_m", "bands", "farthest_delivered_m",
                                                       "range_m", "range_at", "no_position"}));
  EXPECT_EQ(parsed->num("band_m"), 100);
  EXPECT_EQ(parsed->num("farthest_delivered_m"), 812);
  EXPECT_EQ(parsed->num("range_m"), 500);
  EXPECT_EQ(parsed->num("range_at"), 90);
  EXPECT_EQ(parsed->num("no_position"), 3);
  const JsonValue* bands = parsed->find("bands");
  ASSERT_TRUE(bands && bands->type == JsonValue::Type::array);
  ASSERT_EQ(bands->items.size(), 8u);
  const JsonValue& second = bands->items[1];
  EXPECT_EQ(second.names(),
            (std::vector<std::string>{"from_m", "to_m", "packets", "delivered", "percent"}));
  EXPECT_EQ(second.num("from_m"), 100);
  EXPECT_EQ(second.num("to_m"), 200);
  EXPECT_EQ(second.num("packets"), 40);
  EXPECT_EQ(second.num("delivered"), 38);
  EXPECT_EQ(second.num("percent"), 95);
  // Bands are found by index, not by distance. Index 5 is 500-600 m because the one gap comes
  // later: 7 of 10 is 70 percent.
  EXPECT_EQ(bands->items[5].num("percent"), 70);
}

TEST(DistanceJson, EchoesAndMissingFigures) {
  const std::vector<PlacedOutcome> outcomes = {
      {.distanceMetres = 30, .delivered = false, .intactEcho = true}};
  const auto parsed = JsonReader::parse(distanceJson(distanceFigures(outcomes, 50, 90, true)));
  ASSERT_TRUE(parsed);
  // The member must be present with the value null, not left out, so that the set of names stays
  // the same. Nothing was delivered, and 0 of 1 in the nearest band gives no range.
  EXPECT_EQ(parsed->find("farthest_delivered_m")->type, JsonValue::Type::null);
  EXPECT_EQ(parsed->find("range_m")->type, JsonValue::Type::null);
  EXPECT_EQ(parsed->num("band_m"), 50);
  EXPECT_EQ(parsed->find("bands")->items.at(0).num("intact_echoes"), 1);
}

}  // namespace
}  // namespace kl
