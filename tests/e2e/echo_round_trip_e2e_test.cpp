// Round trips between two of klsim's local units, as scripts/demo --echo-test runs them: a
// responder on unit 2, a range test with --echo on unit 1, the radio losing packets both ways and
// answers; both logs checked against klsim's trace.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "record/json_reader.h"
#include "support/klsim_session.h"
#include "support/log_lines.h"

extern char** environ;

namespace kl::test {
namespace {

// kltest with `arguments`, started in `directory` with its output in `output` and no terminal.
pid_t startKltest(const std::filesystem::path& directory, const std::vector<std::string>& arguments,
                  const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const std::string program = std::string(KL_BUILD_DIR) + "/kltest";
  std::vector<std::string> words{program};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  argv.reserve(words.size() + 1);
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int exitStatusOf(pid_t pid) {
  int raw = 0;
  if (waitpid(pid, &raw, 0) != pid) return -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

std::string readAll(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// What the radio did with each message a unit sent, by its text, as klsim's trace tells it:
// the outcome is the unit's first radio line after the data packet.
struct RadioOutcomes {
  std::map<std::string, bool> reached;  // text: taken by the far unit (its answers maybe lost)
};

RadioOutcomes radioOutcomes(const std::string& trace, int unit) {
  const std::string label = "(unit " + std::to_string(unit) + ") ";
  RadioOutcomes outcomes;
  std::string inFlight;
  std::istringstream lines(trace);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(label) == std::string::npos) continue;
    const size_t packet = line.find("T>U    " + label + "DataPacket ");
    if (packet != std::string::npos) {
      const size_t start = line.find("<STX>");
      const size_t end = line.find("<ETX>");
      if (start != std::string::npos && end != std::string::npos) {
        inFlight = line.substr(start + 5, end - start - 5);
      }
      continue;
    }
    if (inFlight.empty() || line.find("radio  " + label) == std::string::npos) continue;
    if (line.find(" took packet ") != std::string::npos) {
      outcomes.reached[inFlight] = true;
    } else if (line.find("no unit answers") != std::string::npos) {
      outcomes.reached[inFlight] = false;
    } else {
      continue;
    }
    inFlight.clear();
  }
  return outcomes;
}

TEST(EchoRoundTripE2e, EveryEchoTheFarEndSentAndTheTestHeardIsIntactAndEveryMissingOneWasLost) {
  // This seed makes a run with intact and missing echoes both.
  KlsimSession sim({"--unit", "1:./COM1", "--unit", "2:./COM2", "--remotes", "none", "--loss", "80",
                    "--answer-loss", "30", "--seed", "2"});
  ASSERT_TRUE(sim.ready()) << sim.error();
  const std::filesystem::path dir = sim.directory();
  // As the demo sets it up: the range test on COM1: (unit 1) to 2; the responder in a folder of
  // its own with the defaults, COM2: standing for unit 2's link.
  sim.writeConfiguration("\"COM1:\"\"4800\"\"2\"\r\n");
  std::filesystem::create_directory(dir / "far");
  const pid_t responder =
      startKltest(dir / "far", {"--responder", "--com2", "../COM2", "--log", "responder.jsonl"},
                  dir / "responder.out");
  ASSERT_GT(responder, 0);
  ASSERT_TRUE(sim.waitForTrace("(unit 2) AddressReply")) << sim.trace();

  const pid_t range = startKltest(
      dir, {"--range-test", "--echo", "--count", "20", "--log", "range.jsonl"}, dir / "range.out");
  ASSERT_GT(range, 0);
  const int rangeStatus = exitStatusOf(range);
  kill(responder, SIGINT);
  EXPECT_EQ(exitStatusOf(responder), 0) << readAll(dir / "responder.out");
  ASSERT_EQ(rangeStatus, 0) << readAll(dir / "range.out") << sim.trace();
  const std::string rangeOut = readAll(dir / "range.out");
  EXPECT_NE(rangeOut.find("echoes: "), std::string::npos) << rangeOut;
  EXPECT_NE(readAll(dir / "responder.out").find("responder: echoed "), std::string::npos);

  // What the responder sent back, and what the range test heard from 2.
  std::set<std::string> echoedBack;
  for (const JsonValue& line : logLinesOf(dir / "far" / "responder.jsonl")) {
    if (line.str("event") == "message") {
      EXPECT_EQ(line.num("to"), 1) << "back to its source";
      echoedBack.insert(line.str("text"));
    }
  }
  std::set<std::string> heard;
  std::map<int, std::string> sentText;
  std::map<int, std::string> echoResult;
  const std::vector<JsonValue> rangeLog = logLinesOf(dir / "range.jsonl");
  for (const JsonValue& line : rangeLog) {
    const std::string event = line.str("event");
    if (event == "received" && line.num("from") == 2) heard.insert(line.str("text"));
    if (event == "message") sentText[static_cast<int>(line.num("message"))] = line.str("text");
    if (event == "echo") echoResult[static_cast<int>(line.num("message"))] = line.str("result");
  }
  ASSERT_EQ(sentText.size(), 20u);
  ASSERT_EQ(echoResult.size(), 20u) << "every message has its echo's outcome";

  const std::string trace = sim.trace();
  const RadioOutcomes out = radioOutcomes(trace, 1);
  const RadioOutcomes back = radioOutcomes(trace, 2);
  int intact = 0;
  int missing = 0;
  for (const auto& [message, text] : sentText) {
    SCOPED_TRACE(text);
    const std::string& result = echoResult[message];
    if (echoedBack.count(text) && heard.count(text)) {
      EXPECT_EQ(result, "intact");
    }
    if (result == "intact") {
      intact += 1;
      EXPECT_TRUE(out.reached.count(text) && out.reached.at(text)) << trace;
      EXPECT_TRUE(back.reached.count(text) && back.reached.at(text)) << trace;
    } else {
      EXPECT_EQ(result, "missing");
      missing += 1;
      const bool lostOut = out.reached.count(text) && !out.reached.at(text);
      const bool lostBack = back.reached.count(text) && !back.reached.at(text);
      EXPECT_TRUE(lostOut || lostBack) << "a missing echo the radio did not lose\n" << trace;
      EXPECT_EQ(echoedBack.count(text), lostOut ? 0u : 1u) << "the far end echoes what it got";
    }
  }
  EXPECT_GT(intact, 0);
  EXPECT_GT(missing, 0) << "the run must lose some for the check to mean anything";

  const JsonValue* summary = nullptr;
  for (const JsonValue& line : rangeLog) {
    if (line.str("event") == "summary") summary = &line;
  }
  ASSERT_TRUE(summary);
  ASSERT_TRUE(summary->find("echo"));
  EXPECT_EQ(summary->find("echo")->num("intact"), intact);
  EXPECT_EQ(summary->find("echo")->num("missing"), missing);
}

}  // namespace
}  // namespace kl::test
