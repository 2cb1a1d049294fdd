/*
 * Drives the simulated units in real time over pseudo-terminals, with an optional GPS line and
 * control FIFO. Each pass of the loop in runSimulator brings SimState up to the steady clock,
 * writes out what the units have queued, opens or closes links to match their plugged state,
 * flushes the trace, then sleeps until the next event or until a line or the FIFO has something.
 * Input is fed back into SimState with the time it was read. Links are matched to units by index,
 * so both vectors must keep the same order.
 */
#include "sim/real_time_loop.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "device/pty_link.h"
#include "sim/simulator.h"
#include "sim/simulator_parts.h"
#include "sim/trace.h"

namespace kl::sim {

namespace {

// A null file means no trace. owned is set just for a file opened here, so that stdout is not
// closed at the end.
struct TraceOut {
  std::FILE* file = nullptr;
  bool owned = false;
};

// The lines are cleared even without a file, or a quiet run would pile them up for as long as it
// lasts.
void writeTrace(TraceOut& out, std::vector<std::string>& lines) {
  if (out.file != nullptr) {
    for (const auto& line : lines) std::fprintf(out.file, "%s\n", line.c_str());
    if (!lines.empty()) std::fflush(out.file);
  }
  lines.clear();
}

// Joins the queued chunks into one write. The queue is emptied before the link is tested, so
// output for a closed link is discarded, and what a short write leaves over is dropped and noted
// in the trace, not tried again.
void writeLine(PtyLink& link, SimState& st, LocalUnit& unit) {
  if (unit.toTerminal.empty()) return;
  std::string bytes;
  for (const auto& chunk : unit.toTerminal) bytes += chunk.bytes;
  unit.toTerminal.clear();
  if (!ptyLinkOpen(link)) return;
  const size_t taken = writeToPty(link, bytes);
  if (taken < bytes.size() && !st.settings.quiet) {
    const size_t lost = bytes.size() - taken;
    st.trace.push_back(traceLine(
        st.now, "klsim",
        unitLabel(st, unit) + std::to_string(lost) + " bytes dropped: nobody reads the line"));
  }
}

// The steady clock keeps simulated time from jumping when the system's date is changed.
double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// partial carries an unfinished line from one call to the next, since a read may end in the middle
// of a command. Several commands read together are run in order, each with the same now.
void readControl(int fd, std::string& partial, SimState& st, double now) {
  partial += readControlFifo(fd);
  size_t end = 0;
  while ((end = partial.find('\n')) != std::string::npos) {
    std::string line = partial.substr(0, end);
    partial.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    ControlCommand command;
    std::string error;
    if (parseControlCommand(line, command, error)) {
      applyControl(st, now, command, line);
    } else {
      // The trace line is stamped with st.now, so the simulator is brought up to date first.
      advanceTo(st, now);
      st.trace.push_back(traceLine(st.now, "klsim", "control: " + error));
    }
  }
  // What is left here has no newline. Past 4096 bytes it is thrown away, so a writer that sends no
  // newline cannot make it grow without end.
  if (partial.size() > 4096) partial.clear();
}

void noteExclusiveAfterClose(SimState& st, const LocalUnit& unit, ExclusiveAfterClose outcome,
                             std::chrono::steady_clock::time_point start) {
  if (outcome == ExclusiveAfterClose::notSet) return;
  advanceTo(st, secondsSince(start));
  const char* what =
      outcome == ExclusiveAfterClose::cleared
          ? "exclusive mode cleared: no program holds the line any more"
          : "a program closed the line; exclusive mode stays: the line is still held";
  st.trace.push_back(traceLine(st.now, "klsim", unitLabel(st, unit) + what));
}

}  // namespace

namespace {

constexpr int kNmeaBaud = 4800;  // NMEA 0183's own speed

// One line for each local unit, in the order of the simulator's units.
struct Lines {
  // Sized once before the loop and not resized after, because all() and the gps pointer in
  // runSimulator point into it. The GPS line, when there is one, comes last.
  std::vector<PtyLink> links;

  std::vector<const PtyLink*> all() const {
    std::vector<const PtyLink*> each;
    for (const PtyLink& link : links) each.push_back(&link);
    return each;
  }
  void closeAll() {
    for (PtyLink& link : links) closePtyLink(link);
  }
};

void noteLink(SimState& st, const LocalUnit& unit, const PtyLink& link) {
  if (st.settings.quiet) return;
  st.trace.push_back(traceLine(
      st.now, "klsim", unitLabel(st, unit) + "link " + unit.linkPath + " -> " + link.slavePath));
}

}  // namespace

// Setup goes trace file, signals, links, FIFO, and a failure at one step undoes the earlier ones
// before returning 1. Inside the loop a failure sets status instead, so that it leaves through the
// common cleanup at the end.
int runSimulator(const SimOptions& options) {
  TraceOut out;
  if (!options.quiet) {
    if (options.tracePath.empty()) {
      out.file = stdout;
    } else {
      out.file = std::fopen(options.tracePath.c_str(), "w");
      if (out.file == nullptr) {
        std::fprintf(stderr, "klsim: cannot write the trace to %s: %s\n", options.tracePath.c_str(),
                     std::strerror(errno));
        return 1;
      }
      out.owned = true;
    }
  }

  // Done before the links are made, so a stop signal during setup is seen by the loop's first test
  // and the links are still closed.
  catchStopSignals();

  int status = 0;
  SimOptions running = options;
  // The wall clock is read once, into a copy because options is const; the loop itself runs on the
  // steady clock.
  running.clockStart =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  SimState st = makeSimState(running);
  // The local units' lines, then the GPS receiver's.
  Lines lines;
  std::vector<std::string> paths;
  for (const LocalUnit& unit : st.units) paths.push_back(unit.linkPath);
  if (!options.nmeaPath.empty()) paths.push_back(options.nmeaPath);
  lines.links.resize(paths.size());
  std::string error;
  for (size_t i = 0; i < paths.size(); ++i) {
    const int baud = i < st.units.size() ? options.baud : kNmeaBaud;
    if (!openPtyLink(lines.links[i], paths[i], baud, error)) {
      std::fprintf(stderr, "klsim: %s\n", error.c_str());
      lines.closeAll();
      if (out.owned) std::fclose(out.file);
      return 1;
    }
  }
  // Stays -1 without a control path, and is passed on like that to the wait and to the cleanup.
  int control = -1;
  if (!options.controlPath.empty() && !makeControlFifo(options.controlPath, control, error)) {
    std::fprintf(stderr, "klsim: %s\n", error.c_str());
    lines.closeAll();
    if (out.owned) std::fclose(out.file);
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 0; i < st.units.size(); ++i) noteLink(st, st.units[i], lines.links[i]);
  PtyLink* gps = options.nmeaPath.empty() ? nullptr : &lines.links.back();
  if (gps != nullptr && !options.quiet) {
    st.trace.push_back(
        traceLine(0, "klsim", "NMEA link " + options.nmeaPath + " -> " + gps->slavePath));
  }
  std::string controlText;

  while (stopSignalCaught() == 0 && status == 0) {
    const double now = secondsSince(start);
    // The terminal's speed is noted before advanceTo, so that events due by now meet the speed the
    // line has now.
    for (size_t i = 0; i < st.units.size(); ++i) {
      if (ptyLinkOpen(lines.links[i])) lineSpeedSeen(st, now, ptyLineSpeed(lines.links[i]), i);
    }
    advanceTo(st, now);
    bool reopened = false;
    for (size_t i = 0; i < st.units.size() && status == 0; ++i) {
      LocalUnit& unit = st.units[i];
      PtyLink& link = lines.links[i];
      // Written before the plug is looked at, so bytes queued ahead of an unplug still go out.
      writeLine(link, st, unit);
      if (!unit.plugged && ptyLinkOpen(link)) {
        closePtyLink(link);
      } else if (unit.plugged && !ptyLinkOpen(link)) {
        // A link plugged in again opens at the unit's present speed, which may differ from
        // options.baud.
        if (!openPtyLink(link, unit.linkPath, unit.lineBaud, error)) {
          st.trace.push_back(traceLine(st.now, "klsim", unitLabel(st, unit) + error));
          status = 1;
          break;
        }
        noteLink(st, unit, link);
        reopened = true;
      }
    }
    if (status != 0) break;
    // Goes round again before sleeping, to take in the new link's speed; trace lines and NMEA text
    // wait in st until then.
    if (reopened) continue;
    if (gps != nullptr && !st.nmea.empty()) {
      writeToPty(*gps, st.nmea);  // as a receiver does, whether anyone reads or not
      st.nmea.clear();
    }
    writeTrace(out, st.trace);

    const double next = nextEventTime(st);
    // With the next event at 12.5 the wait is 0.2 s at 12.3 and 0 at 12.7. With no event due it is
    // infinite, and input or a signal ends it.
    const double wait = std::isfinite(next) ? std::max(0.0, next - secondsSince(start))
                                            : std::numeric_limits<double>::infinity();
    const LinkWait woke = waitForLinksOrControl(lines.all(), control, wait);
    // Back to the loop's condition, which tests for a stop signal.
    if (woke.outcome == LinkWaitOutcome::interrupted) continue;
    if (woke.outcome == LinkWaitOutcome::failed) {
      st.trace.push_back(traceLine(st.now, "klsim", "poll: " + woke.error));
      status = 1;
      break;
    }
    for (size_t i = 0; i < st.units.size(); ++i) {
      PtyLink& link = lines.links[i];
      // The flags follow the order of lines.all(), which is that of the units.
      if (woke.lineReadable[i]) {
        const std::string bytes = readFromPty(link);
        if (!bytes.empty()) {
          lineSpeedSeen(st, secondsSince(start), ptyLineSpeed(link), i);
          receiveFromTerminal(st, secondsSince(start), bytes, i);
        }
      }
      // Handled after the read, so bytes sent just before a program closed the line still reach
      // the unit.
      if (woke.lineClosed[i]) {
        noteExclusiveAfterClose(st, st.units[i], releaseStaleExclusive(link), start);
      }
    }
    if (gps != nullptr) {
      const size_t last = lines.links.size() - 1;
      if (woke.lineReadable[last]) readFromPty(*gps);  // a reader's probes: a receiver ignores them
      if (woke.lineClosed[last]) releaseStaleExclusive(*gps);
    }
    if (woke.controlReadable) readControl(control, controlText, st, secondsSince(start));
  }

  // Events due before the stop still get into the trace, and the closing line carries the time of
  // the stop.
  advanceTo(st, secondsSince(start));
  if (stopSignalCaught() != 0) {
    st.trace.push_back(
        traceLine(st.now, "klsim", "stopped by " + signalDescription(stopSignalCaught())));
  }
  writeTrace(out, st.trace);
  lines.closeAll();
  removeControlFifo(control, options.controlPath);
  if (out.owned) std::fclose(out.file);
  return status;
}

}  // namespace kl::sim
