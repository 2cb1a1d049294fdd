// The report's text helpers and its rendering: the targets first, then each part's section.
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <ctime>
#include <fstream>
#include <iostream>

#include "bench.h"

namespace bench {

// Text beyond 1023 characters is cut off, and the result is still terminated. The arguments are C
// varargs, so a std::string must be passed through c_str().
std::string format(const char* fmt, ...) {
  char buffer[1024];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  return buffer;
}

std::string bytesAndWrites(double bytes, double writes) {
  return format("%.0f bytes, %.0f %s", bytes, writes, writes == 1 ? "write" : "writes");
}

// Nearest-rank percentile: the result is one of the values, never a mean of two. For q = 0.5, four
// values give rank ceil(2.0) = 2, the second smallest, and five give rank 3, the middle one.
// `values` is a copy because it gets sorted. An empty list gives NAN, which ms() prints as a dash.
double percentile(std::vector<double> values, double q) {
  if (values.empty()) return NAN;
  std::sort(values.begin(), values.end());
  const size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(values.size())));
  // Ranks count from 1 and indexes from 0. Rank 0, from q = 0, is taken as the first value.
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

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : ", ") + w;
  return out;
}

// Takes an int rather than a bool so that a negative value can stand for "not measured".
std::string verdict(int met) {
  return met < 0 ? "not measured" : met ? "met" : "**missed**";
}

// The cursor must also be at the start of the entry line, because the two texts can be on screen
// before painting has ended.
bool mainScreenUp(const Program& p) {
  return p.screen.text(21, 1, 21) == "ENTER MESSAGE TO SEND" &&
         p.screen.text(25, 2, 14) == "ALT+H FOR HELP" && p.screen.cursorRow() == 23 &&
         p.screen.cursorColumn() == 1;
}

// Four leading spaces make each row part of a Markdown code block, which needs a blank line before
// it; callers end their sentence with two line breaks.
std::string screenDump(const Program& p) {
  std::string out;
  for (int r = 1; r <= 25; ++r) {
    std::string row = p.screen.row(r);
    while (!row.empty() && row.back() == ' ') row.pop_back();
    out += "    " + row + "\n";
  }
  return out;
}

// `exitStatus` is the raw status from wait4, so this has a meaning only after waitForEnd() has
// reaped the program.
std::string endedText(const Program& p) {
  return WIFEXITED(p.exitStatus) ? format("status %d", WEXITSTATUS(p.exitStatus))
                                 : format("signal %d", WTERMSIG(p.exitStatus));
}

// The phrase is 55 characters long and repeats, so a length of 60 ends in "The q".
std::string messageText(int length) {
  const std::string alphabet = "The quick brown fox jumps over the lazy dog 0123456789 ";
  std::string text;
  while (static_cast<int>(text.size()) < length) text += alphabet;
  text.resize(static_cast<size_t>(length));
  return text;
}

std::string Bench::render() const {
  std::string out = "# kltest performance\n\n";
  char when[64];
  const time_t t = time(nullptr);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M", localtime(&t));
  std::string host;
  {
    // The first "model name" line is enough, as the file repeats it per processor. The + 2 steps
    // over the colon and the space after it. Where there is no such line, the name stays empty.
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

}  // namespace bench
