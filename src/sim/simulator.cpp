/*
 * Moves the simulated clock from one event to the next: advanceTo asks nextEventTime for the
 * earliest thing due, jumps there and lets processDue fire timers, settle the readers and pump the
 * lines. Input from outside (terminal bytes, a line speed, a control command) first advances the
 * clock to its own time, so that whatever was due earlier happens before it. Random faults draw on
 * the one seeded generator in SimState, so a change in the order or number of draws changes the
 * rest of a run. Output gathers in the state until the caller takes it.
 */
#include "sim/simulator.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <tuple>

#include "sim/simulator_parts.h"
#include "sim/trace.h"

namespace kl::sim {

namespace {

// The same draws on every platform, so a seed gives the same run everywhere.
double uniform01(SimState& st) {
  // The standard fixes the output of mt19937 but not that of its distributions, hence the division
  // by hand. The top 24 bits over 2^24 stay below 1: the largest draw gives 16777215 / 16777216.
  return static_cast<double>(st.rng() >> 8) / 16777216.0;
}

// Run the timers that are due, then what the reader must decide, then the line.
void processDue(SimState& st) {
  for (;;) {
    // The scan starts afresh after each timer, because firing one can add another that is due
    // already. Timers for the same moment go in the order they were added, by seq.
    auto due = st.timers.end();
    for (auto it = st.timers.begin(); it != st.timers.end(); ++it) {
      if (it->at > st.now) continue;
      if (due == st.timers.end() || std::tie(it->at, it->seq) < std::tie(due->at, due->seq)) {
        due = it;
      }
    }
    if (due == st.timers.end()) break;
    // A copy, taken out of the list before it fires: fireTimer adds timers to the same vector,
    // which could leave a reference or iterator dangling.
    const Timer timer = *due;
    st.timers.erase(due);
    fireTimer(st, timer);
  }
  for (LocalUnit& unit : st.units) {
    if (readerDeadline(unit.reader) <= st.now) {
      std::vector<FromTerminal> frames;
      settleReader(unit.reader, st.now, frames);
      handleFrames(st, unit, frames);
    }
  }
  // Every line is pumped, not just the one that heard something, since a packet from one unit can
  // queue a frame for another.
  for (LocalUnit& unit : st.units) pumpLine(st, unit);
}

}  // namespace

void note(SimState& st, std::string_view who, std::string_view what) {
  if (st.settings.quiet) return;
  st.trace.push_back(traceLine(st.now, who, what));
}

bool chance(SimState& st, double percent) {
  if (percent <= 0) return false;
  if (percent >= 100) return true;
  return uniform01(st) * 100 < percent;
}

std::string unitLabel(const SimState& st, const LocalUnit& unit) {
  return st.units.size() > 1 ? "(unit " + std::to_string(unit.address) + ") " : std::string();
}

void note(SimState& st, const LocalUnit& unit, std::string_view who, std::string_view what) {
  if (st.settings.quiet) return;
  st.trace.push_back(traceLine(st.now, who, unitLabel(st, unit) + std::string(what)));
}

bool unitAnswers(const SimState& st, const LocalUnit& unit) {
  return !st.settings.silent && !unit.resetting;
}

bool mismatched(const LocalUnit& unit) {
  return unit.terminalBaud != 0 && unit.terminalBaud != unit.lineBaud;
}

size_t unitIndex(const SimState& st, const LocalUnit& unit) {
  // The reference must be to an element of st.units, not to a copy.
  return static_cast<size_t>(&unit - st.units.data());
}

LocalUnit* findLocalUnit(SimState& st, int address) {
  for (auto& unit : st.units) {
    if (unit.address == address) return &unit;
  }
  return nullptr;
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
  return "DataPacket " + hexBytes(frame.substr(0, kHeaderLength)) + "  " +
         safeText(frame.substr(kHeaderLength));
}

void addTimer(SimState& st, double at, TimerKind kind, ControlCommand command, std::string text,
              size_t unit) {
  st.timers.push_back(Timer{at, st.nextSeq++, kind, std::move(command), std::move(text), unit});
}

void dropTimers(SimState& st, TimerKind kind, size_t unit) {
  // Timers added without a unit carry 0, so the default argument matches them too.
  std::erase_if(st.timers,
                [kind, unit](const Timer& t) { return t.kind == kind && t.unit == unit; });
}

SimState makeSimState(const SimOptions& options) {
  SimState st;
  st.settings = options;
  for (const UnitLink& given : localUnits(options)) {
    LocalUnit unit;
    unit.address = given.address;
    unit.linkPath = given.linkPath;
    unit.lineBaud = options.baud;
    st.units.push_back(std::move(unit));
  }
  st.rng.seed(options.seed);
  for (int address : options.remotes) {
    RemoteUnit remote;
    remote.address = address;
    st.remotes.push_back(std::move(remote));
  }
  // Timers for the same moment fire in the order added here, so a first talk at 5 s comes before a
  // scheduled command at 5 s.
  if (options.talkInterval > 0) addTimer(st, options.talkInterval, TimerKind::Talk);
  if (options.noiseInterval > 0) addTimer(st, options.noiseInterval, TimerKind::Noise);
  for (const auto& event : options.events) {
    addTimer(st, event.at, TimerKind::Command, event.command, event.text);
  }
  if (!options.nmeaPath.empty()) addTimer(st, 0, TimerKind::Fix);
  std::string remotes;
  for (int address : options.remotes) remotes += " " + std::to_string(address);
  std::string locals;
  for (const LocalUnit& unit : st.units) locals += " " + std::to_string(unit.address);
  note(st, "klsim",
       std::string(st.units.size() > 1 ? "local units" : "unit address") + locals +
           ", remote units" + (remotes.empty() ? " none" : remotes) + ", " +
           std::to_string(options.baud) + " baud, radio attempt " +
           std::to_string(std::lround(options.radioTime * 1000)) + " ms, seed " +
           std::to_string(options.seed));
  return st;
}

double nextEventTime(const SimState& st) {
  double t = std::numeric_limits<double>::infinity();
  // Whatever is reported here must be dealt with by processDue at that time, or advanceTo would
  // stop at the same moment for ever; a source left out would run late.
  for (const auto& timer : st.timers) t = std::min(t, timer.at);
  for (const LocalUnit& unit : st.units) {
    t = std::min({t, readerDeadline(unit.reader), nextLineEventTime(st, unit)});
  }
  return t;
}

void advanceTo(SimState& st, double t) {
  // A time already past counts as now, so the clock never runs backwards.
  t = std::max(t, st.now);
  for (;;) {
    const double e = nextEventTime(st);
    if (e > t) break;
    st.now = std::max(st.now, e);
    processDue(st);
  }
  st.now = t;
}

void receiveFromTerminal(SimState& st, double t, std::string_view bytes, size_t index) {
  advanceTo(st, t);
  LocalUnit& unit = st.units.at(index);
  if (!unit.plugged || bytes.empty()) return;
  Bytes heard(bytes);
  if (mismatched(unit)) {
    // One draw for each byte: the count stays right, but the content is lost before the reader
    // sees it.
    for (char& c : heard) c = static_cast<char>(st.rng() & 0xFF);
    note(st, unit, "T>U",
         std::to_string(heard.size()) + " bytes at " + std::to_string(unit.terminalBaud) +
             " baud, garbled at the unit's " + std::to_string(unit.lineBaud));
  }
  std::vector<FromTerminal> frames;
  feedReader(unit.reader, st.now, heard, frames);
  handleFrames(st, unit, frames);
  for (LocalUnit& each : st.units) pumpLine(st, each);
}

void lineSpeedSeen(SimState& st, double t, int baud, size_t index) {
  advanceTo(st, t);
  LocalUnit& unit = st.units.at(index);
  if (baud <= 0 || baud == unit.terminalBaud) return;
  unit.terminalBaud = baud;
  // A frame already on its way keeps the byte time it started with; only the next one goes at the
  // new speed.
  if (st.settings.followBaud) {
    if (baud != unit.lineBaud) {
      unit.lineBaud = baud;
      note(st, unit, "klsim", "line speed " + std::to_string(baud) + " baud, set by the terminal");
    }
  } else if (baud != unit.lineBaud) {
    note(st, unit, "klsim",
         "the terminal set " + std::to_string(baud) + " baud; the unit stays at " +
             std::to_string(unit.lineBaud) + ": bytes are garbled");
  } else {
    note(st, unit, "klsim", "the terminal is back at the unit's " + std::to_string(baud) + " baud");
  }
}

void applyControl(SimState& st, double t, const ControlCommand& command, std::string_view text) {
  advanceTo(st, t);
  runControl(st, command, text);
  for (LocalUnit& unit : st.units) pumpLine(st, unit);
}

}  // namespace kl::sim
