// The real kltest in tmux at 80 x 25, its COM2 a link to a pty whose far side the test plays the
// local unit on. The unit is unplugged while the terminal is idle and in the middle of a send,
// and comes back as a new pty behind the same link.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch_directory.h"
#include "support/screen_texts.h"
#include "support/tmux_session.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TmuxSession;

const std::string kPollFrame("\x00\x00\x01\x31", 4);
// The unit's address is 1: with the TO address 2 every data packet leads with 0x21.
const std::string kPollAnswer("\x00\x01\x00\x00\x35", 5);

std::string hex(const std::string& bytes) {
  std::string text;
  char buffer[4];
  for (const unsigned char c : bytes) {
    std::snprintf(buffer, sizeof buffer, "%02X ", c);
    text += buffer;
  }
  return text;
}

// One pty standing for the unit's line: the test holds the master (the unit) and the slave,
// which keeps the device's number taken while the COM2 link may still name it.
class UnitLine {
 public:
  UnitLine() = default;
  ~UnitLine() {
    unplug();
    if (slave_ >= 0) ::close(slave_);
  }
  UnitLine(const UnitLine&) = delete;
  UnitLine& operator=(const UnitLine&) = delete;

  // A new pty, and `link` pointing at its slave (replaced in one step, as a restarted simulator
  // would do it).
  bool plugIn(const fs::path& link) {
    char name[256] = {};
    if (::openpty(&master_, &slave_, name, nullptr, nullptr) != 0) return false;
    path_ = name;
    const fs::path fresh = link.string() + ".new";
    std::error_code error;
    fs::create_symlink(path_, fresh, error);
    if (!error) fs::rename(fresh, link, error);
    return !error;
  }

  // The far side closes: the slave hangs up and its device node is gone.
  void unplug() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
  }

  const std::string& path() const { return path_; }

  // Whether a program holds the line in exclusive mode, as kltest does while the port is open.
  bool heldExclusively() const {
    int exclusive = 0;
    return slave_ >= 0 && ::ioctl(slave_, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
  }

  void send(const std::string& bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Up to `count` bytes that the terminal writes, waiting no longer than `timeout`.
  std::string receive(size_t count, std::chrono::milliseconds timeout) const {
    std::string got;
    const auto deadline = Clock::now() + timeout;
    while (got.size() < count && Clock::now() < deadline) {
      pollfd watch{master_, POLLIN, 0};
      if (::poll(&watch, 1, 20) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string path_;
};

class UnpluggedPortE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TmuxSession::available()) GTEST_SKIP() << "tmux is not installed";
    ASSERT_TRUE(fs::exists(program_)) << program_;
    ASSERT_TRUE(directory_.made());
    ASSERT_TRUE(directory_.write("RFTST.CFG", "\"COM2:\"\"4800\"\"2\"\r\n"));
  }

  void TearDown() override {
    session_.reset();
    stopKlsim();
  }

  fs::path link() const { return directory_ / "COM2"; }

  // Starts kltest on the test's own unit line, answers its address poll and waits until the
  // main loop parks the cursor.
  void startAndReachMainLoop() {
    ASSERT_TRUE(unit_->plugIn(link()));
    startKltest();
    const std::string poll = unit_->receive(kPollFrame.size(), 10s);
    ASSERT_EQ(poll, kPollFrame) << hex(poll) << "\n" << session_->capture();
    unit_->send(kPollAnswer);
    ASSERT_TRUE(waitForMainLoop()) << cursor() << "\n" << session_->capture();
  }

  void startKltest() {
    TmuxSession::Options options;
    options.workingDirectory = directory_.path().string();
    options.environment = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8"};
    session_ = std::make_unique<TmuxSession>(std::vector<std::string>{program_}, options);
    ASSERT_TRUE(session_->started()) << session_->startError();
    pid_ = session_->pid();
    ASSERT_GT(pid_, 0);
  }

  // The simulated unit, making the COM2 link in the working directory (and removing it when it
  // stops).
  void startKlsim() {
    const std::string program = std::string(KL_BUILD_DIR) + "/klsim";
    ASSERT_TRUE(fs::exists(program)) << program;
    klsimPid_ = ::fork();
    ASSERT_GE(klsimPid_, 0);
    if (klsimPid_ == 0) {
      if (::chdir(directory_.path().c_str()) != 0) ::_exit(126);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
      ::execl(program.c_str(), program.c_str(), "--quiet", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const auto deadline = Clock::now() + 5s;
    while (!fs::is_symlink(link()) && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(fs::is_symlink(link())) << "klsim made no link";
  }

  void stopKlsim() {
    if (klsimPid_ <= 0) return;
    ::kill(klsimPid_, SIGTERM);
    const auto deadline = Clock::now() + 5s;
    int status = 0;
    while (::waitpid(klsimPid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(klsimPid_, SIGKILL);
        ::waitpid(klsimPid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    klsimPid_ = -1;
  }

  // Whether kltest has the device `path` open (also after the device has gone).
  bool kltestHolds(const std::string& path) const {
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", error)) {
      std::error_code ignored;
      // A device that has gone is still held under its old name, marked as deleted.
      const std::string held = fs::read_symlink(entry.path(), ignored).string();
      if (held == path || held == path + " (deleted)") return true;
    }
    return false;
  }

  // The cursor as tmux sees it: "column,row,visible", counted from 0.
  std::string cursor() { return session_->format("#{cursor_x},#{cursor_y},#{cursor_flag}"); }

  bool running() { return ::kill(pid_, 0) == 0 && session_->alive(); }

  // The main loop stands: the main screen drawn whole, no page over it, and the cursor shown at
  // row 23, column 1.
  bool waitForMainLoop(std::chrono::milliseconds timeout = 15s) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (!running()) return false;
      const std::vector<std::string> rows = session_->screen();
      std::string screen;
      for (const std::string& row : rows) screen += row + "\n";
      if (test::mainScreenMarksStand([&](int row, int column, int length) {
            return test::cellsOf(rows, row, column, length);
          }) &&
          screen.find(test::kSetupExitText) == std::string::npos &&
          screen.find(test::kSaveQuestionText) == std::string::npos &&
          screen.find(test::kGreetingText) == std::string::npos && cursor() == "0,22,1") {
        return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // `text` at `row`, `column` of the screen.
  bool waitForRow(int row, int column, std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
      if (session_->text(row, column, static_cast<int>(text.size())) == text) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Typed text shows on the entry line behind what stands there already.
  void typeAndSeeEchoed(const std::string& text, const std::string& lineAfterwards) {
    session_->sendText(text);
    EXPECT_TRUE(waitForRow(23, 1, lineAfterwards, 5s))
        << "row 23: \"" << session_->row(23) << "\"\n"
        << session_->capture();
  }

  // ALT+S, then ESC on the set-up page (which closes and reopens the port) and "n" at the save
  // question.
  void reopenThroughSetup() {
    session_->sendKey("M-s");
    ASSERT_TRUE(session_->waitForText(test::kSetupExitText, 5s)) << session_->capture();
    session_->sendKey("Escape");
    ASSERT_TRUE(session_->waitForText(test::kSaveQuestionText, 5s)) << session_->capture();
    session_->sendText("n");
    ASSERT_TRUE(waitForMainLoop(5s)) << cursor() << "\n" << session_->capture();
  }

  // One message over the line: the lead byte is echoed, the rest of the packet read, the status
  // "RX OK" given, and the terminal shows it in the status column of row 16.
  void sendOnePacket(UnitLine& line, const std::string& text) {
    const std::string lead = line.receive(1, 3s);
    ASSERT_EQ(lead, "\x21") << hex(lead);
    line.send("\x21");
    const std::string expected =
        std::string("\x01") + static_cast<char>(text.size() + 2) + "\x02" + text + "\x03";
    const std::string rest = line.receive(expected.size(), 3s);
    ASSERT_EQ(hex(rest), hex(expected));
    line.send("\x21\x01\xEE");
    EXPECT_TRUE(waitForRow(16, 62, "RX OK", 5s)) << session_->capture();
  }

  // Waits until `done` holds; false when the time ran out first.
  template <typename Condition>
  static bool waitUntil(Condition done, std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

  // Waits until kltest holds `line` again; how long that took, or nothing. The pace of its tries
  // is proven on the virtual clock; here it only has to come by itself.
  std::optional<std::chrono::milliseconds> waitUntilHeld(const UnitLine& line,
                                                         std::chrono::milliseconds timeout) {
    const auto start = Clock::now();
    if (!waitUntil([&] { return line.heldExclusively(); }, timeout)) return std::nullopt;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

  const std::string program_ = std::string(KL_BUILD_DIR) + "/kltest";
  test::ScratchDirectory directory_;
  std::unique_ptr<UnitLine> unit_ = std::make_unique<UnitLine>();
  std::unique_ptr<TmuxSession> session_;
  int pid_ = 0;
  pid_t klsimPid_ = -1;
};

TEST_F(UnpluggedPortE2eTest, UnpluggedWhileIdleKeysWorkAndTheDeviceComingBackIsReopenedByItself) {
  startAndReachMainLoop();
  ASSERT_TRUE(unit_->heldExclusively());
  unit_->unplug();
  typeAndSeeEchoed("abc", "abc");

  // The lost device is let go and the terminal keeps running (what a lost port costs meanwhile
  // is measured by the benchmark).
  const std::string lost = unit_->path();
  EXPECT_TRUE(waitUntil([&] { return !kltestHolds(lost); }, 20s)) << "the lost device was kept";
  ASSERT_TRUE(running());

  // The unit comes back as a new device behind the same name.
  auto next = std::make_unique<UnitLine>();
  ASSERT_TRUE(next->plugIn(link()));
  unit_ = std::move(next);
  const std::optional<std::chrono::milliseconds> took = waitUntilHeld(*unit_, 20s);
  ASSERT_TRUE(took) << "kltest never took the device back";
  std::printf("kltest took the device back %lld ms after it came\n",
              static_cast<long long>(took->count()));

  // Nothing of this showed, and the message typed meanwhile goes out on the new device.
  EXPECT_EQ(session_->text(23, 1, 3), "abc");
  typeAndSeeEchoed("de", "abcde");
  session_->sendKey("Enter");
  sendOnePacket(*unit_, "abcde");
}

TEST_F(UnpluggedPortE2eTest, UnpluggedInTheMiddleOfASendTheMessageTimesOutAndSetupReopensThePort) {
  startAndReachMainLoop();
  session_->sendText("hi");
  session_->sendKey("Enter");
  const std::string lead = unit_->receive(1, 3s);
  ASSERT_EQ(lead, "\x21") << hex(lead);
  unit_->unplug();

  // The unit never echoes the lead byte: the send gives up as with a silent unit.
  EXPECT_TRUE(waitForRow(17, 5, test::kTimeOutText, 15s)) << session_->capture();
  typeAndSeeEchoed("xyz", "xyz");

  // The operator reopens through the set-up screen while the device is still gone: the lost port
  // closes, and the open finds nothing.
  reopenThroughSetup();
  // The entry line was redrawn blank; what was typed before is still the message.
  typeAndSeeEchoed("!", "!");

  // The device comes back. The operator's own open failed, so nothing takes it by itself...
  auto next = std::make_unique<UnitLine>();
  ASSERT_TRUE(next->plugIn(link()));
  unit_ = std::move(next);
  EXPECT_FALSE(waitUntilHeld(*unit_, 2500ms)) << "a port that never opened was taken by itself";

  // ...until the operator reopens it, and then the line works.
  reopenThroughSetup();
  EXPECT_TRUE(unit_->heldExclusively());
  session_->sendKey("Enter");
  sendOnePacket(*unit_, "xyz!");
}

TEST_F(UnpluggedPortE2eTest, TheSimulatedUnitRestartedOnTheSameLinkIsTakenBackByItself) {
  startKlsim();
  startKltest();
  ASSERT_TRUE(waitForMainLoop()) << cursor() << "\n" << session_->capture();
  ASSERT_TRUE(session_->waitForText(std::string(test::kFromLabelText) + "  1", 2s))
      << session_->capture();
  const std::string first = fs::read_symlink(link()).string();
  ASSERT_TRUE(kltestHolds(first));

  stopKlsim();
  EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  typeAndSeeEchoed("again", "again");
  EXPECT_TRUE(waitUntil([&] { return !kltestHolds(first); }, 20s)) << "the old device was kept";

  startKlsim();
  const std::string second = fs::read_symlink(link()).string();
  const auto start = Clock::now();
  ASSERT_TRUE(waitUntil([&] { return kltestHolds(second); }, 20s))
      << "kltest never took the restarted unit";
  std::printf(
      "kltest took the restarted unit %lld ms after its link came\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));

  session_->sendKey("Enter");
  EXPECT_TRUE(waitForRow(16, 62, "RX OK", 5s)) << session_->capture();
  EXPECT_TRUE(waitForRow(16, 2, "again", 1s)) << session_->capture();
}

}  // namespace
}  // namespace kl
