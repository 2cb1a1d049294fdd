// Message latency: ENTER to the last "RX OK", against the lower bounds of the exchange.
#include <cmath>

#include "bench.h"
#include "line_bounds.h"

namespace bench {

namespace {

// One message size and delivery, `samples` times, each at a random phase of the tick clock.
struct LatencySeries {
  // Parallel vectors: the same index is the same sample in all five. A lost message adds to none
  // of them, so they can be shorter than the number of samples.
  std::vector<double> measured, nominal, exact, ratioN, ratioE;
  int lost = 0;  // messages whose last status never showed
};

// The first sample of a delivery in one piece types the message (its keys' echoes go to
// `idleKeys`); every later ENTER sends it again.
LatencySeries measureLatencySeries(Bench& bench, Session& s, int baud, int length, bool perByte,
                                   std::vector<double>* idleKeys, std::string& problems) {
  // Each round clears the sent window, waits a random part of a tick, presses ENTER and waits for
  // the status of the last packet. The time taken is then set against the bounds for that same
  // start time. A setup step that fails ends the series, but the samples already taken are kept.
  Program& p = *s.program;
  UnitLine& line = *s.line;
  Loop& loop = bench.loop;
  const std::vector<int> packets = packetLengths(length);
  const int last = static_cast<int>(packets.size());
  // Set on the line itself, so it holds until the next series changes it.
  line.settings.perByte = perByte;
  LatencySeries series;
  std::vector<double>& measured = series.measured;
  std::vector<double>& nominal = series.nominal;
  std::vector<double>& exact = series.exact;
  std::vector<double>& ratioN = series.ratioN;
  std::vector<double>& ratioE = series.ratioE;
  int& lost = series.lost;
  for (int i = 0; i < bench.options.samples; ++i) {
    // ESC frees the line even when the last status never came.
    if (!bench.escapeAndSettle(p)) {
      problems += format("%d baud: ESC did not clear the sent window\n", baud);
      break;
    }
    if (i == 0 && !perByte && !bench.typeText(p, messageText(length), 1, idleKeys)) {
      problems += format("%d baud: the typed message did not echo\n", baud);
      break;
    }
    // A random phase of the tick clock.
    std::uniform_real_distribution<double> phase(0, kTickSeconds);
    // Waiting for a tick is part of the time measured. Without a random start, the samples could
    // all fall at a similar point of the tick and the median would reflect that point alone.
    loop.runFor(phase(bench.random));
    // `line.packets` keeps growing over the session; remembering its size lets the check below
    // look only at what this ENTER sent.
    const size_t packetsBefore = line.packets.size();
    const double enterAt = now();
    p.type("\r");
    // Packet n has its status on row 15 + n, so three packets end on row 18. Waiting for the last
    // row covers the whole message.
    const int row = 15 + last;
    if (!loop.runUntil([&] { return p.screen.text(row, 62, 5) == "RX OK"; }, 3)) {
      ++lost;
      continue;
    }
    // Taken from the time of the last output and not from now(), which would add the time the loop
    // needed to notice the status.
    const double took = p.lastOutputAt - enterAt;
    std::vector<int> sent;
    for (size_t k = packetsBefore; k < line.packets.size(); ++k) {
      // The 3 bytes taken off are the lead byte and the two others that frame the text: 30
      // characters make a text of 32 and a frame of 35 bytes.
      sent.push_back(static_cast<int>(line.packets[k].bytes.size()) - 3);
    }
    // A different split is reported, yet the sample still counts, measured against the bound for
    // the expected packets.
    if (sent != packets) {
      problems += format("%d baud: a %d-character message went out as %zu packets\n", baud, length,
                         sent.size());
    }
    // For 78 characters at 4800 baud the packets of 32, 32 and 16 put 39 + 39 + 23 = 101 bytes on
    // the line, 210.4 ms; three ticks of settle bring the nominal bound to about 375 ms.
    const Bound b = lowerBound(enterAt, packets, line.byteSeconds(), perByte);
    measured.push_back(took);
    nominal.push_back(b.nominal);
    exact.push_back(b.exact);
    // Divided sample by sample, because the exact bound changes with the start time; a ratio of
    // two medians would mix different samples.
    ratioN.push_back(took / b.nominal);
    ratioE.push_back(took / b.exact);
    // Lets the screen updates that follow the status finish, so they do not run into the next
    // sample.
    loop.runUntilQuiet({&p}, 0.05, 2);
  }
  return series;
}

}  // namespace

void Bench::latency() {
  progress("latency: ENTER to the last status, 1 to 3 packets, 4800 to 19200 baud");
  std::string text =
      "## Message latency\n\n"
      "ENTER to the last packet's \"RX OK\" on screen, with a unit that answers at once (no "
      "radio time). The unit hears each byte 10 bit times after the one before and its answers "
      "take their line time too. The **nominal bound** is the bytes on the line (lead byte, "
      "echo, the rest of the packet, the 3-byte status) at 10 bits a byte plus one clock tick "
      "(65536/1193182 s) of settle after each status. The **exact bound** replays the plain "
      "tick settle on the tick clock for the moment each sample started: the reader reads what "
      "is waiting, and the wait ends on the first tick after that read, so it is shorter than a "
      "tick when the reply arrives late in one; bytes that came during the wait are read at the "
      "tick and cost another. kltest reads bytes as they come and also keeps the line quiet for "
      "20 ms or ten characters before a block ends (a frame split by a UART FIFO or a USB "
      "adapter stays whole), so it can beat this bound when a reply trickles in and trail it "
      "when a reply lands just before a tick. Each sample starts at a random phase of the "
      "tick.\n\n"
      "Two ways of handing the unit's bytes to the host are measured: *in one piece* (a UART "
      "FIFO that hands a short reply over when the line falls quiet) and *byte by byte* (each "
      "byte as it arrives).\n\n"
      "| baud | packets | delivery | median | p90 | max | nominal bound | median / nominal | "
      "max / nominal | median / exact | max / exact |\n"
      "|---|---|---|---|---|---|---|---|---|---|---|\n";
  std::vector<double> idleKeys;
  // In these arrays index 0 is delivery in one piece and index 1 byte by byte.
  int lostTotal[2] = {0, 0};
  double worstNominalRatio[2] = {0, 0};
  double worstExactRatio[2] = {0, 0};
  bool measuredAny = false;
  std::string problems;
  for (int baud : options.bauds) {
    // One kltest serves all sizes and deliveries of a baud rate. If it does not start, the other
    // rates are still measured.
    Session s = startKltest(format("latency%d", baud), baud);
    if (!s.up) {
      problems += format("%d baud: %s\n", baud, s.failure.c_str());
      finish(s);
      continue;
    }
    // These lengths make 1, 2 and 3 packets; 30 and 62 are the longest messages that fit in one
    // and in two.
    for (int length : {30, 62, 78}) {
      const int last = static_cast<int>(packetLengths(length).size());
      // The order must stay: only the `false` series types the message, and the `true` series
      // sends again what that one left in the entry line.
      for (bool perByte : {false, true}) {
        const LatencySeries series =
            measureLatencySeries(*this, s, baud, length, perByte, &idleKeys, problems);
        const std::vector<double>& measured = series.measured;
        const std::vector<double>& nominal = series.nominal;
        const std::vector<double>& ratioN = series.ratioN;
        const std::vector<double>& ratioE = series.ratioE;
        const int lost = series.lost;
        // Counted before the empty series is skipped below, so a series that lost all its messages
        // still reaches the target.
        if (lost > 0) {
          problems += format(
              "%d baud, %d packets, %s: %d of %d messages never showed their last status (the "
              "packet stayed in flight until ESC)\n",
              baud, last, perByte ? "byte by byte" : "in one piece", lost, options.samples);
          lostTotal[perByte ? 1 : 0] += lost;
        }
        if (measured.empty()) continue;
        measuredAny = true;
        text += format("| %d | %d | %s | %s | %s | %s | %s | %.2f | %.2f | %.2f | %.2f |\n", baud,
                       last, perByte ? "byte by byte" : "in one piece",
                       ms(median(measured)).c_str(), ms(percentile(measured, 0.9)).c_str(),
                       ms(maximum(measured)).c_str(), ms(median(nominal)).c_str(), median(ratioN),
                       maximum(ratioN), median(ratioE), maximum(ratioE));
        const int way = perByte ? 1 : 0;
        // Keeps the worst median over all rates and sizes. A single slow sample shows in the
        // table's max columns but does not decide the target.
        worstNominalRatio[way] = std::max(worstNominalRatio[way], median(ratioN));
        worstExactRatio[way] = std::max(worstExactRatio[way], median(ratioE));
      }
    }
    finish(s);
  }
  if (!problems.empty()) text += "\nProblems seen:\n\n" + problems;
  // Without any measured sample the result is -1, as a count of 0 lost would otherwise look like a
  // target met.
  report.target("Messages whose last status never showed", "none",
                format("%d in one piece, %d byte by byte", lostTotal[0], lostTotal[1]),
                measuredAny ? lostTotal[0] + lostTotal[1] == 0 : -1);
  if (!idleKeys.empty()) {
    text += format(
        "\nKeys typed on an idle terminal (the messages above), key to echo: median %s, p99 %s, "
        "max %s over %zu keys.\n",
        ms(median(idleKeys)).c_str(), ms(percentile(idleKeys, 0.99)).c_str(),
        ms(maximum(idleKeys)).c_str(), idleKeys.size());
  }
  report.add(text + "\n");
  if (measuredAny) {
    for (int way : {0, 1}) {
      const char* name = way ? "byte by byte" : "in one piece";
      report.target(format("Message latency / nominal bound, %s (worst median)", name), "≤ 1.2",
                    format("%.2f", worstNominalRatio[way]), worstNominalRatio[way] <= 1.2);
      report.target(format("Message latency / exact bound, %s (worst median)", name), "≤ 1.2",
                    format("%.2f", worstExactRatio[way]), worstExactRatio[way] <= 1.2);
    }
  } else {
    report.target("Message latency / bound", "≤ 1.2", "–", -1);
  }
}

}  // namespace bench
