// The real klsim program on a real pseudo-terminal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "kl_version.h"
#include "support/scratch_directory.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A non-empty KL_BUILD_DIR_OVERRIDE wins over the directory compiled in; set but empty counts as
// not set. The path should be absolute, because start() changes directory before it runs the
// program.
std::string klsimPath() {
  const char* override = std::getenv("KL_BUILD_DIR_OVERRIDE");
  const std::string dir = override != nullptr && *override != '\0' ? override : KL_BUILD_DIR;
  return dir + "/klsim";
}

// A scratch folder with a klsim running in it; whatever happens, nothing is left behind.
struct RunningKlsim {
  // Declared before dir, which refers into it: members are initialised in the order they are
  // declared.
  kl::test::ScratchDirectory scratch;
  const fs::path& dir = scratch.path();
  // Above zero only while there is a child to reap. waitForExit() puts it back to -1, so the
  // destructor can't signal a process that has since got the same number.
  pid_t pid = -1;

  // The body runs before the members are destroyed, so klsim is dead and reaped before its scratch
  // folder goes.
  ~RunningKlsim() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  // True means only that the fork worked. A child that can't change directory ends with status 126
  // and one that can't run the program with 127, which a test sees through waitForExit(). The
  // argument list is built before the fork, so the child has little left to do but system calls.
  bool start(std::initializer_list<const char*> args) {
    const std::string program = klsimPath();
    std::vector<const char*> argv{program.c_str()};
    argv.insert(argv.end(), args);
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    pid = fork();
    if (pid == 0) {
      // Relative names given to klsim, such as trace.txt or the default COM2, now land in the
      // scratch folder, and so do the two output files.
      if (chdir(dir.c_str()) != 0) _exit(126);
      const int output = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int errors = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(output, STDOUT_FILENO);
      dup2(errors, STDERR_FILENO);
      execv(program.c_str(), const_cast<char* const*>(argv.data()));
      // Not exit(): that would run the test program's exit handlers and flush its copied output
      // buffers a second time.
      _exit(127);
    }
    return pid > 0;
  }

  // A file that can't be opened reads as empty, so a caller may poll for a trace that klsim has
  // not made yet.
  std::string fileText(const char* name) const {
    std::string text;
    if (std::FILE* f = std::fopen((dir / name).c_str(), "r")) {
      char buffer[4096];
      size_t n = 0;
      while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
      std::fclose(f);
    }
    return text;
  }

  // Exit status, or -1 when it did not end within the time.
  int waitForExit(std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      if (waitpid(pid, &status, WNOHANG) == pid) {
        // The child is reaped and its number may be reused, so the destructor must not touch it.
        pid = -1;
        // Death by a signal gives 128 plus its number, 143 for SIGTERM, which can't be taken for
        // the statuses 0, 1 and 2 the tests expect.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    // pid is kept here, so the destructor still kills the child.
    return -1;
  }
};

// Looks at the link itself without following it. The tests use its appearance as the sign that
// klsim is up.
bool waitForLink(const fs::path& link, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (fs::is_symlink(link)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Returns as soon as `want` bytes are in, or with fewer when the time is up. One read takes up to
// 64 bytes, so the result can be longer than `want`, and surplus bytes then show up in the
// caller's comparison.
std::string readFor(int fd, size_t want, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (got.size() < want && std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // The short wait lets the loop look at the time limit again even when nothing arrives.
    if (poll(&p, 1, 20) > 0) {
      char buffer[64];
      const ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
  }
  return got;
}

TEST(KlsimProgram, MakesTheLinkAnswersTheAddressPollAndRemovesTheLinkWhenStopped) {
  RunningKlsim sim;
  ASSERT_FALSE(sim.dir.empty());
  ASSERT_TRUE(sim.start({"--quiet", "--address", "4"}));
  const fs::path link = sim.dir / "COM2";
  ASSERT_TRUE(waitForLink(link, 5000ms)) << "no link from " << klsimPath();
  const std::string target = fs::read_symlink(link).string();
  EXPECT_EQ(target.rfind("/dev/pts/", 0), 0u) << target;

  // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test.
  const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(fd, 0);
  termios tio{};
  ASSERT_EQ(tcgetattr(fd, &tio), 0);
  // Without raw mode the terminal layer could echo the bytes, translate them or hold them back
  // until a line end.
  cfmakeraw(&tio);
  cfsetispeed(&tio, B4800);
  cfsetospeed(&tio, B4800);
  ASSERT_EQ(tcsetattr(fd, TCSANOW, &tio), 0);
  const char poll[] = {0x00, 0x00, 0x01, 0x31};
  ASSERT_EQ(write(fd, poll, sizeof poll), 4);
  const std::string reply = readFor(fd, 5, 2000ms);
  close(fd);
  // The length is given because the reply contains zero bytes; as a plain C string it would end at
  // the first. The 0x44 shows the 4 from --address in both hex digits.
  EXPECT_EQ(reply, std::string("\x00\x44\x00\x31\x35", 5));

  // Status 0, not 143, shows that klsim caught the signal and ended by itself.
  ASSERT_EQ(kill(sim.pid, SIGTERM), 0);
  EXPECT_EQ(sim.waitForExit(5000ms), 0);
  // symlink_status doesn't follow the link; following it would also report a dangling link as
  // absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
}

// Reads the whole trace again each round and counts the occurrences of the text, so `count` is a
// minimum over the entire run.
bool waitForTraceLine(const RunningKlsim& sim, std::string_view text, int count,
                      std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string trace = sim.fileText("trace.txt");
    int found = 0;
    for (size_t at = trace.find(text); at != std::string::npos; at = trace.find(text, at + 1)) {
      ++found;
    }
    if (found >= count) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A failed ioctl also gives false.
bool exclusive(int fd) {
  int flag = 0;
  return ioctl(fd, TIOCGEXCL, &flag) == 0 && flag != 0;
}

// A child that opens the line, puts it in exclusive mode, says so on a pipe and waits to die.
pid_t holdExclusively(const fs::path& link) {
  // The pipe makes the parent wait until the flag is really set; without it the caller could look
  // too early.
  int ready[2];
  if (pipe(ready) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(ready[0]);
    const int fd = open(link.c_str(), O_RDWR | O_NOCTTY);
    const char ok = fd >= 0 && ioctl(fd, TIOCEXCL) == 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  // With the parent's copy of the write end closed, a child that dies early makes the read return
  // 0 instead of blocking for good.
  close(ready[1]);
  char ok = 'n';
  const bool told = read(ready[0], &ok, 1) == 1;
  close(ready[0]);
  if (!told || ok != 'y') {
    // After a failed fork child is -1, and kill(-1) would signal every process the test may
    // signal.
    if (child > 0) kill(child, SIGKILL), waitpid(child, nullptr, 0);
    return -1;
  }
  return child;
}

// Once waitpid returns, the process is gone and its descriptors are closed. SIGKILL leaves it no
// chance to clear the flag itself.
void killAndReap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

TEST(KlsimProgram, ClearsTheExclusiveFlagOfAProgramKilledWhileHoldingTheLine) {
  RunningKlsim sim;
  ASSERT_TRUE(sim.start({"--trace", "trace.txt"}));
  const fs::path link = sim.dir / "COM2";
  ASSERT_TRUE(waitForLink(link, 5000ms));

  const pid_t holder = holdExclusively(link);
  ASSERT_GT(holder, 0);
  {
    // Root passes the exclusive check, so the flag itself is what the next program meets.
    const int look = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(look, 0);
    EXPECT_TRUE(exclusive(look));
    // Closed before the holder is killed; otherwise this descriptor would still hold the line,
    // which is the case of the next test.
    close(look);
  }
  killAndReap(holder);
  // The trace line must come first: opening the line earlier would make the test itself a program
  // that holds it.
  ASSERT_TRUE(waitForTraceLine(sim, "exclusive mode cleared", 1, 5000ms))
      << sim.fileText("trace.txt");

  const int next = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(next, 0);
  EXPECT_FALSE(exclusive(next));
  close(next);
}

TEST(KlsimProgram, KeepsTheExclusiveFlagWhileAnotherProgramStillHoldsTheLine) {
  RunningKlsim sim;
  ASSERT_TRUE(sim.start({"--trace", "trace.txt"}));
  const fs::path link = sim.dir / "COM2";
  ASSERT_TRUE(waitForLink(link, 5000ms));

  const pid_t holder = holdExclusively(link);
  ASSERT_GT(holder, 0);
  // Opened before the holder dies, so that the line is never without a program.
  const int stays = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(stays, 0);
  killAndReap(holder);
  ASSERT_TRUE(waitForTraceLine(sim, "exclusive mode stays", 1, 5000ms))
      << sim.fileText("trace.txt");
  EXPECT_TRUE(exclusive(stays));
  EXPECT_EQ(sim.fileText("trace.txt").find("exclusive mode cleared"), std::string::npos);

  close(stays);
  // With the last descriptor closed the flag may go, and only now does the trace say so.
  ASSERT_TRUE(waitForTraceLine(sim, "exclusive mode cleared", 1, 5000ms))
      << sim.fileText("trace.txt");
}

TEST(KlsimProgram, RefusesABadCommandLineWithStatusTwo) {
  RunningKlsim sim;
  ASSERT_TRUE(sim.start({"--address", "0"}));
  EXPECT_EQ(sim.waitForExit(5000ms), 2);
  const std::string errors = sim.fileText("stderr.txt");
  EXPECT_NE(errors.find("klsim: invalid value '0' for --address"), std::string::npos) << errors;
  EXPECT_NE(errors.find("Try 'klsim --help'"), std::string::npos) << errors;
  EXPECT_FALSE(fs::exists(fs::symlink_status(sim.dir / "COM2")));
}

TEST(KlsimProgram, ABadCommandLineIsOneLineNamingItAndAHintOnStandardErrorAndNothingElse) {
  struct Case {
    std::initializer_list<const char*> args;
    const char* line;
  };
  const Case cases[] = {
      {{"--frobnicate"}, "klsim: unknown option '--frobnicate'\n"},
      {{"-q", "COM2"}, "klsim: unexpected argument 'COM2'\n"},
      {{"--loss=lots", "--control", "ctl", "--trace", "t.log"},
       "klsim: invalid value 'lots' for --loss: expected a percentage from 0 to 100\n"},
      {{"--trace", "t.log", "--talk", "0.05"},
       "klsim: invalid value '0.05' for --talk: expected an interval in seconds, at least 0.1 (0: "
       "never)\n"},
  };
  for (const auto& c : cases) {
    // A fresh folder for each case, so files of one can't be taken for those of another.
    RunningKlsim sim;
    ASSERT_TRUE(sim.start(c.args));
    EXPECT_EQ(sim.waitForExit(5000ms), 2) << c.line;
    EXPECT_EQ(sim.fileText("stderr.txt"), std::string(c.line) + "Try 'klsim --help'.\n");
    EXPECT_EQ(sim.fileText("stdout.txt"), "");
    // Nothing made: no link, no FIFO, no trace.
    for (const char* made : {"COM2", "ctl", "t.log"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(sim.dir / made))) << made << ": " << c.line;
    }
  }
}

TEST(KlsimProgram, HelpAndVersionGoToStandardOutputWithStatusZero) {
  RunningKlsim help;
  // The unknown option stands after -h, and status 0 shows that help wins over it.
  ASSERT_TRUE(help.start({"--trace", "t.log", "-h", "--frobnicate"}));
  EXPECT_EQ(help.waitForExit(5000ms), 0);
  EXPECT_EQ(help.fileText("stdout.txt").rfind("Usage: klsim [OPTION]...\n", 0), 0u);
  EXPECT_EQ(help.fileText("stderr.txt"), "");

  RunningKlsim version;
  ASSERT_TRUE(version.start({"--version"}));
  EXPECT_EQ(version.waitForExit(5000ms), 0);
  EXPECT_EQ(version.fileText("stdout.txt"), std::string("klsim ") + KL_VERSION + "\n");
  EXPECT_EQ(version.fileText("stderr.txt"), "");
  for (const RunningKlsim* sim : {&help, &version}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(sim->dir / "COM2")));
    EXPECT_FALSE(fs::exists(sim->dir / "t.log"));
  }
}

TEST(KlsimProgram, LeavesAnExistingFileAtTheLinkAlone) {
  RunningKlsim sim;
  std::FILE* f = std::fopen((sim.dir / "COM2").c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fclose(f);
  ASSERT_TRUE(sim.start({"--quiet"}));
  // Status 1 tells this failure from a bad command line, which gives 2.
  EXPECT_EQ(sim.waitForExit(5000ms), 1);
  EXPECT_TRUE(fs::is_regular_file(sim.dir / "COM2"));
}

}  // namespace
