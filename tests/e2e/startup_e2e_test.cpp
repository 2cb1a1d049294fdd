// The real kltest on a pseudo-terminal (tmux at 80 x 25) with no serial device: it starts, takes
// over the terminal, reaches the main loop and keeps serving keys, and a SIGTERM ends it with
// the terminal put back as it was.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/line_editor.h"
#include "core/terminal_state.h"
#include "device/console.h"
#include "device/devices.h"
#include "screen/main_screen.h"
#include "support/tmux_session.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TmuxSession;

// Device services that do nothing: enough to let the library draw into a console model.
class InertDevices final : public DeviceServices {
 public:
  std::string pollKey() override { return {}; }
  void beep() override {}
  void present(const Console&) override {}
  int16_t openSerial(std::string_view, int) override { return kPortUnavailable; }
  void closeSerial() override {}
  int16_t bytesWaiting(int32_t& count) override {
    count = 0;
    return kPortNotOpen;
  }
  int16_t readBytes(int32_t, std::string& bytes) override {
    bytes.clear();
    return kPortNotOpen;
  }
  int16_t writeBytes(std::string_view) override { return kPortNotOpen; }
  double secondsSinceMidnight() override { return 36000; }
  void nap(const Console&, unsigned) override {}
};

std::string modelRow(const Console& console, int row) {
  std::string text;
  for (int column = 1; column <= kScreenColumns; ++column) {
    text.push_back(static_cast<char>(readCell(console, row, column)));
  }
  return text;
}

// The runs of three or more printable ASCII characters (blanks inside allowed) of a row.
std::vector<std::string> asciiRuns(const std::string& row) {
  std::vector<std::string> runs;
  std::string run;
  auto flush = [&] {
    while (!run.empty() && run.back() == ' ') run.pop_back();
    const size_t first = run.find_first_not_of(' ');
    if (first != std::string::npos && run.size() - first >= 3) runs.push_back(run.substr(first));
    run.clear();
  };
  for (const char c : row) {
    if (c >= 32 && c < 127) {
      run.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  return runs;
}

// A working directory whose configuration names COM2, and a COM2 that leads to no device, so the
// terminal runs without a serial port and touches no real one.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "kl-e2e-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    std::ofstream(path_ / "RFTST.CFG", std::ios::binary) << "\"COM2:\"\"4800\"\"2\"\r\n";
    fs::create_symlink("/nonexistent/kl-no-serial-device", path_ / "COM2");
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

class StartupE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(program_)) << program_;
    TmuxSession::Options options;
    options.workingDirectory = scratch_.path().string();
    options.environment = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    session_ = std::make_unique<TmuxSession>(std::vector<std::string>{program_}, options);
    ASSERT_TRUE(session_->started()) << session_->startError();
  }

  // The cursor as tmux sees it: "column,row,visible", counted from 0.
  std::string cursor() { return session_->format("#{cursor_x},#{cursor_y},#{cursor_flag}"); }

  // Start-up ends when the main loop parks the visible cursor at row 23, column 1. Without a
  // unit the address poll gives up and asks whether to retry: ESC goes on to the main program.
  bool reachMainLoop() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool answeredDialog = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!session_->alive()) return false;
      if (cursor() == "0,22,1") return true;
      if (!answeredDialog &&
          session_->capture().find("KL unit not responding") != std::string::npos) {
        session_->sendKey("Escape");
        answeredDialog = true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  const std::string program_ = std::string(KL_BUILD_DIR) + "/kltest";
  ScratchDirectory scratch_;
  std::unique_ptr<TmuxSession> session_;
};

TEST_F(StartupE2eTest, StartsWithoutASerialDeviceServesKeysAndEndsCleanlyOnSigterm) {
  ASSERT_TRUE(reachMainLoop()) << "cursor " << cursor() << "\n" << session_->capture();
  // While it runs the terminal is in the alternate screen.
  EXPECT_EQ(session_->format("#{alternate_on}"), "1");
  EXPECT_EQ(session_->format("#{pane_width}x#{pane_height}"), "80x25");

  // The pty shows the main screen as the library draws it.
  InertDevices devices;
  Console model;
  TerminalState state(model, devices);
  drawMainScreen(state);
  for (int row = 1; row <= kScreenRows; ++row) {
    const std::string shown = session_->row(row);
    for (const std::string& run : asciiRuns(modelRow(model, row))) {
      EXPECT_NE(shown.find(run), std::string::npos)
          << "row " << row << " lacks \"" << run << "\"; it shows \"" << shown << '"';
    }
  }

  // Keys keep being served: typed text is echoed on the entry line where the line editor echoes
  // it, and the terminal stays alive through keys that mean nothing to it.
  moveCursor(model, 23, 1, true, 5, 7);
  state.key = "h";
  typeCharacter(state);
  const bool editorEchoes = readCell(model, 23, 1) == 'h';
  session_->sendKeys({"Up", "PageDown", "F10"});
  session_->sendText("hello");
  if (editorEchoes) {
    EXPECT_TRUE(session_->waitForText("hello", 5s)) << session_->capture();
    EXPECT_EQ(session_->row(23).substr(0, 5), "hello");
  }
  std::this_thread::sleep_for(200ms);
  ASSERT_TRUE(session_->alive());

  ASSERT_GT(session_->pid(), 0);
  ASSERT_EQ(::kill(session_->pid(), SIGTERM), 0);
  ASSERT_TRUE(session_->waitForExit(5s)) << "still running after SIGTERM";
  EXPECT_EQ(session_->exitStatus(), 128 + SIGTERM);
  // The terminal is as the program found it: main screen back, cursor shown, keypad and mouse
  // modes off.
  EXPECT_EQ(session_->format("#{alternate_on}"), "0");
  EXPECT_EQ(session_->format("#{cursor_flag}"), "1");
  EXPECT_EQ(session_->format("#{keypad_cursor_flag}#{keypad_flag}"), "00");
  EXPECT_EQ(session_->format("#{mouse_any_flag}#{mouse_button_flag}#{mouse_standard_flag}"), "000");
}

TEST_F(StartupE2eTest, ProgramEndsWhenItsTerminalGoesAway) {
  ASSERT_TRUE(reachMainLoop()) << "cursor " << cursor() << "\n" << session_->capture();
  const int pid = session_->pid();
  ASSERT_GT(pid, 0);
  // Ending the server hangs up the pane's terminal; the program must end by itself.
  session_->hangUp();
  EXPECT_TRUE(TmuxSession::waitForProcessEnd(pid, 5s)) << "kltest outlived its terminal";
}

}  // namespace
}  // namespace kl
