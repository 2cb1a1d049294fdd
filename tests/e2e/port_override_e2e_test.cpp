// The devices given on the command line, end to end: --com2 DEVICE makes "COM2:" stand for that
// device in this run, ahead of ./COM2 in the working directory, and RFTST.CFG stays as it was;
// --list-ports names the devices given and leaves them as they were.
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/pty_terminal.h"
#include "support/pty_unit.h"
#include "support/pty_unit_fixture.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::PtyTerminal;
using test::PtyUnit;

// The unit behind the stable name a user gives, as /dev/serial/by-id has them; a decoy behind
// ./COM2.
class PortOverrideE2eTest : public test::PtyUnitTest<> {
 protected:
  PortOverrideE2eTest()
      : PtyUnitTest({"usb-Kestrel_Link_unit-if00-port0"},
                    {{"RFTST.CFG", test::configLine("COM2:", "4800", "2")}}) {}

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PtyUnitTest::SetUp());
    ASSERT_TRUE(decoy_.ready()) << decoy_.error();
    ASSERT_TRUE(decoy_.addLink(dir_ / "COM2"));
  }

  PtyTerminal::Options options(std::vector<std::string> arguments) const {
    PtyTerminal::Options o;
    o.workingDirectory = dir_.path().string();
    o.arguments = std::move(arguments);
    return o;
  }

  std::string byIdPath() const { return (dir_ / "usb-Kestrel_Link_unit-if00-port0").string(); }

  PtyUnit decoy_;
};

TEST_F(PortOverrideE2eTest, Com2GivenComesBeforeTheLinkInTheWorkingDirectory) {
  // Taken once SetUp has made both links and RFTST.CFG, so that they belong to the state compared
  // after the exit.
  const auto filesBefore = dir_.listing();
  PtyTerminal terminal(options({"--com2", byIdPath()}));
  ASSERT_TRUE(terminal.started()) << terminal.startError();

  // The poll proves that the port is already open, so the modes and the decoy's counters read
  // below describe a session under way.
  EXPECT_TRUE(unit_.waitForPolls(1, 20s)) << "the device given never heard the address poll";
  EXPECT_TRUE(terminal.waitForText("Who do you want to talk to today??", 20s))
      << terminal.screen().dump();
  // Read before the SIGTERM, because kltest puts the port's own settings back when it ends and the
  // 4800 rate would be gone.
  const termios modes = unit_.modesNow();
  EXPECT_EQ(cfgetospeed(&modes), B4800) << "the device given was not set to RFTST.CFG's rate";
  EXPECT_EQ(decoy_.opens(), 0) << "./COM2 was opened";
  EXPECT_EQ(decoy_.heard(), "");

  ASSERT_TRUE(terminal.signal(SIGTERM));
  const std::optional<int> status = terminal.waitForExit(10s);
  ASSERT_TRUE(status);
  // SIGTERM is 15 on Linux, so the status must be 143; WIFEXITED also rules out death by the
  // signal itself.
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + SIGTERM) << *status;
  EXPECT_EQ(dir_.listing(), filesBefore) << "RFTST.CFG or a link changed";
}

TEST_F(PortOverrideE2eTest, ListPortsNamesTheDevicesGivenAndLeavesThemAlone) {
  // The two options use both spellings, the value as a separate argument and the value after an
  // equals sign.
  PtyTerminal terminal(options({"--list-ports", "--com2", byIdPath(), "--com1=/dev/kl-none"}));
  ASSERT_TRUE(terminal.started()) << terminal.startError();
  // No signal is sent here: the listing has to end on its own within the time limit.
  const std::optional<int> status = terminal.waitForExit(20s);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;

  const std::string listing = terminal.output();
  EXPECT_NE(listing.find("COM1: --com1 /dev/kl-none: no such device"), std::string::npos)
      << listing;
  EXPECT_NE(listing.find("COM2: --com2 " + byIdPath()), std::string::npos) << listing;
  EXPECT_EQ(listing.find('\x1b'), std::string::npos) << "the listing started the screen";
  EXPECT_EQ(unit_.heard(), "");
  const termios now = unit_.modesNow();
  // The modes the pty was made with are the baseline for the comparisons after the run.
  const termios& made = unit_.modesMade();
  EXPECT_EQ(cfgetospeed(&now), cfgetospeed(&made));
  EXPECT_EQ(now.c_cflag, made.c_cflag);
  EXPECT_EQ(now.c_lflag, made.c_lflag);
  EXPECT_EQ(decoy_.opens(), 0) << "./COM2 was looked into though --com2 was given";
}

}  // namespace
}  // namespace kl
