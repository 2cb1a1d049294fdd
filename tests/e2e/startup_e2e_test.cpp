// The real kltest on a pseudo-terminal (tmux at 80 x 25) with no serial device: it starts, takes
// over the terminal, reaches the main loop and keeps serving keys, and a SIGTERM ends it with
// the terminal put back as it was.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/line_editor.h"
#include "core/terminal_state.h"
#include "device/console.h"
#include "screen/main_screen.h"
#include "support/inert_devices.h"
#include "support/scratch_directory.h"
#include "support/screen_texts.h"
#include "support/tmux_session.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::InertDevices;
using test::ScratchDirectory;
using test::TmuxSession;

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

class StartupE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(program_)) << program_;
    // The configuration names COM2, and COM2 leads to no device: the terminal runs without a
    // serial port and touches no real one.
    ASSERT_TRUE(scratch_.made());
    ASSERT_TRUE(scratch_.write("RFTST.CFG", "\"COM2:\"\"4800\"\"2\"\r\n"));
    fs::create_symlink("/nonexistent/kl-no-serial-device", scratch_ / "COM2");
  }

  // Runs kltest in the pane, or under a shell that reports how it ended and what state it left
  // the terminal in (a dead pane no longer shows the modes its program left behind).
  void start(bool underShell) {
    TmuxSession::Options options;
    options.workingDirectory = scratch_.path().string();
    options.environment = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    std::vector<std::string> command = {program_};
    if (underShell) {
      command = {"/bin/sh", "-c",
                 "\"$0\"; echo \"kltest-exit=$?\"; echo \"tty: $(stty -a | tr -s '\\n;' '  ')\"; "
                 "exec sleep 600",
                 program_};
    }
    session_ = std::make_unique<TmuxSession>(command, options);
    ASSERT_TRUE(session_->started()) << session_->startError();
    programPid_ = underShell ? childOf(session_->pid()) : session_->pid();
  }

  // The one child of `parent` (the shell runs kltest as its only child).
  static int childOf(int parent) {
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                             "/children");
      int child = 0;
      if (children >> child) return child;
      std::this_thread::sleep_for(20ms);
    }
    return 0;
  }

  // The cursor as tmux sees it: "column,row,visible", counted from 0.
  std::string cursor() { return session_->format("#{cursor_x},#{cursor_y},#{cursor_flag}"); }

  // Start-up ends when the main screen stands whole and the main loop parks the visible cursor
  // at row 23, column 1. Without a unit the address poll gives up and asks whether to retry: ESC
  // goes on to the main program.
  bool reachMainLoop() {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool answeredDialog = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!session_->alive() || (programPid_ > 0 && ::kill(programPid_, 0) != 0)) return false;
      if (cursor() == "0,22,1" &&
          test::mainScreenMarksStand([this](int row, int column, int length) {
            return session_->text(row, column, length);
          })) {
        return true;
      }
      if (!answeredDialog &&
          session_->capture().find(test::kNotRespondingText) != std::string::npos) {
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
  int programPid_ = 0;
};

TEST_F(StartupE2eTest, StartsWithoutASerialDeviceServesKeysAndEndsCleanlyOnSigterm) {
  start(/*underShell=*/true);
  ASSERT_GT(programPid_, 0);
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
  ASSERT_EQ(readCell(model, 23, 1), 'h') << "the line editor echoes nothing";
  session_->sendKeys({"Up", "PageDown", "F10"});
  session_->sendText("hello");
  // The echo comes after every key before it has been served.
  ASSERT_TRUE(session_->waitForText("hello", 5s)) << session_->capture();
  EXPECT_EQ(session_->row(23).substr(0, 5), "hello");
  ASSERT_EQ(::kill(programPid_, 0), 0) << "kltest ended while keys were typed";

  ASSERT_EQ(::kill(programPid_, SIGTERM), 0);
  ASSERT_TRUE(session_->waitForText("kltest-exit=", 5s)) << "still running after SIGTERM";
  ASSERT_TRUE(session_->waitForText("tty: ", 5s)) << session_->capture();
  const std::string screen = session_->capture();
  EXPECT_NE(screen.find("kltest-exit=" + std::to_string(128 + SIGTERM)), std::string::npos)
      << screen;
  // The terminal is as the program found it: main screen back, cursor shown, keypad and mouse
  // modes off, the line discipline cooked and echoing again.
  EXPECT_EQ(session_->format("#{alternate_on}"), "0");
  EXPECT_EQ(session_->format("#{cursor_flag}"), "1");
  EXPECT_EQ(session_->format("#{keypad_cursor_flag}#{keypad_flag}"), "00");
  EXPECT_EQ(session_->format("#{mouse_any_flag}#{mouse_button_flag}#{mouse_standard_flag}"), "000");
  const std::string tty = screen.substr(screen.find("tty: "));
  for (const char* mode : {" icanon ", " echo ", " isig ", " icrnl ", " opost ", " onlcr "}) {
    EXPECT_NE(tty.find(mode), std::string::npos) << mode << "is off: " << tty;
  }
}

TEST_F(StartupE2eTest, ProgramEndsWhenItsTerminalGoesAway) {
  start(/*underShell=*/false);
  ASSERT_TRUE(reachMainLoop()) << "cursor " << cursor() << "\n" << session_->capture();
  const int pid = programPid_;
  ASSERT_GT(pid, 0);
  // Ending the server hangs up the pane's terminal; the program must end by itself.
  session_->hangUp();
  EXPECT_TRUE(TmuxSession::waitForProcessEnd(pid, 5s)) << "kltest outlived its terminal";
}

}  // namespace
}  // namespace kl
