/*
 * Runs programs on pseudo-terminals, reads their figures from /proc and serves their output, other
 * descriptors and timers from one thread. spawnProgram starts a program and leaves the master side
 * open; once the program is added to a Loop, step() reads that side, feeds the screen model and
 * stamps the time of the output, which the run functions and callbacks then test. sampleProcess
 * takes totals, and subtracting two samples gives the cost of the time between them. Times are
 * monotonic seconds throughout; timeOfDay and nextTickAfter convert through a single anchor.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "device/timespec.h"

namespace bench {

namespace {

double wallTimeOfDay() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  tm local{};
  localtime_r(&ts.tv_sec, &local);
  // A leap second reads as 60, so it is held at 59 and the result stays below 86400.
  return local.tm_hour * 3600.0 + local.tm_min * 60.0 + std::min(local.tm_sec, 59) +
         static_cast<double>(ts.tv_nsec) / 1e9;
}

struct DayAnchor {
  double monotonic;
  double timeOfDay;
};

// Pairs the two clocks once, at the first call, and keeps that pair for the whole run. A later
// change of the wall clock is not followed, so converted times stay consistent with each other.
const DayAnchor& anchor() {
  static const DayAnchor a = [] {
    const double m = now();
    const double t = wallTimeOfDay();
    return DayAnchor{m, t};
  }();
  return a;
}

void setCloexec(int fd) {
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

void setNonblocking(int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes the number after the first occurrence of `key`; strtol skips the blanks between. A missing
// field, or the empty text of an unreadable file, gives 0.
long fieldValue(const std::string& text, const std::string& key) {
  const size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  return std::strtol(text.c_str() + at + key.size(), nullptr, 10);
}

}  // namespace

double now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double timeOfDay(double monotonic) {
  const DayAnchor& a = anchor();
  return std::fmod(a.timeOfDay + (monotonic - a.monotonic), 86400.0);
}

// Strictly after: a reading exactly on a tick gives the following one. With ticks of about
// 0.054925 s, a time of day of 1.0 s lies in tick 18, so the next is 19 × 0.054925 = 1.0436 s and
// the result is `monotonic` + 0.0436.
double nextTickAfter(double monotonic) {
  const double tod = timeOfDay(monotonic);
  const double next = (std::floor(tod / kTickSeconds) + 1.0) * kTickSeconds;
  return monotonic + (next - tod);
}

SharedMemory memoryFromRollup(const std::string& rollup) {
  // "Pss:" only where a line begins: "SwapPss:" and the "Pss_Dirty:" family are other figures.
  const std::string text = "\n" + rollup;
  return SharedMemory{fieldValue(text, "\nPss:"),
                      fieldValue(text, "\nPrivate_Clean:") + fieldValue(text, "\nPrivate_Dirty:")};
}

// Adds up processor time and switches over the threads listed now, then reads the figures kept per
// process. If the process has gone, the sample comes back with `valid` false, so check that before
// using the zeros.
ProcSample sampleProcess(pid_t pid) {
  ProcSample s;
  s.at = now();
  const std::string base = "/proc/" + std::to_string(pid);
  DIR* tasks = opendir((base + "/task").c_str());
  if (tasks == nullptr) return s;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = base + "/task/" + entry->d_name;
    const std::string sched = readWhole(task + "/schedstat");
    // The first number in schedstat is the time on a processor in nanoseconds.
    s.cpuSeconds += std::strtod(sched.c_str(), nullptr) / 1e9;
    const std::string status = readWhole(task + "/status");
    // This key is also the tail of "nonvoluntary_ctxt_switches:"; the search finds the right line
    // because the voluntary count comes first in the file.
    s.voluntarySwitches += fieldValue(status, "voluntary_ctxt_switches:");
    s.involuntarySwitches += fieldValue(status, "nonvoluntary_ctxt_switches:");
    const std::string stat = readWhole(task + "/stat");
    // The program's name stands in parentheses and may itself hold blanks or parentheses, so
    // fields are counted from the last one.
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      // After the name: state is field 3; utime and stime are fields 14 and 15.
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) s.ticks += std::strtol(field.c_str(), nullptr, 10);
      }
    }
  }
  closedir(tasks);
  const std::string io = readWhole(base + "/io");
  s.readCalls = fieldValue(io, "syscr:");
  s.writeCalls = fieldValue(io, "syscw:");
  s.bytesRead = fieldValue(io, "rchar:");
  s.bytesWritten = fieldValue(io, "wchar:");
  const std::string status = readWhole(base + "/status");
  s.rssKiB = fieldValue(status, "VmRSS:");
  s.peakRssKiB = fieldValue(status, "VmHWM:");
  s.rssAnonKiB = fieldValue(status, "RssAnon:");
  s.rssFileKiB = fieldValue(status, "RssFile:");
  const SharedMemory shared = memoryFromRollup(readWhole(base + "/smaps_rollup"));
  s.pssKiB = shared.pssKiB;
  s.ussKiB = shared.ussKiB;
  s.valid = !status.empty();
  return s;
}

namespace {

// The region a mapping line of /proc/PID/smaps or maps belongs to: the file's name, or the
// kernel's name in brackets, or "anonymous".
std::string regionOf(const std::string& mapping) {
  std::istringstream fields(mapping);
  std::string address, perms, offset, device, inode, path;
  fields >> address >> perms >> offset >> device >> inode;
  // Reads the rest of the line, so a path with blanks stays whole. A mapping without a path leaves
  // it empty.
  std::getline(fields >> std::ws, path);
  if (path.empty()) return "anonymous";
  if (path.front() == '[') return path;
  // "/usr/lib/libc.so.6" gives "libc.so.6"; without a slash, npos + 1 wraps to 0 and the whole
  // name is kept.
  return path.substr(path.rfind('/') + 1);
}

bool isMappingLine(const std::string& line) {
  // "start-end perms ...": field names ("Rss:") have no '-' before their first blank.
  const size_t blank = line.find(' ');
  return blank != std::string::npos && line.find('-') < blank;
}

long kibField(const std::string& line) {
  return std::strtol(line.c_str() + line.find(':') + 1, nullptr, 10);
}

}  // namespace

std::vector<RegionMemory> memoryByRegion(pid_t pid) {
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  return regionsFromSmaps(smaps);
}

// Mappings with the same name are added into one entry: a library's code and data segments count
// together, as do all anonymous mappings.
std::vector<RegionMemory> regionsFromSmaps(std::istream& smaps) {
  std::vector<RegionMemory> regions;
  // Points into `regions`, which push_back may move, so it is set afresh at each mapping line.
  RegionMemory* current = nullptr;
  std::string line;
  while (std::getline(smaps, line)) {
    if (isMappingLine(line)) {
      const std::string name = regionOf(line);
      const auto found = std::find_if(regions.begin(), regions.end(),
                                      [&](const RegionMemory& r) { return r.region == name; });
      if (found == regions.end()) {
        regions.push_back(RegionMemory{name});
        current = &regions.back();
      } else {
        current = &*found;
      }
      continue;
    }
    if (current == nullptr) continue;
    if (line.rfind("Size:", 0) == 0) current->sizeKiB += kibField(line);
    if (line.rfind("Rss:", 0) == 0) current->rssKiB += kibField(line);
    if (line.rfind("Pss:", 0) == 0) current->pssKiB += kibField(line);
    // USS is the sum of both private figures: 100 KiB clean and 40 KiB dirty add 140.
    if (line.rfind("Private_Clean:", 0) == 0) current->ussKiB += kibField(line);
    if (line.rfind("Private_Dirty:", 0) == 0) current->ussKiB += kibField(line);
  }
  return regions;
}

std::vector<std::string> librariesMapped(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  return librariesFromMaps(maps);
}

std::vector<std::string> librariesFromMaps(std::istream& maps) {
  std::vector<std::string> libraries;
  std::string line;
  while (std::getline(maps, line)) {
    const std::string name = regionOf(line);
    if (name.find(".so") == std::string::npos) continue;
    // A library is usually mapped in several segments; it is listed once, at its first.
    if (std::find(libraries.begin(), libraries.end(), name) == libraries.end()) {
      libraries.push_back(name);
    }
  }
  return libraries;
}

// Both samples should be of the same process and valid. Wakeups are voluntary and involuntary
// switches together: 30 more of one and 5 of the other give 35.
ProcDelta operator-(const ProcSample& later, const ProcSample& earlier) {
  ProcDelta d;
  d.seconds = later.at - earlier.at;
  d.cpuSeconds = later.cpuSeconds - earlier.cpuSeconds;
  d.ticks = later.ticks - earlier.ticks;
  d.voluntary = later.voluntarySwitches - earlier.voluntarySwitches;
  d.wakeups = d.voluntary + (later.involuntarySwitches - earlier.involuntarySwitches);
  d.writeCalls = later.writeCalls - earlier.writeCalls;
  d.bytesWritten = later.bytesWritten - earlier.bytesWritten;
  d.readCalls = later.readCalls - earlier.readCalls;
  return d;
}

// Throws when no pair can be had. The size is set at creation, so a program finds it at its first
// query.
Pty openPty(int rows, int columns) {
  Pty p;
  winsize size{};
  size.ws_row = static_cast<unsigned short>(rows);
  size.ws_col = static_cast<unsigned short>(columns);
  char name[256] = {};
  if (openpty(&p.master, &p.slave, name, nullptr, &size) != 0) {
    throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
  }
  p.slaveName = name;
  setCloexec(p.master);
  setCloexec(p.slave);
  // The loop and stopProgram read the master until nothing is left, and would hang at that point
  // if it blocked.
  setNonblocking(p.master);
  return p;
}

void setRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  tcsetattr(fd, TCSANOW, &t);
}

// The non-blocking master may take only part of the keys, or none for now, so the write is
// repeated until all are in. Any other error drops the rest without a report.
void Program::type(const std::string& keys) {
  size_t done = 0;
  while (done < keys.size()) {
    const ssize_t n = ::write(terminal.master, keys.data() + done, keys.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return;
    }
  }
}

// Returns as soon as the fork is done; a failure to start shows only later, as exit status 126 for
// the directory or 127 for the program. The caller adds the program to a loop and ends it with
// stopProgram.
std::unique_ptr<Program> spawnProgram(const std::string& name, const std::vector<std::string>& argv,
                                      const std::string& workDir, int rows, int columns) {
  auto program = std::make_unique<Program>();
  program->name = name;
  program->workDir = workDir;
  program->terminal = openPty(rows, columns);
  program->screen = kl::test::VtScreen(rows, columns, true);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int slave = program->terminal.slave;
    // Only a session leader can take a controlling terminal, so this has to come before TIOCSCTTY.
    setsid();
    ioctl(slave, TIOCSCTTY, 0);
    // The copies made by dup2 lack the close-on-exec flag, so these three survive execvp while the
    // original slave and master close.
    dup2(slave, 0);
    dup2(slave, 1);
    dup2(slave, 2);
    if (chdir(workDir.c_str()) != 0) _exit(126);
    setenv("TERM", "xterm-256color", 1);
    setenv("LANG", "C.UTF-8", 1);
    // LC_ALL would override LANG, and COLUMNS and LINES could override the terminal's real size.
    unsetenv("LC_ALL");
    unsetenv("TMUX");
    unsetenv("COLUMNS");
    unsetenv("LINES");
    // An ignored signal would stay ignored across execvp.
    signal(SIGPIPE, SIG_DFL);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // _exit, not exit: the child must not flush output buffers copied from the parent.
    _exit(127);
  }
  program->pid = pid;
  // While the harness held the slave open, the master would never report that the program has
  // gone.
  close(program->terminal.slave);
  program->terminal.slave = -1;
  return program;
}

// Asks with SIGTERM, looks every 10 ms, and kills once the grace time is over. A program already
// reaped only has its terminal closed, and a second call does nothing.
void stopProgram(Program& program, double graceSeconds) {
  if (program.pid <= 0) return;
  if (!program.exited) {
    kill(program.pid, SIGTERM);
    const double until = now() + graceSeconds;
    char buffer[4096];
    while (!program.exited) {
      int status = 0;
      rusage usage{};
      const pid_t r = wait4(program.pid, &status, WNOHANG, &usage);
      if (r == program.pid) {
        // Set as soon as the process is reaped, because its pid may then be reused and must not be
        // signalled or waited for again.
        program.exited = true;
        program.exitStatus = status;
        program.maxRssKiB = usage.ru_maxrss;
        break;
      }
      // Keep its terminal drained so that restoring the screen never blocks it.
      while (::read(program.terminal.master, buffer, sizeof buffer) > 0) {
      }
      if (now() > until) {
        kill(program.pid, SIGKILL);
        wait4(program.pid, &status, 0, &usage);
        program.exited = true;
        program.exitStatus = status;
        program.maxRssKiB = usage.ru_maxrss;
        break;
      }
      usleep(10000);
    }
  }
  if (program.terminal.master >= 0) close(program.terminal.master);
  program.terminal.master = -1;
}

// Keeps the bare pointer: remove the program before destroying it, and not from a handler that
// destroys it at once, as the running step may still use it.
void Loop::addProgram(Program* program) {
  programs_.push_back(program);
}

void Loop::removeProgram(Program* program) {
  programs_.erase(std::remove(programs_.begin(), programs_.end(), program), programs_.end());
}

void Loop::watch(int fd, Reader onReadable, std::function<bool()> wantWrite, Reader onWritable) {
  watches_.push_back(Watch{fd, std::move(onReadable), std::move(wantWrite), std::move(onWritable)});
}

void Loop::unwatch(int fd) {
  watches_.erase(
      std::remove_if(watches_.begin(), watches_.end(), [fd](const Watch& w) { return w.fd == fd; }),
      watches_.end());
}

void Loop::at(double when, std::function<void()> action) {
  timers_.push_back(Timer{when, std::move(action)});
  // The comparison is reversed to keep the earliest timer at the front; step() must pop with the
  // same order.
  std::push_heap(timers_.begin(), timers_.end(),
                 [](const Timer& a, const Timer& b) { return a.at > b.at; });
}

// One round: waits until a descriptor is ready, a timer is due or `deadline` comes, then serves
// programs, watches and due timers in that order.
void Loop::step(double deadline) {
  std::vector<pollfd> fds;
  for (Program* p : programs_) fds.push_back({p->terminal.master, POLLIN, 0});
  for (const Watch& w : watches_) {
    short events = POLLIN;
    if (w.wantWrite && w.wantWrite()) events |= POLLOUT;
    fds.push_back({w.fd, events, 0});
  }
  double wake = deadline;
  if (!timers_.empty()) wake = std::min(wake, timers_.front().at);
  // ppoll takes nanoseconds, so timers are not rounded to whole milliseconds.
  const timespec limit = kl::toTimespec(wake - now());
  const int ready = ppoll(fds.data(), fds.size(), &limit, nullptr);
  // Read once, before any handler runs, so time spent on the screen model does not count in the
  // output's time stamp.
  const double t = now();
  if (ready > 0) {
    size_t i = 0;
    // Copies: a handler may add or remove programs and watches.
    const std::vector<Program*> programs = programs_;
    for (Program* p : programs) {
      const short revents = fds[i++].revents;
      if ((revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buffer[65536];
      for (;;) {
        const ssize_t n = ::read(p->terminal.master, buffer, sizeof buffer);
        if (n <= 0) {
          // The slave side has gone: the program has ended; stop watching it.
          if (n == 0 || (errno != EAGAIN && errno != EINTR)) removeProgram(p);
          break;
        }
        p->outputBytes += n;
        p->outputReads += 1;
        p->lastOutputAt = t;
        p->screen.feed(std::string_view(buffer, static_cast<size_t>(n)));
        if (p->keepTranscript) p->transcript.append(buffer, static_cast<size_t>(n));
        // Called after the screen has been fed, so the callback sees the effect of this read.
        if (p->onOutput) p->onOutput();
      }
    }
    const std::vector<Watch> watches = watches_;
    for (const Watch& w : watches) {
      const short revents = fds[i++].revents;
      if ((revents & POLLOUT) != 0 && w.onWritable) w.onWritable(t);
      if ((revents & (POLLIN | POLLHUP | POLLERR)) != 0 && w.onReadable) w.onReadable(t);
    }
  }
  const auto later = [](const Timer& a, const Timer& b) { return a.at > b.at; };
  // The timer leaves the heap before its action runs, since the action may add timers. One added
  // for a time already past runs in this same loop, so an action that repeats itself must pick a
  // later time.
  while (!timers_.empty() && timers_.front().at <= now()) {
    std::pop_heap(timers_.begin(), timers_.end(), later);
    Timer due = std::move(timers_.back());
    timers_.pop_back();
    due.action();
  }
}

// Tests `done` before the clock, so a condition met in the last step still counts, and a timeout
// of 0 gives exactly one test.
bool Loop::runUntil(const std::function<bool()>& done, double timeoutSeconds) {
  const double deadline = now() + timeoutSeconds;
  for (;;) {
    if (done()) return true;
    if (now() >= deadline) return false;
    step(deadline);
  }
}

bool Loop::runUntilQuiet(const std::vector<Program*>& programs, double quietSeconds,
                         double timeoutSeconds) {
  const double start = now();
  const double deadline = start + timeoutSeconds;
  for (;;) {
    const double t = now();
    // Silence counts from the call at the earliest, not from older output. With a start at 100 s,
    // 0.5 s of quiet asked and output at 100.3 s, it returns true at about 100.8 s.
    double last = start;
    for (const Program* p : programs) last = std::max(last, p->lastOutputAt);
    if (t - last >= quietSeconds) return true;
    if (t >= deadline) return false;
    step(std::min(deadline, last + quietSeconds));
  }
}

std::string makeScratchDir(const std::string& tag) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/klbench-" + tag + "-XXXXXX";
  // mkdtemp writes the chosen name over the six X's, so it needs a writable buffer ending in a
  // null.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return buffer.data();
}

void removeTree(const std::string& path) {
  std::error_code ignored;
  // With an error code passed in, a failed removal throws no filesystem error and is passed over.
  std::filesystem::remove_all(path, ignored);
}

std::string findProgram(const std::string& name) {
  // A name with a slash is taken as a path and never looked up in PATH.
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    std::string candidate = dir;
    candidate += '/';
    candidate += name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

}  // namespace bench
