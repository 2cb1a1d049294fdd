// Reports from logs: kltest --report over range-test logs written for the purpose, events a
// second and the memory the report keeps.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "bench.h"

namespace bench {

namespace {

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
  argv.reserve(words.size() + 1);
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

}  // namespace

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

}  // namespace bench
