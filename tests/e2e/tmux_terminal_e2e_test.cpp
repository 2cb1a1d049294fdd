// The real kltest in a tmux pane under a shell, with a unit on a pseudo-terminal, as a person
// sees it: every way out leaves the screen clear where the terminal claims an alternate screen
// it does not switch to, and changes nothing visible where it does; and the screen is drawn in
// the pane even when standard output goes to a file, which then holds the summary alone.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/pty_terminal.h"
#include "support/pty_unit.h"
#include "support/scratch_directory.h"
#include "support/screen_texts.h"
#include "support/tmux_session.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TmuxSession;

const std::string kProgram = std::string(KL_BUILD_DIR) + "/kltest";

class TmuxTerminalE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
    ASSERT_TRUE(scratch_.made());
    ASSERT_TRUE(unit_.ready()) << unit_.error();
    ASSERT_TRUE(unit_.addLink(scratch_ / "COM2"));
    ASSERT_TRUE(scratch_.write("RFTST.CFG", test::configLine("COM2:", "4800", "2")));
  }

  // `script` runs under /bin/sh with kltest as $0; the shell stays afterwards, so that the pane
  // shows what kltest left behind.
  void start(const std::string& script, TmuxSession::Options options = {}) {
    options.workingDirectory = scratch_.path().string();
    options.environment = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    session_ = std::make_unique<TmuxSession>(
        std::vector<std::string>{"/bin/sh", "-c", script + "; exec sleep 600", kProgram}, options);
    ASSERT_TRUE(session_->started()) << session_->startError();
  }

  bool reachMainLoop() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (session_->format("#{cursor_x},#{cursor_y},#{cursor_flag}") == "0,22,1" &&
          test::mainScreenMarksStand([this](int row, int column, int length) {
            return session_->text(row, column, length);
          })) {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The process the shell started for kltest.
  int kltestPid() {
    std::ifstream children("/proc/" + std::to_string(session_->pid()) + "/task/" +
                           std::to_string(session_->pid()) + "/children");
    int child = 0;
    children >> child;
    return child;
  }

  test::ScratchDirectory scratch_;
  test::PtyUnit unit_;
  std::unique_ptr<TmuxSession> session_;
};

enum class Way { exitQuestion, sigterm, tooSmallNotice };

struct WayOut {
  const char* name;
  Way way;
  bool alternateScreen;  // tmux's window option
};

void PrintTo(const WayOut& way, std::ostream* out) {
  *out << way.name;
}

class WayOutE2eTest : public TmuxTerminalE2eTest, public ::testing::WithParamInterface<WayOut> {};

TEST_P(WayOutE2eTest, LeavesTheShellsScreenOrAClearOneAndNeverKltests) {
  const WayOut& way = GetParam();
  TmuxSession::Options options;
  options.windowOptions = {{"alternate-screen", way.alternateScreen ? "on" : "off"}};
  if (way.way == Way::tooSmallNotice) options.rows = 24;
  ASSERT_NO_FATAL_FAILURE(
      start("echo shell-before; \"$0\"; echo \"kltest-exit=$?\"", std::move(options)));
  int expectedStatus = 0;
  switch (way.way) {
    case Way::exitQuestion:
      ASSERT_TRUE(reachMainLoop()) << session_->capture();
      session_->sendKey("M-x");
      ASSERT_TRUE(session_->waitForText("EXIT PROGRAM Yes/No")) << session_->capture();
      session_->sendText("y");
      break;
    case Way::sigterm:
      ASSERT_TRUE(reachMainLoop()) << session_->capture();
      ASSERT_EQ(::kill(kltestPid(), SIGTERM), 0);
      expectedStatus = 128 + SIGTERM;
      break;
    case Way::tooSmallNotice:
      ASSERT_TRUE(session_->waitForText("enlarge the window")) << session_->capture();
      session_->sendText("q");
      expectedStatus = 1;
      break;
  }
  const std::string ended = "kltest-exit=" + std::to_string(expectedStatus);
  ASSERT_TRUE(session_->waitForText(ended)) << session_->capture();
  // Where the alternate screen works the shell's screen is back as it was; where the terminal
  // stays on one screen, kltest's is cleared away and the shell goes on at the top.
  std::vector<std::string> expected = {ended};
  if (way.alternateScreen) expected.insert(expected.begin(), "shell-before");
  const std::vector<std::string> rows = session_->screen();
  for (size_t row = 0; row < rows.size(); ++row) {
    const std::string want = row < expected.size() ? expected[row] : std::string();
    EXPECT_EQ(rows[row], want) << "row " << row + 1 << " of\n" << session_->capture();
  }
  EXPECT_EQ(session_->format("#{alternate_on}"), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Ways, WayOutE2eTest,
    ::testing::Values(WayOut{"exit_question_one_screen", Way::exitQuestion, false},
                      WayOut{"sigterm_one_screen", Way::sigterm, false},
                      WayOut{"notice_one_screen", Way::tooSmallNotice, false},
                      WayOut{"exit_question_alternate_screen", Way::exitQuestion, true},
                      WayOut{"sigterm_alternate_screen", Way::sigterm, true}),
    [](const ::testing::TestParamInfo<WayOut>& info) { return std::string(info.param.name); });

TEST_F(TmuxTerminalE2eTest, AllTheScreenGoesToThePaneAndOnlyTheSummaryToRedirectedOutput) {
  ASSERT_NO_FATAL_FAILURE(start("\"$0\" --summary > sum.txt; echo \"kltest-exit=$?\""));
  // The size was read from the pane (80 x 25): no notice, the main screen whole.
  ASSERT_TRUE(reachMainLoop()) << session_->capture();
  EXPECT_EQ(session_->format("#{alternate_on}"), "1");
  unit_.sendPacket(1, 4, 1, "\x02over the air\x03");
  ASSERT_TRUE(session_->waitForText("over the air")) << session_->capture();
  session_->sendKey("M-x");
  ASSERT_TRUE(session_->waitForText("EXIT PROGRAM Yes/No")) << session_->capture();
  session_->sendText("y");
  ASSERT_TRUE(session_->waitForText("kltest-exit=0")) << session_->capture();

  std::ifstream file(scratch_ / "sum.txt", std::ios::binary);
  const std::string summary{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  EXPECT_EQ(summary.find('\x1b'), std::string::npos) << summary;
  EXPECT_EQ(summary.rfind("--- kltest link statistics ---\n", 0), 0u) << summary;
  EXPECT_NE(summary.find("received: 1 message"), std::string::npos) << summary;
}

}  // namespace
}  // namespace kl
