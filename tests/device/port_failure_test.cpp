// Why a port open fails, on real devices: pseudo-terminals stand in for serial ports, child
// processes for the other programs that hold them, for a user without the device's group and for
// the terminal kltest runs in. Each failure must say which device and why, and a device that must
// not be opened must not be opened at all.
#include <fcntl.h>
#include <grp.h>
#include <pty.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "device/devices.h"
#include "device/host_serial.h"
#include "device/port_probe.h"
#include "device/port_state.h"
#include "support/ordinary_user.h"
#include "support/port_fixtures.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using test::inChild;
using test::LockHolder;
using test::OpenWatch;
using test::ownProcessName;

// SetUp links COM2 to the test's pseudo-terminal, so an open of this spec reaches device_ unless a
// test moves the link or sets an override.
constexpr const char* kSpec = "COM2:4800,N,8,1,RS,CD0,DS0,CS0";

// What an open of the spec in this process comes to, as the screens would say it.
std::string openAndDescribe(const char* spec) {
  HostSerialPort port;
  if (port.open(spec, 2048) == kNoError) return "opened";
  // Dereferenced unchecked: this relies on every failed open leaving a diagnosis behind.
  return describePortFailure(*port.lastOpenFailure());
}

class PortFailure : public test::TempDirTest {
 protected:
  void SetUp() override {
    // The base comes first because the COM2 link below is relative and has to land in the scratch
    // directory.
    test::TempDirTest::SetUp();
    char name[256] = {};
    ASSERT_EQ(::openpty(&master_, &slave_, name, nullptr, nullptr), 0);
    device_ = name;
    fs::create_symlink(device_, "COM2");
  }
  // Runs even when SetUp stopped at a failed assertion, hence the checks for descriptors that are
  // still -1. The overrides are not part of the fixture object, so they are cleared here or the
  // next test would inherit them.
  void TearDown() override {
    setPortDeviceOverrides("", "");
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
    test::TempDirTest::TearDown();
  }

  // Reads through slave_, open since SetUp, so looking at the settings adds no open that an
  // OpenWatch would count.
  termios deviceSettings() const {
    termios settings{};
    EXPECT_EQ(::tcgetattr(slave_, &settings), 0);
    return settings;
  }
  // Equal here means the same four flag words and the same output speed.
  static bool sameSettings(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && cfgetospeed(&a) == cfgetospeed(&b);
  }
  // Exclusive mode belongs to the tty and not to one descriptor, so asking through slave_ also
  // shows what another opener has set or cleared.
  bool deviceExclusive() const {
#ifdef TIOCGEXCL
    int exclusive = 0;
    EXPECT_EQ(::ioctl(slave_, TIOCGEXCL, &exclusive), 0);
    return exclusive != 0;
#else
    return false;
#endif
  }

  int master_ = -1;
  int slave_ = -1;
  std::string device_;
};

// --- The reason of each failure, and the device it names ---------------------------------------

TEST_F(PortFailure, EachFailureNamesThePortTheDeviceAfterTheLinksAndTheReason) {
  fs::create_symlink("/nonexistent/ttyUSB7", "COM3");
  fs::create_symlink("COM3", "COM4");  // a link to a link that leads nowhere
  std::ofstream("COM5") << "a plain file";
  fs::create_directory("COM6");
  fs::create_symlink("/dev/null", "COM7");
  // COM5 and COM6 are no links, so their messages are expected to give the absolute path inside
  // the scratch directory.
  const std::string here = fs::current_path().string();
  struct Case {
    std::string spec;
    DeviceError reason;
    std::string said;
  };
  // COM4 leads through COM3 to /nonexistent/ttyUSB7, and the message must name that last target
  // although it does not exist. /dev/null is a character device but no terminal, so a look at the
  // file type alone would let COM7 through. The rate is quoted as it was written, even when it is
  // no number. LPT1 has no device to name, so its message goes straight from the name to the
  // reason.
  const Case cases[] = {
      {"COM3:4800,N,8,1,RS,CD0,DS0,CS0", kNoSuchDevice,
       "COM3: /nonexistent/ttyUSB7: no such device"},
      {"COM4:4800,N,8,1,RS,CD0,DS0,CS0", kNoSuchDevice,
       "COM4: /nonexistent/ttyUSB7: no such device"},
      {"COM5:4800,N,8,1,RS,CD0,DS0,CS0", kNotASerialDevice,
       "COM5: " + here + "/COM5: not a serial device"},
      {"COM6:4800,N,8,1,RS,CD0,DS0,CS0", kNotASerialDevice,
       "COM6: " + here + "/COM6: not a serial device"},
      {"COM7:4800,N,8,1,RS,CD0,DS0,CS0", kNotASerialDevice, "COM7: /dev/null: not a serial device"},
      {"COM2:14400,N,8,1,RS,CD0,DS0,CS0", kUnsupportedRate,
       "COM2: " + device_ + ": unsupported baud rate 14400"},
      {"COM2:fast,N,8,1,RS,CD0,DS0,CS0", kUnsupportedRate,
       "COM2: " + device_ + ": unsupported baud rate fast"},
      {"COM2:4800,E,7,1", kBadLineSettings, "COM2: " + device_ + ": unsupported line settings"},
      {"LPT1:4800,N,8,1,RS,CD0,DS0,CS0", kBadPortName, "LPT1: not a port name"},
  };
  for (const Case& c : cases) {
    // A new port for each row, so the failure examined can only come from this row's open.
    HostSerialPort port;
    EXPECT_EQ(port.open(c.spec, 2048), c.reason) << c.spec;
    ASSERT_TRUE(port.lastOpenFailure()) << c.spec;
    EXPECT_EQ(port.lastOpenFailure()->reason, c.reason) << c.spec;
    EXPECT_EQ(describePortFailure(*port.lastOpenFailure()), c.said) << c.spec;
    EXPECT_FALSE(port.isOpen()) << c.spec;
  }
}

TEST_F(PortFailure, TheErrnoOfTheFailedStepIsKept) {
  fs::create_symlink("/nonexistent/tty", "COM3");
  HostSerialPort port;
  ASSERT_EQ(port.open("COM3:4800,N,8,1,RS,CD0,DS0,CS0", 2048), kNoSuchDevice);
  EXPECT_EQ(port.lastOpenFailure()->systemError, ENOENT);
  // The diagnosis keeps the colon of the port name, the same form that status and
  // checkPortWithoutOpening take.
  EXPECT_EQ(port.lastOpenFailure()->portName, "COM3:");
  EXPECT_EQ(port.lastOpenFailure()->device, "/nonexistent/tty");
}

// Opening is not harmless for every file type: on a FIFO it can wait for the other end, or release
// a writer that waits for a reader. The type therefore has to be found out from the path, before
// any open.
TEST_F(PortFailure, WhatIsNoCharacterDeviceIsRefusedWithoutBeingOpened) {
  std::ofstream("COM5") << "a plain file";
  ASSERT_EQ(::mkfifo("COM6", 0600), 0);
  // Set up after both files exist, since creating COM5 opens it too.
  OpenWatch watch;
  ASSERT_TRUE(watch.watch("COM5"));
  ASSERT_TRUE(watch.watch("COM6"));
  for (const char* spec : {"COM5:4800,N,8,1,RS,CD0,DS0,CS0", "COM6:4800,N,8,1,RS,CD0,DS0,CS0"}) {
    HostSerialPort port;
    EXPECT_EQ(port.open(spec, 2048), kNotASerialDevice) << spec;
  }
  EXPECT_EQ(watch.opens(), 0) << "a refused path was opened";
  // The watch does see an open.
  std::ifstream("COM5").close();
  EXPECT_EQ(watch.opens(), 1);
}

// --- Held by another program -------------------------------------------------------------------

TEST_F(PortFailure, ADeviceAnotherProgramHoldsIsNotOpenedAndTheHolderIsNamed) {
  // The holder has to take the device before the watch starts, or its own open would be counted
  // against the port.
  LockHolder holder(device_);
  ASSERT_TRUE(holder.locked());
  // Taken while the lock is already held, so a difference at the end can only come from the
  // refused open.
  const termios before = deviceSettings();
  OpenWatch watch;
  ASSERT_TRUE(watch.watch(device_));

  HostSerialPort port;
  ASSERT_EQ(port.open(kSpec, 2048), kPortInUse);
  const PortDiagnosis& failure = *port.lastOpenFailure();
  EXPECT_EQ(failure.holderPid, holder.pid());
  // The holder is a child of this test process and goes by the same process name.
  EXPECT_EQ(failure.holderName, ownProcessName());
  EXPECT_EQ(describePortFailure(failure), "COM2: " + device_ + ": in use by another program (" +
                                              ownProcessName() + ", process " +
                                              std::to_string(holder.pid()) + ")");
  EXPECT_EQ(watch.opens(), 0) << "the held device was opened";
  EXPECT_TRUE(sameSettings(deviceSettings(), before));
}

TEST_F(PortFailure, ADeviceInAnotherProgramsExclusiveModeIsInUse) {
  // The other program keeps the tty to itself without an advisory lock.
  ASSERT_EQ(::ioctl(slave_, TIOCEXCL), 0);
  const termios before = deviceSettings();
  HostSerialPort port;
  EXPECT_EQ(port.open(kSpec, 2048), kPortInUse);
  EXPECT_FALSE(port.isOpen());
  EXPECT_TRUE(sameSettings(deviceSettings(), before));
  // A failed open that tidied up with TIOCNXCL would strip the mode from the program that set it.
  EXPECT_TRUE(deviceExclusive()) << "the other program's exclusive mode was taken away";
  // With the mode gone the same port object must open: an earlier failure does not stick to it.
  ASSERT_EQ(::ioctl(slave_, TIOCNXCL), 0);
  EXPECT_EQ(port.open(kSpec, 2048), kNoError);
}

// klsim's pseudo-terminal, kept by a process of its own that holds both sides: a program that set
// exclusive mode on it and was killed leaves the mode behind, and the far side is not its holder.
TEST_F(PortFailure, ExclusiveModeThatOutlivedItsProgramIsSaidSoAndALiveHolderIsNamed) {
  test::PtyFarSide farSide;
  ASSERT_FALSE(farSide.slavePath().empty());
  fs::create_symlink(farSide.slavePath(), "COM4");
  const char* spec = "COM4:4800,N,8,1,RS,CD0,DS0,CS0";
  const std::string device = "COM4: " + farSide.slavePath() + ": ";
  // The baseline: the far side's process has the slave open, but an open descriptor without a lock
  // or exclusive mode is no hold.
  EXPECT_EQ(openAndDescribe(spec), "opened") << "the far side alone holds nothing";

  // This holder sets exclusive mode and takes no part in keeping the pseudo-terminal alive, so it
  // can end while the terminal stays.
  LockHolder holder(farSide.slavePath(), test::Hold::exclusiveMode);
  ASSERT_TRUE(holder.locked());
  EXPECT_EQ(openAndDescribe(spec), device + "in use by another program (" + ownProcessName() +
                                       ", process " + std::to_string(holder.pid()) + ")");
  // The far side still has the slave open, so the tty and its exclusive mode outlive the holder.
  // No living process can be named any more, and the reason changes from in use to held by a
  // program that has ended.
  holder.end();
  HostSerialPort port;
  EXPECT_EQ(port.open(spec, 2048), kHeldByEndedProgram);
  EXPECT_EQ(describePortFailure(*port.lastOpenFailure()),
            device + "held exclusively by a program that has ended");
  EXPECT_FALSE(port.isOpen());
}

// Another user's shell on a pseudo-terminal would take the poll bytes as typing.
TEST_F(PortFailure, TheTerminalOfASessionIsRefusedUnopenedWithItsProcess) {
  LockHolder shell(device_, test::Hold::sessionTerminal);
  ASSERT_TRUE(shell.locked());
  // Started only now, because the shell's process had to open the device to make it its terminal.
  OpenWatch watch;
  ASSERT_TRUE(watch.watch(device_));
  HostSerialPort port;
  EXPECT_EQ(port.open(kSpec, 2048), kSessionTerminal);
  EXPECT_EQ(describePortFailure(*port.lastOpenFailure()),
            "COM2: " + device_ + ": the terminal of another session (" + ownProcessName() +
                ", process " + std::to_string(shell.pid()) + ")");
  EXPECT_EQ(watch.opens(), 0) << "the session's terminal was opened";
  // Once the session is over it is no one's terminal, and a pseudo-terminal like any other.
  shell.end();
  EXPECT_EQ(port.open(kSpec, 2048), kNoError);
}

// An open can have effects of its own here: opening the multiplexer, for one, allocates a new
// pseudo-terminal. The refusal must therefore come from the device number that stat gives.
TEST_F(PortFailure, ConsolesVirtualTerminalsAndThePtyMultiplexerAreRefusedUnopened) {
  struct Case {
    const char* name;
    unsigned major;
    unsigned minor;
    DeviceError reason;
    const char* said;
  };
  // On Linux the virtual terminals are major 4, minors 0 to 63, so tty0 and tty63 are the two ends
  // of the range. Minor 64 is already ttyS0, a real serial port that must not be caught by the
  // same rule.
  const Case cases[] = {
      {"console", 5, 1, kSystemConsole, "the system console"},
      {"tty0", 4, 0, kVirtualTerminal, "a virtual terminal"},
      {"tty7", 4, 7, kVirtualTerminal, "a virtual terminal"},
      {"tty63", 4, 63, kVirtualTerminal, "a virtual terminal"},
      {"ptmx", 5, 2, kPtyMultiplexer, "the pseudo-terminal multiplexer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The nodes lie in the scratch directory, so a check for paths under /dev would not recognise
    // them.
    const std::string node = (fs::current_path() / c.name).string();
    // Making device nodes needs a privilege that ordinary users and many containers lack; the
    // whole test is then skipped, not failed.
    if (::mknod(node.c_str(), S_IFCHR | 0600, makedev(c.major, c.minor)) != 0) {
      GTEST_SKIP() << "device nodes cannot be made here: " << std::strerror(errno);
    }
    // On the first pass there is no COM3 yet; remove then returns false and does not throw.
    fs::remove("COM3");
    fs::create_symlink(node, "COM3");
    OpenWatch watch;
    ASSERT_TRUE(watch.watch(node));
    HostSerialPort port;
    EXPECT_EQ(port.open("COM3:4800,N,8,1,RS,CD0,DS0,CS0", 2048), c.reason);
    EXPECT_EQ(describePortFailure(*port.lastOpenFailure()), "COM3: " + node + ": " + c.said);
    EXPECT_EQ(watch.opens(), 0) << "refused, yet opened";
  }
}

// --- Permission ---------------------------------------------------------------------------------

// The device's group lets its members read and write, and the user is not one of them: root
// drops to nobody for the open, anyone else is the owner whom the mode leaves out.
TEST_F(PortFailure, PermissionDeniedNamesTheGroupThatWouldLetTheUserIn) {
  const bool root = ::geteuid() == 0;
  struct Case {
    mode_t mode;
    bool advice;
  };
  // Advice is given only where joining the group would really help. 0660 lets the group read and
  // write; 0600 gives it nothing; 0640 lets it read but not write, and a port needs both.
  const Case cases[] = {{0660, true}, {0600, false}, {0640, false}};
  // The user that root drops to must be able to pass through the scratch directory to follow the
  // COM2 link; otherwise the open would fail on the directory and not on the device.
  fs::permissions(fs::current_path(), fs::perms::owner_all | fs::perms::group_read |
                                          fs::perms::group_exec | fs::perms::others_read |
                                          fs::perms::others_exec);
  group* dialout = ::getgrnam("dialout");
  // Root also takes over the ownership, so that the user dropped to is neither owner nor group
  // member. Without a dialout group the device keeps the group it was created with, and the name
  // is looked up below either way.
  if (root && dialout != nullptr) {
    ASSERT_EQ(::chown(device_.c_str(), 0, dialout->gr_gid), 0);
  }
  struct stat node {};
  ASSERT_EQ(::stat(device_.c_str(), &node), 0);
  const group* owning = ::getgrgid(node.st_gid);
  ASSERT_NE(owning, nullptr);
  // Copied at once, as getgrgid returns storage that a later group lookup may overwrite.
  const std::string groupName = owning->gr_name;
  // A member of the group would rightly get no advice to join it, so the expectation below would
  // not hold. Both the supplementary groups and the effective group count, since getgroups need
  // not list the latter.
  if (!root) {
    gid_t groups[256];
    const int count = ::getgroups(256, groups);
    for (int i = 0; i < count; ++i) {
      if (groups[i] == node.st_gid) GTEST_SKIP() << "the user is in the device's group";
    }
    if (::getegid() == node.st_gid) GTEST_SKIP() << "the user is in the device's group";
  }

  // Without root the test user owns the device, and masking with 077 takes the owner bits away:
  // 0660 becomes 0060. The owner is then refused although the group bits would allow the open.
  for (const Case& c : cases) {
    // As the owner, the mode's owner bits are what count: none.
    ASSERT_EQ(::chmod(device_.c_str(), root ? c.mode : (c.mode & 077)), 0);
    const std::string advice =
        c.advice ? " - add your user to the group " + groupName + " and log in again" : "";
    // Root passes over permission bits, so the open has to be made as another user to be refused
    // at all.
    test::runAsOrdinaryUser([&] {
      EXPECT_EQ(openAndDescribe(kSpec), "COM2: " + device_ + ": permission denied" + advice)
          << std::oct << c.mode;
    });
  }
}

// --- The operator's own terminal ----------------------------------------------------------------

TEST_F(PortFailure, TheTerminalKltestRunsInIsNeverOpened) {
  // Compared at the end, when each child has tried the device: a refusal must leave no trace on
  // the operator's terminal.
  const termios before = deviceSettings();
  const std::string refused = "COM2: " + device_ + ": the terminal kltest runs in";
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    // Done in a child so that the test run keeps its own standard descriptors; the text comes back
    // for the comparison here. One descriptor at a time shows that any of the three is enough for
    // a refusal.
    EXPECT_EQ(inChild([this, fd] {
                ::dup2(slave_, fd);
                return openAndDescribe(kSpec);
              }),
              refused)
        << "the device on descriptor " << fd;
  }
  // The controlling terminal, though no standard descriptor is on it.
  EXPECT_EQ(inChild([this] {
              // All three standard descriptors go to /dev/null, so only the controlling terminal
              // can give the device away.
              const int none = ::open("/dev/null", O_RDWR);
              for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(none, fd);
              // The order matters: only a session leader without a controlling terminal can take
              // one, and setsid makes the child exactly that.
              if (::setsid() < 0 || ::ioctl(slave_, TIOCSCTTY, 0) != 0) {
                // Returned as text so that a failed setup shows up in the comparison as itself and
                // not as a wrong diagnosis.
                return std::string("cannot take the pseudo-terminal as controlling terminal");
              }
              return openAndDescribe(kSpec);
            }),
            refused);
  EXPECT_TRUE(sameSettings(deviceSettings(), before));
  EXPECT_FALSE(deviceExclusive());

  // /dev/tty is whatever terminal the opener has.
  fs::create_symlink("/dev/tty", "COM3");
  // The same answer is expected whether or not the test run has a controlling terminal, so it
  // cannot depend on opening /dev/tty.
  EXPECT_EQ(openAndDescribe("COM3:4800,N,8,1,RS,CD0,DS0,CS0"),
            "COM3: /dev/tty: the terminal kltest runs in");

  // Any other terminal is a port like any other.
  EXPECT_EQ(openAndDescribe(kSpec), "opened");
}

// --- What is kept for the screens ---------------------------------------------------------------

TEST_F(PortFailure, TheLastFailureIsKeptUntilAnOpenSucceedsAndEachNameKeepsItsOwn) {
  // The fixture's device moves to COM1 and COM2 leads nowhere, which gives one name that opens and
  // one that fails.
  fs::remove("COM2");
  fs::create_symlink("/nonexistent/tty", "COM2");
  fs::create_symlink(device_, "COM1");
  HostSerialPort port;
  EXPECT_FALSE(port.lastOpenFailure());
  EXPECT_FALSE(port.everOpened());
  ASSERT_EQ(port.open(kSpec, 2048), kNoSuchDevice);

  // A copy, because the later opens through the same port replace what it keeps as its last
  // failure.
  const PortDiagnosis failure = *port.lastOpenFailure();
  EXPECT_EQ(port.status("COM2:"), (PortStatus{PortStatus::Known::openFailed, failure}));
  // COM1 has not been tried, so its status comes from a look at the device: the link is resolved
  // and nothing stands in the way.
  const PortStatus com1 = port.status("COM1:");
  EXPECT_EQ(com1.known, PortStatus::Known::notOpenedYet);
  EXPECT_EQ(com1.diagnosis.device, device_);
  EXPECT_EQ(com1.diagnosis.reason, kNoError);

  // Another name opens: the failure of COM2 stays its own, the last failure is gone.
  ASSERT_EQ(port.open("COM1:4800,N,8,1,RS,CD0,DS0,CS0", 2048), kNoError);
  // Two records are kept apart: the last failure speaks of the latest open, whatever its name,
  // while status keeps a failure for each name until that name opens.
  EXPECT_FALSE(port.lastOpenFailure());
  EXPECT_TRUE(port.everOpened());
  EXPECT_EQ(port.status("COM1:").known, PortStatus::Known::openNow);
  EXPECT_EQ(port.status("COM1:").diagnosis.device, device_);
  EXPECT_EQ(port.status("COM2:").known, PortStatus::Known::openFailed);

  // Closed, COM1 is looked at again; COM2 opens once its device is there and forgets its failure.
  port.close();
  // Although everOpened was true before, a closed port goes back to notOpenedYet; the status tells
  // of the present and not of the past.
  EXPECT_EQ(port.status("COM1:").known, PortStatus::Known::notOpenedYet);
  fs::remove("COM2");
  fs::create_symlink(device_, "COM2");
  ASSERT_EQ(port.open(kSpec, 2048), kNoError);
  port.close();
  EXPECT_EQ(port.status("COM2:").known, PortStatus::Known::notOpenedYet);
}

TEST_F(PortFailure, ALookWithoutOpeningFindsWhatAnOpenWouldFindAndTouchesNothing) {
  fs::create_symlink("/nonexistent/tty", "COM3");
  const termios before = deviceSettings();
  OpenWatch watch;
  ASSERT_TRUE(watch.watch(device_));
  // This test has the device open itself through slave_, without a lock, and that must not count
  // as in use.
  EXPECT_EQ(checkPortWithoutOpening("COM2:").reason, kNoError);
  EXPECT_EQ(checkPortWithoutOpening("COM3:").reason, kNoSuchDevice);
  // The colon is part of the name; without it the name is refused, though a link called COM2
  // exists.
  EXPECT_EQ(checkPortWithoutOpening("COM2").reason, kBadPortName);
  EXPECT_EQ(watch.opens(), 0);
  {
    LockHolder holder(device_);
    ASSERT_TRUE(holder.locked());
    // Reading the count also resets it. The holder's open is used up here, so the 0 expected after
    // this block is about the looks alone.
    ASSERT_EQ(watch.opens(), 1) << "the holder's own open";
    const PortDiagnosis held = checkPortWithoutOpening("COM2:");
    EXPECT_EQ(held.reason, kPortInUse);
    EXPECT_EQ(held.holderPid, holder.pid());
  }
  EXPECT_EQ(watch.opens(), 0);
  EXPECT_TRUE(sameSettings(deviceSettings(), before));
}

TEST_F(PortFailure, ALiveProcessInAUucpLockFileHoldsTheDeviceAndADeadOneDoesNot) {
  fs::create_directory("lock");
  // With the kernel's lock table pointed at a path that does not exist, only the lock file can
  // name a holder. A table that cannot be read must not count as a failure.
  PortProbeRoots roots;
  roots.lockDir = (fs::current_path() / "lock").string();
  roots.procLocks = "/nonexistent/locks";
  // The lock file is named after the last part of the device path: for /dev/pts/5 it would be
  // LCK..5.
  const std::string lockFile = "lock/LCK.." + fs::path(device_).filename().string();
  {
    LockHolder holder("/dev/null");  // a process that lives while the test looks
    // The blanks before the number have to be skipped, as such lock files commonly pad the process
    // number.
    std::ofstream(lockFile) << "     " << holder.pid() << "\n";
    const PortDiagnosis held = checkPortWithoutOpening("COM2:", roots);
    EXPECT_EQ(held.reason, kPortInUse);
    EXPECT_EQ(held.holderPid, holder.pid());
    EXPECT_EQ(held.holderName, ownProcessName());
  }
  // Waiting for the child matters: until it is reaped it remains as a zombie, and its number would
  // still look alive. _exit keeps the child from running the test program's exit handlers.
  const pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  std::ofstream(lockFile, std::ios::trunc) << gone << "\n";
  EXPECT_EQ(checkPortWithoutOpening("COM2:", roots).reason, kNoError) << "a stale lock file";
  // Without a number there is no holder to check, so the file does not block the port.
  std::ofstream(lockFile, std::ios::trunc) << "not a pid\n";
  EXPECT_EQ(checkPortWithoutOpening("COM2:", roots).reason, kNoError);
}

// --- The devices given for COM1 and COM2 ---------------------------------------------------------

TEST_F(PortFailure, TheDevicesGivenForCom1AndCom2ComeBeforeTheLinksAndTheStandardDevices) {
  // COM1's link leads nowhere, so an open that succeeds proves that the given device came first.
  fs::create_symlink("/nonexistent/tty", "COM1");
  setPortDeviceOverrides(device_, "");
  EXPECT_EQ(hostPathForPort("COM1:"), device_);
  // An empty override means none, and COM2 falls back to its link, which is returned by name and
  // not resolved. COM3 has neither override nor link and gets the standard device, numbered from
  // 0: COM3 is ttyS2.
  EXPECT_EQ(hostPathForPort("COM2:"), "COM2");
  EXPECT_EQ(hostPathForPort("COM3:"), "/dev/ttyS2");
  HostSerialPort port;
  ASSERT_EQ(port.open("COM1:9600,N,8,1,RS,CD0,DS0,CS0", 2048), kNoError);
  EXPECT_EQ(port.hostPath(), device_);
  // Read through slave_ while the port is open: the 9600 of the spec must have reached the given
  // device.
  const termios settings = deviceSettings();
  EXPECT_EQ(cfgetospeed(&settings), B9600);
  port.close();

  // Each call replaces both overrides, so COM1 is back at its link. COM2's link still leads to a
  // working device, but a given device that is missing is reported and not passed over in favour
  // of the link.
  setPortDeviceOverrides("", "/nonexistent/ttyUSB3");
  EXPECT_EQ(hostPathForPort("COM1:"), "COM1");
  EXPECT_EQ(openAndDescribe(kSpec), "COM2: /nonexistent/ttyUSB3: no such device");
}

}  // namespace
}  // namespace kl
