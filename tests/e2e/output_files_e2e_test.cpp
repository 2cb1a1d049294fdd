// The range test's outputs against the real klsim when they fail: standard output closed or
// full, a log that meets a file size limit, a chart on a device. The log's end event tells the
// status the process really ends with, and every line of the log stands whole.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "record/json_reader.h"
#include "support/klsim_session.h"
#include "support/kltest_run.h"
#include "support/log_lines.h"
#include "support/pty_terminal.h"
#include "support/scratch_directory.h"

namespace kl::test {
namespace {

using namespace std::chrono_literals;

// A file that is missing or cannot be opened reads as an empty string, not as an error; binary
// mode keeps every byte as it was written.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The log's lines, each parsed; a line that is not whole JSON, or a last line without its end,
// fails the test.
std::vector<JsonValue> logLines(const std::filesystem::path& path) {
  const std::string log = readFile(path);
  // Checked on the raw bytes, because a missing line end no longer shows once the text is split
  // into lines. The empty() test comes first since back() on an empty string is undefined. An
  // empty or missing log therefore passes here, and callers check the number of lines themselves.
  EXPECT_TRUE(log.empty() || log.back() == '\n') << "the last line has no line end";
  return logLinesOf(path);
}

class OutputFilesE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, so the tests can rely on a simulator
    // that is ready.
    ASSERT_TRUE(sim_.ready()) << sim_.error();
    sim_.writeConfiguration();
  }
  KlsimSession sim_{{"--radio-time", "0", "--seed", "1"}};
};

TEST_F(OutputFilesE2eTest, AFailingStandardOutputEndsWithStatusFourAndTheLogSaysSo) {
  const struct {
    StandardOutput output;
    const char* reason;
  } cases[] = {{StandardOutput::closedPipe, "Broken pipe"},
               {StandardOutput::full, "No space left on device"}};
  // Both cases share one simulator and one log name, and a failed ASSERT ends the test without
  // running the cases after it.
  for (const auto& c : cases) {
    KltestRunOptions options;
    options.output = c.output;
    const KltestRun ended = runKltest(
        sim_.directory(), {"--range-test", "--count", "3", "--interval", "0", "--log", "run.jsonl"},
        options);
    ASSERT_EQ(ended.status, 4) << ended.err << sim_.diagnostics();
    EXPECT_EQ(ended.err,
              std::string("kltest: standard output could not be written: ") + c.reason + "\n");
    const std::vector<JsonValue> lines = logLines(sim_.directory() / "run.jsonl");
    // Guards the index below: with a single line, size() - 2 would wrap round to a huge unsigned
    // value.
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2].str("event"), "summary") << "the test itself ran to its end";
    EXPECT_EQ(lines.back().str("event"), "end");
    EXPECT_EQ(lines.back().num("status"), 4) << c.reason;
    // Leaves the next case without this one's events, so its last two lines can only come from its
    // own run.
    std::filesystem::remove(sim_.directory() / "run.jsonl");
  }
}

TEST_F(OutputFilesE2eTest, ALogThatMeetsAFileSizeLimitStopsWholeAndTheTestGoesOn) {
  KltestRunOptions limited;
  // In bytes, and small enough that the events of 20 packets do not all fit. Standard output is
  // not at fault in this run, so status 4 comes from the log alone.
  limited.fileSizeLimit = 4096;
  const KltestRun ended = runKltest(
      sim_.directory(), {"--range-test", "--count", "20", "--interval", "0", "--log", "fsz.jsonl"},
      limited);
  ASSERT_EQ(ended.status, 4) << ended.err << sim_.diagnostics();
  EXPECT_NE(ended.out.find("delivery: 20 of 20 packets (100.0%)"), std::string::npos)
      << "the summary of every message:\n"
      << ended.out;
  const std::vector<JsonValue> lines = logLines(sim_.directory() / "fsz.jsonl");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front().str("event"), "session");
  // The session, a port and a poll, then message, packet and status for each of the 20, then
  // the summary and the end: what is not in the log is told as not written.
  const size_t allEvents = 3 + 20 * 3 + 2;
  const std::string lost = std::to_string(allEvents - lines.size());
  EXPECT_EQ(ended.err, "kltest: the log fsz.jsonl stopped (File too large); " + lost +
                           " events were not written\n");
  // At most, not exactly: a log that ends on a whole line can stop short of the limit.
  EXPECT_LE(std::filesystem::file_size(sim_.directory() / "fsz.jsonl"), 4096u);
}

TEST_F(OutputFilesE2eTest, AChartOnADeviceIsWrittenInPlaceAndAFullOneIsTold) {
  if (::geteuid() != 0) GTEST_SKIP() << "device nodes are made by root";
  const std::filesystem::path null = sim_.directory() / "null";
  const std::filesystem::path full = sim_.directory() / "full";
  // On Linux, character device 1:3 is the null device, which accepts and discards every write, and
  // 1:7 is the full device, which fails writes with ENOSPC. The nodes stand in the simulator's
  // directory, so a run that replaced its chart file would not touch the system's own devices.
  ASSERT_EQ(::mknod(null.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod(full.c_str(), S_IFCHR | 0666, makedev(1, 7)), 0);

  const KltestRun toNull =
      runKltest(sim_.directory(), {"--range-test", "--count", "1", "--chart", "null"});
  EXPECT_EQ(toNull.status, 0) << toNull.err;
  EXPECT_EQ(toNull.err, "");
  // Writing a new file and renaming it over the old one would also end with status 0, but would
  // leave a regular file here.
  EXPECT_TRUE(std::filesystem::is_character_file(null)) << "the device was replaced";

  const KltestRun toFull = runKltest(
      sim_.directory(), {"--range-test", "--count", "1", "--chart", "full", "--log", "run.jsonl"});
  EXPECT_EQ(toFull.status, 4) << toFull.err;
  EXPECT_EQ(toFull.err, "kltest: the chart full could not be written: No space left on device\n");
  EXPECT_TRUE(std::filesystem::is_character_file(full));
  const std::vector<JsonValue> lines = logLines(sim_.directory() / "run.jsonl");
  ASSERT_FALSE(lines.empty());
  // This holds only if the end event is logged after the chart has been tried.
  EXPECT_EQ(lines.back().num("status"), 4) << "the end event tells the chart's failure";
}

// Runs without a simulator or a configuration file: the scratch directory starts empty, hence the
// "defaults" settings expected below.
TEST(OutputFilesAtTheNoticeE2e, ASessionEndedAtTheTooSmallNoticeStillLogsItsSessionAndEnd) {
  ScratchDirectory directory;
  ASSERT_TRUE(directory.made());
  PtyTerminal::Options options;
  options.workingDirectory = directory.path().string();
  // One row fewer than the 25 that kltest asks for, so the notice appears instead of the main
  // screen.
  options.rows = 24;
  options.arguments = {"--log", "notice.jsonl"};
  PtyTerminal terminal(options);
  ASSERT_TRUE(terminal.started()) << terminal.startError();
  ASSERT_TRUE(terminal.waitForText("kltest needs at least 80 x 25", 20s))
      << terminal.screen().dump();
  terminal.type("q");
  const std::optional<int> status = terminal.waitForExit(10s);
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  const std::vector<JsonValue> lines = logLines(directory / "notice.jsonl");
  std::vector<std::string> events;
  for (const JsonValue& line : lines) events.push_back(line.str("event"));
  // The exact list also shows that no port or poll event was logged; being fatal, it protects the
  // indexes 0 and 2 used below.
  ASSERT_EQ(events, (std::vector<std::string>{"session", "summary", "end"}));
  EXPECT_EQ(lines[0].str("mode"), "interactive");
  EXPECT_EQ(lines[0].str("settings"), "defaults");
  EXPECT_EQ(lines[2].num("status"), 1);
}

}  // namespace
}  // namespace kl::test
