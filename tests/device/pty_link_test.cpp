/*
 * Opens pseudo-terminals behind symbolic links and plays the terminal at the other end, to check
 * what the owner of a link sees. Most tests follow one path: openPtyLink makes the link, the test
 * opens it by its path, then bytes, speeds or a close made on one side are looked for on the
 * other. waitForLinksOrControl ties this together, as it reports for each link, by its position in
 * the list, whether there is something to read or a close to handle. The control FIFO is watched
 * by the same wait and has its own tests for making, reading, replacing and removing it. A refused
 * open must leave no link behind and no foreign file changed.
 */
#include "device/pty_link.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/scratch_directory.h"

namespace kl {
namespace {

namespace fs = std::filesystem;

// A link made in a scratch directory, and the terminal's end of it opened through the link as
// kltest opens its port. Both go when the test ends.
struct PtyLinks : ::testing::Test {
  // Declared before path, whose initializer uses it: members are initialized in the order of their
  // declaration.
  test::ScratchDirectory scratch;
  std::string path = (scratch / "COM1").string();
  PtyLink link;
  int terminal = -1;

  void openTerminalSide() {
    // O_NOCTTY keeps the pseudo-terminal from becoming the controlling terminal of the test
    // program, and O_NONBLOCK lets a read without data return at once.
    terminal = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(terminal, 0);
  }
  void TearDown() override {
    if (terminal >= 0) ::close(terminal);
    // Also runs after tests that never opened the link or have closed it already, so closePtyLink
    // has to accept a link that is not open.
    closePtyLink(link);
  }
};

TEST_F(PtyLinks, TheLinkLeadsToAPseudoTerminalSetToTheGivenSpeed) {
  std::string error;
  ASSERT_TRUE(openPtyLink(link, path, 9600, error)) << error;
  EXPECT_TRUE(ptyLinkOpen(link));
  EXPECT_EQ(fs::read_symlink(path).string(), link.slavePath);
  EXPECT_EQ(ptyLineSpeed(link), 9600);
  openTerminalSide();
  EXPECT_TRUE(::isatty(terminal));
}

TEST_F(PtyLinks, TheSpeedTheTerminalSetsOnItsSideIsReported) {
  std::string error;
  ASSERT_TRUE(openPtyLink(link, path, 4800, error)) << error;
  openTerminalSide();
  termios tio{};
  // The current settings are read first so that the speed is the one thing that changes.
  ASSERT_EQ(::tcgetattr(terminal, &tio), 0);
  ::cfsetispeed(&tio, B19200);
  ::cfsetospeed(&tio, B19200);
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &tio), 0);
  // Both ends of a pseudo-terminal share one set of line settings, which is how the link's side
  // can see a speed set by the terminal.
  EXPECT_EQ(ptyLineSpeed(link), 19200);
}

TEST_F(PtyLinks, BytesGoBothWaysAndTheWaitSaysWhenTheTerminalHasWritten) {
  std::string error;
  ASSERT_TRUE(openPtyLink(link, path, 4800, error)) << error;
  openTerminalSide();

  // The -1 stands for no control FIFO. The outcome is ready even when the time runs out, so a
  // caller has to look at the flags to learn whether anything came.
  const LinkWait quiet = waitForLinksOrControl({&link}, -1, 0.01);
  EXPECT_EQ(quiet.outcome, LinkWaitOutcome::ready);
  EXPECT_FALSE(quiet.lineReadable.at(0)) << "nothing written yet: the wait ends at its time limit";

  // The length is given because the text starts with a zero byte. 0x03 is the usual interrupt
  // character and would not get through a line that is not raw.
  EXPECT_EQ(writeToPty(link, std::string("\x00\x02hi\x03\xff", 6)), 6u);
  char buffer[16];
  ASSERT_EQ(::read(terminal, buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), std::string("\x00\x02hi\x03\xff", 6)) << "raw: no translation";

  ASSERT_EQ(::write(terminal, "\x21\x01", 2), 2);
  const LinkWait woke = waitForLinksOrControl({&link}, -1, 5.0);
  EXPECT_EQ(woke.outcome, LinkWaitOutcome::ready);
  EXPECT_TRUE(woke.lineReadable.at(0));
  EXPECT_EQ(readFromPty(link), "\x21\x01");
  // An empty string, not an error or a wait, is the answer when there is nothing to read.
  EXPECT_EQ(readFromPty(link), "") << "nothing more waiting";
}

TEST_F(PtyLinks, TheWaitNamesTheLinkWrittenToAndTheLinkATerminalClosed) {
  std::string error;
  ASSERT_TRUE(openPtyLink(link, path, 4800, error)) << error;
  PtyLink other;
  const std::string otherPath = (scratch / "COM2").string();
  ASSERT_TRUE(openPtyLink(other, otherPath, 4800, error)) << error;
  openTerminalSide();
  const int otherTerminal = ::open(otherPath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(otherTerminal, 0);

  ASSERT_EQ(::write(otherTerminal, "x", 1), 1);
  const LinkWait written = waitForLinksOrControl({&link, &other}, -1, 5.0);
  // The flags follow the order of the list passed in, so the second one belongs to COM2.
  EXPECT_EQ(written.lineReadable, (std::vector<bool>{false, true}));
  EXPECT_EQ(readFromPty(other), "x");

  ::close(terminal);
  // Keeps TearDown from closing the same descriptor number a second time.
  terminal = -1;
  const LinkWait closed = waitForLinksOrControl({&link, &other}, -1, 5.0);
  EXPECT_EQ(closed.lineClosed.at(0), true);
  // This call is also what takes the close: after it, the next wait no longer reports the link as
  // closed.
  EXPECT_EQ(releaseStaleExclusive(link), ExclusiveAfterClose::notSet);
  EXPECT_EQ(waitForLinksOrControl({&link, &other}, -1, 0.01).lineClosed.at(0), false)
      << "the close was taken: the wait does not report it again";

  // Exclusive mode left behind by a terminal closed is cleared. (Whether another process still
  // holds the line is tested with the program: this process is the link's own.)
  ASSERT_EQ(::ioctl(otherTerminal, TIOCEXCL), 0);
  // Exclusive mode is a property of the terminal and not of the descriptor that set it, so the
  // link's side can see it.
  EXPECT_TRUE(ptyExclusive(other));
  ::close(otherTerminal);
  ASSERT_TRUE(waitForLinksOrControl({&link, &other}, -1, 5.0).lineClosed.at(1));
  EXPECT_EQ(releaseStaleExclusive(other), ExclusiveAfterClose::cleared);
  EXPECT_FALSE(ptyExclusive(other));
  // The fixture closes its own link only, so this second one is closed here.
  closePtyLink(other);
}

TEST_F(PtyLinks, EveryRateOfTheLineSpeedTableWorksBothWaysAndAnyOtherFailsTheOpen) {
  for (const int baud : {1200, 4800, 9600, 19200, 38400, 115200, 230400, 921600}) {
    std::string error;
    ASSERT_TRUE(openPtyLink(link, path, baud, error)) << baud << ": " << error;
    EXPECT_EQ(ptyLineSpeed(link), baud);
    // Closing removes the link, so the next rate can use the same path.
    closePtyLink(link);
  }
  // A standard-looking rate that is not in the table, zero and a negative number all have to be
  // refused before anything is created.
  for (const int baud : {14400, 0, -9600}) {
    std::string error;
    EXPECT_FALSE(openPtyLink(link, path, baud, error)) << baud;
    EXPECT_EQ(error, "unsupported baud rate " + std::to_string(baud));
    EXPECT_FALSE(ptyLinkOpen(link));
    // symlink_status looks at the link itself. A plain exists would follow it and miss one left
    // dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << "a link made for a rate refused";
  }
}

TEST_F(PtyLinks, ASpeedTheTerminalSetsOutsideTheTableIsNotKnown) {
  std::string error;
  ASSERT_TRUE(openPtyLink(link, path, 4800, error)) << error;
  openTerminalSide();
  termios tio{};
  ASSERT_EQ(::tcgetattr(terminal, &tio), 0);
  ::cfsetispeed(&tio, B0);
  ::cfsetospeed(&tio, B0);
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &tio), 0);
  // B0 is a valid setting for a terminal but no rate of the table, and 0 is the answer for such a
  // speed.
  EXPECT_EQ(ptyLineSpeed(link), 0);
}

TEST_F(PtyLinks, ALinkLeftDanglingIsReplacedAndAnythingElseAtThePathIsLeftAlone) {
  fs::create_symlink(scratch / "gone", path);
  std::string error;
  ASSERT_TRUE(openPtyLink(link, path, 4800, error)) << error;
  EXPECT_EQ(fs::read_symlink(path).string(), link.slavePath);
  closePtyLink(link);

  // Closing has removed the link, so this makes a regular file at the free path.
  ASSERT_TRUE(scratch.write("COM1", "a file of someone else's"));
  EXPECT_FALSE(openPtyLink(link, path, 4800, error));
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_FALSE(ptyLinkOpen(link));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path)));
}

TEST_F(PtyLinks, ClosingRemovesTheLinkButNotOneThatNowLeadsElsewhere) {
  std::string error;
  ASSERT_TRUE(openPtyLink(link, path, 4800, error)) << error;
  closePtyLink(link);
  EXPECT_FALSE(ptyLinkOpen(link));
  EXPECT_FALSE(fs::exists(fs::symlink_status(path)));

  ASSERT_TRUE(openPtyLink(link, path, 4800, error)) << error;
  // Someone else's link now has the name. Closing must compare where it leads with the link's own
  // slave path before removing it.
  fs::remove(path);
  fs::create_symlink("/dev/null", path);
  closePtyLink(link);
  EXPECT_EQ(fs::read_symlink(path).string(), "/dev/null");
}

TEST(ControlFifo, WhatIsWrittenToItWakesTheWaitAndIsReadWhole) {
  test::ScratchDirectory scratch;
  const std::string path = (scratch / "control").string();
  int fd = -1;
  std::string error;
  ASSERT_TRUE(makeControlFifo(path, fd, error)) << error;
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(fs::is_fifo(path));

  // A non-blocking open for writing fails when a FIFO has no reader, so success shows that fd is
  // open for reading.
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "silent on\nnoise 5\n", 18), 18);
  ::close(writer);
  // A link that is not open keeps its place in the list, so lineReadable still has an entry for
  // it.
  const PtyLink none;
  const LinkWait woke = waitForLinksOrControl({&none}, fd, 5.0);
  EXPECT_TRUE(woke.controlReadable);
  EXPECT_FALSE(woke.lineReadable.at(0)) << "no link to watch";
  // Both lines come back in one string, 10 and 8 bytes; splitting them is left to the caller.
  EXPECT_EQ(readControlFifo(fd), "silent on\nnoise 5\n");

  removeControlFifo(fd, path);
  EXPECT_FALSE(fs::exists(path));
}

TEST(ControlFifo, APathWhereNoFifoCanBeMadeIsReportedWithThePath) {
  test::ScratchDirectory scratch;
  ASSERT_TRUE(scratch.write("taken", ""));
  for (const fs::path& path : {scratch / "taken", scratch / "no-such-dir" / "control"}) {
    // Starts at a value other than -1, so the check below proves that the failed call set it.
    int fd = 7;
    std::string error;
    EXPECT_FALSE(makeControlFifo(path.string(), fd, error));
    EXPECT_EQ(fd, -1);
    EXPECT_NE(error.find(path.string()), std::string::npos) << error;
  }
}

// A klsim that was killed leaves its FIFO behind; nobody reads it, so the next one takes its
// place. A FIFO that another klsim still reads is left alone.
TEST(ControlFifo, AFifoNobodyReadsIsReplacedAndOneInUseIsLeftAlone) {
  test::ScratchDirectory scratch;
  const std::string path = (scratch / "control").string();
  // Made but not opened, which is the state a killed reader leaves behind.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  int fd = -1;
  std::string error;
  ASSERT_TRUE(makeControlFifo(path, fd, error)) << error;
  ASSERT_GE(fd, 0);
  const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "noise\n", 6), 6);
  ::close(writer);
  EXPECT_EQ(readControlFifo(fd), "noise\n");

  int second = 7;
  // The first descriptor is still open for reading, and that tells this FIFO from the abandoned
  // one above.
  EXPECT_FALSE(makeControlFifo(path, second, error));
  EXPECT_EQ(second, -1);
  EXPECT_NE(error.find(path), std::string::npos) << error;
  EXPECT_NE(error.find("in use"), std::string::npos) << error;
  EXPECT_TRUE(fs::is_fifo(path)) << "the first one's FIFO stays";

  removeControlFifo(fd, path);
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace kl
