// The protocol's waits: CPU and wake-ups in a silent unit's time-out and the self test.
#include <cmath>

#include "bench.h"

namespace bench {

namespace {

// A unit that hears the lead byte and never echoes it: the table's first row; where kltest's ticks
// fell goes to `phaseNote`.
std::string timeOutRows(Bench& bench, Session& s, std::string& phaseNote) {
  // Returns the report text, and fills `phaseNote` separately because it has to come after the
  // rows selfTestRows adds to the same table.
  Program& p = *s.program;
  UnitLine& line = *s.line;
  std::string text;
  // With echoes off, UnitLine still records each lead byte in `chunks` but does not start waiting
  // for the rest of a packet. The setting stays off on return, so waits() turns it on again.
  line.settings.echoLeads = false;
  // `chunks` holds everything read since the line was opened, so what was there before ENTER is
  // skipped by index.
  const size_t chunksBefore = line.chunks.size();
  const ProcSample start = sampleProcess(p.pid);
  const double enterAt = now();
  p.type("\r");
  const bool timedOut = bench.loop.runUntil(
      [&] {
        return p.screen.row(17).find("TIME OUT - KL UNIT NOT RESPONDING.") != std::string::npos;
      },
      20);
  // The time of the output itself rather than now(), so that the loop's own delay in returning is
  // not counted.
  const double shownAt = p.lastOutputAt;
  const ProcSample end = sampleProcess(p.pid);
  std::vector<double> leads;
  for (size_t i = chunksBefore; i < line.chunks.size(); ++i) {
    // A lead byte is written alone, so a chunk of one byte is taken for one. The read time is
    // used, not `heardAt`-style line time, because the question is when kltest wrote it.
    if (line.chunks[i].bytes.size() == 1) leads.push_back(line.chunks[i].readAt);
  }
  if (timedOut) {
    const ProcDelta d = end - start;
    // Each attempt after the first begins when a wait on the tick clock ends: how far past a
    // tick of the harness's own clock it was written tells whether the two clocks agree.
    std::vector<double> offsets;
    // Starts at 1 because the first lead byte follows the key and not a tick.
    for (size_t i = 1; i < leads.size(); ++i) {
      // Looking for the next tick from half a tick earlier finds the nearest one, so the offset is
      // signed: a byte 3 ms after a tick gives +3 ms, and one 3 ms before it gives -3 ms. The wrap
      // below keeps the result within half a tick either way.
      const double tick = nextTickAfter(leads[i] - kTickSeconds / 2);
      double off = leads[i] - tick;
      if (off < -kTickSeconds / 2) off += kTickSeconds;
      offsets.push_back(off);
    }
    // With no lead byte there is no front() to read, so the second figure becomes NAN.
    text += format(
        "A unit that never echoes the lead byte, 4800 baud. ENTER to \"TIME OUT - KL UNIT NOT "
        "RESPONDING.\" on screen: %.2f s; first lead byte to the message: %.2f s; lead bytes on "
        "the line: %zu.\n\n",
        shownAt - enterAt, leads.empty() ? NAN : shownAt - leads.front(), leads.size());
    text += format(
        "| span | CPU | CPU share | wake-ups | write calls |\n|---|---|---|---|---|\n"
        "| ten-attempt time-out | %.2f ms | %.3f %% | %ld | %ld |\n",
        d.cpuSeconds * 1000, d.cpuPercent(), d.wakeups, d.writeCalls);
    // Fewer than two lead bytes leave no offsets. The note then stays empty and the caller appends
    // nothing.
    if (!offsets.empty()) {
      phaseNote = format(
          "\nThe second to tenth lead bytes left %s (median) after a tick of the harness's clock "
          "(ticks counted from local midnight): the tick phase used for the exact bounds of the "
          "latency part is kltest's own. The time-out lasts 19 waits of 0.5 s, each ending on "
          "the tenth tick (0.549 s): 10.43 s.\n",
          ms(median(offsets)).c_str());
    }
    bench.report.target("CPU in a silent unit's time-out", "< 1 % of a core",
                        format("%.3f %% over %.1f s", d.cpuPercent(), d.seconds),
                        d.cpuPercent() < 1.0);
  } else {
    text += "The time-out message never appeared within 20 s; its screen showed:\n\n" +
            screenDump(p) + "\n";
    // A result of -1 makes verdict() print "not measured", which keeps a missing figure apart from
    // a missed target.
    bench.report.target("CPU in a silent unit's time-out", "< 1 % of a core", "no time-out seen",
                        -1);
  }
  return text;
}

// The self test: the unit answers at once; kltest waits 2 s, then shows the outcome for 1 s.
std::string selfTestRows(Bench& bench, Program& p) {
  // These are bare table rows with no header of their own, written to continue the table
  // timeOutRows opens.
  std::string text;
  const ProcSample t0 = sampleProcess(p.pid);
  const double keyAt = now();
  // ESC followed by t is what a terminal sends for Alt+T. The hex escape ends before the t, which
  // is not a hex digit.
  p.type("\x1bt");
  const bool outcome = bench.loop.runUntil(
      [&] { return p.screen.row(17).find("KL UNIT TEST OK") != std::string::npos; }, 6);
  const ProcSample t1 = sampleProcess(p.pid);
  const double outcomeAt = p.lastOutputAt;
  // Without an outcome the second wait is skipped, since a row that never held the text would pass
  // as cleared at once.
  const bool cleared =
      outcome &&
      bench.loop.runUntil(
          [&] { return p.screen.row(17).find("KL UNIT TEST OK") == std::string::npos; }, 4);
  const ProcSample t2 = sampleProcess(p.pid);
  const double clearedAt = p.lastOutputAt;
  if (outcome) {
    const ProcDelta wait = t1 - t0;
    text += format("| self test, key to outcome (%.2f s) | %.2f ms | %.3f %% | %ld | %ld |\n",
                   outcomeAt - keyAt, wait.cpuSeconds * 1000, wait.cpuPercent(), wait.wakeups,
                   wait.writeCalls);
    // `clearedAt` and `t2` mark the end of the display only if the text was seen to go, so the
    // second row depends on it.
    if (cleared) {
      const ProcDelta show = t2 - t1;
      text += format("| self test, outcome shown (%.2f s) | %.2f ms | %.3f %% | %ld | %ld |\n",
                     clearedAt - outcomeAt, show.cpuSeconds * 1000, show.cpuPercent(), show.wakeups,
                     show.writeCalls);
    }
    bench.report.target("CPU in the self test's 2 s wait", "< 1 % of a core",
                        format("%.3f %%", wait.cpuPercent()), wait.cpuPercent() < 1.0);
  } else {
    text +=
        "\nThe self test's outcome \" KL UNIT TEST OK \" never appeared; its screen showed:\n\n" +
        screenDump(p);
    bench.report.target("CPU in the self test's 2 s wait", "< 1 % of a core", "no outcome seen",
                        -1);
  }
  return text;
}

}  // namespace

void Bench::waits() {
  progress("waits: a silent unit's time-out and the self test");
  std::string text = "## CPU during the protocol's waits\n\n";
  UnitSettings silent;
  Session s = startKltest("waits", 4800, silent);
  // Both targets are still entered, as not measured, so the report's list keeps its two rows when
  // kltest fails to start.
  if (!s.up) {
    report.add(text + s.failure + "\n\n");
    report.target("CPU in a silent unit's time-out", "< 1 % of a core", "–", -1);
    report.target("CPU in the self test's 2 s wait", "< 1 % of a core", "–", -1);
    finish(s);
    return;
  }
  Program& p = *s.program;
  UnitLine& line = *s.line;

  std::string phaseNote;
  text += timeOutRows(*this, s, phaseNote);
  // The self test itself does not need this, as onChunk handles command frames before it looks at
  // lead bytes.
  line.settings.echoLeads = true;
  // The self test watches the same row 17 that held the time-out message, and its CPU sample
  // should not include leftover painting.
  escapeAndSettle(p);
  text += selfTestRows(*this, p);
  // The note opens with a line break, which would end the table if it came before the self test's
  // rows.
  text += phaseNote;
  text +=
      "\nWake-ups while waiting are expected: a wait on the tick clock wakes once a tick "
      "(18.2 a second) to read it.\n\n";
  report.add(text);
  finish(s);
}

}  // namespace bench
