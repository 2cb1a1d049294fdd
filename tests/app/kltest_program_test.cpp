// The real kltest program asked for help, its version, or given a wrong command line: it answers
// on standard output or standard error and leaves the terminal, the port and the working
// directory alone. It runs with standard input from /dev/null, no controlling terminal and a
// terminal type it could use, in a directory whose RFTST.CFG names a port that leads to a
// pseudo-terminal: a kltest that started its screen or opened the port would show it. Asked for
// its screen, it finds no terminal to show it on and says so.
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "support/case_names.h"
#include "support/kltest_run.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

using namespace std::chrono_literals;

// Runs kltest as a user would run it from a script: no controlling terminal, a terminal type it
// could draw on, output kept outside `directory`.
test::KltestRun runDetached(const test::ScratchDirectory& directory,
                            const std::vector<std::string>& args,
                            test::StandardOutput output = test::StandardOutput::file) {
  return test::runKltest(directory.path(), args,
                         {.output = output,
                          .fileSizeLimit = std::nullopt,
                          .detached = true,
                          .timeLimit = std::chrono::seconds(20)});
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

  const test::KltestRun finished = runDetached(directory, c.args);

  ASSERT_TRUE(finished.status.has_value()) << "kltest did not end";
  EXPECT_EQ(*finished.status, c.exitStatus) << finished.err;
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
    test::StandardOutput to;
    const char* reason;
  } outputs[] = {{test::StandardOutput::full, "No space left on device"},
                 {test::StandardOutput::closedPipe, "Broken pipe"}};
  for (const auto& output : outputs) {
    for (const char* option : {"--help", "--version", "--list-ports"}) {
      test::ScratchDirectory directory;
      ASSERT_TRUE(directory.made());
      const test::KltestRun finished = runDetached(directory, {option}, output.to);
      ASSERT_TRUE(finished.status.has_value()) << option;
      EXPECT_EQ(*finished.status, 4) << option << ": " << finished.err;
      EXPECT_EQ(finished.err, std::string("kltest: standard output could not be written: ") +
                                  output.reason + "\n")
          << option;
    }
  }
}

}  // namespace
}  // namespace kl
