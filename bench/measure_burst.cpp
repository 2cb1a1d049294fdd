// A 64 KiB burst of incoming traffic, at once and at the line rate.
#include <set>

#include "bench.h"

namespace bench {

namespace {

// 64 KiB of whole incoming frames from unit 2; the last message, shorter, fills it up.
struct BurstData {
  std::string bytes;
  std::string lastText;
  int messages = 0;
};

BurstData burstData() {
  BurstData d;
  for (int i = 0; static_cast<int>(d.bytes.size()) + 35 <= 65536; ++i) {
    d.bytes += incomingFrame(1, 2, i % 7 + 1, format("burst message %06d ", i) + messageText(9));
  }
  // Nothing follows the last message on the line.
  const auto lastLength = static_cast<size_t>(65536 - static_cast<int>(d.bytes.size()) - 5);
  d.lastText = ("burst final " + messageText(static_cast<int>(lastLength))).substr(0, lastLength);
  d.bytes += incomingFrame(1, 2, 1, d.lastText);
  d.messages = static_cast<int>(d.bytes.size() / 35) + 1;
  return d;
}

// The messages kltest showed, from a replay of what it wrote on a copy of its screen as it was
// before: looked at each time its cursor is back on the entry line (the end of an update), so that
// no message is missed however many updates one read of its terminal brings.
std::set<std::string> messagesShown(kl::test::VtScreen replay, const std::string& transcript,
                                    const std::string& lastText) {
  std::set<std::string> shown;
  bool onEntryLine = replay.cursorRow() == 23;
  for (const char c : transcript) {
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
  return shown;
}

// kltest's figures of one delivery.
struct BurstOutcome {
  long writes = -1;
  long shown = -1;
  bool lastShown = false;
};

// One delivery to fresh programs (what one leaves held must not shape the other): the table's
// rows go to `text`.
BurstOutcome deliverBurst(Bench& bench, const BurstData& data, bool paced, std::string& text) {
  std::vector<Session> sessions = bench.startAll("burst", 19200);
  Session& kl = sessions[0];
  kl::test::VtScreen before(25, 80, true);
  if (kl.up) {
    before = kl.program->screen;
    kl.program->transcript.clear();
    kl.program->keepTranscript = true;
  }
  std::vector<ProcSample> samples;
  std::vector<long> bytesBefore;
  std::vector<Program*> programs;
  for (Session& s : sessions) {
    samples.push_back(s.up ? sampleProcess(s.program->pid) : ProcSample{});
    bytesBefore.push_back(s.program ? s.program->outputBytes : 0);
    if (!s.up) continue;
    programs.push_back(s.program.get());
    if (paced) {
      s.line->sendInPieces(data.bytes, 16);
    } else {
      s.line->burst(data.bytes);
    }
  }
  bench.loop.runUntil(
      [&] {
        for (Session& s : sessions) {
          if (s.up && (s.line->burstPending() || s.line->transmitFree() > now())) return false;
        }
        return true;
      },
      300);
  bench.loop.runUntilQuiet(programs, 1.0, 300);
  std::set<std::string> shown;
  if (kl.up) {
    shown = messagesShown(before, kl.program->transcript, data.lastText);
    kl.program->keepTranscript = false;
  }
  const char* delivery = paced ? "at 19200 baud" : "at once";
  BurstOutcome outcome;
  for (size_t i = 0; i < sessions.size(); ++i) {
    Session& s = sessions[i];
    if (!s.up) {
      text += "| " + std::string(delivery) + " | " + s.name + " | not measured | | | | |\n";
      continue;
    }
    const ProcSample after = sampleProcess(s.program->pid);
    const long out = s.program->outputBytes - bytesBefore[i];
    const long writes = after.writeCalls - samples[i].writeCalls;
    text +=
        format("| %s | %s | %ld | %ld | %.0f | %s | %.0f ms |\n", delivery, s.name.c_str(), writes,
               out, writes > 0 ? static_cast<double>(out) / static_cast<double>(writes) : 0.0,
               s.name == "kltest" ? std::to_string(shown.size()).c_str() : "(raw bytes)",
               (after - samples[i]).cpuSeconds * 1000);
    if (s.name == "kltest") {
      outcome.writes = writes;
      outcome.shown = static_cast<long>(shown.size());
      outcome.lastShown = shown.count(data.lastText) > 0;
    }
  }
  for (Session& s : sessions) {
    if (!s.up && paced) text += "\n" + s.name + ": " + s.failure + "\n";
    bench.finish(s);
  }
  return outcome;
}

}  // namespace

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
  const BurstData data = burstData();
  const int messages = data.messages;
  const BurstOutcome paced = deliverBurst(*this, data, true, text);
  const BurstOutcome atOnce = deliverBurst(*this, data, false, text);
  const long kltestWrites = paced.writes;
  const long shownPaced = paced.shown;
  const bool lastPaced = paced.lastShown;
  const long shownAtOnce = atOnce.shown;
  const bool lastAtOnce = atOnce.lastShown;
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

}  // namespace bench
