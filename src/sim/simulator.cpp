/*
 * Moves the simulated unit and radio network through time from event to event, with no clock of
 * its own: callers pass the time in seconds since the start. Terminal bytes, line speeds and
 * control commands come in through functions that first call advanceTo, so earlier events run
 * before the new input takes effect. advanceTo steps to the next due time and processDue handles
 * what is due there. Bytes for the terminal and trace lines collect in SimState for the caller to
 * take.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <tuple>

#include "sim/simulator_parts.h"
#include "sim/trace.h"

namespace kl::sim {

namespace {

// The same draws on every platform, so a seed gives the same run everywhere.
double uniform01(SimState& st) {
  // The shift leaves 24 bits of a 32-bit draw and 16777216 is 2^24, so the result runs from 0 to
  // just below 1.
  return static_cast<double>(st.rng() >> 8) / 16777216.0;
}

// Run the timers that are due, then what the reader must decide, then the line.
void processDue(SimState& st) {
  // The earliest timer runs first, and seq settles equal times in the order of adding. The search
  // starts afresh after a timer has fired, because firing may add or drop others.
  for (;;) {
    auto due = st.timers.end();
    for (auto it = st.timers.begin(); it != st.timers.end(); ++it) {
      if (it->at > st.now) continue;
      if (due == st.timers.end() || std::tie(it->at, it->seq) < std::tie(due->at, due->seq)) {
        due = it;
      }
    }
    if (due == st.timers.end()) break;
    const Timer timer = *due;
    st.timers.erase(due);
    fireTimer(st, timer);
  }
  if (readerDeadline(st.reader) <= st.now) {
    std::vector<FromTerminal> frames;
    settleReader(st.reader, st.now, frames);
    handleFrames(st, frames);
  }
  pumpLine(st);
}

}  // namespace

void note(SimState& st, std::string_view who, std::string_view what) {
  if (st.settings.quiet) return;
  st.trace.push_back(traceLine(st.now, who, what));
}

bool chance(SimState& st, double percent) {
  // 0 and 100 are decided without a draw, so they are exact and leave the random sequence where it
  // was. At 30 percent a draw of 0.25 is a hit and 0.5 is not.
  if (percent <= 0) return false;
  if (percent >= 100) return true;
  return uniform01(st) * 100 < percent;
}

bool unitAnswers(const SimState& st) {
  return !st.settings.silent && !st.resetting;
}

bool mismatched(const SimState& st) {
  return st.terminalBaud != 0 && st.terminalBaud != st.lineBaud;
}

std::string secondsText(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%g s", seconds);
  return text;
}

std::string addresses(int destination, int source) {
  return "to " + std::to_string(destination) + " from " + std::to_string(source);
}

std::string dataPacketText(std::string_view frame) {
  // The frame must hold at least kHeaderLength bytes, since substr throws for a start beyond the
  // end.
  return "DataPacket " + hexBytes(frame.substr(0, kHeaderLength)) + "  " +
         safeText(frame.substr(kHeaderLength));
}

void addTimer(SimState& st, double at, TimerKind kind, ControlCommand command, std::string text) {
  st.timers.push_back(Timer{at, st.nextSeq++, kind, std::move(command), std::move(text)});
}

void dropTimers(SimState& st, TimerKind kind) {
  std::erase_if(st.timers, [kind](const Timer& t) { return t.kind == kind; });
}

SimState makeSimState(const SimOptions& options) {
  SimState st;
  st.settings = options;
  st.address = options.address;
  st.lineBaud = options.baud;
  st.rng.seed(options.seed);
  for (int address : options.remotes) {
    RemoteUnit remote;
    remote.address = address;
    st.remotes.push_back(std::move(remote));
  }
  if (options.talkInterval > 0) addTimer(st, options.talkInterval, TimerKind::Talk);
  if (options.noiseInterval > 0) addTimer(st, options.noiseInterval, TimerKind::Noise);
  for (const auto& event : options.events) {
    addTimer(st, event.at, TimerKind::Command, event.command, event.text);
  }
  std::string remotes;
  for (int address : options.remotes) remotes += " " + std::to_string(address);
  note(st, "klsim",
       "unit address " + std::to_string(st.address) + ", remote units" +
           (remotes.empty() ? " none" : remotes) + ", " + std::to_string(st.lineBaud) +
           " baud, radio attempt " + std::to_string(std::lround(options.radioTime * 1000)) +
           " ms, seed " + std::to_string(options.seed));
  return st;
}

double nextEventTime(const SimState& st) {
  double t = readerDeadline(st.reader);
  for (const auto& timer : st.timers) t = std::min(t, timer.at);
  return std::min(t, nextLineEventTime(st));
}

void advanceTo(SimState& st, double t) {
  t = std::max(t, st.now);
  for (;;) {
    const double e = nextEventTime(st);
    if (e > t) break;
    // With events at 1 and 2.5 and t at 3, now becomes 1, then 2.5, then 3. processDue has to
    // clear or postpone what was due, or this loop would not end.
    st.now = std::max(st.now, e);
    processDue(st);
  }
  st.now = t;
}

void receiveFromTerminal(SimState& st, double t, std::string_view bytes) {
  advanceTo(st, t);
  if (!st.plugged || bytes.empty()) return;
  Bytes heard(bytes);
  if (mismatched(st)) {
    // The number of bytes stays the same and their content becomes random, drawn from the seeded
    // generator.
    for (char& c : heard) c = static_cast<char>(st.rng() & 0xFF);
    note(st, "T>U",
         std::to_string(heard.size()) + " bytes at " + std::to_string(st.terminalBaud) +
             " baud, garbled at the unit's " + std::to_string(st.lineBaud));
  }
  std::vector<FromTerminal> frames;
  feedReader(st.reader, st.now, heard, frames);
  handleFrames(st, frames);
  pumpLine(st);
}

void lineSpeedSeen(SimState& st, double t, int baud) {
  advanceTo(st, t);
  // The caller reports the speed round after round, so an unchanged one stops here, as does 0 for
  // an unknown speed.
  if (baud <= 0 || baud == st.terminalBaud) return;
  st.terminalBaud = baud;
  if (st.settings.followBaud) {
    if (baud != st.lineBaud) {
      st.lineBaud = baud;
      note(st, "klsim", "line speed " + std::to_string(baud) + " baud, set by the terminal");
    }
  } else if (baud != st.lineBaud) {
    note(st, "klsim",
         "the terminal set " + std::to_string(baud) + " baud; the unit stays at " +
             std::to_string(st.lineBaud) + ": bytes are garbled");
  } else {
    note(st, "klsim", "the terminal is back at the unit's " + std::to_string(baud) + " baud");
  }
}

void applyControl(SimState& st, double t, const ControlCommand& command, std::string_view text) {
  advanceTo(st, t);
  runControl(st, command, text);
  pumpLine(st);
}

}  // namespace kl::sim
