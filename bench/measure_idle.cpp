// Idle: kltest, tio and picocom on quiet lines, side by side, kltest with its port lost in the
// same window, and kltest's greeting.
#include "bench.h"

namespace bench {

namespace {

// Serves as the key as well as the label: the loop over the sessions compares names with it to
// find the row that belongs to the lost-port target.
const char* const kLostPortName = "kltest, its port lost";
// A lost port wakes the terminal about once a second to look for the device, and no more.
constexpr double kLostPortCpuPercent = 5.0;

}  // namespace

// All sessions are started first, then sampled, left alone for one shared window and sampled
// again, so they are compared under the same machine load. The code relies on positions: kltest is
// `sessions[0]` and the lost-port run is the last element.
void Bench::idle() {
  progress(format("idle: kltest, tio and picocom side by side for %.0f s", options.idleSeconds));
  std::vector<Session> sessions = startAll("idle", 4800);
  // Its line unplugged once it stands in its main loop, as when a USB adapter is pulled.
  sessions.push_back(startKltest("idle-lost", 4800));
  // Without a name of its own this session would also match "kltest" below and add a second idle
  // target, with the figures of a lost port.
  sessions.back().name = kLostPortName;
  if (sessions.back().up) sessions.back().line->unplug();

  std::string text = format(
      "## Idle\n\nEach program attached to a quiet line on a pseudo-terminal of its own, 80 x 25, "
      "no keys and no traffic, all three in the same %.0f s window; in the same window a second "
      "kltest whose line was unplugged once it had drawn its main screen (the unit's side of its "
      "pseudo-terminal closed: the device is gone). CPU is the time the threads "
      "spent on a processor (/proc/PID/task/*/schedstat), wake-ups are the context switches "
      "(/proc/PID/task/*/status), write calls are /proc/PID/io syscw.\n\n",
      options.idleSeconds);
  // Both vectors run parallel to `sessions`. A program that is not up still gets a placeholder, or
  // the indices of those after it would shift.
  std::vector<ProcSample> before;
  std::vector<long> bytesBefore;
  for (Session& s : sessions) {
    before.push_back(s.up ? sampleProcess(s.program->pid) : ProcSample{});
    bytesBefore.push_back(s.program ? s.program->outputBytes : 0);
  }
  loop.runFor(options.idleSeconds);
  text +=
      "| program | CPU | CPU share | clock ticks (utime+stime) | wake-ups | write calls | bytes "
      "to its terminal |\n|---|---|---|---|---|---|---|\n";
  for (size_t i = 0; i < sessions.size(); ++i) {
    Session& s = sessions[i];
    if (!s.up) {
      text += "| " + s.name + " | not measured | | | | | |\n";
      continue;
    }
    const ProcSample after = sampleProcess(s.program->pid);
    // A process that ended in the window has no figures to subtract. For the lost-port run, ending
    // is itself a missed target, since kltest should go on running without its device.
    if (!after.valid) {
      text += "| " + s.name + " | ended during the window | | | | | |\n";
      if (s.name == kLostPortName) {
        report.target("CPU of kltest with its port lost", "it goes on running", "it ended", 0);
      }
      continue;
    }
    const ProcDelta d = after - before[i];
    text += format("| %s | %.3f ms | %.4f %% | %ld | %ld | %ld | %ld |\n", s.name.c_str(),
                   d.cpuSeconds * 1000, d.cpuPercent(), d.ticks, d.wakeups, d.writeCalls,
                   s.program->outputBytes - bytesBefore[i]);
    if (s.name == "kltest") {
      // The test uses whole clock ticks, not `cpuSeconds`: the scheduler's finer count may show a
      // fraction of a millisecond while the ticks stay at 0. The wake-ups must be 0 as well.
      report.target(
          "Idle CPU and wake-ups (kltest)", "no measurable CPU, 0 wake-ups",
          format("%.3f ms CPU, %ld wake-ups in %.0f s", d.cpuSeconds * 1000, d.wakeups, d.seconds),
          d.wakeups == 0 && d.ticks == 0);
    }
    if (s.name == kLostPortName) {
      // Over the default 60 s window, 5 % of a core is 3 s of CPU time.
      report.target("CPU of kltest with its port lost",
                    format("< %.0f %% of a core (it looks for the device about once a second)",
                           kLostPortCpuPercent),
                    format("%.3f %%, %ld wake-ups in %.0f s", d.cpuPercent(), d.wakeups, d.seconds),
                    d.cpuPercent() < kLostPortCpuPercent);
    }
  }
  for (Session& s : sessions) {
    if (!s.up) text += "\n" + s.name + ": " + s.failure + "\n";
  }
  // The loop above skips programs that are not up, so their targets are entered here with a dash
  // and -1, the value used where nothing was measured.
  if (!sessions.empty() && !sessions[0].up) {
    report.target("Idle CPU and wake-ups (kltest)", "no measurable CPU, 0 wake-ups", "–", -1);
  }
  if (!sessions.back().up) {
    report.target("CPU of kltest with its port lost",
                  format("< %.0f %% of a core", kLostPortCpuPercent), "–", -1);
  }
  // Start-up of kltest: its greeting is a 2 s wait.
  Session& kl = sessions[0];
  // These samples were taken while kltest started, so they do not overlap the idle window. One
  // percent of the 2 s wait is 20 ms of CPU. `kl` is bound only after the push_back above, which
  // may move the elements.
  if (kl.up && kl.greetingSample.valid) {
    const ProcDelta g = kl.mainSample - kl.greetingSample;
    text += format(
        "\nkltest's start-up: main screen %.2f s after the program started; during the 2 s "
        "greeting it used %.3f ms of CPU (%.3f %% of a core) and woke %ld times.\n",
        kl.mainAt - kl.spawnedAt, g.cpuSeconds * 1000, g.cpuPercent(), g.wakeups);
    report.target("CPU in the greeting's 2 s wait", "< 1 % of a core",
                  format("%.3f %%", g.cpuPercent()), g.cpuPercent() < 1.0);
  }
  report.add(text + "\n");
  // The sessions are finished last because the rows and the start-up figures still read from them.
  for (Session& s : sessions) finish(s);
}

}  // namespace bench
