// The pieces every benchmark shares: a monotonic clock, the programs under test on
// pseudo-terminals the harness owns, their /proc figures, and one poll loop that serves all of
// them at once.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "support/vt_screen.h"

namespace bench {

inline constexpr double kTickSeconds = 65536.0 / 1193182.0;

double now();  // CLOCK_MONOTONIC, seconds
// Local time of day for a monotonic reading, as a program that read the wall clock would see it.
double timeOfDay(double monotonic);
// The first PC timer tick (counted from local midnight) after a monotonic reading, as a monotonic
// reading.
double nextTickAfter(double monotonic);

// What /proc tells about one process, summed over its threads.
struct ProcSample {
  double at = 0;
  double cpuSeconds = 0;  // schedstat: time on a processor
  long ticks = 0;         // stat: utime + stime, in clock ticks
  long voluntarySwitches = 0;
  long involuntarySwitches = 0;
  long readCalls = 0;
  long writeCalls = 0;
  long bytesRead = 0;
  long bytesWritten = 0;
  long rssKiB = 0;
  long peakRssKiB = 0;
  long rssAnonKiB = 0;  // heap, stack and other private memory
  long rssFileKiB = 0;  // the program's and its libraries' pages
  // /proc/PID/smaps_rollup: each page divided among the processes that map it (PSS), and the
  // pages no other process maps (USS: Private_Clean + Private_Dirty).
  long pssKiB = 0;
  long ussKiB = 0;
  bool valid = false;
};
ProcSample sampleProcess(pid_t pid);

struct SharedMemory {
  long pssKiB = 0;
  long ussKiB = 0;
};
// PSS and USS from the text of /proc/PID/smaps_rollup.
SharedMemory memoryFromRollup(const std::string& rollup);

// One process's memory in one region of its address space, from /proc/PID/smaps.
struct RegionMemory {
  std::string region;  // a file's name (the program, a library), "[heap]", "[stack]", "anonymous"
  long rssKiB = 0;
  long pssKiB = 0;
  long ussKiB = 0;
  long sizeKiB = 0;  // address space mapped
};
// Every region with its figures, in address order of its first mapping.
std::vector<RegionMemory> memoryByRegion(pid_t pid);
std::vector<RegionMemory> regionsFromSmaps(std::istream& smaps);
// The shared libraries a process has mapped, by file name ("libc.so.6"), in address order.
std::vector<std::string> librariesMapped(pid_t pid);
std::vector<std::string> librariesFromMaps(std::istream& maps);

struct ProcDelta {
  double seconds = 0;
  double cpuSeconds = 0;
  long ticks = 0;
  long wakeups = 0;  // voluntary + involuntary context switches
  long voluntary = 0;
  long writeCalls = 0;
  long bytesWritten = 0;
  long readCalls = 0;
  double cpuPercent() const { return seconds > 0 ? 100.0 * cpuSeconds / seconds : 0; }
};
ProcDelta operator-(const ProcSample& later, const ProcSample& earlier);

// A pseudo-terminal pair; the harness keeps the master side.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string slaveName;
};
Pty openPty(int rows, int columns);
void setRaw(int fd);

// A program running on a terminal of its own (the slave side of `terminal`), with every byte it
// writes there counted and fed to a screen model.
struct Program {
  std::string name;
  pid_t pid = -1;
  Pty terminal;
  kl::test::VtScreen screen{25, 80, true};
  long outputBytes = 0;
  long outputReads = 0;
  double lastOutputAt = 0;
  bool exited = false;
  int exitStatus = 0;
  long maxRssKiB = 0;  // from wait4 once it has ended
  std::string workDir;
  std::string transcript;  // what it wrote, kept only when asked
  bool keepTranscript = false;
  std::function<void()> onOutput;  // after each read of its output

  void type(const std::string& keys);
};

std::unique_ptr<Program> spawnProgram(const std::string& name, const std::vector<std::string>& argv,
                                      const std::string& workDir, int rows = 25, int columns = 80);
void stopProgram(Program& program, double graceSeconds = 3.0);

// A timed action, run by the loop when its time has come.
struct Timer {
  double at;
  std::function<void()> action;
};

// One poll loop for every program and every simulated line.
class Loop {
 public:
  using Reader = std::function<void(double now)>;
  void addProgram(Program* program);
  void removeProgram(Program* program);
  // A file descriptor to watch; `onReadable` reads it.
  void watch(int fd, Reader onReadable, std::function<bool()> wantWrite = {},
             Reader onWritable = {});
  void unwatch(int fd);
  void at(double when, std::function<void()> action);
  // Runs until `done` holds (checked after every event) or the deadline passes; true when done.
  bool runUntil(const std::function<bool()>& done, double timeoutSeconds);
  void runFor(double seconds) {
    runUntil([] { return false; }, seconds);
  }
  // Runs until no program named in `programs` has written for `quietSeconds`.
  bool runUntilQuiet(const std::vector<Program*>& programs, double quietSeconds,
                     double timeoutSeconds);

 private:
  struct Watch {
    int fd;
    Reader onReadable;
    std::function<bool()> wantWrite;
    Reader onWritable;
  };
  void step(double deadline);
  std::vector<Program*> programs_;
  std::vector<Watch> watches_;
  std::vector<Timer> timers_;
};

std::string makeScratchDir(const std::string& tag);
void removeTree(const std::string& path);
std::string findProgram(const std::string& name);  // empty when not on PATH

}  // namespace bench
