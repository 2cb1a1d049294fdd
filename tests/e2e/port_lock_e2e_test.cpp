// Port locking, end to end: while one kltest holds a serial device, a second kltest whose COM2
// leads to the same device cannot take it and goes on as without a port, and other programs that
// honour advisory locks are kept off too; once the first has ended, the next start takes it.
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support/pty_terminal.h"
#include "support/pty_unit.h"
#include "support/pty_unit_fixture.h"
#include "support/scratch_directory.h"
#include "support/screen_texts.h"
#include "support/vt_screen.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PtyTerminal;
using test::VtScreen;

bool commandAvailable(const char* path) {
  return ::access(path, X_OK) == 0;
}

// The exit status of `flock -n device true`: fails while someone holds the lock.
int flockCommand(const std::string& device) {
  const std::string command = "/usr/bin/flock -n '" + device + "' true </dev/null >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PortLockE2eTest : public test::PtyUnitTest<> {
 protected:
  // The second at another speed, so that settings it made would show on the device.
  PortLockE2eTest()
      : PtyUnitTest({"first/COM2", "second/COM2", "third/COM2"},
                    {{"first/RFTST.CFG", test::configLine("COM2:", "4800", "2")},
                     {"second/RFTST.CFG", test::configLine("COM2:", "9600", "2")},
                     {"third/RFTST.CFG", test::configLine("COM2:", "4800", "2")}}) {}

  std::unique_ptr<PtyTerminal> start(const char* name) {
    PtyTerminal::Options options;
    options.workingDirectory = (dir_ / name).string();
    auto terminal = std::make_unique<PtyTerminal>(options);
    EXPECT_TRUE(terminal->started()) << terminal->startError();
    return terminal;
  }

  static void end(PtyTerminal& terminal) {
    ASSERT_TRUE(terminal.signal(SIGTERM));
    const std::optional<int> status = terminal.waitForExit(5s);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM);
  }

  speed_t deviceSpeed() const {
    const termios modes = unit_.modesNow();
    return cfgetospeed(&modes);
  }

  bool deviceLocked() const {
    if (::flock(unit_.deviceDescriptor(), LOCK_EX | LOCK_NB) != 0) return true;
    ::flock(unit_.deviceDescriptor(), LOCK_UN);
    return false;
  }
};

TEST_F(PortLockE2eTest, ASecondKltestCannotTakeAHeldPortAndTheNextStartAfterTheFirstCan) {
  std::unique_ptr<PtyTerminal> first = start("first");
  ASSERT_TRUE(first->started());
  ASSERT_TRUE(first->waitForScreen(test::showsMainScreen, 20s)) << first->screen().dump();
  EXPECT_EQ(first->screen().text(1, 29, 5), "  1  ") << "the first did not learn the address";
  ASSERT_EQ(unit_.pollsHeard(), 1);
  EXPECT_EQ(deviceSpeed(), B4800);
  EXPECT_TRUE(deviceLocked()) << "the first holds no advisory lock on the device";
  if (commandAvailable("/usr/bin/flock")) {
    EXPECT_NE(flockCommand(unit_.devicePath()), 0) << "flock(1) took the device";
  }

  // The second polls into the void: its poll never reaches the unit, it asks for a retry, and
  // after ESC it runs without a port.
  std::unique_ptr<PtyTerminal> second = start("second");
  ASSERT_TRUE(second->started());
  ASSERT_TRUE(second->waitForText(test::kNotRespondingText, 20s)) << second->screen().dump();
  EXPECT_EQ(unit_.pollsHeard(), 1) << "the second's poll reached the unit";
  EXPECT_EQ(deviceSpeed(), B4800) << "the second changed the device's settings";
  second->type("\x1b");
  ASSERT_TRUE(second->waitForScreen(test::showsMainScreen, 10s)) << second->screen().dump();
  EXPECT_EQ(second->screen().text(1, 29, 5), "  0  ");

  // Meanwhile the first still has the line: a message from unit 2 reaches it.
  unit_.sendPacket(1, 2, 1, "\x02HELD\x03");
  EXPECT_TRUE(first->waitForScreen(
      [](const VtScreen& screen) { return screen.text(5, 1, 4) == "HELD"; }, 5s))
      << first->screen().dump();
  EXPECT_EQ(second->screen().find("HELD"), 0) << "the second received from the held port";

  // The second's going leaves the first's hold and settings alone.
  ASSERT_NO_FATAL_FAILURE(end(*second));
  EXPECT_TRUE(deviceLocked()) << "the second's exit released the first's lock";
  EXPECT_EQ(deviceSpeed(), B4800);
  EXPECT_EQ(unit_.heard(), std::string("\x00\x00\x01\x31", 4)) << "the second wrote to the port";

  ASSERT_NO_FATAL_FAILURE(end(*first));
  EXPECT_FALSE(deviceLocked()) << "the lock outlived the first";
  if (commandAvailable("/usr/bin/flock")) {
    EXPECT_EQ(flockCommand(unit_.devicePath()), 0) << "flock(1) still cannot take the device";
  }

  std::unique_ptr<PtyTerminal> third = start("third");
  ASSERT_TRUE(third->started());
  ASSERT_TRUE(third->waitForScreen(test::showsMainScreen, 20s)) << third->screen().dump();
  EXPECT_EQ(third->screen().text(1, 29, 5), "  1  ");
  EXPECT_EQ(unit_.pollsHeard(), 2);
  EXPECT_TRUE(deviceLocked());
}

}  // namespace
}  // namespace kl
