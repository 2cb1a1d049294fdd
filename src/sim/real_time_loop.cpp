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
#include "sim/trace.h"

namespace kl::sim {

namespace {

struct TraceOut {
  std::FILE* file = nullptr;
  bool owned = false;
};

void writeTrace(TraceOut& out, std::vector<std::string>& lines) {
  if (out.file != nullptr) {
    for (const auto& line : lines) std::fprintf(out.file, "%s\n", line.c_str());
    if (!lines.empty()) std::fflush(out.file);
  }
  lines.clear();
}

void writeLine(PtyLink& link, SimState& st) {
  if (st.toTerminal.empty()) return;
  std::string bytes;
  for (const auto& chunk : st.toTerminal) bytes += chunk.bytes;
  st.toTerminal.clear();
  if (!ptyLinkOpen(link)) return;
  const size_t taken = writeToPty(link, bytes);
  if (taken < bytes.size() && !st.settings.quiet) {
    const size_t lost = bytes.size() - taken;
    st.trace.push_back(
        traceLine(st.now, "klsim", std::to_string(lost) + " bytes dropped: nobody reads the line"));
  }
}

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
      advanceTo(st, now);
      st.trace.push_back(traceLine(st.now, "klsim", "control: " + error));
    }
  }
  if (partial.size() > 4096) partial.clear();
}

void noteExclusiveAfterClose(SimState& st, ExclusiveAfterClose outcome,
                             std::chrono::steady_clock::time_point start) {
  if (outcome == ExclusiveAfterClose::notSet) return;
  advanceTo(st, secondsSince(start));
  st.trace.push_back(
      traceLine(st.now, "klsim",
                outcome == ExclusiveAfterClose::cleared
                    ? "exclusive mode cleared: no program holds the line any more"
                    : "a program closed the line; exclusive mode stays: the line is still held"));
}

}  // namespace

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

  catchStopSignals();

  int status = 0;
  PtyLink link;
  std::string error;
  if (!openPtyLink(link, options.linkPath, options.baud, error)) {
    std::fprintf(stderr, "klsim: %s\n", error.c_str());
    if (out.owned) std::fclose(out.file);
    return 1;
  }
  int control = -1;
  if (!options.controlPath.empty() && !makeControlFifo(options.controlPath, control, error)) {
    std::fprintf(stderr, "klsim: %s\n", error.c_str());
    closePtyLink(link);
    if (out.owned) std::fclose(out.file);
    return 1;
  }

  const auto start = std::chrono::steady_clock::now();
  SimState st = makeSimState(options);
  if (!options.quiet) {
    st.trace.push_back(traceLine(0, "klsim", "link " + options.linkPath + " -> " + link.slavePath));
  }
  std::string controlText;

  while (stopSignalCaught() == 0) {
    double now = secondsSince(start);
    if (ptyLinkOpen(link)) lineSpeedSeen(st, now, ptyLineSpeed(link));
    advanceTo(st, now);
    writeLine(link, st);
    if (!st.plugged && ptyLinkOpen(link)) {
      closePtyLink(link);
    } else if (st.plugged && !ptyLinkOpen(link)) {
      if (!openPtyLink(link, options.linkPath, st.lineBaud, error)) {
        st.trace.push_back(traceLine(st.now, "klsim", error));
        status = 1;
        break;
      }
      st.trace.push_back(
          traceLine(st.now, "klsim", "link " + options.linkPath + " -> " + link.slavePath));
      continue;
    }
    writeTrace(out, st.trace);

    const double next = nextEventTime(st);
    const double wait = std::isfinite(next) ? std::max(0.0, next - secondsSince(start))
                                            : std::numeric_limits<double>::infinity();
    const LinkWait woke = waitForLinkOrControl(link, control, wait);
    if (woke.outcome == LinkWaitOutcome::interrupted) continue;
    if (woke.outcome == LinkWaitOutcome::failed) {
      st.trace.push_back(traceLine(st.now, "klsim", "poll: " + woke.error));
      status = 1;
      break;
    }
    if (woke.lineReadable) {
      const std::string bytes = readFromPty(link);
      if (!bytes.empty()) {
        lineSpeedSeen(st, secondsSince(start), ptyLineSpeed(link));
        receiveFromTerminal(st, secondsSince(start), bytes);
      }
    }
    if (woke.controlReadable) readControl(control, controlText, st, secondsSince(start));
    if (woke.lineClosed) noteExclusiveAfterClose(st, releaseStaleExclusive(link), start);
  }

  advanceTo(st, secondsSince(start));
  if (stopSignalCaught() != 0) {
    st.trace.push_back(
        traceLine(st.now, "klsim", "stopped by " + signalDescription(stopSignalCaught())));
  }
  writeTrace(out, st.trace);
  closePtyLink(link);
  removeControlFifo(control, options.controlPath);
  if (out.owned) std::fclose(out.file);
  return status;
}

}  // namespace kl::sim
