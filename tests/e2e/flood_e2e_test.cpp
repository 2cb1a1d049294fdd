// The real kltest (tmux at 80 x 25) on a line that never rests for a minute: klsim at 19200 baud
// sends the remote units' messages and bursts of line noise back to back, and now and then half a
// second of noise without a pause. Throughout, typed keys are echoed at once, the memory stays
// flat, messages keep reaching the received window, and the program ends normally afterwards.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "screen/main_screen.h"
#include "support/klsim_session.h"
#include "support/sanitizer.h"
#include "support/tmux_session.h"

namespace kl {
namespace {

using namespace std::chrono_literals;
using test::KlsimSession;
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

// What klsim put on the line, from its trace.
struct LineTraffic {
  int messages = 0;  // first packets of a message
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
      if (line.find("\"<STX>") != std::string::npos) ++t.messages;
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
    ASSERT_TRUE(sim_.ready()) << sim_.error();
  }

  KlsimSession sim_{{"--baud", "19200", "--noise-bytes", std::to_string(kNoiseBytes)}};
};

TEST_F(FloodE2eTest, AMinuteOfMessagesAndNoiseLeavesKeysPromptMemoryFlatAndTheWindowFed) {
  sim_.writeConfiguration("\"COM2:\"\"19200\"\"2\"\r\n");
  ASSERT_TRUE(sim_.startTerminal());
  ASSERT_TRUE(sim_.waitForMainScreen(30s)) << sim_.diagnostics();
  TmuxSession& pane = sim_.pane();
  const int pid = pane.pid();
  ASSERT_GT(pid, 0);
  // The messages are for unit 1: the terminal must have learnt that it is unit 1.
  ASSERT_NE(pane.row(1).find("FROM (My address):  1"), std::string::npos) << pane.row(1);

  ASSERT_TRUE(sim_.control("flood on"));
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
    const std::vector<std::string> rows = pane.screen();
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
      ASSERT_TRUE(sim_.control("noise " + std::to_string(kLongNoiseBytes)));
      ++longBursts;
      nextLongNoise += kLongNoiseEvery;
    }
    if (now >= nextKey) {
      const bool duringWall = keyCount % 2 == 1;
      const std::string key(1, keys[keyCount++ % keys.size()]);
      const auto typed = Clock::now();
      pane.sendText(key);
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
  const bool stillRunning = pane.alive() && ::kill(pid, 0) == 0;
  const long lastRss = residentKb(pid);
  if (lastRss > 0) rss.push_back(lastRss);
  const std::string screenAtEnd = sim_.diagnostics();

  // Leaving through the exit question works while the line is still flooded.
  pane.sendKey("M-x");
  const bool asked = pane.waitForText("EXIT PROGRAM Yes/No", 5s);
  if (asked) pane.sendText("y");
  const bool ended = asked && pane.waitForExit(10s);
  const auto exitStatus = ended ? pane.exitStatus() : std::nullopt;
  const std::string screenAtExit = sim_.diagnostics();
  const auto stopped = sim_.stop();
  EXPECT_TRUE(stopped.ok()) << "klsim: ended " << stopped.ended << ", status " << stopped.exitStatus
                            << ", link removed " << stopped.linkRemoved;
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
      "messages_sent=%d messages_shown=%zu noise_bursts=%d long_bursts=%d noise_bytes=%ld "
      "line_bytes=%ld "
      "window_changes=%d restarts=%d\n",
      flooded, echoSeconds.size(), worstEcho * 1000, worstWallEcho * 1000, meanEcho * 1000,
      lateEchoes.size(), rss.empty() ? 0L : rss.front(), rss.size() > settled ? rss[settled] : 0L,
      rss.empty() ? 0L : rss.back(), maxRss, traffic.messagePackets, traffic.messages, shown.size(),
      traffic.noiseBursts, longBursts, traffic.noiseBytes, traffic.bytes, windowChanges, restarts);
  std::fflush(stdout);

  ASSERT_TRUE(stillRunning) << "kltest ended during the flood\n" << screenAtEnd;
  EXPECT_TRUE(lateEchoes.empty()) << lateEchoes.size() << " keys not echoed within "
                                  << seconds(kEchoBound) << " s; the first: " << lateEchoes[0];
  EXPECT_GE(echoSeconds.size(), static_cast<size_t>(kFloodLength / kKeyEvery) - 1);

  ASSERT_GT(rss.size(), settled + 1);
  // Under AddressSanitizer freed memory waits in its quarantine, so resident memory grows with
  // every allocation however flat the program's own use is: the bound holds for the normal build.
  if (!test::kSanitized) {
    EXPECT_LE(rss.back(), rss[settled] + kRssMarginKb)
        << "resident memory grew from " << rss[settled] << " kB after " << settled << " s to "
        << rss.back() << " kB";
  }

  // Messages kept coming through, whole, in every stretch of the flood.
  EXPECT_GT(traffic.messagePackets, 100);
  EXPECT_GT(windowChanges, 10);
  for (long stretch = 0; stretch < static_cast<long>(kFloodLength / kStretch); ++stretch) {
    EXPECT_GT(newPerStretch[stretch], 0)
        << "no new message shown from " << stretch * 10 << " s to " << (stretch + 1) * 10 << " s";
  }
  EXPECT_TRUE(brokenRows.empty()) << "a message row holds more: \"" << brokenRows[0] << '"';

  ASSERT_TRUE(asked) << screenAtExit;
  ASSERT_TRUE(ended) << screenAtExit;
  EXPECT_EQ(exitStatus, 0);
}

}  // namespace
}  // namespace kl
