// The host serial port on real pseudo-terminals: a link named COM2 in a scratch working directory
// leads to the pty's slave side; the test plays the unit on the master side.
#include "device/host_serial.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "device/devices.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

namespace fs = std::filesystem;

// The part up to and including the colon is the port name, 4800 is the rate, and N,8,1 sets no
// parity, eight data bits and one stop bit. The name leads through the fixture's COM2 link to the
// pty.
constexpr const char* kSpec4800 = "COM2:4800,N,8,1,RS,CD0,DS0,CS0";

// Holds both ends of one pty and keeps the slave end open beside the port under test. That second
// descriptor lets a test read the tty's settings and exclusive flag before, during and after the
// port has the device open. Tests that replace the device go through unplug() and then
// plugInAgain(), which keep the two descriptors and the COM2 link in step.
class HostSerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[256] = {};
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    slavePath_ = name;
    // The link is relative, so it lands in the scratch directory only because the member
    // inScratch_ was constructed before SetUp runs.
    fs::create_symlink(slavePath_, "COM2");
  }
  void TearDown() override {
    // After unplug() without plugInAgain() the master is -1 and there is nothing left to close.
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

  // Terminal settings belong to the device and not to a descriptor, so reading them through slave_
  // shows what the port set through its own descriptor.
  termios slaveSettings() const {
    termios settings{};
    // EXPECT and not ASSERT, since a fatal assertion can only be used in a function that returns
    // void.
    EXPECT_EQ(::tcgetattr(slave_, &settings), 0);
    return settings;
  }

  void sendFromUnit(std::string_view bytes) const {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }

  // Gives back fewer than `count` bytes if two seconds pass first, so the caller's comparison
  // fails instead of the test hanging.
  std::string readAtUnit(size_t count) const {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd watch{master_, POLLIN, 0};
      if (::poll(&watch, 1, 50) <= 0) continue;
      char buffer[512];
      // Asking for no more than is still missing leaves surplus bytes in the pty, where a later
      // poll can find them. AWriteAddsNothing depends on this.
      const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - got.size()));
      if (n > 0) got.append(buffer, static_cast<size_t>(n));
    }
    return got;
  }

  // The pty hands bytes over in the background: wait until `count` have reached the port.
  static int32_t waitUntilWaiting(HostSerialPort& port, int32_t count) {
    int32_t waiting = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < deadline) {
      // An error ends the wait at once. The caller then sees a count lower than it expected, since
      // only the count comes back and not the error.
      if (port.bytesWaiting(waiting) != kNoError || waiting >= count) break;
      ::poll(nullptr, 0, 5);
    }
    return waiting;
  }

  // The unit goes away: the far side of the pty closes, which hangs up the slave and removes its
  // device node.
  void unplug() {
    ::close(master_);
    // Keeps TearDown from closing the same number a second time, by when it could belong to
    // another descriptor.
    master_ = -1;
  }

  // It comes back as a new pty behind the same COM2 link.
  void plugInAgain() {
    // The old slave still refers to the pty that hung up. It has to be closed before openpty
    // overwrites the member, or each round would leak a descriptor and upset the counts from
    // openDescriptors().
    if (slave_ >= 0) ::close(slave_);
    char name[256] = {};
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    slavePath_ = name;
    // Creating a symlink fails if the name exists, so the new link is made under a spare name and
    // renamed over COM2. This works both when the old link is still there and when a test has
    // removed it.
    fs::create_symlink(slavePath_, "COM2.new");
    fs::rename("COM2.new", "COM2");
  }

  // The descriptor used to list the directory is itself counted. It adds the same amount to each
  // call, so only differences between two counts mean anything.
  static size_t openDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
  }

  // The test runs in a scratch working directory, where the port names lead.
  test::ScratchDirectory scratch_;
  // Must stay below scratch_: its initializer uses scratch_.path(), and members are destroyed in
  // reverse order, so this one goes before the directory does.
  test::WorkingDirectory inScratch_{scratch_.path()};
  int master_ = -1;
  int slave_ = -1;
  std::string slavePath_;
};

std::string allByteValues() {
  std::string bytes;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop. The result includes zero, carriage return and the XON/XOFF characters, which a line in
  // cooked mode could swallow or change.
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  return bytes;
}

// --- Port names -----------------------------------------------------------------------------

TEST_F(HostSerialTest, PortNamesMapToALinkInTheWorkingDirectoryOrToTheStandardDevice) {
  // A plain file is enough here: the mapping asks only whether an entry of that name exists, and
  // whether it is a tty is settled in open().
  std::ofstream("COM5") << "not a tty";
  struct Case {
    const char* name;
    const char* path;
  };
  // An entry in the working directory wins; otherwise port N becomes /dev/ttyS(N-1), so COM7:
  // gives ttyS6. The number runs from 1 to 99 without sign or leading zero, the letters are upper
  // case, and exactly one colon ends the name. An empty path means the name was refused.
  const Case cases[] = {
      {"COM1:", "/dev/ttyS0"},
      {"COM2:", "COM2"},
      {"COM5:", "COM5"},
      {"COM7:", "/dev/ttyS6"},
      {"COM10:", "/dev/ttyS9"},
      {"COM99:", "/dev/ttyS98"},
      {"COM2", ""},
      {"/dev/ttyS0", ""},
      {"../x", ""},
      {"", ""},
      {"COM0:", ""},
      {"COM02:", ""},
      {"COM100:", ""},
      {"com2:", ""},
      {"COM:", ""},
      {"COM2::", ""},
      {"COMx:", ""},
      {" COM2:", ""},
      {"COM2:/etc/passwd", ""},
      {"COM-1:", ""},
      {"COM+1:", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(hostPathForPort(c.name), c.path) << '"' << c.name << '"';
  }
}

TEST_F(HostSerialTest, ALinkThatLeadsNowhereStillNamesThePortAndItsOpenFails) {
  // The link itself counts as the entry, even though its target is missing. If the mapping
  // followed the link, COM3: would fall through to /dev/ttyS2 and open a different device.
  fs::create_symlink("/nonexistent/tty", "COM3");
  EXPECT_EQ(hostPathForPort("COM3:"), "COM3");
  HostSerialPort port;
  EXPECT_EQ(port.open("COM3:4800,N,8,1,RS,CD0,DS0,CS0", 2048), kNoSuchDevice);
  EXPECT_FALSE(port.isOpen());
}

TEST_F(HostSerialTest, ANameOfAnotherFormIsNeverOpenedEvenWhenItIsAUsableTty) {
  // This link leads to a working tty, so a refusal can only come from the form of the name. The
  // expected code is kBadPortName, not one that blames the device.
  fs::create_symlink(slavePath_, "x");
  const std::string specs[] = {
      slavePath_ + ":4800,N,8,1,RS,CD0,DS0,CS0", "x:4800,N,8,1,RS,CD0,DS0,CS0",
      "./COM2:4800,N,8,1,RS,CD0,DS0,CS0",        "COM2",
      "COM24800,N,8,1,RS,CD0,DS0,CS0",           "",
  };
  for (const std::string& spec : specs) {
    HostSerialPort port;
    EXPECT_EQ(port.open(spec, 2048), kBadPortName) << spec;
    EXPECT_FALSE(port.isOpen()) << spec;
  }
}

// --- The spec string ------------------------------------------------------------------------

TEST(SerialSpecTest, TheLineOptionsParseAndOnlyThat) {
  struct Case {
    const char* spec;
    bool valid;
    const char* port;
    int baud;
  };
  // The options after the stop bits may be absent, and CS, DS and CD take a number, so CS1000
  // parses and CDx does not. A trailing comma counts as an empty option and fails. The rate has to
  // be plain digits; whether termios has such a rate is decided later, in open().
  const Case cases[] = {
      {"COM2:4800,N,8,1,RS,CD0,DS0,CS0", true, "COM2:", 4800},
      {"COM1:9600,N,8,1,RS,CD0,DS0,CS0", true, "COM1:", 9600},
      {"COM1:19200,N,8,1,RS,CD0,DS0,CS0", true, "COM1:", 19200},
      {"COM7:1200,N,8,1", true, "COM7:", 1200},
      {"COM2:4800,N,8,1,CS1000,DS500", true, "COM2:", 4800},
      {"COM2:,N,8,1,RS,CD0,DS0,CS0", false, "", 0},
      {"COM2:48x0,N,8,1,RS,CD0,DS0,CS0", false, "", 0},
      {"COM2:-4800,N,8,1,RS,CD0,DS0,CS0", false, "", 0},
      {"COM2:4800,E,8,1,RS,CD0,DS0,CS0", false, "", 0},
      {"COM2:4800,N,7,1,RS,CD0,DS0,CS0", false, "", 0},
      {"COM2:4800,N,8,2,RS,CD0,DS0,CS0", false, "", 0},
      {"COM2:4800,N,8,1,XX", false, "", 0},
      {"COM2:4800,N,8,1,CDx", false, "", 0},
      {"COM2:4800,N,8,1,", false, "", 0},
      {"COM2:4800", false, "", 0},
      {"COM24800,N,8,1,RS,CD0,DS0,CS0", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    SerialSpec parsed;
    ASSERT_EQ(parseSerialSpec(c.spec, parsed), c.valid) << c.spec;
    // The expected port and rate in the refused rows are only placeholders and are not compared.
    if (!c.valid) continue;
    EXPECT_EQ(parsed.portName, c.port) << c.spec;
    EXPECT_EQ(parsed.baud, c.baud) << c.spec;
  }
}

TEST_F(HostSerialTest, ARateTermiosDoesNotKnowOrAMalformedSpecLeavesThePortClosed) {
  // The first two specs are well formed and fail on the rate alone. Zero needs its own case
  // because termios does have a B0, which means hang up and not a speed. The third fails earlier,
  // on its parity and data bits.
  const std::pair<const char*, DeviceError> specs[] = {
      {"COM2:12345,N,8,1,RS,CD0,DS0,CS0", kUnsupportedRate},
      {"COM2:0,N,8,1,RS,CD0,DS0,CS0", kUnsupportedRate},
      {"COM2:4800,E,7,1,RS,CD0,DS0,CS0", kBadLineSettings},
  };
  const termios before = slaveSettings();
  for (const auto& [spec, reason] : specs) {
    HostSerialPort port;
    EXPECT_EQ(port.open(spec, 2048), reason) << spec;
    EXPECT_FALSE(port.isOpen()) << spec;
  }
  // Unchanged local flags show that the refusal came before raw mode was applied to the tty.
  EXPECT_EQ(slaveSettings().c_lflag, before.c_lflag);
}

// --- Settings -------------------------------------------------------------------------------

TEST_F(HostSerialTest, TheLineIsRawEightBitsNoParityNoFlowControlAtTheRequestedRate) {
  const std::pair<const char*, speed_t> rates[] = {
      {"4800", B4800}, {"9600", B9600}, {"19200", B19200}};
  for (const auto& [rate, speed] : rates) {
    // The port lives for one round only. Its destructor has to let go of the tty, or the open in
    // the next round would be refused.
    HostSerialPort port;
    ASSERT_EQ(port.open(std::string("COM2:") + rate + ",N,8,1,RS,CD0,DS0,CS0", 2048), kNoError);
    const termios t = slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), speed) << rate;
    EXPECT_EQ(cfgetispeed(&t), speed) << rate;
    EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    // CLOCAL makes the tty ignore the modem control lines, so a missing carrier does not matter,
    // and CREAD turns the receiver on.
    EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK), 0u);
    EXPECT_EQ(t.c_oflag & OPOST, 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u);
    // One byte and no timer: a blocking read would return as soon as a single byte is there.
    EXPECT_EQ(t.c_cc[VMIN], 1);
    EXPECT_EQ(t.c_cc[VTIME], 0);
  }
}

TEST_F(HostSerialTest, CloseRestoresTheTtysOwnSettings) {
  termios before = slaveSettings();
  // Gives the tty settings that open() is bound to change: cooked mode against raw, and 2400
  // against 4800.
  before.c_lflag |= ICANON | ECHO;
  cfsetospeed(&before, B2400);
  cfsetispeed(&before, B2400);
  ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &before), 0);
  // Read back because tcsetattr reports success even if only some of the changes were made; the
  // comparison needs what the tty really holds.
  before = slaveSettings();

  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  // Without this check the test would also pass if open() had changed nothing.
  ASSERT_NE(slaveSettings().c_lflag, before.c_lflag);
  port.close();
  EXPECT_FALSE(port.isOpen());

  const termios after = slaveSettings();
  EXPECT_EQ(after.c_iflag, before.c_iflag);
  EXPECT_EQ(after.c_oflag, before.c_oflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&after), B2400);
  // Compares all the control characters in one go. The explicit length NCCS matters because some
  // of them are zero.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(after.c_cc), NCCS),
            std::string(reinterpret_cast<const char*>(before.c_cc), NCCS));
}

#ifdef TIOCGEXCL
TEST_F(HostSerialTest, TheTtyIsExclusiveWhileOpenAndReleasedOnClose) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  int exclusive = 0;
  // The flag belongs to the tty, so it can be read through slave_, which was opened before the
  // port set it.
  ASSERT_EQ(::ioctl(slave_, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 1);
  port.close();
  ASSERT_EQ(::ioctl(slave_, TIOCGEXCL, &exclusive), 0);
  EXPECT_EQ(exclusive, 0);
}
#endif

// --- Bytes ----------------------------------------------------------------------------------

TEST_F(HostSerialTest, EveryByteValueCrossesUnchangedBothWays) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  const std::string bytes = allByteValues();

  sendFromUnit(bytes);
  // readBytes() takes only what has already arrived, so reading before all 256 bytes are in could
  // come up short.
  ASSERT_EQ(waitUntilWaiting(port, 256), 256);
  std::string got;
  ASSERT_EQ(port.readBytes(256, got), kNoError);
  EXPECT_EQ(got, bytes);
  // Starts at -1 so that the zero below must have been written by the call.
  int32_t waiting = -1;
  EXPECT_EQ(port.bytesWaiting(waiting), kNoError);
  EXPECT_EQ(waiting, 0);

  ASSERT_EQ(port.writeBytes(bytes), kNoError);
  EXPECT_EQ(readAtUnit(256), bytes);
}

TEST_F(HostSerialTest, AReadTakesExactlyWhatIsAskedAndNoMoreThanIsWaiting) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  sendFromUnit("0123456789");
  ASSERT_EQ(waitUntilWaiting(port, 10), 10);

  std::string got;
  ASSERT_EQ(port.readBytes(4, got), kNoError);
  EXPECT_EQ(got, "0123");
  int32_t waiting = 0;
  ASSERT_EQ(port.bytesWaiting(waiting), kNoError);
  EXPECT_EQ(waiting, 6);
  // Six bytes are left of the ten after the first four were taken, so asking for 20 gives six,
  // without waiting for more. The string is replaced and not appended to. With nothing waiting,
  // the next read succeeds and gives an empty string.
  ASSERT_EQ(port.readBytes(20, got), kNoError);
  EXPECT_EQ(got, "456789");
  ASSERT_EQ(port.readBytes(5, got), kNoError);
  EXPECT_EQ(got, "");
}

TEST_F(HostSerialTest, AWriteAddsNothing) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  // The length is given because the string would otherwise end at its first zero byte, which here
  // is the very first one.
  ASSERT_EQ(port.writeBytes(std::string("\x00\x00\x01\x31", 4)), kNoError);
  ASSERT_EQ(port.writeBytes("\r\n"), kNoError);
  EXPECT_EQ(readAtUnit(6), std::string("\x00\x00\x01\x31\r\n", 6));
  // readAtUnit(6) stops at six bytes, so anything extra would still be in the pty and would wake
  // this poll.
  pollfd watch{master_, POLLIN, 0};
  EXPECT_EQ(::poll(&watch, 1, 50), 0) << "a byte more than was written";
}

TEST_F(HostSerialTest, ALineThatNeverDrainsFailsTheWriteInsteadOfHanging) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  // Bounds how long the write may wait for room, and so how long this test takes.
  port.setDrainTimeout(std::chrono::milliseconds(100));
  // Nobody reads the far side, so the pty's buffers fill up.
  EXPECT_EQ(port.writeBytes(std::string(1 << 20, 'x')), kPortIoFailed);
  // A stalled write returns the same code as a hang-up, but the device is still there. The port
  // must not count as lost, or it would start trying to reopen.
  EXPECT_FALSE(port.isLost());
}

// --- Open and close -------------------------------------------------------------------------

TEST_F(HostSerialTest, OpeningAnOpenPortIsRefusedAndLeavesItExactlyAsItWas) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  const int descriptor = port.descriptor();
  sendFromUnit("abc");
  ASSERT_EQ(waitUntilWaiting(port, 3), 3);

  EXPECT_EQ(port.open("COM2:19200,N,8,1,RS,CD0,DS0,CS0", 0), kPortAlreadyOpen);
  EXPECT_EQ(port.open("COM1:4800,N,8,1,RS,CD0,DS0,CS0", 0), kPortAlreadyOpen);
  // Even a spec that cannot be parsed gives kPortAlreadyOpen, so the check for an open port comes
  // before the spec is looked at.
  EXPECT_EQ(port.open("nonsense", 0), kPortAlreadyOpen);

  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(port.descriptor(), descriptor);
  EXPECT_EQ(port.openedSpec(), kSpec4800);
  const termios t = slaveSettings();
  EXPECT_EQ(cfgetospeed(&t), B4800);
  std::string got;
  // The bytes that were waiting survive, so a refused open must not flush the input either.
  ASSERT_EQ(port.readBytes(3, got), kNoError);
  EXPECT_EQ(got, "abc");
}

TEST_F(HostSerialTest, ASecondPortCannotTakeTheDeviceUntilTheFirstClosesIt) {
  fs::create_symlink(slavePath_, "COM3");  // the same device under another name
  HostSerialPort first;
  ASSERT_EQ(first.open(kSpec4800, 2048), kNoError);

  HostSerialPort second;
  // The same path first, then the same device through another link: what is held is the device,
  // not its name.
  EXPECT_EQ(second.open(kSpec4800, 2048), kPortInUse);
  EXPECT_EQ(second.open("COM3:9600,N,8,1,RS,CD0,DS0,CS0", 2048), kPortInUse);
  EXPECT_FALSE(second.isOpen());
  // The refused open changed nothing of the first one's line.
  const termios t = slaveSettings();
  EXPECT_EQ(cfgetospeed(&t), B4800);
  ASSERT_EQ(first.writeBytes("ok"), kNoError);
  EXPECT_EQ(readAtUnit(2), "ok");

  first.close();
  EXPECT_EQ(second.open("COM3:9600,N,8,1,RS,CD0,DS0,CS0", 2048), kNoError);
  // And the first can come back after the second has let go, as the set-up screen's reopen does.
  second.close();
  EXPECT_EQ(first.open(kSpec4800, 2048), kNoError);
}

// What another kltest gets when it opens the port in a process of its own.
int16_t openInAnotherProcess(const char* spec) {
  // The child leaves through _exit, so it does not run the test program's exit handlers or tear
  // down the fixture it shares with the parent. The kernel closes its descriptors when it ends.
  const pid_t child = ::fork();
  if (child == 0) {
    HostSerialPort port;
    ::_exit(port.open(spec, 2048));
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // An exit status carries only the low eight bits, so the result is faithful for codes from 0 to
  // 255. A child killed by a signal gives -1.
  return WIFEXITED(status) ? static_cast<int16_t>(WEXITSTATUS(status)) : -1;
}

TEST_F(HostSerialTest, AnotherProcessCannotTakeTheDeviceWhileItIsHeld) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  EXPECT_EQ(openInAnotherProcess(kSpec4800), kPortInUse);
  port.close();
  EXPECT_EQ(openInAnotherProcess(kSpec4800), kNoError);
}

TEST_F(HostSerialTest, SomethingThatIsNotATtyIsRefused) {
  // A regular file, a character device that is no tty, and a directory. All three exist, so the
  // answer is kNotASerialDevice and not kNoSuchDevice.
  std::ofstream("COM4") << "plain file";
  fs::create_symlink("/dev/null", "COM6");
  fs::create_directory("COM8");
  for (const char* spec : {"COM4:4800,N,8,1,RS,CD0,DS0,CS0", "COM6:4800,N,8,1,RS,CD0,DS0,CS0",
                           "COM8:4800,N,8,1,RS,CD0,DS0,CS0"}) {
    HostSerialPort port;
    EXPECT_EQ(port.open(spec, 2048), kNotASerialDevice) << spec;
    EXPECT_FALSE(port.isOpen()) << spec;
  }
}

TEST_F(HostSerialTest, EveryOperationOnAClosedPortFailsWithoutEffect) {
  HostSerialPort port;
  port.close();
  // Nonzero and "stale" on purpose: a failing call must still reset its output, so that a caller
  // who overlooks the code does not use old data.
  int32_t waiting = 7;
  EXPECT_EQ(port.bytesWaiting(waiting), kPortNotOpen);
  EXPECT_EQ(waiting, 0);
  std::string got = "stale";
  EXPECT_EQ(port.readBytes(3, got), kPortNotOpen);
  EXPECT_EQ(got, "");
  EXPECT_EQ(port.writeBytes("abc"), kPortNotOpen);

  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  port.close();
  port.close();
  EXPECT_EQ(port.writeBytes("abc"), kPortNotOpen);
  pollfd watch{master_, POLLIN, 0};
  EXPECT_EQ(::poll(&watch, 1, 20), 0);
}

// --- Unplugged and plugged in again ---------------------------------------------------------

#ifdef TIOCGEXCL
bool isExclusive(int descriptor) {
  int exclusive = 0;
  EXPECT_EQ(::ioctl(descriptor, TIOCGEXCL, &exclusive), 0);
  return exclusive != 0;
}
#endif

TEST_F(HostSerialTest, ADeviceThatGoesAwayIsLetGoAndEveryOperationFailsAtOnce) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  // Far longer than the two seconds allowed below, so a write that waited for the lost device to
  // drain would fail the time check.
  port.setDrainTimeout(std::chrono::seconds(10));
  unplug();
  // Counted after the master is closed and before the port notices. The drop of exactly one
  // further down is therefore the port's own descriptor.
  const size_t descriptors = openDescriptors();

  const auto start = std::chrono::steady_clock::now();
  int32_t waiting = 7;
  std::string got = "stale";
  EXPECT_EQ(port.bytesWaiting(waiting), kPortIoFailed);
  EXPECT_EQ(waiting, 0);
  EXPECT_TRUE(port.isLost());
  EXPECT_EQ(port.readBytes(1, got), kPortIoFailed);
  EXPECT_EQ(got, "");
  EXPECT_EQ(port.writeBytes(std::string(1 << 16, 'x')), kPortIoFailed);
  EXPECT_EQ(port.bytesWaiting(waiting), kPortIoFailed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2))
      << "a lost port must not wait for anything";

  // Let go, so that the device can come back under its old name, yet open for the terminal: an
  // open is refused as for any open port.
  EXPECT_EQ(port.descriptor(), -1);
  EXPECT_EQ(openDescriptors(), descriptors - 1);
  EXPECT_TRUE(port.isOpen());
  EXPECT_EQ(port.open(kSpec4800, 2048), kPortAlreadyOpen);
  EXPECT_TRUE(port.isLost());
}

TEST_F(HostSerialTest, AHangUpSeenFromOutsideLosesAnOpenPortOnly) {
  HostSerialPort closed;
  // Losing applies only to an open port. A closed one must not gain a reopen time, or it would
  // later open a device nobody asked for.
  closed.markLost();
  EXPECT_FALSE(closed.isOpen());
  EXPECT_FALSE(closed.isLost());
  EXPECT_FALSE(closed.nextReopenAt());

  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  EXPECT_FALSE(port.nextReopenAt()) << "a port that works has nothing to retry";
  unplug();
  port.markLost();
  EXPECT_TRUE(port.isLost());
  EXPECT_EQ(port.descriptor(), -1);
  EXPECT_EQ(port.writeBytes("x"), kPortIoFailed);
}

TEST_F(HostSerialTest, TheDeviceComingBackBehindTheSameLinkIsReopenedAsItWasOpened) {
  const char* spec = "COM2:9600,N,8,1,RS,CD0,DS0,CS0";
  HostSerialPort port;
  ASSERT_EQ(port.open(spec, 2048), kNoError);
  const std::string hostPath = port.hostPath();
  const size_t descriptors = openDescriptors();
  // The clock is the test's own number handed to reopenIfDue(), so no real time has to pass
  // between tries.
  double now = 1000;
  // Gone and back again, more than once.
  for (int round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    unplug();
    int32_t waiting = 0;
    ASSERT_EQ(port.bytesWaiting(waiting), kPortIoFailed);
    ASSERT_TRUE(port.isLost());
    ASSERT_TRUE(port.nextReopenAt());
    ASSERT_LE(*port.nextReopenAt(), now) << "the first try is due at once";

    // The first try finds nothing and the next waits for its interval.
    EXPECT_FALSE(port.reopenIfDue(now));
    // A failed try at 1000 puts the next one at 1000 plus the interval. That is why the call at
    // 1000.5 does nothing, although the new device is there by then.
    EXPECT_EQ(port.nextReopenAt(), now + HostSerialPort::kReopenInterval);
    EXPECT_TRUE(port.isLost());

    // A new device behind the same name, in the tty's own cooked settings at another rate.
    plugInAgain();
    // The new pty gets settings unlike those of the first one, so the check after the final close
    // can tell whose settings were saved.
    termios cooked = slaveSettings();
    cooked.c_lflag |= ICANON | ECHO;
    cfsetospeed(&cooked, B2400);
    cfsetispeed(&cooked, B2400);
    ASSERT_EQ(::tcsetattr(slave_, TCSANOW, &cooked), 0);
    cooked = slaveSettings();

    EXPECT_FALSE(port.reopenIfDue(now + 0.5));
    EXPECT_EQ(cfgetospeed(&cooked), B2400);
    EXPECT_NE(slaveSettings().c_lflag & ICANON, 0u) << "tried before its time";
    now += HostSerialPort::kReopenInterval;
    ASSERT_TRUE(port.reopenIfDue(now));
    now += 10;

    EXPECT_FALSE(port.isLost());
    EXPECT_FALSE(port.nextReopenAt());
    EXPECT_EQ(port.openedSpec(), spec);
    EXPECT_EQ(port.hostPath(), hostPath);
    // The count balances over a round: the master and the port's descriptor go, the old slave is
    // closed, and then a new master, a new slave and the port's new descriptor are opened. A
    // higher number would mean the port leaked one.
    EXPECT_EQ(openDescriptors(), descriptors);
    const termios t = slaveSettings();
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL),
              static_cast<tcflag_t>(CS8 | CLOCAL));
    EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
#ifdef TIOCGEXCL
    EXPECT_TRUE(isExclusive(slave_));
#endif
    EXPECT_EQ(openInAnotherProcess(spec), kPortInUse) << "the lock is held again";

    // Bytes flow both ways on the new device.
    sendFromUnit("\x21");
    ASSERT_EQ(waitUntilWaiting(port, 1), 1);
    std::string got;
    ASSERT_EQ(port.readBytes(1, got), kNoError);
    EXPECT_EQ(got, "\x21");
    ASSERT_EQ(port.writeBytes("\x01\x04\x02Hi\x03"), kNoError);
    EXPECT_EQ(readAtUnit(6), "\x01\x04\x02Hi\x03");
  }
  // And the tty gets its own settings back at the end.
  port.close();
  const termios after = slaveSettings();
  // 2400 is the rate given to the replacement device, so each reopen has to save the settings of
  // the device it finds and not keep those from the first open.
  EXPECT_EQ(cfgetospeed(&after), B2400);
  EXPECT_NE(after.c_lflag & ICANON, 0u);
#ifdef TIOCGEXCL
  EXPECT_FALSE(isExclusive(slave_));
#endif
}

TEST_F(HostSerialTest, ADeviceThatGoesAwayRightAfterComingBackIsNotOpenedOverAndOver) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  unplug();
  port.markLost();
  // Zero is a time already past, so the next call to reopenIfDue() tries whatever clock value it
  // is given.
  EXPECT_EQ(port.nextReopenAt(), 0.0) << "the first loss tries at once";
  plugInAgain();
  ASSERT_TRUE(port.reopenIfDue(20));

  unplug();
  port.markLost();
  plugInAgain();
  // The successful try at 20 still counts for the spacing. Otherwise a device that keeps dropping
  // out would be opened again on each call.
  EXPECT_EQ(port.nextReopenAt(), 20 + HostSerialPort::kReopenInterval);
  EXPECT_FALSE(port.reopenIfDue(20.5));
#ifdef TIOCGEXCL
  EXPECT_FALSE(isExclusive(slave_)) << "tried again before its interval";
#endif
  // At 20.5 it was too early and at 21 it is due, so the test relies on an interval above half a
  // unit and no longer than one.
  EXPECT_TRUE(port.reopenIfDue(21));

  // A close and a new open by the operator start afresh.
  port.close();
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  unplug();
  port.markLost();
  // Had the earlier try still counted, this would be a time after 21 and not zero.
  EXPECT_EQ(port.nextReopenAt(), 0.0);
}

TEST_F(HostSerialTest, ALinkMissingForAWhileIsWaitedForAndNeverExchangedForTheStandardDevice) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  const std::string hostPath = port.hostPath();
  unplug();
  port.markLost();
  // The simulator removes its link when it stops and makes a new one when it starts again.
  fs::remove("COM2");
  // With the link gone the name now maps to the standard device. A reopen therefore has to use the
  // path remembered from the first open; mapping the name again could take an unrelated port.
  EXPECT_EQ(hostPathForPort("COM2:"), "/dev/ttyS1");
  EXPECT_FALSE(port.reopenIfDue(5));
  EXPECT_EQ(port.hostPath(), hostPath);
  EXPECT_TRUE(port.isLost());

  plugInAgain();
  EXPECT_TRUE(port.reopenIfDue(6));
  ASSERT_EQ(port.writeBytes("k"), kNoError);
  EXPECT_EQ(readAtUnit(1), "k");
}

TEST_F(HostSerialTest, ADeviceThatComesBackHeldByAnotherProgramIsLeftToItAndTriedAgainLater) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  unplug();
  port.markLost();
  plugInAgain();
  HostSerialPort other;
  ASSERT_EQ(other.open("COM2:19200,N,8,1,RS,CD0,DS0,CS0", 2048), kNoError);

  // The try finds the device held and fails, but it still counts, so the next one waits for its
  // interval from 50.
  EXPECT_FALSE(port.reopenIfDue(50));
  EXPECT_TRUE(port.isLost());
  termios t = slaveSettings();
  EXPECT_EQ(cfgetospeed(&t), B19200) << "the other program's line was touched";
  ASSERT_EQ(other.writeBytes("ok"), kNoError);
  EXPECT_EQ(readAtUnit(2), "ok");

  other.close();
  // The device is free by now, but the interval from the failed try has not passed, so it is not
  // taken until 51.
  EXPECT_FALSE(port.reopenIfDue(50.5));
  EXPECT_TRUE(port.reopenIfDue(51));
  t = slaveSettings();
  EXPECT_EQ(cfgetospeed(&t), B4800);
}

TEST_F(HostSerialTest, ClosingALostPortEndsItsTriesAndAnyPortOpensAfterwardsAsUsual) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  unplug();
  port.markLost();
  port.close();
  EXPECT_FALSE(port.isOpen());
  EXPECT_FALSE(port.isLost());
  EXPECT_FALSE(port.nextReopenAt());
  int32_t waiting = 0;
  EXPECT_EQ(port.bytesWaiting(waiting), kPortNotOpen);
  port.close();

  plugInAgain();
  // A time far past any interval, so the refusal shows that no try is pending and not merely that
  // it is too early.
  EXPECT_FALSE(port.reopenIfDue(1e6));
  EXPECT_FALSE(port.isOpen());
#ifdef TIOCGEXCL
  EXPECT_FALSE(isExclusive(slave_)) << "a closed port took the device back";
#endif

  // Another port, as the set-up screen opens it: a different device at another rate.
  int otherMaster = -1;
  int otherSlave = -1;
  char otherName[256] = {};
  ASSERT_EQ(::openpty(&otherMaster, &otherSlave, otherName, nullptr, nullptr), 0);
  fs::create_symlink(otherName, "COM3");
  // Opens the same port object that was lost and closed, so nothing of the old path, rate or lost
  // state may carry over.
  ASSERT_EQ(port.open("COM3:19200,N,8,1,RS,CD0,DS0,CS0", 2048), kNoError);
  termios t{};
  ASSERT_EQ(::tcgetattr(otherSlave, &t), 0);
  EXPECT_EQ(cfgetospeed(&t), B19200);
  ASSERT_EQ(port.writeBytes("3"), kNoError);
  char byte = 0;
  pollfd watch{otherMaster, POLLIN, 0};
  // One descriptor is ready within two seconds, which keeps the read below from blocking for good
  // if nothing was sent.
  ASSERT_EQ(::poll(&watch, 1, 2000), 1);
  ASSERT_EQ(::read(otherMaster, &byte, 1), 1);
  EXPECT_EQ(byte, '3');
  port.close();
  ::close(otherMaster);
  ::close(otherSlave);

  // Or the same name once more, now on the device that came back.
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  ASSERT_EQ(port.writeBytes("2"), kNoError);
  EXPECT_EQ(readAtUnit(1), "2");
}

TEST_F(HostSerialTest, APortThatCouldNotBeOpenedIsNotLostAndNeverTriesByItself) {
  fs::remove("COM2");
  fs::create_symlink("/nonexistent/tty", "COM2");
  HostSerialPort port;
  // Only a port that was once open can be lost. A failed first open leaves no path or spec to
  // retry, so the caller learns of it from the code alone.
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoSuchDevice);
  EXPECT_FALSE(port.isLost());
  EXPECT_FALSE(port.nextReopenAt());

  // The device appears afterwards; only the operator's open takes it.
  fs::remove("COM2");
  fs::create_symlink(slavePath_, "COM2");
  EXPECT_FALSE(port.reopenIfDue(1e6));
  EXPECT_FALSE(port.isOpen());
#ifdef TIOCGEXCL
  EXPECT_FALSE(isExclusive(slave_));
#endif
  EXPECT_EQ(port.open(kSpec4800, 2048), kNoError);
}

TEST_F(HostSerialTest, TheOpenedDeviceIsRememberedForAReopen) {
  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec4800, 2048), kNoError);
  // The remembered path is absolute and names the link, not the pty behind it. Had the link been
  // resolved at open, a reopen would look for the old device node and never find the new one.
  EXPECT_EQ(port.hostPath(), (scratch_.path() / "COM2").string());
  EXPECT_EQ(port.openedSpec(), kSpec4800);
}

}  // namespace
}  // namespace kl
