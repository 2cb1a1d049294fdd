// kltest --range-test against the real klsim: the statistics of the log agree with klsim's
// trace packet for packet.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "record/json_reader.h"
#include "support/klsim_session.h"

namespace kl::test {
namespace {

struct KltestRun {
  int status = -1;
  std::string output;
};

// Runs kltest with `arguments` in `directory`, standard output to a file, no terminal.
KltestRun runKltest(const std::filesystem::path& directory, const std::string& arguments) {
  const std::string out = (directory / "stdout.txt").string();
  const std::string command = "cd '" + directory.string() + "' && '" + std::string(KL_BUILD_DIR) +
                              "/kltest' " + arguments + " >'" + out + "' 2>&1 </dev/null";
  KltestRun run;
  const int raw = std::system(command.c_str());
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  std::ifstream file(out);
  std::stringstream text;
  text << file.rdbuf();
  run.output = text.str();
  return run;
}

// The status texts klsim sent, in order, as its trace names them.
std::vector<std::string> tracedStatuses(const std::string& trace) {
  static const std::regex status(R"re(StatusReply [0-9A-F ]+  (.*) \(packet [0-9]+\))re");
  std::vector<std::string> found;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (line.find("U>T") == std::string::npos) continue;
    if (std::regex_search(line, match, status)) found.push_back(match[1].str());
  }
  return found;
}

TEST(RangeTestE2e, TheLogsStatusesAgreeWithKlsimsTracePacketForPacket) {
  KlsimSession sim({"--address", "7", "--radio-time", "20", "--seed", "3", "--no-echo", "--loss",
                    "30", "--answer-loss", "80"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  sim.writeConfiguration();
  const KltestRun run = runKltest(
      sim.directory(), "--range-test --count 20 --interval 0.2 --log run.jsonl --chart run.svg");
  ASSERT_EQ(run.status, 0) << run.output << sim.diagnostics();

  std::vector<std::string> logged;
  std::ifstream log(sim.directory() / "run.jsonl");
  for (std::string line; std::getline(log, line);) {
    const auto parsed = JsonReader::parse(line);
    ASSERT_TRUE(parsed) << line;
    if (parsed->str("event") == "status") logged.push_back(parsed->str("status"));
  }
  const std::vector<std::string> traced = tracedStatuses(sim.trace());
  EXPECT_EQ(logged, traced);
  ASSERT_EQ(logged.size(), 20u) << "one packet a message, each with its status";
  // The seed gives both sides of the link's answers: the comparison is not of a clean run.
  EXPECT_NE(std::find(logged.begin(), logged.end(), "RF LINK FAULT (REMOTE)"), logged.end());
  EXPECT_NE(std::find(logged.begin(), logged.end(), "RX OK ON 1"), logged.end());
  int delivered = 0;
  for (const std::string& text : traced) delivered += text.rfind("RX OK", 0) == 0 ? 1 : 0;
  const std::string deliveredLine = "delivery: " + std::to_string(delivered) + " of 20 packets";
  EXPECT_NE(run.output.find(deliveredLine), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("--- kltest link statistics ---"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("message 20: "), std::string::npos)
      << "a line a message off a terminal";
  EXPECT_TRUE(std::filesystem::exists(sim.directory() / "run.svg"));
}

}  // namespace
}  // namespace kl::test
