// What every measurement of klbench shares: its options, the report it adds to, the programs'
// sessions on their terminals and lines, and the small text and statistics helpers. Each
// measurement lives in a file of its own (measure_*.cpp) as one member of `Bench`.
#pragma once

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "harness.h"
#include "unit_line.h"

namespace bench {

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

// One program under test with its line, and what its start-up showed.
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
  // The libraries the first kltest of the run mapped once it stood in its main loop.
  std::vector<std::string> kltestLibraries;
  // Checks that failed: the run ends with a non-zero status once the report is out.
  std::vector<std::string> failedChecks;

  std::string scratchDir(const std::string& tag);
  void finish(Session& s);

  // kltest on its own terminal and line, through its start-up to the main screen.
  Session startKltest(const std::string& tag, int baud, UnitSettings settings = {},
                      const std::vector<std::string>& arguments = {});
  // tio or picocom on its own terminal and line.
  Session startPeer(const std::string& which, const std::string& path, int baud);
  // kltest, tio and picocom (those there are) side by side, kltest first.
  std::vector<Session> startAll(const std::string& tag, int baud);
  // kltest --range-test on its own terminal and line, not waited for.
  Session startRangeTest(const std::string& tag, int baud, const std::vector<std::string>& args,
                         UnitSettings settings);
  // Serves the lines until `p` has ended (reaped here, its wait status kept); false on the
  // timeout.
  bool waitForEnd(Program& p, double timeoutSeconds);

  // Types one key and waits until `shown` holds; the time from the write to the output that
  // made it hold, or NaN.
  double keyToScreen(Program& p, const std::string& key, const std::function<bool()>& shown,
                     double timeout = 3);
  // Types `text` on the entry line from column `column`, each key after the echo of the one
  // before; the latencies go to `latencies`.
  bool typeText(Program& p, const std::string& text, int column, std::vector<double>* latencies);
  // ESC, and the sent window and entry line blank again.
  bool escapeAndSettle(Program& p);

  void run();
  // Whether kltest maps any library beyond those the terminal needs: a check, not a figure.
  void checkLibraries();
  void idle();
  void waits();
  void latency();
  void rangeTest();
  void keysUnderLoad();
  void output();
  void burst();
  void soak();
  void logs();
  void gps();
  std::string render() const;
};

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string bytesAndWrites(double bytes, double writes);
double percentile(std::vector<double> values, double q);
double median(const std::vector<double>& values);
double maximum(const std::vector<double>& values);
std::string ms(double seconds);
std::string kib(long k);
void progress(const std::string& text);
std::string verdict(int met);
std::string joined(const std::vector<std::string>& words);  // "a, b, c"

bool mainScreenUp(const Program& p);
std::string screenDump(const Program& p);
std::string endedText(const Program& p);
// The libraries in `mapped` beyond those the terminal needs.
std::vector<std::string> unexpectedLibraries(const std::vector<std::string>& mapped);
// A message text of `length` characters from a fixed alphabet.
std::string messageText(int length);

}  // namespace bench
