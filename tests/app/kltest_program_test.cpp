// The real kltest program asked for help, its version, or given a wrong command line: it answers
// on standard output or standard error and leaves the terminal, the port and the working
// directory alone. It runs with standard input from /dev/null, no controlling terminal and a
// terminal type it could use, in a directory whose RFTST.CFG names a port that leads to a
// pseudo-terminal: a kltest that started its screen or opened the port would show it. Asked for
// its screen, it finds no terminal to show it on and says so.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/case_names.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

struct Finished {
  std::optional<int> exitStatus;  // empty: killed after the time ran out, or not started
  std::string out;
  std::string err;
};

std::string readAll(int fd) {
  std::string bytes;
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) bytes.append(buffer, n);
  return bytes;
}

// Where kltest's standard output goes: a file that is read back, a full disk, or a pipe whose
// reader has gone.
enum class StandardOutput { file, full, closedPipe };

// Runs kltest with `args` in `directory`; its output goes to files, so that nothing blocks.
Finished runKltest(const test::ScratchDirectory& directory, const std::vector<std::string>& args,
                   StandardOutput standardOutput = StandardOutput::file) {
  Finished finished;
  const std::string program = std::string(KL_BUILD_DIR) + "/kltest";
  const std::string outPath =
      (std::filesystem::temp_directory_path() / "kltest-out-XXXXXX").string();
  std::string outName = outPath, errName = outPath;
  const int out = mkstemp(outName.data());
  const int err = mkstemp(errName.data());
  if (out < 0 || err < 0) return finished;
  std::vector<const char*> argv{program.c_str()};
  for (const std::string& arg : args) argv.push_back(arg.c_str());
  argv.push_back(nullptr);
  int closedPipe[2] = {-1, -1};
  if (standardOutput == StandardOutput::closedPipe && pipe(closedPipe) != 0) return finished;
  if (closedPipe[0] >= 0) close(closedPipe[0]);

  const pid_t pid = fork();
  if (pid == 0) {
    const int input = open("/dev/null", O_RDONLY);
    if (input < 0 || chdir(directory.path().c_str()) != 0) _exit(126);
    dup2(input, STDIN_FILENO);
    if (standardOutput == StandardOutput::full) {
      const int full = open("/dev/full", O_WRONLY);
      if (full < 0) _exit(126);
      dup2(full, STDOUT_FILENO);
    } else {
      dup2(standardOutput == StandardOutput::closedPipe ? closedPipe[1] : out, STDOUT_FILENO);
    }
    // As a shell starts it: a closed pipe would end it, were SIGPIPE left to its default.
    signal(SIGPIPE, SIG_DFL);
    dup2(err, STDERR_FILENO);
    setsid();  // no controlling terminal
    // A terminal type kltest could draw on, had it started its screen.
    setenv("TERM", "xterm", 1);
    execv(program.c_str(), const_cast<char* const*>(argv.data()));
    _exit(127);
  }
  if (pid > 0) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(pid, &status, WNOHANG)) == 0 &&
           std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    if (reaped == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    } else if (WIFEXITED(status)) {
      finished.exitStatus = WEXITSTATUS(status);
    } else {
      finished.exitStatus = 128 + WTERMSIG(status);
    }
  }
  if (closedPipe[1] >= 0) close(closedPipe[1]);
  lseek(out, 0, SEEK_SET);
  lseek(err, 0, SEEK_SET);
  finished.out = readAll(out);
  finished.err = readAll(err);
  close(out);
  close(err);
  unlink(outName.c_str());
  unlink(errName.c_str());
  return finished;
}

// A pseudo-terminal standing in for a serial adapter: ./COM1 leads to it, RFTST.CFG names it.
class StandInPort {
 public:
  explicit StandInPort(const test::ScratchDirectory& directory) {
    char name[128] = {};
    if (openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return;
    termios modes{};
    tcgetattr(slave_, &modes);
    cfsetispeed(&modes, B38400);
    cfsetospeed(&modes, B38400);
    tcsetattr(slave_, TCSANOW, &modes);
    tcgetattr(slave_, &before_);
    std::filesystem::create_symlink(name, directory / "COM1");
    made_ = directory.write("RFTST.CFG", "\"COM1:\"\"4800\"\"2\"\r\n");
  }
  ~StandInPort() {
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }

  bool made() const { return made_; }
  bool modesUnchanged() const {
    termios now{};
    tcgetattr(slave_, &now);
    return cfgetospeed(&now) == cfgetospeed(&before_) && now.c_lflag == before_.c_lflag &&
           now.c_iflag == before_.c_iflag && now.c_oflag == before_.c_oflag;
  }
  // Whether anything was written to the port.
  bool received() const {
    pollfd ready{master_, POLLIN, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & POLLIN) != 0;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  termios before_{};
  bool made_ = false;
};

std::string projectVersion() {
  const std::string text = test::readWholeFile(std::string(KL_SOURCE_DIR) + "/CMakeLists.txt");
  std::smatch match;
  if (!std::regex_search(text, match, std::regex(R"(project\(kltest VERSION ([0-9.]+))")))
    return {};
  return match[1];
}

const std::string kNoTerminal =
    "kltest: no terminal to show the screen on (standard output is not a terminal, and there is "
    "no controlling terminal)\n";

struct ProgramCase {
  std::vector<std::string> args;
  int exitStatus;
  std::string outStart;  // what standard output begins with
  std::string err;       // standard error, whole
};

// gtest shows the command line, not the bytes of the record.
[[maybe_unused]] void PrintTo(const ProgramCase& c, std::ostream* out) {
  *out << ::testing::PrintToString(c.args);
}

class KltestCommandLine : public ::testing::TestWithParam<ProgramCase> {};

TEST_P(KltestCommandLine, AnswersWithoutTouchingTerminalPortOrFiles) {
  const ProgramCase& c = GetParam();
  test::ScratchDirectory directory;
  ASSERT_TRUE(directory.made());
  StandInPort port(directory);
  ASSERT_TRUE(port.made());
  const auto filesBefore = directory.listing();

  const Finished finished = runKltest(directory, c.args);

  ASSERT_TRUE(finished.exitStatus.has_value()) << "kltest did not end";
  EXPECT_EQ(*finished.exitStatus, c.exitStatus) << finished.err;
  EXPECT_EQ(finished.out.rfind(c.outStart, 0), 0u) << finished.out;
  if (c.outStart.empty()) {
    EXPECT_EQ(finished.out, "");
  }
  EXPECT_EQ(finished.err, c.err);
  EXPECT_EQ(finished.out.find('\x1b'), std::string::npos) << "an escape sequence on stdout";
  EXPECT_EQ(finished.err.find('\x1b'), std::string::npos) << "an escape sequence on stderr";
  EXPECT_TRUE(port.modesUnchanged()) << "the port was set up";
  EXPECT_FALSE(port.received()) << "something was sent to the port";
  EXPECT_EQ(directory.listing(), filesBefore) << "the working directory changed";
}

INSTANTIATE_TEST_SUITE_P(
    Program, KltestCommandLine,
    ::testing::Values(
        ProgramCase{{"--help"}, 0, "Usage: kltest [OPTION]...\n", ""},
        ProgramCase{{}, 1, "", kNoTerminal}, ProgramCase{{"--summary"}, 1, "", kNoTerminal},
        ProgramCase{{"-h"}, 0, "Usage: kltest [OPTION]...\n", ""},
        ProgramCase{{"--version"}, 0, "kltest " + projectVersion() + "\n", ""},
        ProgramCase{{"-V"}, 0, "kltest " + projectVersion() + "\n", ""},
        ProgramCase{{"--bogus"}, 2, "", "kltest: unknown option '--bogus'\nTry 'kltest --help'.\n"},
        ProgramCase{
            {"COM2:"}, 2, "", "kltest: unexpected argument 'COM2:'\nTry 'kltest --help'.\n"},
        ProgramCase{{"--count", "5"},
                    2,
                    "",
                    "kltest: --count is an option of the range test: it needs --range-test\n"
                    "Try 'kltest --help'.\n"},
        ProgramCase{{"--range-test", "--to", "0"},
                    2,
                    "",
                    "kltest: invalid value '0' for --to: expected a unit address from 1 to 15\n"
                    "Try 'kltest --help'.\n"},
        // Output files are checked before the port is opened or the screen started.
        ProgramCase{{"--range-test", "--chart", "no/such/x.svg"},
                    2,
                    "",
                    "kltest: cannot write the chart no/such/x.svg: No such file or directory\n"},
        ProgramCase{{"--chart", "."}, 2, "", "kltest: cannot write the chart .: Is a directory\n"},
        ProgramCase{{"--range-test", "--log", "COM1"},
                    2,
                    "",
                    "kltest: cannot open the log COM1: a terminal, not a file\n"},
        ProgramCase{
            {"--log", "COM1"}, 2, "", "kltest: cannot open the log COM1: a terminal, not a file\n"},
        ProgramCase{{"--range-test", "--log", "x.jsonl", "--chart", "./x.jsonl"},
                    2,
                    "",
                    "kltest: --log and --chart name the same file x.jsonl\n"},
        ProgramCase{{"--range-test", "--log", "RFTST.CFG", "--chart", "RFTST.CFG"},
                    2,
                    "",
                    "kltest: --log and --chart name the same file RFTST.CFG\n"},
        ProgramCase{{"--range-test", "--log", "no\x1b]0;t\x07/x.jsonl"},
                    2,
                    "",
                    "kltest: cannot open the log no?]0;t?/x.jsonl: No such file or directory\n"}),
    [](const ::testing::TestParamInfo<ProgramCase>& info) {
      std::string name;
      for (const std::string& arg : info.param.args) name += test::spelledOut(arg);
      return name.empty() ? std::string("NoOptions") : name;
    });

// What only goes to standard output cannot fail unseen.
TEST(KltestStandardOutput, AFailureIsToldOnStandardErrorAndTheStatusIsFour) {
  const struct {
    StandardOutput to;
    const char* reason;
  } outputs[] = {{StandardOutput::full, "No space left on device"},
                 {StandardOutput::closedPipe, "Broken pipe"}};
  for (const auto& output : outputs) {
    for (const char* option : {"--help", "--version", "--list-ports"}) {
      test::ScratchDirectory directory;
      ASSERT_TRUE(directory.made());
      const Finished finished = runKltest(directory, {option}, output.to);
      ASSERT_TRUE(finished.exitStatus.has_value()) << option;
      EXPECT_EQ(*finished.exitStatus, 4) << option << ": " << finished.err;
      EXPECT_EQ(finished.err, std::string("kltest: standard output could not be written: ") +
                                  output.reason + "\n")
          << option;
    }
  }
}

}  // namespace
}  // namespace kl
