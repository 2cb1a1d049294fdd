// Key latency under load: key to echo while the unit streams incoming messages.
#include <cmath>
#include <set>

#include "bench.h"

namespace bench {

// Each load gets a fresh kltest, so messages left on the screen by one cannot count for the next.
// Only the loads with a stream enter the p99 target; "none" is there for comparison.
void Bench::keysUnderLoad() {
  progress("keys: key to echo while the unit streams incoming messages");
  std::string text =
      "## Key latency under load\n\n"
      "A key typed (one at a time, 20 to 80 ms after the echo of the one before) while the "
      "unit hands over a stream of one-packet messages from unit 2 (30 characters, 35-byte "
      "frames) at 19200 baud; time from the key's write to the output that shows it on the "
      "entry line. DEL clears the line every 60 keys.\n\n"
      "| load | frames handed over | messages shown | keys | median | p90 | p99 | max |\n"
      "|---|---|---|---|---|---|---|---|\n";
  // NAN stands for "no loaded run measured yet" and leads to -1 in the target at the end.
  double worstP99 = NAN;
  std::string problems;
  struct Load {
    const char* name;
    double gap;
  };
  // A negative gap means no stream. A 35-byte frame takes 18.2 ms at 19200 baud, so a gap of 60 ms
  // gives a frame about every 78 ms and a gap of 0 fills the line.
  for (const Load& load :
       {Load{"none", -1}, Load{"a frame every tick and a bit (gap 60 ms)", 0.060},
        Load{"frames back to back (line saturated)", 0.0}}) {
    Session s = startKltest("keys", 19200);
    if (!s.up) {
      problems = s.failure;
      finish(s);
      break;
    }
    Program& p = *s.program;
    std::set<std::string> shown;
    // Looks at the received window after each output, since a message may have scrolled away by
    // the end. The 15 characters kept are "incoming " and the six after it; the set counts a
    // message once however long it stays.
    p.onOutput = [&shown, &p] {
      for (int r = 5; r <= 14; ++r) {
        const std::string row = p.screen.row(r);
        const size_t at = row.find("incoming ");
        if (at != std::string::npos && at + 15 <= row.size()) shown.insert(row.substr(at, 15));
      }
    };
    const long framesBefore = s.line->streamFrames();
    if (load.gap >= 0) s.line->startStream(2, 30, load.gap);
    loop.runFor(0.5);
    std::vector<double> latencies;
    int column = 1;
    std::uniform_real_distribution<double> pause(0.020, 0.080);
    for (int i = 0; i < options.keySamples; ++i) {
      // Waiting for a blank row matters: a letter left over from before could pass for the echo of
      // a new key.
      if (column > 60) {
        p.type("\x1b[3~");
        if (!loop.runUntil([&] { return p.screen.rowIsBlank(23); }, 3)) {
          problems += std::string(load.name) + ": DEL did not clear the entry line\n";
          break;
        }
        column = 1;
      }
      const std::string key(1, static_cast<char>('a' + i % 26));
      const int c = column;
      // The echo is looked for in the one cell where this key must appear, so redraws of the
      // received window cannot end the measurement early.
      const double l = keyToScreen(p, key, [&] { return p.screen.text(23, c, 1) == key; });
      if (std::isnan(l)) {
        problems += format("%s: key %d was never echoed\n", load.name, i + 1);
        break;
      }
      latencies.push_back(l);
      ++column;
      loop.runFor(pause(random));
    }
    s.line->stopStream();
    // The callback holds a reference to `shown`, which dies at the end of this round, before the
    // session does.
    p.onOutput = nullptr;
    if (!latencies.empty()) {
      text += format("| %s | %ld | %zu | %zu | %s | %s | %s | %s |\n", load.name,
                     s.line->streamFrames() - framesBefore, shown.size(), latencies.size(),
                     ms(median(latencies)).c_str(), ms(percentile(latencies, 0.9)).c_str(),
                     ms(percentile(latencies, 0.99)).c_str(), ms(maximum(latencies)).c_str());
      if (load.gap >= 0) {
        const double p99 = percentile(latencies, 0.99);
        // The isnan test is needed because std::max(NAN, p99) would return NAN and the first value
        // would never get in.
        worstP99 = std::isnan(worstP99) ? p99 : std::max(worstP99, p99);
      }
    }
    finish(s);
  }
  if (!problems.empty()) text += "\n" + problems + "\n";
  report.add(text + "\n");
  // Two ticks are about 110 ms.
  report.target("Key latency under load, p99",
                format("≤ 2 ticks (%s)", ms(2 * kTickSeconds).c_str()), ms(worstP99),
                std::isnan(worstP99) ? -1 : worstP99 <= 2 * kTickSeconds);
}

}  // namespace bench
