// What positions cost: kltest's memory with and without --gps, one after the other on the same
// traffic, the fixes from a stand-in for gpsd on a loopback port.
#include "bench.h"
#include "fake_gpsd.h"

namespace bench {

namespace {

// One run's memory: when its main screen stands, and at the end of its traffic.
struct GpsRun {
  std::string what;
  bool measured = false;
  ProcSample start;
  ProcSample end;
  long sent = 0;
  std::string failure;
};

// kltest sends a 78-character message every 3 s for `seconds` while the unit streams messages,
// as in the soak; the figures are read at the start and at the end.
GpsRun measureRun(Bench& bench, const std::string& what, const std::vector<std::string>& args,
                  double seconds) {
  GpsRun run;
  run.what = what;
  Session s = bench.startKltest("gps", 9600, {}, args);
  if (!s.up) {
    run.failure = what + ": " + s.failure;
    bench.finish(s);
    return run;
  }
  Program& p = *s.program;
  run.start = sampleProcess(p.pid);
  s.line->startStream(2, 30, 0.25 - 35 * 10.0 / 9600);
  if (bench.typeText(p, messageText(78), 1, nullptr)) {
    const double end = now() + seconds;
    const double first = now();
    for (int n = 0; first + 3.0 * n < end; ++n) {
      bench.loop.runUntil([] { return false; }, std::max(0.0, first + 3.0 * n - now()));
      p.type("\r");
      ++run.sent;
      bench.loop.runUntil([&] { return p.screen.text(18, 62, 5) == "RX OK"; }, 2.8);
      bench.escapeAndSettle(p);
    }
    bench.loop.runUntil([] { return false; }, std::max(0.0, end - now()));
  }
  s.line->stopStream();
  run.end = sampleProcess(p.pid);
  run.measured = true;
  bench.finish(s);
  return run;
}

}  // namespace

void Bench::gps() {
  const double seconds = std::clamp(options.soakSeconds / 10, 15.0, 60.0);
  progress(format("gps: kltest with and without --gps, %.0f s each", seconds));
  std::string text = format(
      "## Memory with positions\n\n"
      "kltest alone, then kltest `--gps --map`, one after the other (so that neither shares "
      "its pages with the other), each %.0f s at 9600 baud with the soak's traffic: the unit "
      "hands over a one-packet message every 0.25 s, and kltest sends a 78-character message "
      "every 3 s. With `--gps` the fixes come from a stand-in for gpsd on a loopback port that "
      "speaks gpsd's protocol (VERSION, DEVICES, WATCH, then a 3D TPV once a second), so that "
      "each message's packets get a position and a point on the map. PSS and USS from "
      "/proc/PID/smaps_rollup, at the main screen and at the end.\n\n",
      seconds);
  FakeGpsd gpsd(loop);
  std::vector<GpsRun> runs;
  runs.push_back(measureRun(*this, "kltest", {}, seconds));
  if (gpsd.listening()) {
    const std::string map = scratchDir("gps-map") + "/drive.geojson";
    runs.push_back(measureRun(*this, "kltest --gps --map",
                              {"--gps=127.0.0.1:" + std::to_string(gpsd.port()), "--map", map},
                              seconds));
  } else {
    text += "The stand-in for gpsd could not listen on a loopback port.\n\n";
  }
  text +=
      "| program | at start: RSS / PSS / USS | at the end: RSS / PSS / USS | messages sent |\n"
      "|---|---|---|---|\n";
  for (const GpsRun& run : runs) {
    if (!run.measured) {
      text += "| " + run.what + " | not measured | | |\n";
      continue;
    }
    text += format("| %s | %s / %s / %s | %s / %s / %s | %ld |\n", run.what.c_str(),
                   kib(run.start.rssKiB).c_str(), kib(run.start.pssKiB).c_str(),
                   kib(run.start.ussKiB).c_str(), kib(run.end.rssKiB).c_str(),
                   kib(run.end.pssKiB).c_str(), kib(run.end.ussKiB).c_str(), run.sent);
  }
  text += format("\nThe stand-in for gpsd wrote %ld position reports.\n", gpsd.reports());
  for (const GpsRun& run : runs) {
    if (!run.failure.empty()) text += "\n" + run.failure + "\n";
  }
  report.add(text + "\n");
}

}  // namespace bench
