// The real kltest (tmux at 80 x 25) on a line that never rests for a minute: klsim at 19200 baud
// sends the remote units' messages and bursts of line noise back to back, and now and then half a
// second of noise without a pause. Throughout, typed keys are echoed at once, the memory stays
// flat, messages keep reaching the received window, and the program ends normally afterwards.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "screen/main_screen.h"
#include "support/tmux_session.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TmuxSession;
using Clock = std::chrono::steady_clock;

constexpr auto kFloodLength = 60s;
constexpr auto kKeyEvery = 2s;
// An idle terminal echoes within a few clock ticks (0.055 s each); the rest is room for a loaded
// machine and for tmux itself.
constexpr auto kEchoBound = 1s;
// Every other key meets half a second of noise without a pause: the wall starts at most a frame
// and a gap (0.17 s) after it is asked for, so a key 0.2 s after that falls inside it.
constexpr auto kLongNoiseEvery = 2 * kKeyEvery;
constexpr auto kLongNoiseLead = 200ms;
constexpr int kLongNoiseBytes = 1000;  // 0.52 s at 19200 baud
constexpr int kNoiseBytes = 32;
constexpr long kRssMarginKb = 1024;
constexpr auto kRssSettled = 10s;
constexpr auto kStretch = 10s;  // new messages must come in every stretch this long

std::string buildDir() {
  const char* override = std::getenv("KL_BUILD_DIR_OVERRIDE");
  return override != nullptr && *override != '\0' ? override : KL_BUILD_DIR;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

std::string rightTrimmed(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

long residentKb(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// A scratch folder with a configuration for COM2 at 19200 baud, where klsim makes COM2.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "kl-flood-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) return;
    path_ = pattern;
    std::ofstream(path_ / "RFTST.CFG", std::ios::binary) << "\"COM2:\"\"19200\"\"2\"\r\n";
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// klsim in the scratch folder with its control FIFO and its trace there.
class Simulator {
 public:
  ~Simulator() {
    if (control_ >= 0) ::close(control_);
    stop();
  }

  bool start(const fs::path& dir, const std::vector<std::string>& args) {
    dir_ = dir;
    const std::string program = buildDir() + "/klsim";
    std::vector<std::string> all = {program, "--control", "ctl", "--trace", "trace.log"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir.c_str()) != 0) ::_exit(126);
      const int null = ::open("/dev/null", O_RDWR);
      const int errors = ::open("klsim.err", O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(errors, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid_ < 0) return false;
    const auto deadline = Clock::now() + 5s;
    while (Clock::now() < deadline) {
      if (fs::is_symlink(dir / "COM2") && fs::exists(fs::symlink_status(dir / "ctl"))) {
        control_ = ::open((dir / "ctl").c_str(), O_WRONLY | O_NONBLOCK);
        return control_ >= 0;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  bool command(const std::string& line) {
    const std::string text = line + "\n";
    return control_ >= 0 &&
           ::write(control_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

  // SIGTERM and its exit status; -1 when it had to be killed.
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    int status = 0;
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      std::this_thread::sleep_for(10ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return -1;
  }

  std::string trace() const {
    std::ifstream in(dir_ / "trace.log", std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int control_ = -1;
};

// What klsim put on the line, from its trace.
struct LineTraffic {
  int messagePackets = 0;
  int noiseBursts = 0;
  long bytes = 0;
  long noiseBytes = 0;
};

LineTraffic trafficIn(const std::string& trace) {
  LineTraffic t;
  std::istringstream lines(trace);
  std::string line;
  const std::regex packet(R"(U>T +DataPacket ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2}) )");
  const std::regex noise(R"(U>T +line noise \((\d+) bytes\))");
  const std::regex other(R"(U>T +\S+ ((?:[0-9A-F]{2} ?)+))");
  std::smatch m;
  while (std::getline(lines, line)) {
    if (std::regex_search(line, m, packet)) {
      ++t.messagePackets;
      t.bytes += 3 + std::stol(m[3].str(), nullptr, 16);
    } else if (std::regex_search(line, m, noise)) {
      ++t.noiseBursts;
      t.noiseBytes += std::stol(m[1].str());
      t.bytes += std::stol(m[1].str());
    } else if (std::regex_search(line, m, other)) {
      t.bytes += static_cast<long>((m[1].str().size() + 1) / 3);
    }
  }
  return t;
}

class FloodE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(buildDir() + "/kltest"));
    ASSERT_TRUE(fs::exists(buildDir() + "/klsim"));
    ASSERT_FALSE(scratch_.path().empty());
  }

  // The main loop parks the visible cursor at row 23, column 1 once the unit's address is known.
  bool reachMainLoop() {
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
      if (!session_->alive()) return false;
      if (session_->format("#{cursor_x},#{cursor_y},#{cursor_flag}") == "0,22,1" &&
          session_->row(1).find("FROM (My address):  1") != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  ScratchDirectory scratch_;
  Simulator sim_;
  std::unique_ptr<TmuxSession> session_;
};

TEST_F(FloodE2eTest, AMinuteOfMessagesAndNoiseLeavesKeysPromptMemoryFlatAndTheWindowFed) {
  ASSERT_TRUE(sim_.start(scratch_.path(),
                         {"--baud", "19200", "--noise-bytes", std::to_string(kNoiseBytes)}));
  TmuxSession::Options options;
  options.workingDirectory = scratch_.path().string();
  options.environment = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
  session_ =
      std::make_unique<TmuxSession>(std::vector<std::string>{buildDir() + "/kltest"}, options);
  ASSERT_TRUE(session_->started()) << session_->startError();
  const int pid = session_->pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(reachMainLoop()) << session_->capture();

  ASSERT_TRUE(sim_.command("flood on"));
  const auto start = Clock::now();
  const auto end = start + kFloodLength;

  const std::regex message(R"(HELLO FROM UNIT [23], MESSAGE \d+)");
  const std::regex wholeRow(R"(HELLO FROM UNIT [23], MESSAGE \d+ *)");
  std::set<std::string> shown;
  std::map<long, int> newPerStretch;
  std::vector<std::string> brokenRows;
  std::vector<std::string> lastWindow;
  int windowChanges = 0;
  int restarts = 0;
  // Reads the screen once: new messages in the received window, and row 23.
  auto look = [&]() {
    const std::vector<std::string> rows = session_->screen();
    std::vector<std::string> window;
    for (int r = kReceivedFirstRow; r <= kReceivedLastRow; ++r) {
      window.push_back(r <= static_cast<int>(rows.size()) ? rows[r - 1] : std::string());
    }
    if (!lastWindow.empty() && window != lastWindow) ++windowChanges;
    // Only a restart of the main loop empties the window: noise taken for a broken message.
    if (!lastWindow.empty() && !lastWindow[0].empty() && window[0].empty()) ++restarts;
    lastWindow = window;
    const long stretch = static_cast<long>((Clock::now() - start) / kStretch);
    for (const std::string& row : window) {
      std::smatch m;
      if (!std::regex_search(row, m, message)) continue;
      // A message row holds that message alone, from column 1.
      if (!std::regex_match(row, wholeRow)) brokenRows.push_back(row);
      if (shown.insert(m.str()).second) ++newPerStretch[stretch];
    }
    return rows.size() >= kEntryRow ? rightTrimmed(rows[kEntryRow - 1]) : std::string();
  };

  std::vector<long> rss;
  std::vector<double> echoSeconds;
  double worstWallEcho = 0;
  std::vector<std::string> lateEchoes;
  const std::string keys = "abcdefghijklmnopqrstuvwxyz0123456789";
  size_t keyCount = 0;
  auto nextRss = start;
  auto nextKey = start + kKeyEvery / 2;
  auto nextLongNoise = start + 3 * kKeyEvery / 2 - kLongNoiseLead;
  int longBursts = 0;

  while (Clock::now() < end) {
    const auto now = Clock::now();
    if (now >= nextRss) {
      const long kb = residentKb(pid);
      if (kb < 0) break;  // gone: reported below
      rss.push_back(kb);
      nextRss += 1s;
    }
    if (now >= nextLongNoise) {
      ASSERT_TRUE(sim_.command("noise " + std::to_string(kLongNoiseBytes)));
      ++longBursts;
      nextLongNoise += kLongNoiseEvery;
    }
    if (now >= nextKey) {
      const bool duringWall = keyCount % 2 == 1;
      const std::string key(1, keys[keyCount++ % keys.size()]);
      const auto typed = Clock::now();
      session_->sendText(key);
      bool echoed = false;
      while (Clock::now() - typed < kEchoBound) {
        const std::string entry = look();
        if (!entry.empty() && entry.back() == key[0]) {
          echoed = true;
          break;
        }
      }
      const double took = seconds(Clock::now() - typed);
      echoSeconds.push_back(took);
      if (duringWall) worstWallEcho = std::max(worstWallEcho, took);
      if (!echoed) {
        lateEchoes.push_back("'" + key + "' at " + std::to_string(seconds(typed - start)) +
                             " s: row 23 is \"" + look() + "\"");
      }
      nextKey += kKeyEvery;
      continue;
    }
    look();
    std::this_thread::sleep_for(50ms);
  }
  const double flooded = seconds(Clock::now() - start);
  const bool stillRunning = session_->alive() && ::kill(pid, 0) == 0;
  const long lastRss = residentKb(pid);
  if (lastRss > 0) rss.push_back(lastRss);

  // Leaving through the exit question works while the line is still flooded.
  session_->sendKey("M-x");
  const bool asked = session_->waitForText("EXIT PROGRAM Yes/No", 5s);
  if (asked) session_->sendText("y");
  const bool ended = asked && session_->waitForExit(10s);
  const auto exitStatus = ended ? session_->exitStatus() : std::nullopt;
  EXPECT_EQ(sim_.stop(), 0);
  EXPECT_FALSE(fs::exists(fs::symlink_status(scratch_.path() / "COM2")));
  const LineTraffic traffic = trafficIn(sim_.trace());

  const size_t settled = static_cast<size_t>(kRssSettled / 1s);
  const double worstEcho =
      echoSeconds.empty() ? 0 : *std::max_element(echoSeconds.begin(), echoSeconds.end());
  double meanEcho = 0;
  for (double s : echoSeconds) meanEcho += s / static_cast<double>(echoSeconds.size());
  const long maxRss = rss.empty() ? 0 : *std::max_element(rss.begin(), rss.end());
  std::printf(
      "FLOOD seconds=%.1f keys=%zu worst_echo_ms=%.0f worst_wall_echo_ms=%.0f mean_echo_ms=%.0f "
      "late_echoes=%zu "
      "rss_start_kb=%ld rss_10s_kb=%ld rss_end_kb=%ld rss_max_kb=%ld message_packets=%d "
      "messages_shown=%zu noise_bursts=%d long_bursts=%d noise_bytes=%ld line_bytes=%ld "
      "window_changes=%d restarts=%d\n",
      flooded, echoSeconds.size(), worstEcho * 1000, worstWallEcho * 1000, meanEcho * 1000,
      lateEchoes.size(), rss.empty() ? 0L : rss.front(), rss.size() > settled ? rss[settled] : 0L,
      rss.empty() ? 0L : rss.back(), maxRss, traffic.messagePackets, shown.size(),
      traffic.noiseBursts, longBursts, traffic.noiseBytes, traffic.bytes, windowChanges, restarts);
  std::fflush(stdout);

  ASSERT_TRUE(stillRunning) << "kltest ended during the flood\n" << session_->capture();
  EXPECT_TRUE(lateEchoes.empty()) << lateEchoes.size() << " keys not echoed within "
                                  << seconds(kEchoBound) << " s; the first: " << lateEchoes[0];
  EXPECT_GE(echoSeconds.size(), static_cast<size_t>(kFloodLength / kKeyEvery) - 1);

  ASSERT_GT(rss.size(), settled + 1);
  EXPECT_LE(rss.back(), rss[settled] + kRssMarginKb)
      << "resident memory grew from " << rss[settled] << " kB after " << settled << " s to "
      << rss.back() << " kB";

  // Messages kept coming through, whole, in every stretch of the flood.
  EXPECT_GT(traffic.messagePackets, 100);
  EXPECT_GT(windowChanges, 10);
  for (long stretch = 0; stretch < static_cast<long>(kFloodLength / kStretch); ++stretch) {
    EXPECT_GT(newPerStretch[stretch], 0)
        << "no new message shown from " << stretch * 10 << " s to " << (stretch + 1) * 10 << " s";
  }
  EXPECT_TRUE(brokenRows.empty()) << "a message row holds more: \"" << brokenRows[0] << '"';

  ASSERT_TRUE(asked) << session_->capture();
  ASSERT_TRUE(ended) << session_->capture();
  EXPECT_EQ(exitStatus, 0);
}

}  // namespace
}  // namespace kl
