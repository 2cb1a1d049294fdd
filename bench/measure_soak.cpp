// Memory over a soak with traffic.
#include "bench.h"

namespace bench {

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

}  // namespace bench
