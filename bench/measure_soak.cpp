// Memory: at start and over a soak with traffic, as RSS, PSS and USS, kltest beside tio and
// picocom, and where kltest's memory lies at start.
#include <numeric>

#include "bench.h"

namespace bench {

namespace {

// Growth after the warm-up that still counts as flat: one page of each of a few heap arenas.
constexpr long kFlatSlackKiB = 64;

// kltest's share of memory: the target is on PSS, which counts a shared page as a fraction, so
// what libc and the other processes on the machine share does not decide it. About half of it is
// ncurses' screens on the heap and the program's own text; the rest is its share of libraries,
// which grows when fewer programs share them.
constexpr long kPssTargetKiB = 1536;

// One program's figures every 5 s.
struct Track {
  std::vector<long> rss, pss, uss;
  ProcSample start;
};

// From the warm-up on: the value after it, the highest and the last.
struct Flat {
  long afterWarmUp = 0, highest = 0, last = 0;
  bool flat() const { return highest <= afterWarmUp + kFlatSlackKiB; }
};

Flat flatFrom(const std::vector<long>& values, size_t warm) {
  Flat f;
  f.afterWarmUp = values[warm];
  f.highest = *std::max_element(values.begin() + static_cast<long>(warm), values.end());
  f.last = values.back();
  return f;
}

// Where kltest's memory lies at start, region by region (the regions under 4 KiB of RSS left
// out), with the libraries it maps.
std::string startBreakdown(pid_t pid, const std::vector<std::string>& libraries) {
  std::string text =
      "kltest's memory at start by region (/proc/PID/smaps; the program's own file, each "
      "library, the heap, the stack and other anonymous memory):\n\n"
      "| region | mapped | RSS | PSS | USS |\n|---|---|---|---|---|\n";
  for (const RegionMemory& r : memoryByRegion(pid)) {
    if (r.rssKiB < 4) continue;
    text += format("| %s | %ld KiB | %ld KiB | %ld KiB | %ld KiB |\n", r.region.c_str(), r.sizeKiB,
                   r.rssKiB, r.pssKiB, r.ussKiB);
  }
  text += "\nLibraries kltest maps: " + joined(libraries) + ".\n\n";
  return text;
}

// kltest's messages in the soak.
struct SoakCounts {
  long sent = 0, answered = 0, recoveries = 0;
};

// The soak's traffic: kltest sends its typed message every 3 s (ended with ESC when the last
// status does not come), and every program's figures are sampled every 5 s.
SoakCounts driveSoak(Bench& bench, std::vector<Session>& sessions, std::vector<Track>& tracks) {
  Loop& loop = bench.loop;
  Session& kl = sessions[0];
  SoakCounts counts;
  if (kl.up && !bench.typeText(*kl.program, messageText(78), 1, nullptr)) kl.up = false;
  const double end = now() + bench.options.soakSeconds;
  double nextSample = now();
  double nextMessage = now();
  while (now() < end) {
    if (now() >= nextSample) {
      for (size_t i = 0; i < sessions.size(); ++i) {
        if (!sessions[i].up) continue;
        const ProcSample ps = sampleProcess(sessions[i].program->pid);
        tracks[i].rss.push_back(ps.rssKiB);
        tracks[i].pss.push_back(ps.pssKiB);
        tracks[i].uss.push_back(ps.ussKiB);
      }
      nextSample += 5;
    }
    if (kl.up && now() >= nextMessage) {
      Program& p = *kl.program;
      p.type("\r");
      ++counts.sent;
      if (loop.runUntil([&] { return p.screen.text(18, 62, 5) == "RX OK"; }, 2.8)) {
        ++counts.answered;
      } else {
        ++counts.recoveries;
      }
      bench.escapeAndSettle(p);
      nextMessage += 3;
    }
    loop.runUntil([&] { return now() >= std::min(nextSample, nextMessage); },
                  std::max(0.0, std::min({nextSample, nextMessage, end}) - now()));
  }
  return counts;
}

}  // namespace

void Bench::soak() {
  progress(format("soak: %.0f s with traffic", options.soakSeconds));
  std::string text = format(
      "## Memory at start and over a soak with traffic\n\n"
      "%.0f s at 9600 baud: the unit hands over a one-packet message every 0.25 s, and kltest "
      "sends a 78-character message (three packets) every 3 s. tio and picocom get the same "
      "incoming stream on lines of their own. Every 5 s: RSS from /proc/PID/status (VmRSS), "
      "PSS and USS from /proc/PID/smaps_rollup. RSS counts every page the process maps in full, "
      "also those of libc that every process on the machine shares; PSS divides each page among "
      "the processes that map it; USS (Private_Clean + Private_Dirty) counts only the pages no "
      "other process maps, what stopping the program would give back. *At start* is read once "
      "the program has drawn its screen, before any traffic. The peak is VmHWM, read just "
      "before the program is stopped. (wait4's maximum, which /usr/bin/time prints, also counts "
      "the launching process's pages from before exec, so it is not used.) The target is on PSS: "
      "at most 1.5 MiB, at start and over the soak; what kltest holds itself, its USS, must not "
      "grow.\n\n",
      options.soakSeconds);
  std::vector<Session> sessions = startAll("soak", 9600);
  std::vector<Track> tracks(sessions.size());
  Session& kl = sessions[0];
  std::vector<std::string> libraries;
  std::string breakdown;
  for (size_t i = 0; i < sessions.size(); ++i) {
    if (!sessions[i].up) continue;
    tracks[i].start = sampleProcess(sessions[i].program->pid);
    if (i == 0) {
      libraries = librariesMapped(kl.program->pid);
      breakdown = startBreakdown(kl.program->pid, libraries);
    }
    sessions[i].line->startStream(2, 30, 0.25 - 35 * 10.0 / 9600);
  }
  const SoakCounts counts = driveSoak(*this, sessions, tracks);
  text +=
      "| program | at start: RSS / PSS / USS | after warm-up: RSS / PSS / USS | highest: RSS / "
      "PSS / USS | at the end: RSS / PSS / USS | RssFile / RssAnon at the end | peak RSS "
      "(VmHWM) |\n|---|---|---|---|---|---|---|\n";
  ProcSample klStart, picoStart;
  Flat klPss, klUss, klRss;
  bool klMeasured = false;
  // Warm-up: the first minute, or the first quarter of a shorter soak.
  const auto warmSamples = static_cast<size_t>(std::min(60.0, options.soakSeconds / 4) / 5);
  const auto three = [](long a, long b, long c) {
    return format("%s / %s / %s", kib(a).c_str(), kib(b).c_str(), kib(c).c_str());
  };
  for (size_t i = 0; i < sessions.size(); ++i) {
    Session& s = sessions[i];
    const Track& t = tracks[i];
    if (!s.up || t.rss.empty()) {
      text += "| " + s.name + " | not measured | | | | | |\n";
      finish(s);
      continue;
    }
    s.line->stopStream();
    const ProcSample last = sampleProcess(s.program->pid);
    const size_t warm = std::min(t.rss.size() - 1, warmSamples);
    const Flat rss = flatFrom(t.rss, warm), pss = flatFrom(t.pss, warm),
               uss = flatFrom(t.uss, warm);
    finish(s);
    text +=
        format("| %s | %s | %s | %s | %s | %s / %s | %s |\n", s.name.c_str(),
               three(t.start.rssKiB, t.start.pssKiB, t.start.ussKiB).c_str(),
               three(rss.afterWarmUp, pss.afterWarmUp, uss.afterWarmUp).c_str(),
               three(rss.highest, pss.highest, uss.highest).c_str(),
               three(last.rssKiB, last.pssKiB, last.ussKiB).c_str(), kib(last.rssFileKiB).c_str(),
               kib(last.rssAnonKiB).c_str(), kib(last.peakRssKiB).c_str());
    if (s.name == "picocom") picoStart = t.start;
    if (s.name == "kltest") {
      klStart = t.start;
      klRss = rss;
      klPss = pss;
      klUss = uss;
      klMeasured = true;
    }
  }
  text += format(
      "\nkltest sent %ld messages in the soak; %ld were answered to the last packet and %ld "
      "had to be ended with ESC.\n\n",
      counts.sent, counts.answered, counts.recoveries);
  text += breakdown;
  if (!kl.up && !kl.failure.empty()) text += "\n" + kl.failure + "\n";
  report.add(text + "\n");
  if (!klMeasured) {
    report.target("Memory over the soak: flat", "no growth of USS after the warm-up", "–", -1);
    report.target("PSS at start and over the soak", format("≤ %s", kib(kPssTargetKiB).c_str()), "–",
                  -1);
    return;
  }
  // PSS moves as other programs that share a library start and end; what kltest itself holds
  // is its USS.
  report.target(
      "Memory over the soak: flat", "no growth of USS after the warm-up",
      format("USS %s after the warm-up, at most %s, %s at the end (PSS %s, %s, %s)",
             kib(klUss.afterWarmUp).c_str(), kib(klUss.highest).c_str(), kib(klUss.last).c_str(),
             kib(klPss.afterWarmUp).c_str(), kib(klPss.highest).c_str(), kib(klPss.last).c_str()),
      klUss.flat());
  const long highestPss = std::max(klStart.pssKiB, klPss.highest);
  std::string beside;
  if (picoStart.pssKiB > 0) {
    beside = format("; picocom %s (%.1f ×)", kib(picoStart.pssKiB).c_str(),
                    static_cast<double>(klStart.pssKiB) / static_cast<double>(picoStart.pssKiB));
  }
  report.target("PSS at start and over the soak", format("≤ %s", kib(kPssTargetKiB).c_str()),
                format("%s at start, at most %s%s", kib(klStart.pssKiB).c_str(),
                       kib(highestPss).c_str(), beside.c_str()),
                highestPss <= kPssTargetKiB);
}

}  // namespace bench
