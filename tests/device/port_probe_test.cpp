// The list of serial devices, run on a fixture tree: a /dev of links to pseudo-terminals, a
// sysfs that tells which ttyS have a UART, and a kernel lock table written by the test.
#include "device/port_probe.h"

#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "device/host_serial.h"
#include "support/port_fixtures.h"
#include "support/scratch_directory.h"

namespace kl {
namespace {

namespace fs = std::filesystem;
using test::LockHolder;
using test::OpenWatch;

// The master stays open for the whole test, because a pseudo-terminal's slave node disappears once
// its master is closed and the links of the tree would then lead nowhere.
struct Pty {
  int master = -1;
  int slave = -1;
  std::string path;
};

// The fixture builds the whole tree before each test, and roots_ points the listing at it. A test
// then changes one thing, such as the lock table or the COM2 link, and looks for the affected line
// in the report.
class PortProbe : public test::TempDirTest {
 protected:
  void SetUp() override {
    test::TempDirTest::SetUp();
    for (Pty& pty : ptys_) {
      char name[256] = {};
      ASSERT_EQ(::openpty(&pty.master, &pty.slave, name, nullptr, nullptr), 0);
      pty.path = name;
    }
    // The tree's path is absolute because it becomes part of the roots, and so of the device names
    // the listing prints.
    tree_ = (fs::current_path() / "tree").string();
    roots_.dev = tree_ + "/dev";
    roots_.sys = tree_ + "/sys";
    roots_.procLocks = tree_ + "/locks";
    roots_.lockDir = tree_ + "/lock";
    fs::create_directories(roots_.dev + "/serial/by-id");
    fs::create_directories(roots_.lockDir);
    // The target is relative to serial/by-id, so two steps up reach the dev directory. ttyUSB0
    // there is itself a link, and the listing is expected to show the pseudo-terminal at the end
    // of both.
    fs::create_symlink("../../ttyUSB0", roots_.dev + "/serial/by-id/usb-FTDI_FT232R-if00-port0");
    device("ttyUSB0", usb0());
    // ttyUSB10 and ttyUSB2 are there for the sorting: by number 2 comes before 10, while as text
    // "ttyUSB10" would come first. Both lead to the same pseudo-terminal, and each name still gets
    // its own line.
    device("ttyUSB10", usb10());
    device("ttyUSB2", usb10());
    device("ttyUSBx", usb10());                             // not numbered
    std::ofstream(roots_.dev + "/ttyUSB3") << "no device";  // not a character device
    device("ttyACM0", acm0());
    device("ttyS0", serial0());  // a UART, says sysfs
    device("ttyS1", serial0());  // none
    device("ttyS2", other());    // sysfs does not say, and TIOCGSERIAL fails on a pty
    // A dangling link: the name has the right form, but no device is behind it, so it is expected
    // to be left out.
    fs::create_symlink("/nonexistent/ttyS3", roots_.dev + "/ttyS3");
    // The type file decides for these two: a non-zero type gets ttyS0 listed, and 0 leaves ttyS1
    // out. ttyS2 gets no type file and is expected to be left out as well.
    uartType("ttyS0", "4");
    uartType("ttyS1", "0");
    // An empty lock table means that no device is held. Tests about holders overwrite this file.
    std::ofstream(roots_.procLocks) << "";
    // COM2 is a link in the working directory and is reported as ./COM2. COM1 has no such link, so
    // the report falls back to ttyS0 of the tree.
    fs::create_symlink(com2(), "COM2");
  }
  void TearDown() override {
    // The overrides are set by a call of their own and are not part of roots_, so they would carry
    // over into the next test if they were not emptied here.
    setPortDeviceOverrides("", "");
    for (Pty& pty : ptys_) {
      ::close(pty.master);
      ::close(pty.slave);
    }
    test::TempDirTest::TearDown();
  }

  void device(const std::string& name, const std::string& target) const {
    fs::create_symlink(target, roots_.dev + "/" + name);
  }
  void uartType(const std::string& name, const std::string& type) const {
    fs::create_directories(roots_.sys + "/class/tty/" + name);
    std::ofstream(roots_.sys + "/class/tty/" + name + "/type") << type << "\n";
  }
  // A line of the kernel's lock table for `device`.
  static std::string lockLine(int id, const std::string& kind, long pid,
                              const std::string& device) {
    // The lock table names a file by its file system and inode, hence st_dev and st_ino here, not
    // the st_rdev that ttyNumber needs. stat follows links, so the numbers are those of the device
    // node itself.
    struct stat node {};
    EXPECT_EQ(::stat(device.c_str(), &node), 0);
    char where[64];
    // Major and minor are in hexadecimal and the inode in decimal: inode 7 on file system 0:24
    // gives "00:18:7".
    std::snprintf(where, sizeof where, "%02x:%02x:%lu", major(node.st_dev), minor(node.st_dev),
                  static_cast<unsigned long>(node.st_ino));
    // With id 3, kind FLOCK and pid 42 the line reads "3: FLOCK  ADVISORY  WRITE 42 00:18:7 0
    // EOF". A kind of "-> FLOCK" gives the form the kernel uses for a waiting request.
    return std::to_string(id) + ": " + kind + "  ADVISORY  WRITE " + std::to_string(pid) + " " +
           where + " 0 EOF\n";
  }

  // One string for each pseudo-terminal, in the order of ptys_, so that two snapshots can be
  // compared with a single ==.
  struct Settings {
    std::vector<std::string> modes;
    bool operator==(const Settings&) const = default;
  };
  // Every pseudo-terminal's modes, speed and exclusive mode.
  Settings settings() const {
    Settings all;
    for (const Pty& pty : ptys_) {
      termios t{};
      EXPECT_EQ(::tcgetattr(pty.slave, &t), 0);
      // Stays 0 where TIOCGEXCL is not defined, so the comparison then says nothing about
      // exclusive mode.
      int exclusive = 0;
#ifdef TIOCGEXCL
      EXPECT_EQ(::ioctl(pty.slave, TIOCGEXCL, &exclusive), 0);
#endif
      all.modes.push_back(std::to_string(t.c_iflag) + " " + std::to_string(t.c_oflag) + " " +
                          std::to_string(t.c_cflag) + " " + std::to_string(t.c_lflag) + " " +
                          std::to_string(cfgetospeed(&t)) + " " + std::to_string(exclusive));
    }
    return all;
  }

  const std::string& usb0() const {
    return ptys_[0].path;
  }
  const std::string& usb10() const {
    return ptys_[1].path;
  }
  const std::string& acm0() const {
    return ptys_[2].path;
  }
  const std::string& serial0() const {
    return ptys_[3].path;
  }
  const std::string& other() const {
    return ptys_[4].path;
  }
  const std::string& com2() const {
    return ptys_[5].path;
  }

  // The index fixes the role, as the accessors above show. usb10 stands behind three names of the
  // tree, the others behind one each.
  Pty ptys_[6];
  std::string tree_;
  // The proc member keeps its default except in the test of the session's terminal, which points
  // it into the tree.
  PortProbeRoots roots_;
};

// The whole text is compared, so an extra line for ttyUSBx, ttyUSB3, ttyS1, ttyS2 or ttyS3 would
// fail the test just as a missing one would.
TEST_F(PortProbe, ListsTheDevicesAUserMayPickThenWhatCom1AndCom2StandFor) {
  const std::string dev = roots_.dev;
  EXPECT_EQ(listSerialPorts(roots_),
            dev + "/serial/by-id/usb-FTDI_FT232R-if00-port0 -> " + usb0() + "\n" +  //
                dev + "/ttyUSB0\n" +                                                //
                dev + "/ttyUSB2\n" +                                                //
                dev + "/ttyUSB10\n" +                                               //
                dev + "/ttyACM0\n" +                                                //
                dev + "/ttyS0\n" +                                                  //
                "COM1: " + dev + "/ttyS0 -> " + serial0() + ": ok\n" +              //
                "COM2: ./COM2 -> " + com2() + ": ok\n");
}

TEST_F(PortProbe, TheDevicesGivenForCom1AndCom2AreWhatTheNamesStandFor) {
  const std::string byId = roots_.dev + "/serial/by-id/usb-FTDI_FT232R-if00-port0";
  // The second path does not exist. It must be reported as missing even though ./COM2 is there and
  // works: an override is not passed over in favour of the link.
  setPortDeviceOverrides(byId, "/nonexistent/ttyUSB9");
  const std::string report = listSerialPorts(roots_);
  // The search text begins with a newline, so it matches only at the start of a line and not
  // inside another one.
  EXPECT_NE(report.find("\nCOM1: --com1 " + byId + " -> " + usb0() + ": ok\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\nCOM2: --com2 /nonexistent/ttyUSB9: no such device\n"), std::string::npos)
      << report;
}

TEST_F(PortProbe, AHeldDeviceIsReportedWithItsHolderAndNotOpened) {
  // The holder is given /dev/null and not the pseudo-terminal, so that its own open cannot be
  // counted by the watch on serial0.
  LockHolder holder("/dev/null");  // lives while the test looks; the table says what it holds
  // Of these lines just the third lock may make a device busy. The others check that the file is
  // matched, that a waiting request is skipped, that an unreadable line does not stop the reading,
  // and that the program's own lock on COM2 does not count.
  std::ofstream(roots_.procLocks, std::ios::trunc)
      << lockLine(1, "POSIX", 1, "/dev/null")           // another file
      << lockLine(2, "-> FLOCK", 1, serial0())          // waiting, not holding
      << "garbage\n"                                    //
      << lockLine(3, "FLOCK", holder.pid(), serial0())  //
      << lockLine(4, "FLOCK", ::getpid(), com2());      // this process: never a holder
  OpenWatch watch;
  ASSERT_TRUE(watch.watch(serial0()));
  const std::string report = listSerialPorts(roots_);
  EXPECT_NE(report.find("\nCOM1: " + roots_.dev + "/ttyS0 -> " + serial0() +
                        ": in use by another program (" + test::ownProcessName() + ", process " +
                        std::to_string(holder.pid()) + ")\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nCOM2: ./COM2 -> " + com2() + ": ok\n"), std::string::npos) << report;
  EXPECT_EQ(watch.opens(), 0) << "the held device was opened";
}

// An open-file-description lock belongs to no single process, and the kernel's table shows -1 as
// its pid. With nobody to name, COM1 is expected to stay "ok".
TEST_F(PortProbe, ALockWhoseHolderIsUnknownDoesNotMakeADeviceBusy) {
  std::ofstream(roots_.procLocks, std::ios::trunc) << lockLine(1, "OFDLCK", -1, serial0());
  EXPECT_NE(
      listSerialPorts(roots_).find("\nCOM1: " + roots_.dev + "/ttyS0 -> " + serial0() + ": ok\n"),
      std::string::npos);
}

TEST_F(PortProbe, TheProbeChangesNothingOnAnyDevice) {
  // Settings of their own, which an open that sets a line up would change.
  for (const Pty& pty : ptys_) {
    termios t{};
    ASSERT_EQ(::tcgetattr(pty.slave, &t), 0);
    // Line editing and echo are what a raw setup switches off, so together with the unusual speed
    // they would reveal an open that configures the line.
    t.c_lflag |= ICANON | ECHO;
    cfsetospeed(&t, B2400);
    cfsetispeed(&t, B2400);
    ASSERT_EQ(::tcsetattr(pty.slave, TCSANOW, &t), 0);
  }
  const Settings before = settings();
  listSerialPorts(roots_);
  EXPECT_EQ(settings(), before);
}

TEST_F(PortProbe, WhatCom1AndCom2CannotBeIsSaidAsTheOpenWouldSayIt) {
  // The fixture's link has to go first, since create_symlink fails on a name that exists.
  fs::remove("COM2");
  fs::create_symlink("/dev/tty", "COM2");
  fs::remove(roots_.dev + "/ttyS0");
  const std::string report = listSerialPorts(roots_);
  // With its link removed ttyS0 leads to nothing, so the line has no "->" part, unlike that of
  // COM2 below.
  EXPECT_NE(report.find("\nCOM1: " + roots_.dev + "/ttyS0: no such device\n"), std::string::npos)
      << report;
  EXPECT_NE(report.find("\nCOM2: ./COM2 -> /dev/tty: the terminal kltest runs in\n"),
            std::string::npos)
      << report;
}

// An open raises DTR and RTS, which resets some units: the listing opens no device at all, not
// even one whose UART sysfs does not tell, nor the ones COM1 and COM2 stand for.
TEST_F(PortProbe, TheListingOpensNoDevice) {
  OpenWatch watch;
  for (const Pty& pty : ptys_) ASSERT_TRUE(watch.watch(pty.path));
  const std::string report = listSerialPorts(roots_);
  // Shows that the listing did get as far as a verdict on COM2, so that the count of zero below
  // means something.
  EXPECT_NE(report.find("\nCOM2: ./COM2 -> " + com2() + ": ok\n"), std::string::npos) << report;
  EXPECT_EQ(watch.opens(), 0) << report;
}

// Who has a device open comes from /proc: another program is named, but the far side of a
// pseudo-terminal (klsim, holding its master and its slave) is no other program on the port.
TEST_F(PortProbe, AProgramWithTheDeviceOpenIsNamedButTheFarSideOfAPtyIsNot) {
  test::PtyFarSide farSide;
  ASSERT_FALSE(farSide.slavePath().empty());
  fs::remove("COM2");
  fs::create_symlink(farSide.slavePath(), "COM2");
  const std::string line = "\nCOM2: ./COM2 -> " + farSide.slavePath() + ": ";
  std::string report = listSerialPorts(roots_);
  // At this point the far side alone has the device open, with both of its ends, and that must not
  // count as use.
  EXPECT_NE(report.find(line + "ok\n"), std::string::npos) << report;

  // A second process now opens the slave, so the same line has to change from "ok" to the name and
  // pid of that process.
  LockHolder holder(farSide.slavePath(), test::Hold::exclusiveMode);
  ASSERT_TRUE(holder.locked());
  report = listSerialPorts(roots_);
  EXPECT_NE(report.find(line + "open in another program (" + test::ownProcessName() + ", process " +
                        std::to_string(holder.pid()) + ")\n"),
            std::string::npos)
      << report;
}

// The kernel's tty number of a device, as /proc/PID/stat gives it.
long ttyNumber(const std::string& device) {
  struct stat node {};
  EXPECT_EQ(::stat(device.c_str(), &node), 0);
  // st_rdev is the number of the device the node stands for; st_dev would be that of the file
  // system holding the node.
  const unsigned deviceMajor = major(node.st_rdev);
  const unsigned deviceMinor = minor(node.st_rdev);
  // The low eight bits of the minor come first, the major starts at bit 8 and the rest of the
  // minor at bit 20. Major 136, minor 5 gives 34821; minor 300 gives 44 + 34816 + 1048576 =
  // 1083436.
  return static_cast<long>((deviceMinor & 0xffu) | (deviceMajor << 8) |
                           ((deviceMinor & ~0xffu) << 12));
}

TEST_F(PortProbe, TheTerminalOfASessionIsNamedByItsLeaderFromTheProcessTable) {
  roots_.proc = tree_ + "/proc";
  // Writes the start of a stat line: pid, name in parentheses, state, parent, process group,
  // session, terminal. The session also serves as the process group.
  const auto process = [this](long pid, const std::string& name, long session, long tty) {
    fs::create_directories(roots_.proc + "/" + std::to_string(pid));
    std::ofstream(roots_.proc + "/" + std::to_string(pid) + "/stat")
        << pid << " (" << name << ") S 1 " << session << " " << session << " " << tty
        << " 0 4194560 0 0\n";
  };
  process(900, "sleep", 812, ttyNumber(com2()));    // of the session, not its leader
  // A leader is the process whose pid equals its session. Reading the name up to the first closing
  // parenthesis would give "my (sh" and shift the fields after it, so the last one has to be
  // found.
  process(812, "my (sh)", 812, ttyNumber(com2()));  // the leader; its name holds ") "
  process(700, "daemon", 700, 0);                   // no terminal
  process(650, "getty", 650, ttyNumber(usb0()));    // another terminal
  const std::string report = listSerialPorts(roots_);
  EXPECT_NE(report.find("\nCOM2: ./COM2 -> " + com2() +
                        ": the terminal of another session (my (sh), process 812)\n"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("\nCOM1: " + roots_.dev + "/ttyS0 -> " + serial0() + ": ok\n"),
            std::string::npos)
      << report;
}

TEST_F(PortProbe, ThePtyMultiplexerIsListedWithItsReason) {
  fs::remove("COM2");
  fs::create_symlink("/dev/ptmx", "COM2");
  const std::string report = listSerialPorts(roots_);
  // On some systems /dev/ptmx is itself a link, so the expected target is worked out and not
  // written down.
  EXPECT_NE(report.find("\nCOM2: ./COM2 -> " + deviceAfterLinks("/dev/ptmx") +
                        ": the pseudo-terminal multiplexer\n"),
            std::string::npos)
      << report;
}

}  // namespace
}  // namespace kl
