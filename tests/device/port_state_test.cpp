// The words for a port's failures and states, one format everywhere, and what the device
// services keep of the port's opens for the screens and the program's last line.
#include "device/port_state.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "device/virtual_devices.h"

namespace kl {
namespace {

// The port name is the part up to and including the colon, the same "COM2:" that keys portChecks
// and portStatus below.
constexpr const char* kSpec = "COM2:4800,N,8,1,RS,CD0,DS0,CS0";

// A diagnosis for COM2: with only the reason and the device filled in; a test adds the group,
// holder, rate or system error it needs. With kNoError it describes a port that has nothing wrong,
// and an empty device stands for one that is not known.
PortDiagnosis failure(DeviceError reason, std::string device = "/dev/ttyUSB0") {
  PortDiagnosis d;
  d.reason = reason;
  d.portName = "COM2:";
  d.device = std::move(device);
  return d;
}

TEST(PortWords, EveryReasonInOneFormat) {
  PortDiagnosis permission = failure(kPermissionDenied);
  permission.group = "dialout";
  PortDiagnosis held = failure(kPortInUse);
  held.holderPid = 812;
  held.holderName = "tio";
  // Copied while the name is still set, so it differs from held in the name alone and keeps
  // process 812.
  PortDiagnosis heldUnnamed = held;
  heldUnnamed.holderName.clear();
  PortDiagnosis rate = failure(kUnsupportedRate);
  rate.rate = "14400";
  PortDiagnosis system = failure(kPortUnavailable);
  // The text in brackets is the C library's message for this error number. Left unset, the
  // brackets disappear, as the case after it shows.
  system.systemError = EIO;
  PortDiagnosis badName = failure(kBadPortName, "");
  badName.portName = "LPT1:";
  struct Case {
    PortDiagnosis diagnosis;
    std::string said;
  };
  // Each line is the port name, the device and then the reason. Optional details come only from
  // fields that are set: without a group there is no advice, and without a holder no brackets.
  // With an empty device its part goes too, so "LPT1:" is followed directly by the reason.
  const Case cases[] = {
      {failure(kNoSuchDevice), "COM2: /dev/ttyUSB0: no such device"},
      {permission,
       "COM2: /dev/ttyUSB0: permission denied - add your user to the group dialout and log in "
       "again"},
      {failure(kPermissionDenied), "COM2: /dev/ttyUSB0: permission denied"},
      {held, "COM2: /dev/ttyUSB0: in use by another program (tio, process 812)"},
      {heldUnnamed, "COM2: /dev/ttyUSB0: in use by another program (process 812)"},
      {failure(kPortInUse), "COM2: /dev/ttyUSB0: in use by another program"},
      {failure(kNotASerialDevice), "COM2: /dev/ttyUSB0: not a serial device"},
      {failure(kOperatorTerminal, "/dev/pts/3"), "COM2: /dev/pts/3: the terminal kltest runs in"},
      {rate, "COM2: /dev/ttyUSB0: unsupported baud rate 14400"},
      {failure(kBadLineSettings), "COM2: /dev/ttyUSB0: unsupported line settings"},
      {system, "COM2: /dev/ttyUSB0: cannot be used (Input/output error)"},
      {failure(kPortUnavailable), "COM2: /dev/ttyUSB0: cannot be used"},
      {badName, "LPT1: not a port name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describePortFailure(c.diagnosis), c.said);
  }
}

TEST(PortWords, BytesFromTheFileSystemNeverReachTheScreenAsControls) {
  // Escape, newline and delete each become one question mark, while the printable "[2J" stays, so
  // the text keeps its length but can no longer steer the terminal. The holder's name gets the
  // same treatment as the path.
  PortDiagnosis d = failure(kPortInUse, "/tmp/\x1b[2J\n\x7f");
  d.holderPid = 5;
  d.holderName = "a\rb";
  EXPECT_EQ(describePortFailure(d),
            "COM2: /tmp/?[2J??: in use by another program (a?b, process 5)");
}

TEST(PortWords, TheSetupPageSaysTheDeviceAndWhetherItIsOpenFailedOrNotTriedYet) {
  using Known = PortStatus::Known;
  PortDiagnosis permission = failure(kPermissionDenied);
  permission.group = "dialout";
  struct Case {
    PortStatus status;
    std::string said;
  };
  // The port name is left out here, unlike in describePortFailure. A port not opened yet can still
  // carry a reason, found by a check rather than by an open, and it follows the bracketed note.
  // With no device the text starts at the note or at the reason.
  const Case cases[] = {
      {{Known::openNow, failure(kNoError)}, "/dev/ttyUSB0: OK"},
      {{Known::openFailed, failure(kNoSuchDevice)}, "/dev/ttyUSB0: no such device"},
      {{Known::notOpenedYet, failure(kNoError, "/dev/ttyS0")}, "/dev/ttyS0 (not opened yet)"},
      {{Known::notOpenedYet, permission},
       "/dev/ttyUSB0 (not opened yet): permission denied - add your user to the group dialout and "
       "log in again"},
      {{Known::notOpenedYet, failure(kBadPortName, "")}, "(not opened yet): not a port name"},
      {{Known::openFailed, failure(kBadPortName, "")}, "not a port name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describePortStatus(c.status), c.said);
  }
}

// --- What the device services keep, the virtual ones as the host ones ---------------------------

TEST(PortHistory, TheLastFailureStandsUntilAnOpenSucceedsAndEachNameKeepsItsOwn) {
  VirtualDevices dev;
  // portChecks holds what looking at a name tells without opening it, keyed by the name with its
  // colon. It supplies the device while no open has been tried.
  dev.portChecks["COM1:"] = failure(kNoError, "/dev/ttyS0");
  dev.portChecks["COM2:"] = failure(kNoError, "/dev/ttyUSB0");
  EXPECT_FALSE(dev.lastOpenFailure());
  EXPECT_EQ(dev.portStatus("COM2:").known, PortStatus::Known::notOpenedYet);
  EXPECT_EQ(dev.portStatus("COM2:").diagnosis.device, "/dev/ttyUSB0");

  // The device is left empty on purpose: the failure that is kept must get it from the portChecks
  // entry for COM2:.
  dev.openFailure = failure(kPermissionDenied, "");
  dev.openFailure.group = "dialout";
  EXPECT_EQ(dev.openSerial(kSpec, 2048), kPermissionDenied);
  ASSERT_TRUE(dev.lastOpenFailure());
  EXPECT_EQ(describePortFailure(*dev.lastOpenFailure()),
            "COM2: /dev/ttyUSB0: permission denied - add your user to the group dialout and log "
            "in again")
      << "the device comes from what the name leads to";
  EXPECT_EQ(dev.portStatus("COM2:"),
            (PortStatus{PortStatus::Known::openFailed, *dev.lastOpenFailure()}));
  EXPECT_FALSE(dev.portOpen());

  // A default diagnosis means no failure, so opens succeed again.
  dev.openFailure = {};
  EXPECT_EQ(dev.openSerial("COM1:9600,N,8,1,RS,CD0,DS0,CS0", 2048), kNoError);
  // Two memories are at work. The last failure is one for all ports, and COM1's success clears it;
  // the status is kept for each name, so COM2 still says that its own open failed.
  EXPECT_FALSE(dev.lastOpenFailure());
  EXPECT_EQ(dev.portStatus("COM1:").known, PortStatus::Known::openNow);
  EXPECT_EQ(describePortStatus(dev.portStatus("COM1:")), "/dev/ttyS0: OK");
  EXPECT_EQ(dev.portStatus("COM2:").known, PortStatus::Known::openFailed);

  // Closing takes COM1 back to not opened yet, not to failed. It is also needed before the next
  // open, which would otherwise return kPortAlreadyOpen.
  dev.closeSerial();
  EXPECT_EQ(dev.portStatus("COM1:").known, PortStatus::Known::notOpenedYet);
  EXPECT_EQ(dev.openSerial(kSpec, 2048), kNoError);
  dev.closeSerial();
  EXPECT_EQ(dev.portStatus("COM2:").known, PortStatus::Known::notOpenedYet)
      << "an open that succeeds forgets the name's failure";
}

TEST(PortHistory, AnOpenThatFindsThePortOpenIsNoFailure) {
  VirtualDevices dev;
  ASSERT_EQ(dev.openSerial(kSpec, 2048), kNoError);
  // The second open returns an error code, yet nothing is recorded: the port is still open and
  // usable, so a failure message would mislead.
  EXPECT_EQ(dev.openSerial(kSpec, 2048), kPortAlreadyOpen);
  EXPECT_FALSE(dev.lastOpenFailure());
  EXPECT_EQ(dev.portStatus("COM2:").known, PortStatus::Known::openNow);
}

TEST(PortHistory, TheOldSwitchFailsOpensAsAPortThatCannotBeUsed) {
  VirtualDevices dev;
  // This switch gives no diagnosis and there is no portChecks entry either, so the message has
  // neither device nor cause.
  dev.openFails = true;
  EXPECT_EQ(dev.openSerial(kSpec, 2048), kPortUnavailable);
  EXPECT_EQ(describePortFailure(*dev.lastOpenFailure()), "COM2: cannot be used");
}

TEST(PortFailureAtExit, SaidOnlyWhenTheRunNeverOpenedItsPort) {
  {
    VirtualDevices dev;
    EXPECT_EQ(portFailureAtExit(dev), "") << "nothing was tried";
  }
  {
    VirtualDevices dev;
    dev.openFailure = failure(kNoSuchDevice);
    // Both opens fail, yet the last line is said once, with the program's name in front.
    dev.openSerial(kSpec, 2048);
    dev.openSerial(kSpec, 128);
    EXPECT_EQ(portFailureAtExit(dev), "kltest: COM2: /dev/ttyUSB0: no such device");
  }
  {
    VirtualDevices dev;
    dev.openFailure = failure(kNoSuchDevice);
    dev.openSerial(kSpec, 2048);
    dev.openFailure = {};
    dev.openSerial(kSpec, 128);
    EXPECT_EQ(portFailureAtExit(dev), "") << "opened after the set-up screen";
  }
  {
    VirtualDevices dev;
    dev.openSerial(kSpec, 2048);
    dev.closeSerial();
    // This failure comes after a good open and is the latest one, so the exit line cannot rest on
    // lastOpenFailure() alone: it also depends on whether any open succeeded earlier in the run.
    dev.openFailure = failure(kPortInUse);
    dev.openSerial(kSpec, 128);
    EXPECT_EQ(portFailureAtExit(dev), "") << "the port was open once in this run";
  }
}

}  // namespace
}  // namespace kl
