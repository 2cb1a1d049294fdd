// The range test: its message cycle at --interval 0 against the message latency's bounds, and its
// CPU and wake-ups while it waits.
#include <sys/wait.h>

#include <cmath>

#include "bench.h"
#include "line_bounds.h"

namespace bench {

namespace {

// One run's cycles: the time from each message's first lead byte to the next message's.
struct CycleRun {
  // The four vectors run in parallel: entry m of each belongs to the cycle that message m begins.
  std::vector<double> cycles, nominal, ratioN, ratioE;
};

// A message begins with the packet whose text opens with STX; its cycle is measured against the
// bounds of its own packets.
CycleRun cyclesOnTheLine(const UnitLine& line, bool perByte, size_t& messages) {
  std::vector<double> starts;
  std::vector<std::vector<int>> lengths;
  for (const LineChunk& packet : line.packets) {
    // Three bytes stand before a packet's text, so its first character is byte 3; the size check
    // keeps shorter packets from being read past their end.
    if (packet.bytes.size() > 3 && packet.bytes[3] == '\x02') {
      starts.push_back(packet.readAt);
      lengths.emplace_back();
    }
    // A packet without STX belongs to the message begun last, and packets before the first STX are
    // dropped. The length is that of the text, STX included: a 15-byte packet counts 12.
    if (!lengths.empty()) lengths.back().push_back(static_cast<int>(packet.bytes.size()) - 3);
  }
  // This counts the last message too, although it begins no cycle: 21 messages give 20 cycles.
  messages = starts.size();
  CycleRun run;
  // Written as m + 1 < size because size() - 1 would wrap around to a huge number when no message
  // was seen.
  for (size_t m = 0; m + 1 < starts.size(); ++m) {
    const double cycle = starts[m + 1] - starts[m];
    // The exact bound depends on where in a tick the cycle began, so the start time goes in along
    // with the packet lengths.
    const Bound b = lowerBound(starts[m], lengths[m], line.byteSeconds(), perByte);
    run.cycles.push_back(cycle);
    run.nominal.push_back(b.nominal);
    // Each cycle is divided by its own bound before any median is taken, as the bounds can differ
    // from cycle to cycle.
    run.ratioN.push_back(cycle / b.nominal);
    run.ratioE.push_back(cycle / b.exact);
  }
  return run;
}

// A wait of the range test, measured over spans that hold it alone.
struct RangeWait {
  const char* what;
  std::vector<std::string> args;
  // Whether the unit answers packets; false produces the wait for a status that never comes.
  bool answers;
  double from, to;  // seconds after the lead byte
};

// The sums over one run's spans. rangeWaits uses them only if at least one span was taken, clean
// stayed true and the program ended.
struct WaitFigures {
  ProcDelta total;
  int spans = 0;
  bool clean = true;
  bool endedWell = false;
  std::vector<double> gaps;  // between two lead bytes
};

// The cycle at --interval 0 for every baud rate, one and three packets, both deliveries: the
// table's rows and the text after it.
std::string rangeCycles(Bench& bench, int count) {
  Options& options = bench.options;
  Report& report = bench.report;
  // 72 characters and the four of " {n}" make the 76 that the section's introduction names.
  const std::string threePackets = messageText(72) + " {n}";
  std::string text;
  double worstNominal = 0, worstExact = 0;
  bool measuredAny = false;
  std::string problems;
  for (int baud : options.bauds) {
    for (const bool three : {false, true}) {
      for (const bool perByte : {false, true}) {
        UnitSettings settings;
        settings.perByte = perByte;
        std::vector<std::string> args{"--count", std::to_string(count), "--interval", "0"};
        if (three) args.insert(args.end(), {"--text", threePackets});
        Session s = bench.startRangeTest(format("range%d", baud), baud, args, settings);
        Program& p = *s.program;
        const char* packets = three ? "three packets" : "one packet";
        const char* delivery = perByte ? "byte by byte" : "in one piece";
        // The exit status is looked at only once the program has ended. A timeout, a signal or a
        // non-zero code all drop this run from the table.
        if (!bench.waitForEnd(p, 60) || !WIFEXITED(p.exitStatus) ||
            WEXITSTATUS(p.exitStatus) != 0) {
          // The screen is dumped before finish closes the session. Each way out of this loop body
          // calls finish once.
          problems +=
              format("%d baud, %s, %s: the range test %s; its terminal showed:\n\n%s\n", baud,
                     packets, delivery,
                     p.exited ? ("ended with " + endedText(p)).c_str() : "did not end within 60 s",
                     screenDump(p).c_str());
          bench.finish(s);
          continue;
        }
        size_t messages = 0;
        const CycleRun run = cyclesOnTheLine(*s.line, perByte, messages);
        // A wrong count is only noted under the problems; the cycles that were seen still go into
        // the table and the worst values.
        if (static_cast<int>(messages) != count) {
          problems += format("%d baud, %s, %s: %zu messages on the line, %d expected\n", baud,
                             packets, delivery, messages, count);
        }
        bench.finish(s);
        // Fewer than two messages leave no cycle, and so nothing to take a median of.
        if (run.cycles.empty()) continue;
        measuredAny = true;
        text += format("| %d | %d | %s | %zu | %s | %s | %s | %s | %.2f | %.2f | %.2f |\n", baud,
                       three ? 3 : 1, delivery, run.cycles.size(), ms(median(run.cycles)).c_str(),
                       ms(percentile(run.cycles, 0.9)).c_str(), ms(maximum(run.cycles)).c_str(),
                       ms(median(run.nominal)).c_str(), median(run.ratioN), median(run.ratioE),
                       maximum(run.ratioE));
        // The target takes the worst of the runs' medians, so a single slow cycle shows in the max
        // columns but does not decide it.
        worstNominal = std::max(worstNominal, median(run.ratioN));
        worstExact = std::max(worstExact, median(run.ratioE));
      }
    }
  }
  text +=
      "\nAt 9600 and 19200 baud a cycle is a whole number of ticks: the reader's settle after a "
      "status ends on a tick, so the next packet or message begins on one and its status is "
      "back within the tick. At 4800 baud a one-packet exchange's line time (43.8 ms) leaves "
      "less of the tick than the reader's grace of ten characters (20.8 ms), so cycles of about "
      "65 ms and 99 ms take turns and the median over the exact bound moves with the phases a "
      "run falls into. The reader and its settle are the interactive terminal's own.\n";
  if (!problems.empty()) text += "\nProblems seen:\n\n" + problems;
  // With nothing measured the worst values would still be 0 and pass the ≤ 1.2 check, so that case
  // reports -1 instead.
  if (measuredAny) {
    report.target("Range test: message cycle at --interval 0 / nominal bound (worst median)",
                  "≤ 1.2", format("%.2f", worstNominal), worstNominal <= 1.2);
    report.target("Range test: message cycle at --interval 0 / exact bound (worst median)", "≤ 1.2",
                  format("%.2f", worstExact), worstExact <= 1.2);
  } else {
    report.target("Range test: message cycle at --interval 0 / bound", "≤ 1.2", "–", -1);
  }
  return text;
}

// One range test run at 9600 baud, sampled over three spans from `wait.from` to `wait.to` seconds
// after a lead byte.
WaitFigures measureRangeWait(Bench& bench, const RangeWait& wait) {
  Loop& loop = bench.loop;
  UnitSettings settings;
  settings.answerPackets = wait.answers;
  Session s = bench.startRangeTest("range-waits", 9600, wait.args, settings);
  Program& p = *s.program;
  UnitLine& line = *s.line;
  WaitFigures f;
  // Three spans, each after the next packet on the line. If a packet does not come in time the
  // loop ends early and spans tells how many were taken.
  for (size_t k = 1; k < 4; ++k) {
    if (!loop.runUntil([&] { return line.packets.size() >= k; }, 10)) break;
    const double lead = line.packets[k - 1].readAt;
    // Both ends of the span are reckoned from the packet's own read time, so a late return from
    // the wait above does not shift them. With from at 0.4 and to at 1.8 the span lasts about 1.4
    // s.
    loop.runFor(lead + wait.from - now());
    const ProcSample a = sampleProcess(p.pid);
    loop.runFor(lead + wait.to - now());
    const ProcSample b = sampleProcess(p.pid);
    // A lead byte inside the span would make it no wait at all.
    if (line.chunks.back().readAt >= a.at || !a.valid || !b.valid) f.clean = false;
    const ProcDelta d = b - a;
    f.total.seconds += d.seconds;
    f.total.cpuSeconds += d.cpuSeconds;
    f.total.wakeups += d.wakeups;
    f.total.writeCalls += d.writeCalls;
    ++f.spans;
  }
  // Any normal exit will do here, whatever its code, unlike in rangeCycles, which requires 0.
  f.endedWell = bench.waitForEnd(p, 20) && WIFEXITED(p.exitStatus);
  // The gaps are taken after the program's end, so they also cover packets sent after the last
  // span; four packets give three gaps.
  for (size_t k = 1; k < line.packets.size(); ++k) {
    f.gaps.push_back(line.packets[k].readAt - line.packets[k - 1].readAt);
  }
  bench.finish(s);
  return f;
}

// The waits, at 9600 baud: between two messages (--interval 2, the unit answering at once), and
// for a status that never comes (--status-timeout 2). Each span runs from a moment well after one
// lead byte to a moment just before the next can be due, so it holds the nap alone.
std::string rangeWaits(Bench& bench) {
  Report& report = bench.report;
  // Both waits last 2 s, so spans ending at 1.8 s stop 0.2 s before the next packet can be due.
  const RangeWait waits[] = {
      {"between two messages (--interval 2)", {"--count", "4", "--interval", "2"}, true, 0.4, 1.8},
      {"for a status that never comes (--status-timeout 2)",
       {"--count", "4", "--interval", "0", "--status-timeout", "2"},
       false,
       0.3,
       1.8},
  };
  std::string text =
      "\nCPU and wake-ups while the range test waits, at 9600 baud; each span runs from the "
      "given time after a message's lead byte to just before the next can be due, so that it "
      "holds the wait alone (three spans a run):\n\n"
      "| wait | span | spans | CPU | CPU share | wake-ups a span | write calls | next lead byte "
      "after the one before |\n|---|---|---|---|---|---|---|---|\n";
  // -1 means no wait was measured; a real share or wake-up count cannot be negative.
  double worstShare = -1;
  double worstWakeups = -1;
  for (const RangeWait& wait : waits) {
    const WaitFigures f = measureRangeWait(bench, wait);
    if (f.spans == 0 || !f.clean || !f.endedWell) {
      text += format("| %s | not measured: %d spans, %s, %s | | | | | | |\n", wait.what, f.spans,
                     f.clean ? "no lead byte inside a span" : "a lead byte inside a span",
                     f.endedWell ? "ended" : "did not end");
      continue;
    }
    const double share = f.total.cpuPercent();
    // Three wake-ups over three spans give 1.0, the most the target allows.
    const double perSpan = static_cast<double>(f.total.wakeups) / f.spans;
    text += format("| %s | %.1f s to %.1f s | %d | %.3f ms | %.3f %% | %.1f | %ld | %s |\n",
                   wait.what, wait.from, wait.to, f.spans, f.total.cpuSeconds * 1000, share,
                   perSpan, f.total.writeCalls, ms(median(f.gaps)).c_str());
    // The two maxima are kept apart, so the reported pair may come from different waits.
    worstShare = std::max(worstShare, share);
    worstWakeups = std::max(worstWakeups, perSpan);
  }
  report.target("CPU and wake-ups while the range test waits",
                "< 1 % of a core, at most 1 wake-up in a span (one nap, not one a tick)",
                worstShare < 0
                    ? "–"
                    : format("%.3f %%, %.1f wake-ups a span (worst)", worstShare, worstWakeups),
                worstShare < 0 ? -1 : worstShare < 1.0 && worstWakeups <= 1);
  return text;
}

}  // namespace

void Bench::rangeTest() {
  progress("range: the range test's message cycle at --interval 0, and its waits");
  // An odd count makes an even number of cycles: 10 samples give 21 messages and 20 cycles.
  const int count = 2 * options.samples + 1;
  std::string text = format(
      "## The range test\n\n"
      "`kltest --range-test --count %d --interval 0` against a unit that answers at once (no "
      "radio time), on the same line and unit as the message latency part. The *cycle* is the "
      "time from one message's first lead byte on the line to the next message's, so it holds "
      "the whole exchange, the reader's settle after the last status and whatever the range "
      "test does between two messages. Its bounds are the message latency part's, taken from "
      "the cycle's first lead byte: the **nominal bound** (bytes on the line plus a whole tick "
      "of settle per status) and the **exact bound** (the tick settle replayed for the moment "
      "the cycle began). One packet: the default text \"RANGE TEST {n}\"; three packets: a "
      "%d-character text ending in \" {n}\".\n\n"
      "| baud | packets | delivery | cycles | median | p90 | max | nominal bound | median / "
      "nominal | median / exact | max / exact |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n",
      count, 76);
  // The text so far ends with the table's header, and rangeCycles begins with its rows, so nothing
  // may come between them.
  text += rangeCycles(*this, count);
  text += rangeWaits(*this);
  report.add(text + "\n");
}

}  // namespace bench
