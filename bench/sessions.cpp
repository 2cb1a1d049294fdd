// The programs' sessions: kltest (interactive or as a range test), tio and picocom, each on a
// terminal and a line of its own, and the few ways a measurement drives kltest's entry line.
#include <sys/resource.h>
#include <sys/wait.h>

#include <cmath>
#include <fstream>

#include "bench.h"

namespace bench {

namespace {

const char* const kGreetingText = "Who do you want to talk to today??";

// A scratch folder whose RFTST.CFG names COM2 at `baud`, and a line behind its COM2 link.
Session prepareKltestSession(Bench& bench, const std::string& tag, int baud,
                             UnitSettings settings) {
  // The line and its link are made before the caller spawns kltest, which starts in this folder
  // and finds its configuration and COM2 there.
  Session s;
  s.name = "kltest";
  s.dir = bench.scratchDir(tag);
  {
    std::ofstream cfg(s.dir + "/RFTST.CFG", std::ios::binary);
    // For 4800 baud the line reads "COM2:""4800""2", ended by CR LF.
    cfg << "\"COM2:\"\"" << baud << "\"\"2\"\r\n";
  }
  // The line lives on the heap because its callbacks in the loop hold its address, which must not
  // change when the Session is moved.
  s.line = std::make_unique<UnitLine>(bench.loop, baud, settings);
  s.line->trace = bench.options.trace;
  s.line->linkInto(s.dir);
  return s;
}

// Why kltest never reached its main screen, with what it showed.
std::string startFailure(Session& s, bool greeted) {
  Program& p = *s.program;
  int status = 0;
  std::string ended;
  // WNOHANG makes this a question rather than a wait: 0 means kltest is still running. A match
  // also reaps the process, so `exited` is set to keep others from waiting for it again.
  if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
    p.exited = true;
    ended = WIFEXITED(status) ? format(" It ended with status %d.", WEXITSTATUS(status))
                              : format(" It was ended by signal %d.", WTERMSIG(status));
  }
  return format(
      "kltest did not reach its main screen within %s (greeting %s); it wrote %ld bytes to "
      "its terminal and %ld to its line.%s Its screen showed:\n\n%s",
      greeted ? "10 s of its greeting" : "15 s", greeted ? "seen" : "never seen", p.outputBytes,
      s.line->bytesFromProgram, ended.c_str(), screenDump(p).c_str());
}

}  // namespace

std::string Bench::scratchDir(const std::string& tag) {
  std::string d = makeScratchDir(tag);
  scratch.push_back(d);
  return d;
}

// The loop lets go of the program before it is stopped. A session that never got as far as
// spawning has no program, and nothing is done.
void Bench::finish(Session& s) {
  if (s.program) {
    loop.removeProgram(s.program.get());
    stopProgram(*s.program);
  }
}

// Takes the times and samples in the order kltest reaches its stages: greeting, main screen,
// painting finished. On failure `up` stays false and `failure` holds the reason, but the program
// may still be running, so the caller has to call finish() either way.
Session Bench::startKltest(const std::string& tag, int baud, UnitSettings settings,
                           const std::vector<std::string>& arguments) {
  Session s = prepareKltestSession(*this, tag, baud, settings);
  s.spawnedAt = now();
  std::vector<std::string> argv{options.kltest};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  s.program = spawnProgram("kltest", argv, s.dir);
  loop.addProgram(s.program.get());
  Program& p = *s.program;
  const bool greeted =
      loop.runUntil([&] { return p.screen.row(10).find(kGreetingText) != std::string::npos; }, 15);
  long greetingBytes = 0;
  if (greeted) {
    // Lets the greeting finish painting, so that its time, sample and byte count cover all of it.
    loop.runUntilQuiet({&p}, 0.1, 1);
    s.greetingAt = p.lastOutputAt;
    s.greetingSample = sampleProcess(p.pid);
    greetingBytes = p.outputBytes;
  }
  if (!loop.runUntil([&] { return mainScreenUp(p); }, greeted ? 10 : 5)) {
    s.failure = startFailure(s, greeted);
    return s;
  }
  s.mainAt = p.lastOutputAt;
  s.mainSample = sampleProcess(p.pid);
  // Filled by the first session that gets this far; later ones keep that list.
  if (kltestLibraries.empty()) kltestLibraries = librariesMapped(p.pid);
  // `mainAt` is already taken, so this wait for the last output affects just the painted sample
  // and the byte count.
  loop.runUntilQuiet({&p}, 0.3, 3);
  s.paintedSample = sampleProcess(p.pid);
  // What the greeting wrote is taken off. If it was never seen, `greetingBytes` is 0 and all
  // output counts.
  s.firstPaintBytes = p.outputBytes - greetingBytes;
  s.up = true;
  return s;
}

Session Bench::startPeer(const std::string& which, const std::string& path, int baud) {
  Session s;
  s.name = which;
  s.dir = scratchDir(which);
  UnitSettings quiet;
  // The line then just records what the peer writes and answers nothing.
  quiet.playsUnit = false;
  s.line = std::make_unique<UnitLine>(loop, baud, quiet);
  // tio and picocom take the same three arguments.
  const std::vector<std::string> argv{path, "-b", std::to_string(baud), s.line->slaveName()};
  s.spawnedAt = now();
  s.program = spawnProgram(which, argv, s.dir);
  loop.addProgram(s.program.get());
  Program& p = *s.program;
  // Any name other than "tio" is treated as picocom.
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
    s.failure = which + " did not report \"" + ready + "\"; its screen showed:\n\n" + screenDump(p);
    return s;
  }
  loop.runUntilQuiet({&p}, 0.5, 5);
  s.mainAt = now();
  s.up = true;
  return s;
}

// kltest comes first, followed by the peers that have a path. A session that failed to start is in
// the list too, so callers must check `up`.
std::vector<Session> Bench::startAll(const std::string& tag, int baud) {
  std::vector<Session> sessions;
  sessions.push_back(startKltest(tag, baud));
  if (!options.tio.empty()) sessions.push_back(startPeer("tio", options.tio, baud));
  if (!options.picocom.empty()) sessions.push_back(startPeer("picocom", options.picocom, baud));
  return sessions;
}

Session Bench::startRangeTest(const std::string& tag, int baud,
                              const std::vector<std::string>& args, UnitSettings settings) {
  Session s = prepareKltestSession(*this, tag, baud, settings);
  s.name = "kltest --range-test";
  std::vector<std::string> argv{options.kltest, "--range-test"};
  argv.insert(argv.end(), args.begin(), args.end());
  s.spawnedAt = now();
  s.program = spawnProgram("kltest", argv, s.dir);
  loop.addProgram(s.program.get());
  // A range test has no main screen to wait for, so the session counts as up once spawned. Its end
  // is found with waitForEnd().
  s.up = true;
  return s;
}

bool Bench::waitForEnd(Program& p, double timeoutSeconds) {
  const double deadline = now() + timeoutSeconds;
  // A process can be reaped once, so `exited` is checked before wait4 is called. wait4 is used
  // rather than waitpid because it also gives the peak memory of this one process, in KiB on
  // Linux.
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
    // The step shrinks near the deadline: with 0.02 s left it lasts 0.02 s and not 0.05 s.
    loop.runUntil(ended, std::min(0.05, deadline - now()));
  }
  return true;
}

// Returns the seconds from the key to the last output, or NAN on time-out. It counts on `shown`
// being false when the key is sent, since otherwise the last output may be older than the key.
double Bench::keyToScreen(Program& p, const std::string& key, const std::function<bool()>& shown,
                          double timeout) {
  const double sent = now();
  p.type(key);
  if (!loop.runUntil(shown, timeout)) return NAN;
  return p.lastOutputAt - sent;
}

// Each key must show before the next is sent, so the latencies do not overlap. Character i is
// looked for at `column` + i on row 23 with no wrapping, so the text has to fit on that row. On
// failure, the latencies gathered so far stay in the vector.
bool Bench::typeText(Program& p, const std::string& text, int column,
                     std::vector<double>* latencies) {
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string key(1, text[i]);
    const int c = column + static_cast<int>(i);
    const double l = keyToScreen(p, key, [&] { return p.screen.text(23, c, 1) == key; });
    if (std::isnan(l)) return false;
    if (latencies) latencies->push_back(l);
  }
  return true;
}

bool Bench::escapeAndSettle(Program& p) {
  p.type("\x1b");
  // Rows 16 to 19 hold messages such as those on row 17, and row 23 is the entry line.
  const bool blank = loop.runUntil(
      [&] {
        for (int r = 16; r <= 19; ++r) {
          if (!p.screen.rowIsBlank(r)) return false;
        }
        return p.screen.rowIsBlank(23);
      },
      3);
  // Settles even when the rows did not clear, so that late output does not run into the next
  // measurement; the result tells the caller which it was.
  loop.runUntilQuiet({&p}, 0.1, 2);
  return blank;
}

}  // namespace bench
