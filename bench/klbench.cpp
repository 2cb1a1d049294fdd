// klbench: kltest's performance benchmarks, side by side with tio and picocom. It runs every
// program on a pseudo-terminal of its own, plays the local unit on a second one (with the line
// timing of a real serial line), and reads the figures from /proc and from the bytes that cross
// the terminals. It measures only: the report says where a target is met, and nothing fails.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/option_table.h"
#include "harness.h"
#include "unit_line.h"

using namespace bench;

namespace {

// ---------------------------------------------------------------------------------------------
// Options

struct Options {
  std::string kltest = "build/kltest";
  std::string tio;
  std::string picocom;
  double idleSeconds = 60;
  double soakSeconds = 600;
  int samples = 10;
  int keySamples = 400;
  std::string reportPath;
  std::string label;  // which build of kltest, for the report
  std::vector<std::string> only;
  bool keepScratch = false;
  std::string tracePath;
  std::FILE* trace = nullptr;
  std::vector<int> bauds{4800, 9600, 19200};
  bool wants(const std::string& part) const {
    return only.empty() || std::find(only.begin(), only.end(), part) != only.end();
  }
};

std::vector<kl::OptionSpec> optionTable(Options& o) {
  using kl::OptionUnit;
  return {
      {.name = "kltest",
       .unit = OptionUnit::Text,
       .field = &o.kltest,
       .valueName = "PATH",
       .help = "the terminal to measure (default build/kltest)"},
      {.name = "tio",
       .unit = OptionUnit::Text,
       .field = &o.tio,
       .valueName = "PATH",
       .help = "tio to compare with (default: tio on PATH; \"none\" to leave it out)"},
      {.name = "picocom",
       .unit = OptionUnit::Text,
       .field = &o.picocom,
       .valueName = "PATH",
       .help = "picocom to compare with (default: picocom on PATH; \"none\")"},
      {.name = "idle",
       .unit = OptionUnit::Seconds,
       .field = &o.idleSeconds,
       .least = 1,
       .valueName = "SECONDS",
       .help = "idle span (default 60)"},
      {.name = "soak",
       .unit = OptionUnit::Seconds,
       .field = &o.soakSeconds,
       .least = 1,
       .valueName = "SECONDS",
       .help = "soak with traffic (default 600)"},
      {.name = "samples",
       .unit = OptionUnit::Count,
       .field = &o.samples,
       .least = 1,
       .most = 100000,
       .valueName = "N",
       .help = "messages per size and baud rate (default 10)"},
      {.name = "keys",
       .unit = OptionUnit::Count,
       .field = &o.keySamples,
       .least = 10,
       .most = 100000,
       .valueName = "N",
       .help = "keys typed under load, per load (default 400)"},
      {.name = "quick",
       .unit = OptionUnit::Given,
       .help = "--idle 10 --soak 60 --samples 4 --keys 120"},
      {.name = "only",
       .unit = OptionUnit::List,
       .field = &o.only,
       .words = "idle|waits|latency|range|keys|output|burst|soak|logs",
       .valueName = "LIST",
       .help = "comma-separated parts: idle,waits,latency,range,keys,output,burst,soak,logs"},
      {.name = "report",
       .unit = OptionUnit::Text,
       .field = &o.reportPath,
       .valueName = "FILE",
       .help = "also write the report there (it always goes to standard output)"},
      {.name = "label",
       .unit = OptionUnit::Text,
       .field = &o.label,
       .valueName = "TEXT",
       .help = "which build of kltest this is, for the report"},
      {.name = "keep",
       .unit = OptionUnit::Switch,
       .field = &o.keepScratch,
       .help = "keep the scratch working folders"},
      {.name = "bauds",
       .unit = OptionUnit::List,
       .field = &o.bauds,
       .words = "4800|9600|19200",
       .valueName = "LIST",
       .help = "baud rates of the latency part (default 4800,9600,19200)"},
      {.name = "trace",
       .unit = OptionUnit::Text,
       .field = &o.tracePath,
       .valueName = "FILE",
       .help = "write every chunk on every simulated line there, with its time"},
      {.name = "help", .shortName = 'h', .unit = OptionUnit::Help, .help = "show this help"},
  };
}

std::string usage() {
  Options scratch;
  return "Usage: klbench [OPTION]...\n"
         "kltest's benchmarks, side by side with tio and picocom.\n\n" +
         kl::optionsUsage(optionTable(scratch));
}

// -1: go on; otherwise the exit status.
int parseOptions(int argc, char** argv, Options& o) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto readGiven = [&o](const kl::OptionSpec&, std::string_view, std::string&) {
    // --quick, the one option read here.
    o.idleSeconds = 10;
    o.soakSeconds = 60;
    o.samples = 4;
    o.keySamples = 120;
    return true;
  };
  std::string error;
  switch (kl::readOptions(args, optionTable(o), readGiven, error)) {
    case kl::OptionsOutcome::Help:
    case kl::OptionsOutcome::Version:  // klbench has no version of its own
      std::cout << usage();
      return 0;
    case kl::OptionsOutcome::Error:
      std::cerr << "klbench: " << error << "\nTry 'klbench --help'.\n";
      return 2;
    case kl::OptionsOutcome::Run:
      break;
  }
  if (!o.tracePath.empty()) {
    o.trace = std::fopen(o.tracePath.c_str(), "w");
    if (o.trace == nullptr) {
      std::cerr << "klbench: cannot write the trace to " << o.tracePath << ": "
                << std::strerror(errno) << "\n";
      return 1;
    }
  }
  // The programs start in scratch folders: a relative path must not depend on that.
  if (char* full = realpath(o.kltest.c_str(), nullptr)) {
    o.kltest = full;
    std::free(full);
  }
  if (o.tio.empty()) o.tio = findProgram("tio");
  if (o.picocom.empty()) o.picocom = findProgram("picocom");
  if (o.tio == "none") o.tio.clear();
  if (o.picocom == "none") o.picocom.clear();
  return -1;
}

// ---------------------------------------------------------------------------------------------
// Small helpers

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

std::string bytesAndWrites(double bytes, double writes) {
  return format("%.0f bytes, %.0f %s", bytes, writes, writes == 1 ? "write" : "writes");
}

double percentile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  return values[std::min(values.size() - 1, rank == 0 ? 0 : rank - 1)];
}

double median(const std::vector<double>& values) {
  return percentile(values, 0.5);
}

double maximum(const std::vector<double>& values) {
  return values.empty() ? NAN : *std::max_element(values.begin(), values.end());
}

std::string ms(double seconds) {
  return std::isnan(seconds) ? "–" : format("%.1f ms", seconds * 1000.0);
}

std::string kib(long k) {
  return format("%.2f MiB", static_cast<double>(k) / 1024.0);
}

void progress(const std::string& text) {
  std::cerr << "klbench: " << text << "\n";
}

// The report, built as the parts run.
struct Report {
  std::string body;
  struct Target {
    std::string what, target, measured;
    int met;  // 1 met, 0 missed, -1 not measured
  };
  std::vector<Target> targets;
  void add(const std::string& text) { body += text; }
  void target(const std::string& what, const std::string& goal, const std::string& measured,
              int met) {
    targets.push_back({what, goal, measured, met});
  }
};

std::string verdict(int met) {
  return met < 0 ? "not measured" : met ? "met" : "**missed**";
}

// ---------------------------------------------------------------------------------------------
// Sessions

bool mainScreenUp(const Program& p) {
  return p.screen.text(21, 1, 21) == "ENTER MESSAGE TO SEND" &&
         p.screen.text(25, 2, 14) == "ALT+H FOR HELP" && p.screen.cursorRow() == 23 &&
         p.screen.cursorColumn() == 1;
}

std::string screenDump(const Program& p) {
  std::string out;
  for (int r = 1; r <= 25; ++r) {
    std::string row = p.screen.row(r);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += "    " + row + "\n";
  }
  return out;
}

struct Session {
  std::string name;
  std::string dir;
  std::unique_ptr<UnitLine> line;
  std::unique_ptr<Program> program;
  double spawnedAt = 0;
  double greetingAt = 0;
  double mainAt = 0;
  ProcSample greetingSample;
  ProcSample mainSample;
  ProcSample paintedSample;
  long firstPaintBytes = 0;
  bool up = false;
  std::string failure;
};

struct Bench {
  Options options;
  Loop loop;
  Report report;
  std::mt19937 random{20240601};
  std::vector<std::string> scratch;

  std::string scratchDir(const std::string& tag) {
    std::string d = makeScratchDir(tag);
    scratch.push_back(d);
    return d;
  }

  void finish(Session& s) {
    if (s.program) {
      loop.removeProgram(s.program.get());
      stopProgram(*s.program);
    }
  }

  // kltest on its own terminal and line, through its start-up to the main screen.
  Session startKltest(const std::string& tag, int baud, UnitSettings settings = {}) {
    Session s;
    s.name = "kltest";
    s.dir = scratchDir(tag);
    {
      std::ofstream cfg(s.dir + "/RFTST.CFG", std::ios::binary);
      cfg << "\"COM2:\"\"" << baud << "\"\"2\"\r\n";
    }
    s.line = std::make_unique<UnitLine>(loop, baud, settings);
    s.line->trace = options.trace;
    s.line->linkInto(s.dir);
    s.spawnedAt = now();
    s.program = spawnProgram("kltest", {options.kltest}, s.dir);
    loop.addProgram(s.program.get());
    Program& p = *s.program;
    const bool greeted = loop.runUntil(
        [&] {
          return p.screen.row(10).find("Who do you want to talk to today??") != std::string::npos;
        },
        15);
    long greetingBytes = 0;
    if (greeted) {
      loop.runUntilQuiet({&p}, 0.1, 1);
      s.greetingAt = p.lastOutputAt;
      s.greetingSample = sampleProcess(p.pid);
      greetingBytes = p.outputBytes;
    }
    if (!loop.runUntil([&] { return mainScreenUp(p); }, greeted ? 10 : 5)) {
      int status = 0;
      std::string ended;
      if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
        p.exited = true;
        ended = WIFEXITED(status) ? format(" It ended with status %d.", WEXITSTATUS(status))
                                  : format(" It was ended by signal %d.", WTERMSIG(status));
      }
      s.failure = format(
          "kltest did not reach its main screen within %s (greeting %s); it wrote %ld bytes to "
          "its terminal and %ld to its line.%s Its screen showed:\n\n%s",
          greeted ? "10 s of its greeting" : "15 s", greeted ? "seen" : "never seen", p.outputBytes,
          s.line->bytesFromProgram, ended.c_str(), screenDump(p).c_str());
      return s;
    }
    s.mainAt = p.lastOutputAt;
    s.mainSample = sampleProcess(p.pid);
    loop.runUntilQuiet({&p}, 0.3, 3);
    s.paintedSample = sampleProcess(p.pid);
    s.firstPaintBytes = p.outputBytes - greetingBytes;
    s.up = true;
    return s;
  }

  // tio or picocom on its own terminal and line.
  Session startPeer(const std::string& which, const std::string& path, int baud) {
    Session s;
    s.name = which;
    s.dir = scratchDir(which);
    UnitSettings quiet;
    quiet.playsUnit = false;
    s.line = std::make_unique<UnitLine>(loop, baud, quiet);
    std::vector<std::string> argv;
    if (which == "tio") {
      argv = {path, "-b", std::to_string(baud), s.line->slaveName()};
    } else {
      argv = {path, "-b", std::to_string(baud), s.line->slaveName()};
    }
    s.spawnedAt = now();
    s.program = spawnProgram(which, argv, s.dir);
    loop.addProgram(s.program.get());
    Program& p = *s.program;
    const std::string ready = which == "tio" ? "Connected" : "Terminal ready";
    const bool ok = loop.runUntil(
        [&] {
          for (int r = 1; r <= 25; ++r) {
            if (p.screen.row(r).find(ready) != std::string::npos) return true;
          }
          return false;
        },
        10);
    if (!ok) {
      s.failure =
          which + " did not report \"" + ready + "\"; its screen showed:\n\n" + screenDump(p);
      return s;
    }
    loop.runUntilQuiet({&p}, 0.5, 5);
    s.mainAt = now();
    s.up = true;
    return s;
  }

  // Types one key and waits until `shown` holds; the time from the write to the output that
  // made it hold, or NaN.
  double keyToScreen(Program& p, const std::string& key, const std::function<bool()>& shown,
                     double timeout = 3) {
    const double sent = now();
    p.type(key);
    if (!loop.runUntil(shown, timeout)) return NAN;
    return p.lastOutputAt - sent;
  }

  // Types `text` on the entry line from column `column`, each key after the echo of the one
  // before; the latencies go to `latencies`.
  bool typeText(Program& p, const std::string& text, int column, std::vector<double>* latencies) {
    for (size_t i = 0; i < text.size(); ++i) {
      const std::string key(1, text[i]);
      const int c = column + static_cast<int>(i);
      const double l = keyToScreen(p, key, [&] { return p.screen.text(23, c, 1) == key; });
      if (std::isnan(l)) return false;
      if (latencies) latencies->push_back(l);
    }
    return true;
  }

  bool escapeAndSettle(Program& p) {
    p.type("\x1b");
    const bool blank = loop.runUntil(
        [&] {
          for (int r = 16; r <= 19; ++r) {
            if (!p.screen.rowIsBlank(r)) return false;
          }
          return p.screen.rowIsBlank(23);
        },
        3);
    loop.runUntilQuiet({&p}, 0.1, 2);
    return blank;
  }

  void run();
  void idle();
  void waits();
  void latency();
  Session startRangeTest(const std::string& tag, int baud, const std::vector<std::string>& args,
                         UnitSettings settings);
  bool waitForEnd(Program& p, double timeoutSeconds);
  void rangeTest();
  void keysUnderLoad();
  void output();
  void burst();
  void soak();
  void logs();
  std::string render() const;
};

// ---------------------------------------------------------------------------------------------
// Idle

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

// ---------------------------------------------------------------------------------------------
// The protocol's waits

void Bench::waits() {
  progress("waits: a silent unit's time-out and the self test");
  std::string text = "## CPU during the protocol's waits\n\n";
  std::string phaseNote;
  UnitSettings silent;
  Session s = startKltest("waits", 4800, silent);
  if (!s.up) {
    report.add(text + s.failure + "\n\n");
    report.target("CPU in a silent unit's time-out", "< 1 % of a core", "–", -1);
    report.target("CPU in the self test's 2 s wait", "< 1 % of a core", "–", -1);
    finish(s);
    return;
  }
  Program& p = *s.program;
  UnitLine& line = *s.line;

  // A unit that hears the lead byte and never echoes it.
  line.settings.echoLeads = false;
  const size_t chunksBefore = line.chunks.size();
  const ProcSample start = sampleProcess(p.pid);
  const double enterAt = now();
  p.type("\r");
  const bool timedOut = loop.runUntil(
      [&] {
        return p.screen.row(17).find("TIME OUT - KL UNIT NOT RESPONDING.") != std::string::npos;
      },
      20);
  const double shownAt = p.lastOutputAt;
  const ProcSample end = sampleProcess(p.pid);
  std::vector<double> leads;
  for (size_t i = chunksBefore; i < line.chunks.size(); ++i) {
    if (line.chunks[i].bytes.size() == 1) leads.push_back(line.chunks[i].readAt);
  }
  if (timedOut) {
    const ProcDelta d = end - start;
    // Each attempt after the first begins when a wait on the tick clock ends: how far past a
    // tick of the harness's own clock it was written tells whether the two clocks agree.
    std::vector<double> offsets;
    for (size_t i = 1; i < leads.size(); ++i) {
      const double tick = nextTickAfter(leads[i] - kTickSeconds / 2);
      double off = leads[i] - tick;
      if (off < -kTickSeconds / 2) off += kTickSeconds;
      offsets.push_back(off);
    }
    text += format(
        "A unit that never echoes the lead byte, 4800 baud. ENTER to \"TIME OUT - KL UNIT NOT "
        "RESPONDING.\" on screen: %.2f s; first lead byte to the message: %.2f s; lead bytes on "
        "the line: %zu.\n\n",
        shownAt - enterAt, leads.empty() ? NAN : shownAt - leads.front(), leads.size());
    text += format(
        "| span | CPU | CPU share | wake-ups | write calls |\n|---|---|---|---|---|\n"
        "| ten-attempt time-out | %.2f ms | %.3f %% | %ld | %ld |\n",
        d.cpuSeconds * 1000, d.cpuPercent(), d.wakeups, d.writeCalls);
    if (!offsets.empty()) {
      phaseNote = format(
          "\nThe second to tenth lead bytes left %s (median) after a tick of the harness's clock "
          "(ticks counted from local midnight): the tick phase used for the exact bounds of the "
          "latency part is kltest's own. The time-out lasts 19 waits of 0.5 s, each ending on "
          "the tenth tick (0.549 s): 10.43 s.\n",
          ms(median(offsets)).c_str());
    }
    report.target("CPU in a silent unit's time-out", "< 1 % of a core",
                  format("%.3f %% over %.1f s", d.cpuPercent(), d.seconds), d.cpuPercent() < 1.0);
  } else {
    text += "The time-out message never appeared within 20 s; its screen showed:\n\n" +
            screenDump(p) + "\n";
    report.target("CPU in a silent unit's time-out", "< 1 % of a core", "no time-out seen", -1);
  }
  line.settings.echoLeads = true;
  escapeAndSettle(p);

  // Self test: the unit answers at once; kltest waits 2 s, then shows the outcome for 1 s.
  const ProcSample t0 = sampleProcess(p.pid);
  const double keyAt = now();
  p.type("\x1bt");
  const bool outcome = loop.runUntil(
      [&] { return p.screen.row(17).find("KL UNIT TEST OK") != std::string::npos; }, 6);
  const ProcSample t1 = sampleProcess(p.pid);
  const double outcomeAt = p.lastOutputAt;
  const bool cleared =
      outcome &&
      loop.runUntil([&] { return p.screen.row(17).find("KL UNIT TEST OK") == std::string::npos; },
                    4);
  const ProcSample t2 = sampleProcess(p.pid);
  const double clearedAt = p.lastOutputAt;
  if (outcome) {
    const ProcDelta wait = t1 - t0;
    text += format("| self test, key to outcome (%.2f s) | %.2f ms | %.3f %% | %ld | %ld |\n",
                   outcomeAt - keyAt, wait.cpuSeconds * 1000, wait.cpuPercent(), wait.wakeups,
                   wait.writeCalls);
    if (cleared) {
      const ProcDelta show = t2 - t1;
      text += format("| self test, outcome shown (%.2f s) | %.2f ms | %.3f %% | %ld | %ld |\n",
                     clearedAt - outcomeAt, show.cpuSeconds * 1000, show.cpuPercent(), show.wakeups,
                     show.writeCalls);
    }
    report.target("CPU in the self test's 2 s wait", "< 1 % of a core",
                  format("%.3f %%", wait.cpuPercent()), wait.cpuPercent() < 1.0);
  } else {
    text +=
        "\nThe self test's outcome \" KL UNIT TEST OK \" never appeared; its screen showed:\n\n" +
        screenDump(p);
    report.target("CPU in the self test's 2 s wait", "< 1 % of a core", "no outcome seen", -1);
  }
  text +=
      "\nWake-ups while waiting are expected: a wait on the tick clock wakes once a tick "
      "(18.2 a second) to read it.\n\n";
  report.add(text);
  finish(s);
}

// ---------------------------------------------------------------------------------------------
// Message latency

// Packet text lengths (STX and ETX included) of a message of `length` characters.
std::vector<int> packetLengths(int length) {
  if (length <= 30) return {length + 2};
  std::vector<int> out{32};
  int rest = length - 31;
  while (rest >= 32) {
    out.push_back(32);
    rest -= 32;
  }
  out.push_back(rest + 1);
  return out;
}

// The end of the reader's gathering of a reply whose bytes arrive at `arrivals`: it reads at the
// first arrival, then after every settle that ends on the next tick, until a settle brings
// nothing new.
double gatheringEnds(const std::vector<double>& arrivals) {
  double read = arrivals.front();
  for (;;) {
    const double settleEnds = nextTickAfter(read);
    bool more = false;
    for (double a : arrivals) more = more || (a > read && a <= settleEnds);
    if (!more) return settleEnds;
    read = settleEnds;
  }
}

struct Bound {
  double nominal;  // line time plus one whole tick of settle per reply
  double exact;    // line time plus the settle as the tick clock makes it for this start time
};

Bound lowerBound(double enterAt, const std::vector<int>& packets, double byteSeconds,
                 bool perByte) {
  Bound b{0, 0};
  double t = enterAt;
  for (int length : packets) {
    const double line = byteSeconds * (1 + 1 + 2 + length + 3);
    b.nominal += line + kTickSeconds;
    t += line;
    std::vector<double> arrivals;
    if (perByte) {
      arrivals = {t - 2 * byteSeconds, t - byteSeconds, t};
    } else {
      arrivals = {t};
    }
    t = gatheringEnds(arrivals);
  }
  b.exact = t - enterAt;
  return b;
}

std::string messageText(int length) {
  const std::string alphabet = "The quick brown fox jumps over the lazy dog 0123456789 ";
  std::string text;
  while (static_cast<int>(text.size()) < length) text += alphabet;
  text.resize(static_cast<size_t>(length));
  return text;
}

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
  int lostTotal[2] = {0, 0};
  double worstNominalRatio[2] = {0, 0};
  double worstExactRatio[2] = {0, 0};
  bool measuredAny = false;
  std::string problems;
  for (int baud : options.bauds) {
    Session s = startKltest(format("latency%d", baud), baud);
    if (!s.up) {
      problems += format("%d baud: %s\n", baud, s.failure.c_str());
      finish(s);
      continue;
    }
    Program& p = *s.program;
    UnitLine& line = *s.line;
    for (int length : {30, 62, 78}) {
      const std::vector<int> packets = packetLengths(length);
      const int last = static_cast<int>(packets.size());
      for (bool perByte : {false, true}) {
        line.settings.perByte = perByte;
        std::vector<double> measured, nominal, exact, ratioN, ratioE;
        int lost = 0;
        for (int i = 0; i < options.samples; ++i) {
          // ESC frees the line even when the last status never came.
          if (!escapeAndSettle(p)) {
            problems += format("%d baud: ESC did not clear the sent window\n", baud);
            break;
          }
          if (i == 0 && !perByte && !typeText(p, messageText(length), 1, &idleKeys)) {
            problems += format("%d baud: the typed message did not echo\n", baud);
            break;
          }
          // A random phase of the tick clock.
          std::uniform_real_distribution<double> phase(0, kTickSeconds);
          loop.runFor(phase(random));
          const size_t packetsBefore = line.packets.size();
          const double enterAt = now();
          p.type("\r");
          const int row = 15 + last;
          if (!loop.runUntil([&] { return p.screen.text(row, 62, 5) == "RX OK"; }, 3)) {
            ++lost;
            continue;
          }
          const double took = p.lastOutputAt - enterAt;
          std::vector<int> sent;
          for (size_t k = packetsBefore; k < line.packets.size(); ++k) {
            sent.push_back(static_cast<int>(line.packets[k].bytes.size()) - 3);
          }
          if (sent != packets) {
            problems += format("%d baud: a %d-character message went out as %zu packets\n", baud,
                               length, sent.size());
          }
          const Bound b = lowerBound(enterAt, packets, line.byteSeconds(), perByte);
          measured.push_back(took);
          nominal.push_back(b.nominal);
          exact.push_back(b.exact);
          ratioN.push_back(took / b.nominal);
          ratioE.push_back(took / b.exact);
          loop.runUntilQuiet({&p}, 0.05, 2);
        }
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
        worstNominalRatio[way] = std::max(worstNominalRatio[way], median(ratioN));
        worstExactRatio[way] = std::max(worstExactRatio[way], median(ratioE));
      }
    }
    finish(s);
  }
  if (!problems.empty()) text += "\nProblems seen:\n\n" + problems;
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

// ---------------------------------------------------------------------------------------------
// The range test

// kltest --range-test on its own terminal and line: RFTST.CFG names the line and the baud rate as
// it does for the interactive terminal, and the harness plays the unit.
Session Bench::startRangeTest(const std::string& tag, int baud,
                              const std::vector<std::string>& args, UnitSettings settings) {
  Session s;
  s.name = "kltest --range-test";
  s.dir = scratchDir(tag);
  {
    std::ofstream cfg(s.dir + "/RFTST.CFG", std::ios::binary);
    cfg << "\"COM2:\"\"" << baud << "\"\"2\"\r\n";
  }
  s.line = std::make_unique<UnitLine>(loop, baud, settings);
  s.line->trace = options.trace;
  s.line->linkInto(s.dir);
  std::vector<std::string> argv{options.kltest, "--range-test"};
  argv.insert(argv.end(), args.begin(), args.end());
  s.spawnedAt = now();
  s.program = spawnProgram("kltest", argv, s.dir);
  loop.addProgram(s.program.get());
  s.up = true;
  return s;
}

// Serves the lines until `p` has ended (reaped here, its wait status kept); false on the timeout.
bool Bench::waitForEnd(Program& p, double timeoutSeconds) {
  const double deadline = now() + timeoutSeconds;
  const auto ended = [&p] {
    if (p.exited) return true;
    int status = 0;
    rusage usage{};
    if (wait4(p.pid, &status, WNOHANG, &usage) == p.pid) {
      p.exited = true;
      p.exitStatus = status;
      p.maxRssKiB = usage.ru_maxrss;
    }
    return p.exited;
  };
  // In short steps: the end of its terminal may come just before the process can be reaped.
  while (!ended()) {
    if (now() >= deadline) return false;
    loop.runUntil(ended, std::min(0.05, deadline - now()));
  }
  return true;
}

std::string endedText(const Program& p) {
  return WIFEXITED(p.exitStatus) ? format("status %d", WEXITSTATUS(p.exitStatus))
                                 : format("signal %d", WTERMSIG(p.exitStatus));
}

void Bench::rangeTest() {
  progress("range: the range test's message cycle at --interval 0, and its waits");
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
  const std::string threePackets = messageText(72) + " {n}";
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
        Session s = startRangeTest(format("range%d", baud), baud, args, settings);
        Program& p = *s.program;
        UnitLine& line = *s.line;
        const char* delivery = perByte ? "byte by byte" : "in one piece";
        if (!waitForEnd(p, 60) || !WIFEXITED(p.exitStatus) || WEXITSTATUS(p.exitStatus) != 0) {
          problems +=
              format("%d baud, %s, %s: the range test %s; its terminal showed:\n\n%s\n", baud,
                     three ? "three packets" : "one packet", delivery,
                     p.exited ? ("ended with " + endedText(p)).c_str() : "did not end within 60 s",
                     screenDump(p).c_str());
          finish(s);
          continue;
        }
        // A message begins with the packet whose text opens with STX.
        std::vector<double> starts;
        std::vector<std::vector<int>> lengths;
        for (const LineChunk& packet : line.packets) {
          if (packet.bytes.size() > 3 && packet.bytes[3] == '\x02') {
            starts.push_back(packet.readAt);
            lengths.emplace_back();
          }
          if (!lengths.empty()) lengths.back().push_back(static_cast<int>(packet.bytes.size()) - 3);
        }
        if (static_cast<int>(starts.size()) != count) {
          problems +=
              format("%d baud, %s, %s: %zu messages on the line, %d expected\n", baud,
                     three ? "three packets" : "one packet", delivery, starts.size(), count);
        }
        std::vector<double> cycles, nominal, ratioN, ratioE;
        for (size_t m = 0; m + 1 < starts.size(); ++m) {
          const double cycle = starts[m + 1] - starts[m];
          const Bound b = lowerBound(starts[m], lengths[m], line.byteSeconds(), perByte);
          cycles.push_back(cycle);
          nominal.push_back(b.nominal);
          ratioN.push_back(cycle / b.nominal);
          ratioE.push_back(cycle / b.exact);
        }
        finish(s);
        if (cycles.empty()) continue;
        measuredAny = true;
        text +=
            format("| %d | %d | %s | %zu | %s | %s | %s | %s | %.2f | %.2f | %.2f |\n", baud,
                   three ? 3 : 1, delivery, cycles.size(), ms(median(cycles)).c_str(),
                   ms(percentile(cycles, 0.9)).c_str(), ms(maximum(cycles)).c_str(),
                   ms(median(nominal)).c_str(), median(ratioN), median(ratioE), maximum(ratioE));
        worstNominal = std::max(worstNominal, median(ratioN));
        worstExact = std::max(worstExact, median(ratioE));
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
  if (measuredAny) {
    report.target("Range test: message cycle at --interval 0 / nominal bound (worst median)",
                  "≤ 1.2", format("%.2f", worstNominal), worstNominal <= 1.2);
    report.target("Range test: message cycle at --interval 0 / exact bound (worst median)", "≤ 1.2",
                  format("%.2f", worstExact), worstExact <= 1.2);
  } else {
    report.target("Range test: message cycle at --interval 0 / bound", "≤ 1.2", "–", -1);
  }

  // The waits, at 9600 baud: between two messages (--interval 2, the unit answering at once),
  // and for a status that never comes (--status-timeout 2). Each span runs from a moment well
  // after one lead byte to a moment just before the next can be due, so it holds the nap alone.
  struct Wait {
    const char* what;
    std::vector<std::string> args;
    bool answers;
    double from, to;  // seconds after the lead byte
  };
  const Wait waits[] = {
      {"between two messages (--interval 2)", {"--count", "4", "--interval", "2"}, true, 0.4, 1.8},
      {"for a status that never comes (--status-timeout 2)",
       {"--count", "4", "--interval", "0", "--status-timeout", "2"},
       false,
       0.3,
       1.8},
  };
  text +=
      "\nCPU and wake-ups while the range test waits, at 9600 baud; each span runs from the "
      "given time after a message's lead byte to just before the next can be due, so that it "
      "holds the wait alone (three spans a run):\n\n"
      "| wait | span | spans | CPU | CPU share | wake-ups a span | write calls | next lead byte "
      "after the one before |\n|---|---|---|---|---|---|---|---|\n";
  double worstShare = -1;
  double worstWakeups = -1;
  for (const Wait& wait : waits) {
    UnitSettings settings;
    settings.answerPackets = wait.answers;
    Session s = startRangeTest("range-waits", 9600, wait.args, settings);
    Program& p = *s.program;
    UnitLine& line = *s.line;
    ProcDelta total;
    int spans = 0;
    bool clean = true;
    for (size_t k = 1; k < 4; ++k) {
      if (!loop.runUntil([&] { return line.packets.size() >= k; }, 10)) break;
      const double lead = line.packets[k - 1].readAt;
      loop.runFor(lead + wait.from - now());
      const ProcSample a = sampleProcess(p.pid);
      loop.runFor(lead + wait.to - now());
      const ProcSample b = sampleProcess(p.pid);
      // A lead byte inside the span would make it no wait at all.
      if (line.chunks.back().readAt >= a.at || !a.valid || !b.valid) clean = false;
      const ProcDelta d = b - a;
      total.seconds += d.seconds;
      total.cpuSeconds += d.cpuSeconds;
      total.wakeups += d.wakeups;
      total.writeCalls += d.writeCalls;
      ++spans;
    }
    const bool endedWell = waitForEnd(p, 20) && WIFEXITED(p.exitStatus);
    std::vector<double> gaps;
    for (size_t k = 1; k < line.packets.size(); ++k) {
      gaps.push_back(line.packets[k].readAt - line.packets[k - 1].readAt);
    }
    finish(s);
    if (spans == 0 || !clean || !endedWell) {
      text += format("| %s | not measured: %d spans, %s, %s | | | | | | |\n", wait.what, spans,
                     clean ? "no lead byte inside a span" : "a lead byte inside a span",
                     endedWell ? "ended" : "did not end");
      continue;
    }
    const double share = total.cpuPercent();
    const double perSpan = static_cast<double>(total.wakeups) / spans;
    text += format("| %s | %.1f s to %.1f s | %d | %.3f ms | %.3f %% | %.1f | %ld | %s |\n",
                   wait.what, wait.from, wait.to, spans, total.cpuSeconds * 1000, share, perSpan,
                   total.writeCalls, ms(median(gaps)).c_str());
    worstShare = std::max(worstShare, share);
    worstWakeups = std::max(worstWakeups, perSpan);
  }
  report.target("CPU and wake-ups while the range test waits",
                "< 1 % of a core, at most 1 wake-up in a span (one nap, not one a tick)",
                worstShare < 0
                    ? "–"
                    : format("%.3f %%, %.1f wake-ups a span (worst)", worstShare, worstWakeups),
                worstShare < 0 ? -1 : worstShare < 1.0 && worstWakeups <= 1);
  report.add(text + "\n");
}

// ---------------------------------------------------------------------------------------------
// Keys under load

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
  double worstP99 = NAN;
  std::string problems;
  struct Load {
    const char* name;
    double gap;
  };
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
    p.onOutput = nullptr;
    if (!latencies.empty()) {
      text += format("| %s | %ld | %zu | %zu | %s | %s | %s | %s |\n", load.name,
                     s.line->streamFrames() - framesBefore, shown.size(), latencies.size(),
                     ms(median(latencies)).c_str(), ms(percentile(latencies, 0.9)).c_str(),
                     ms(percentile(latencies, 0.99)).c_str(), ms(maximum(latencies)).c_str());
      if (load.gap >= 0) {
        const double p99 = percentile(latencies, 0.99);
        worstP99 = std::isnan(worstP99) ? p99 : std::max(worstP99, p99);
      }
    }
    finish(s);
  }
  if (!problems.empty()) text += "\n" + problems + "\n";
  report.add(text + "\n");
  report.target("Key latency under load, p99",
                format("≤ 2 ticks (%s)", ms(2 * kTickSeconds).c_str()), ms(worstP99),
                std::isnan(worstP99) ? -1 : worstP99 <= 2 * kTickSeconds);
}

// ---------------------------------------------------------------------------------------------
// Terminal output

struct OutputCost {
  long bytes = 0;
  long writes = 0;
  double seconds = 0;
};

void Bench::output() {
  progress("output: bytes and write calls to the terminal");
  std::string text =
      "## Terminal output\n\n"
      "Bytes kltest writes to its terminal (counted on the pseudo-terminal) and its write calls "
      "(/proc/PID/io syscw; nothing goes to the serial line meanwhile), from the event until its "
      "terminal has been quiet for 0.3 s. 80 x 25, TERM=xterm-256color, LANG=C.UTF-8.\n\n"
      "| event | bytes | write calls |\n|---|---|---|\n";
  Session s = startKltest("output", 4800);
  if (!s.up) {
    report.add(text + "\n" + s.failure + "\n\n");
    report.target("Output for one typed character", "a few bytes, 1 write", "–", -1);
    report.target("Output for a received message that scrolls", "little more than the row", "–",
                  -1);
    finish(s);
    return;
  }
  Program& p = *s.program;
  auto measure = [&](const std::function<void()>& act) {
    loop.runUntilQuiet({&p}, 0.2, 3);
    const ProcSample a = sampleProcess(p.pid);
    const long bytes = p.outputBytes;
    act();
    loop.runUntilQuiet({&p}, 0.3, 10);
    const ProcSample b = sampleProcess(p.pid);
    return OutputCost{p.outputBytes - bytes, b.writeCalls - a.writeCalls, b.at - a.at};
  };
  auto row = [&](const std::string& what, const OutputCost& c) {
    text += format("| %s | %ld | %ld |\n", what.c_str(), c.bytes, c.writes);
  };

  // Start-up: the main screen painted over the greeting (a whole screen of changes).
  if (s.greetingSample.valid) {
    text += format("| start-up: the main screen over the greeting | %ld | %ld |\n",
                   s.firstPaintBytes, s.paintedSample.writeCalls - s.greetingSample.writeCalls);
  }

  std::vector<double> charBytes, charWrites;
  for (int i = 0; i < 5; ++i) {
    const std::string key(1, static_cast<char>('k' + i));
    const OutputCost c = measure([&] {
      p.type(key);
      loop.runUntil([&] { return p.screen.text(23, 1 + i, 1) == key; }, 3);
    });
    charBytes.push_back(static_cast<double>(c.bytes));
    charWrites.push_back(static_cast<double>(c.writes));
  }
  text += format("| one typed character (median of 5) | %.0f | %.0f |\n", median(charBytes),
                 median(charWrites));
  report.target("Output for one typed character", "1 write of a few bytes",
                bytesAndWrites(median(charBytes), median(charWrites)),
                median(charWrites) <= 1 && median(charBytes) <= 40);
  p.type("\x1b[3~");
  loop.runUntil([&] { return p.screen.rowIsBlank(23); }, 3);

  // Received messages: the first ten fill rows 5 to 14; from the eleventh on each scrolls.
  std::vector<double> plainBytes, plainWrites, scrollBytes, scrollWrites;
  UnitLine& line = *s.line;
  for (int i = 1; i <= 15; ++i) {
    const std::string body = format("received message %02d ", i) + messageText(10);
    const OutputCost c = measure([&] {
      line.send(incomingFrame(1, 2, i % 7 + 1, body), now());
      loop.runUntil(
          [&] {
            return p.screen.row(14).find(body) != std::string::npos ||
                   (i <= 10 && p.screen.row(4 + i).find(body) != std::string::npos);
          },
          3);
    });
    (i <= 10 ? plainBytes : scrollBytes).push_back(static_cast<double>(c.bytes));
    (i <= 10 ? plainWrites : scrollWrites).push_back(static_cast<double>(c.writes));
  }
  const bool scrolled = p.screen.row(14).find("received message 15") != std::string::npos &&
                        p.screen.row(5).find("received message 06") != std::string::npos;
  text += format("| a received message on a free row (median of 10) | %.0f | %.0f |\n",
                 median(plainBytes), median(plainWrites));
  text += format("| a received message that scrolls the window (median of 5) | %.0f | %.0f |\n",
                 median(scrollBytes), median(scrollWrites));
  report.target("Output for a received message that scrolls",
                "little more than the changed row (≤ 2 × a message on a free row)",
                bytesAndWrites(median(scrollBytes), median(scrollWrites)),
                scrolled ? median(scrollBytes) <= 2 * median(plainBytes) : -1);

  row("ALT+C: the main screen redrawn, ten received rows cleared", measure([&] {
        p.type(
            "\x1b"
            "c");
      }));
  row("ALT+C again: a redraw that changes nothing", measure([&] {
        p.type(
            "\x1b"
            "c");
      }));
  row("ALT+H: the help page over the main screen", measure([&] { p.type("\x1bh"); }));
  row("a key: the main screen over the help page", measure([&] { p.type(" "); }));
  // A size change makes the program paint the whole screen again from scratch.
  auto resize = [&](int rows) {
    return measure([&] {
      winsize size{};
      size.ws_row = static_cast<unsigned short>(rows);
      size.ws_col = 80;
      ioctl(p.terminal.master, TIOCSWINSZ, &size);
    });
  };
  const OutputCost grown = resize(26);
  const OutputCost back = resize(25);
  row("window resized to 80 x 26: a full repaint", grown);
  row("window resized back to 80 x 25: a full repaint", back);
  report.target("Output for a full repaint (resize)", "one or two writes",
                bytesAndWrites(back.bytes, back.writes), back.writes <= 2);
  if (!scrolled) {
    text += "\n(The received window did not show the expected rows after 15 messages.)\n";
  }
  report.add(text + "\n");
  finish(s);
}

// ---------------------------------------------------------------------------------------------
// A 64 KiB burst

void Bench::burst() {
  progress("burst: 64 KiB of incoming traffic, at once and at 19200 baud");
  std::string text =
      "## A 64 KiB burst of incoming traffic\n\n"
      "65,536 bytes of incoming data packets (1,872 one-packet messages of 30 characters and one "
      "of 11, each a whole 35-byte frame from unit 2, back to back), given to all three "
      "programs' lines at the same time: once *at once* (as fast as the pseudo-terminal takes "
      "them) and once *at 19200 baud* (the line rate, handed over 16 bytes at a time as a UART "
      "FIFO does, 34 s). Measured until every terminal has been quiet for 1 s. tio and picocom "
      "show the raw bytes; kltest shows whole messages, one row each, and *messages shown* "
      "counts the different ones that appeared in its received window.\n\n"
      "| delivery | program | write calls | bytes to its terminal | bytes per write | messages "
      "shown | CPU |\n|---|---|---|---|---|---|---|\n";
  std::string data;
  for (int i = 0; static_cast<int>(data.size()) + 35 <= 65536; ++i) {
    data += incomingFrame(1, 2, i % 7 + 1, format("burst message %06d ", i) + messageText(9));
  }
  // The last message, shorter, fills the 64 KiB; nothing follows it on the line.
  const auto lastLength = static_cast<size_t>(65536 - static_cast<int>(data.size()) - 5);
  const std::string lastText =
      ("burst final " + messageText(static_cast<int>(lastLength))).substr(0, lastLength);
  data += incomingFrame(1, 2, 1, lastText);
  long kltestWrites = -1;
  long shownPaced = -1;
  long shownAtOnce = -1;
  bool lastPaced = false;
  bool lastAtOnce = false;
  const int messages = static_cast<int>(data.size() / 35) + 1;
  for (const bool paced : {true, false}) {
    // Fresh programs for each way: what one leaves held must not shape the other.
    std::vector<Session> sessions;
    sessions.push_back(startKltest("burst", 19200));
    if (!options.tio.empty()) sessions.push_back(startPeer("tio", options.tio, 19200));
    if (!options.picocom.empty()) sessions.push_back(startPeer("picocom", options.picocom, 19200));
    Session& kl = sessions[0];
    // What kltest writes meanwhile is replayed afterwards on a copy of its screen, looked at
    // each time its cursor is back on the entry line (the end of an update), so that no
    // message is missed however many updates one read of its terminal brings.
    kl::test::VtScreen replay(25, 80, true);
    if (kl.up) {
      replay = kl.program->screen;
      kl.program->transcript.clear();
      kl.program->keepTranscript = true;
    }
    std::vector<ProcSample> before;
    std::vector<long> bytesBefore;
    for (Session& s : sessions) {
      before.push_back(s.up ? sampleProcess(s.program->pid) : ProcSample{});
      bytesBefore.push_back(s.program ? s.program->outputBytes : 0);
      if (!s.up) continue;
      if (paced) {
        s.line->sendInPieces(data, 16);
      } else {
        s.line->burst(data);
      }
    }
    std::vector<Program*> programs;
    for (Session& s : sessions) {
      if (s.up) programs.push_back(s.program.get());
    }
    loop.runUntil(
        [&] {
          for (Session& s : sessions) {
            if (s.up && (s.line->burstPending() || s.line->transmitFree() > now())) return false;
          }
          return true;
        },
        300);
    loop.runUntilQuiet(programs, 1.0, 300);
    std::set<std::string> shown;
    if (kl.up) {
      bool onEntryLine = replay.cursorRow() == 23;
      for (const char c : kl.program->transcript) {
        replay.feed(std::string_view(&c, 1));
        const bool back = replay.cursorRow() == 23;
        if (back && !onEntryLine) {
          for (int r = 5; r <= 14; ++r) {
            const std::string row = replay.row(r);
            const size_t at = row.find("burst message ");
            if (at != std::string::npos && at + 20 <= row.size()) shown.insert(row.substr(at, 20));
            if (row.find(lastText) != std::string::npos) shown.insert(lastText);
          }
        }
        onEntryLine = back;
      }
      kl.program->keepTranscript = false;
    }
    for (size_t i = 0; i < sessions.size(); ++i) {
      Session& s = sessions[i];
      if (!s.up) {
        text += "| " + std::string(paced ? "at 19200 baud" : "at once") + " | " + s.name +
                " | not measured | | | | |\n";
        continue;
      }
      const ProcSample after = sampleProcess(s.program->pid);
      const long out = s.program->outputBytes - bytesBefore[i];
      const long writes = after.writeCalls - before[i].writeCalls;
      text += format("| %s | %s | %ld | %ld | %.0f | %s | %.0f ms |\n",
                     paced ? "at 19200 baud" : "at once", s.name.c_str(), writes, out,
                     writes > 0 ? static_cast<double>(out) / static_cast<double>(writes) : 0.0,
                     s.name == "kltest" ? std::to_string(shown.size()).c_str() : "(raw bytes)",
                     (after - before[i]).cpuSeconds * 1000);
      if (s.name == "kltest" && paced) {
        kltestWrites = writes;
        shownPaced = static_cast<long>(shown.size());
        lastPaced = shown.count(lastText) > 0;
      }
      if (s.name == "kltest" && !paced) {
        shownAtOnce = static_cast<long>(shown.size());
        lastAtOnce = shown.count(lastText) > 0;
      }
    }
    for (Session& s : sessions) {
      if (!s.up && paced) text += "\n" + s.name + ": " + s.failure + "\n";
      finish(s);
    }
  }
  text += format(
      "\n%d messages were sent. At 19200 baud kltest showed %ld of them, the last %s: the main "
      "loop hands out a whole frame it holds without waiting for new bytes, so the last frame "
      "shows though nothing follows it on the line. *At once*, the pseudo-terminal hands the "
      "bytes over far faster than any line could: kltest keeps at most 4,096 received bytes it "
      "has not handed out and lets the oldest go beyond that, so its memory stays bounded; it "
      "showed %ld messages, one write each, the last %s. The messages shown are counted on a "
      "replay of its output, looked at after every update.\n",
      messages, shownPaced, lastPaced ? "too" : "not", shownAtOnce,
      lastAtOnce ? "among them" : "not among them");
  report.add(text + "\n");
  // The main loop hands out a whole frame it holds without waiting for new bytes, so the last
  // message shows though nothing follows it on the line.
  report.target("Messages shown from a 64 KiB stream at 19200 baud",
                format("all %d, the last too (nothing follows it)", messages),
                shownPaced < 0 ? "–" : format("%ld", shownPaced),
                shownPaced < 0 ? -1 : shownPaced >= messages);
  report.target("64 KiB burst at 19200 baud: not one write per byte",
                "far fewer writes than bytes (picocom's order)",
                kltestWrites < 0 ? "–" : format("%ld writes", kltestWrites),
                kltestWrites < 0 || shownPaced <= 0 ? -1 : kltestWrites < 65536 / 8);
}

// ---------------------------------------------------------------------------------------------
// Soak

void Bench::soak() {
  progress(format("soak: %.0f s with traffic", options.soakSeconds));
  std::string text = format(
      "## Memory over a soak with traffic\n\n"
      "%.0f s at 9600 baud: the unit hands over a one-packet message every 0.25 s, and kltest "
      "sends a 78-character message (three packets) every 3 s. tio and picocom get the same "
      "incoming stream on lines of their own. RSS from /proc/PID/status every 5 s (VmRSS; "
      "RssFile is the program's and its libraries' pages, RssAnon its heap and stacks); the "
      "peak is VmHWM, read just before the program is stopped. (wait4's maximum, which "
      "/usr/bin/time prints, also counts the launching process's pages from before exec, so it "
      "is not used.)\n\n",
      options.soakSeconds);
  std::vector<Session> sessions;
  sessions.push_back(startKltest("soak", 9600));
  if (!options.tio.empty()) sessions.push_back(startPeer("tio", options.tio, 9600));
  if (!options.picocom.empty()) sessions.push_back(startPeer("picocom", options.picocom, 9600));
  for (Session& s : sessions) {
    if (s.up) s.line->startStream(2, 30, 0.25 - 35 * 10.0 / 9600);
  }
  struct Track {
    std::vector<long> rss;
    long first = 0, minimum = 0, maximum = 0, hwm = 0;
  };
  std::vector<Track> tracks(sessions.size());
  Session& kl = sessions[0];
  long messagesSent = 0, messagesAnswered = 0, recoveries = 0;
  if (kl.up) {
    if (!typeText(*kl.program, messageText(78), 1, nullptr)) kl.up = false;
  }
  const double end = now() + options.soakSeconds;
  double nextSample = now();
  double nextMessage = now();
  while (now() < end) {
    if (now() >= nextSample) {
      for (size_t i = 0; i < sessions.size(); ++i) {
        if (!sessions[i].up) continue;
        const ProcSample ps = sampleProcess(sessions[i].program->pid);
        tracks[i].rss.push_back(ps.rssKiB);
        tracks[i].hwm = std::max(tracks[i].hwm, ps.peakRssKiB);
      }
      nextSample += 5;
    }
    if (kl.up && now() >= nextMessage) {
      Program& p = *kl.program;
      p.type("\r");
      ++messagesSent;
      const bool answered = loop.runUntil([&] { return p.screen.text(18, 62, 5) == "RX OK"; }, 2.8);
      if (answered) {
        ++messagesAnswered;
      } else {
        ++recoveries;
      }
      escapeAndSettle(p);
      nextMessage += 3;
    }
    loop.runUntil([&] { return now() >= std::min(nextSample, nextMessage); },
                  std::max(0.0, std::min({nextSample, nextMessage, end}) - now()));
  }
  text +=
      "| program | RSS after warm-up | highest | at the end | of which RssFile / RssAnon | "
      "peak (VmHWM) |\n|---|---|---|---|---|---|\n";
  long picoPeak = 0, klPeak = 0;
  long klFirst = 0, klLast = 0, klHigh = 0;
  for (size_t i = 0; i < sessions.size(); ++i) {
    Session& s = sessions[i];
    if (!s.up || tracks[i].rss.empty()) {
      text += "| " + s.name + " | not measured | | | | |\n";
      finish(s);
      continue;
    }
    s.line->stopStream();
    const ProcSample last = sampleProcess(s.program->pid);
    Track& t = tracks[i];
    // Warm-up: the first minute, or the first quarter of a shorter soak.
    const size_t warm = std::min(t.rss.size() - 1,
                                 static_cast<size_t>(std::min(60.0, options.soakSeconds / 4) / 5));
    const long first = t.rss[warm];
    const long hi = *std::max_element(t.rss.begin() + static_cast<long>(warm), t.rss.end());
    finish(s);
    text += format("| %s | %s | %s | %s | %s / %s | %s |\n", s.name.c_str(), kib(first).c_str(),
                   kib(hi).c_str(), kib(last.rssKiB).c_str(), kib(last.rssFileKiB).c_str(),
                   kib(last.rssAnonKiB).c_str(), kib(last.peakRssKiB).c_str());
    if (s.name == "picocom") picoPeak = last.peakRssKiB;
    if (s.name == "kltest") {
      klPeak = last.peakRssKiB;
      klFirst = first;
      klLast = last.rssKiB;
      klHigh = hi;
    }
  }
  text += format(
      "\nkltest sent %ld messages in the soak; %ld were answered to the last packet and %ld "
      "had to be ended with ESC.\n",
      messagesSent, messagesAnswered, recoveries);
  if (!kl.up && !kl.failure.empty()) text += "\n" + kl.failure + "\n";
  report.add(text + "\n");
  if (klPeak > 0) {
    report.target("RSS over the soak: flat", "no growth after the warm-up",
                  format("%s after the warm-up, at most %s, %s at the end", kib(klFirst).c_str(),
                         kib(klHigh).c_str(), kib(klLast).c_str()),
                  klHigh <= klFirst + 64);
    if (picoPeak > 0) {
      report.target("Peak RSS vs picocom", "≤ 2 × picocom's",
                    format("%s vs %s (%.2f ×)", kib(klPeak).c_str(), kib(picoPeak).c_str(),
                           static_cast<double>(klPeak) / static_cast<double>(picoPeak)),
                    klPeak <= 2 * picoPeak);
    }
  } else {
    report.target("RSS over the soak", "flat, ≤ 2 × picocom's", "–", -1);
  }
}

// ---------------------------------------------------------------------------------------------

std::string Bench::render() const {
  std::string out = "# kltest performance\n\n";
  char when[64];
  const time_t t = time(nullptr);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M", localtime(&t));
  std::string host;
  {
    std::ifstream cpu("/proc/cpuinfo");
    std::string lineText;
    while (std::getline(cpu, lineText)) {
      if (lineText.rfind("model name", 0) == 0) {
        host = lineText.substr(lineText.find(':') + 2);
        break;
      }
    }
  }
  out += format(
      "Figures from one run of `bench/run` on %s (%s, %ld processors). Idle span %.0f s, "
      "soak %.0f s, %d samples per message size and rate, %d keys per load.\n\n",
      when, host.c_str(), sysconf(_SC_NPROCESSORS_ONLN), options.idleSeconds, options.soakSeconds,
      options.samples, options.keySamples);
  out +=
      "kltest measured: `" + options.kltest + "`" +
      (options.label.empty() ? std::string(".") : " (" + options.label + ").") +
      " Compared with: " + (options.tio.empty() ? std::string("no tio") : "`" + options.tio + "`") +
      ", " + (options.picocom.empty() ? std::string("no picocom") : "`" + options.picocom + "`") +
      ".\n\n";
  out += "## Targets\n\n| what | target | measured | |\n|---|---|---|---|\n";
  for (const Report::Target& target : report.targets) {
    out += "| " + target.what + " | " + target.target + " | " + target.measured + " | " +
           verdict(target.met) + " |\n";
  }
  out += "\n" + report.body;
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reports from logs

// A range test's log of about `events` events: each message a message, packet and status line
// (one in twenty a retry, one in fifty a time-out), the session's first and last lines around.
void writeRangeTestLog(const std::string& path, long events) {
  std::ofstream log(path, std::ios::binary);
  const auto stamp = [](long ms) {
    const long s = ms / 1000;
    return format("2024-05-01T%02ld:%02ld:%02ld.%03ld+02:00", 10 + s / 3600 % 12, s / 60 % 60,
                  s % 60, ms % 1000);
  };
  log << "{\"time\":\"" << stamp(0)
      << "\",\"event\":\"session\",\"version\":\"bench\",\"mode\":\"range test\",\"port\":"
         "\"COM2:\",\"device\":\"/dev/ttyUSB0\",\"baud\":\"4800\",\"to\":2,\"broadcast\":false,"
         "\"telemetry\":false,\"settings\":\"RFTST.CFG\"}\n";
  long written = 1;
  for (long n = 1; written + 3 <= events; ++n) {
    const long ms = n * 1000;
    log << "{\"time\":\"" << stamp(ms) << "\",\"event\":\"message\",\"message\":" << n
        << ",\"to\":2,\"telemetry\":false,\"text\":\"RANGE TEST " << n
        << "\",\"hex\":\"52414e4745205445535420\",\"packets\":1}\n";
    if (n % 50 == 0) {
      log << "{\"time\":\"" << stamp(ms + 400) << "\",\"event\":\"timeout\",\"message\":" << n
          << ",\"packet\":1,\"of\":1,\"attempts\":10}\n";
      written += 2;
      continue;
    }
    log << "{\"time\":\"" << stamp(ms + 10) << "\",\"event\":\"packet\",\"message\":" << n
        << ",\"packet\":1,\"of\":1,\"number\":1,\"attempts\":1}\n";
    const bool retry = n % 20 == 0;
    log << "{\"time\":\"" << stamp(ms + 60) << "\",\"event\":\"status\",\"message\":" << n
        << ",\"packet\":1,\"of\":1,\"code\":" << (retry ? 227 : 238) << ",\"status\":\""
        << (retry ? "RX OK ON 3" : "RX OK") << "\",\"ms\":" << 40 + n % 37 << "." << n % 10
        << "}\n";
    written += 3;
  }
  log << "{\"time\":\"" << stamp(events * 334) << "\",\"event\":\"end\",\"status\":0}\n";
}

struct ReportRun {
  bool ok = false;
  double seconds = 0;
  long peakKib = 0;
};

// `kltest --report LOG [extra]` with its output thrown away: the wall time and its peak memory.
ReportRun runReportOf(const std::string& kltest, const std::vector<std::string>& args) {
  std::vector<std::string> words{kltest, "--report"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  ReportRun run;
  const double started = now();
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return run;
  run.seconds = now() - started;
  run.peakKib = usage.ru_maxrss;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return run;
}

void Bench::logs() {
  progress("logs: kltest --report over logs of 100 000 and 1 000 000 events");
  std::string text =
      "## Reports from logs\n\n"
      "`kltest --report LOG` over range-test logs written for the purpose (a message, packet and "
      "status line a message, one in twenty a retry, one in fifty a time-out), its output thrown "
      "away; with `--csv` it also writes every packet's row. Peak memory is the process's "
      "maximum resident set (`ru_maxrss`).\n\n"
      "| events | log | with | seconds | events per second | peak memory |\n"
      "|---|---|---|---|---|---|\n";
  const std::string dir = scratchDir("logs");
  double millionSeconds = NAN;
  long smallPeak = 0, millionPeak = 0;
  for (const long events : {100000L, 1000000L}) {
    const std::string log = dir + format("/events-%ld.jsonl", events);
    writeRangeTestLog(log, events);
    struct stat info {};
    stat(log.c_str(), &info);
    for (const bool csv : {false, true}) {
      std::vector<std::string> args{log};
      if (csv) args.insert(args.end(), {"--csv", dir + "/out.csv"});
      const ReportRun run = runReportOf(options.kltest, args);
      if (!run.ok) {
        text += format("| %ld | | %s | failed | | |\n", events, csv ? "--csv" : "");
        continue;
      }
      text += format("| %ld | %.1f MB | %s | %.2f | %.0f | %s |\n", events,
                     static_cast<double>(info.st_size) / 1e6, csv ? "--csv" : "", run.seconds,
                     static_cast<double>(events) / run.seconds, kib(run.peakKib).c_str());
      if (!csv && events == 100000L) smallPeak = run.peakKib;
      if (!csv && events == 1000000L) {
        millionSeconds = run.seconds;
        millionPeak = run.peakKib;
      }
    }
  }
  report.add(text + "\n");
  report.target("A report of a log of a million events", "in seconds (< 10 s)",
                std::isnan(millionSeconds) ? "–" : format("%.2f s", millionSeconds),
                std::isnan(millionSeconds) ? -1 : millionSeconds < 10);
  // About a third of the events are packets, and each keeps its status time (a double, twice
  // that at most in a vector's spare room); the rest of the memory must not grow with the log.
  const double morePackets = (1000000 - 100000) / 3.0;
  const double bytesPerPacket = static_cast<double>(millionPeak - smallPeak) * 1024 / morePackets;
  report.target("Memory of a report, a million events against 100 000",
                "grows by its status times alone (<= 24 bytes a packet)",
                millionPeak == 0 ? "–"
                                 : kib(smallPeak) + " → " + kib(millionPeak) +
                                       format(", %.1f bytes a packet", bytesPerPacket),
                millionPeak == 0 ? -1 : bytesPerPacket <= 24);
}

void Bench::run() {
  if (access(options.kltest.c_str(), X_OK) != 0) {
    throw std::runtime_error("no program at " + options.kltest + " (build it first)");
  }
  if (options.wants("idle")) idle();
  if (options.wants("waits")) waits();
  if (options.wants("latency")) latency();
  if (options.wants("range")) rangeTest();
  if (options.wants("keys")) keysUnderLoad();
  if (options.wants("output")) output();
  if (options.wants("burst")) burst();
  if (options.wants("soak")) soak();
  if (options.wants("logs")) logs();
  if (!options.keepScratch) {
    for (const std::string& d : scratch) removeTree(d);
  }
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  Bench bench;
  try {
    const int status = parseOptions(argc, argv, bench.options);
    if (status >= 0) return status;
    bench.run();
  } catch (const std::exception& e) {
    std::cerr << "klbench: " << e.what() << "\n";
    return 1;
  }
  const std::string report = bench.render();
  std::cout << report;
  if (!bench.options.reportPath.empty()) {
    std::ofstream file(bench.options.reportPath);
    file << report;
    file.close();
    if (!file) {
      std::cerr << "klbench: cannot write the report to " << bench.options.reportPath << "\n";
      return 1;
    }
  }
  if (bench.options.trace != nullptr && std::fclose(bench.options.trace) != 0) {
    std::cerr << "klbench: the trace " << bench.options.tracePath << " is incomplete\n";
    return 1;
  }
  return 0;
}
