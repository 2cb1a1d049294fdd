// Idle: kltest, tio and picocom on quiet lines, side by side, and kltest's greeting.
#include "bench.h"

namespace bench {

void Bench::idle() {
  progress(format("idle: kltest, tio and picocom side by side for %.0f s", options.idleSeconds));
  std::vector<Session> sessions;
  sessions.push_back(startKltest("idle", 4800));
  if (!options.tio.empty()) sessions.push_back(startPeer("tio", options.tio, 4800));
  if (!options.picocom.empty()) sessions.push_back(startPeer("picocom", options.picocom, 4800));

  std::string text = format(
      "## Idle\n\nEach program attached to a quiet line on a pseudo-terminal of its own, 80 x 25, "
      "no keys and no traffic, all three in the same %.0f s window. CPU is the time the threads "
      "spent on a processor (/proc/PID/task/*/schedstat), wake-ups are the context switches "
      "(/proc/PID/task/*/status), write calls are /proc/PID/io syscw.\n\n",
      options.idleSeconds);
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
    const ProcDelta d = sampleProcess(s.program->pid) - before[i];
    text += format("| %s | %.3f ms | %.4f %% | %ld | %ld | %ld | %ld |\n", s.name.c_str(),
                   d.cpuSeconds * 1000, d.cpuPercent(), d.ticks, d.wakeups, d.writeCalls,
                   s.program->outputBytes - bytesBefore[i]);
    if (s.name == "kltest") {
      report.target(
          "Idle CPU and wake-ups (kltest)", "no measurable CPU, 0 wake-ups",
          format("%.3f ms CPU, %ld wake-ups in %.0f s", d.cpuSeconds * 1000, d.wakeups, d.seconds),
          d.wakeups == 0 && d.ticks == 0);
    }
  }
  for (Session& s : sessions) {
    if (!s.up) text += "\n" + s.name + ": " + s.failure + "\n";
  }
  if (!sessions.empty() && !sessions[0].up) {
    report.target("Idle CPU and wake-ups (kltest)", "no measurable CPU, 0 wake-ups", "–", -1);
  }
  // Start-up of kltest: its greeting is a 2 s wait.
  Session& kl = sessions[0];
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
  for (Session& s : sessions) finish(s);
}

}  // namespace bench
