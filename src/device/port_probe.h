// Looking at serial devices without disturbing them: what a port name stands for, why a device
// must not or cannot be opened, who holds it, and the list of the serial devices a user may pick.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "device/devices.h"

namespace kl {

// Where the host keeps what the probe reads; tests point them at a fixture tree.
struct PortProbeRoots {
  std::string dev = "/dev";
  std::string procLocks = "/proc/locks";  // the kernel's table of file locks and their holders
  std::string sys = "/sys";
  std::string lockDir = "/var/lock";  // UUCP lock files, LCK..ttyUSB0 holding the holder's pid
  std::string proc = "/proc";         // every process's stat (its terminal) and open files (fd/)
};

// The devices "COM1:" and "COM2:" stand for in this run, ahead of ./COMn and /dev/ttySn; an
// empty text leaves that name to those.
void setPortDeviceOverrides(std::string com1, std::string com2);
// The device given for port number `number`; empty when none was.
const std::string& portDeviceOverride(int number);

// The serial devices a user may pick, one a line: the /dev/serial/by-id links with their
// targets, ttyUSB*, ttyACM*, and the ttyS* with a UART behind them (as sysfs tells); then what
// COM1: and COM2: stand for in the working directory and "ok" or the reason each cannot be
// opened. It opens no device (an open raises DTR and RTS, which resets some units): existence,
// permission, holders, locks and the UART come from the file system, /proc and sysfs.
std::string listSerialPorts();
std::string listSerialPorts(const PortProbeRoots& roots);

// The device a path leads to, links followed; for a link that leads nowhere, where it points.
std::string deviceAfterLinks(const std::string& path);

// What a look at a device finds before anything opens it.
struct DeviceLook {
  PortDiagnosis diagnosis;  // `device` filled in; a reason when it must not or cannot be opened
  struct stat node {};      // the device's node, when it exists
};
// No such device, not a character device or not a tty (where sysfs tells without opening), the
// terminal kltest runs in, the system console, a virtual terminal, the pseudo-terminal
// multiplexer, the controlling terminal of a session (its process named), or in use (a lock on
// it held by another process). A pseudo-terminal that is no one's terminal passes.
DeviceLook lookAtDevice(const std::string& path, const PortProbeRoots& roots = {});
// As lookAtDevice, and whether this user may open it for reading and writing.
PortDiagnosis checkPortWithoutOpening(std::string_view portName, const PortProbeRoots& roots = {});

// Opens the device a look found, non-blocking for reading and writing and never as the
// controlling terminal; -1 with the reason (and the group or the holder) in the diagnosis.
int openLookedAtDevice(DeviceLook& look, const PortProbeRoots& roots = {});
// A device just opened: a tty, not held in exclusive mode by another program, and now under
// this process's advisory lock. kNoError, or the reason (with the holder where known) in
// `diagnosis` and no lock taken. Exclusive mode that no process holding the device open accounts
// for is kHeldByEndedProgram (a pseudo-terminal keeps it while its far side stays open).
DeviceError claimOpenedDevice(int fd, PortDiagnosis& diagnosis, const struct stat& node,
                              const PortProbeRoots& roots = {});

// The reason an open(2) of a device failed with `error`; kPortUnavailable for the others.
DeviceError reasonForOpenError(int error);
// For a permission refused: the device's group, when that group would let the user in.
void addPermissionAdvice(PortDiagnosis& diagnosis, const struct stat& node);
// For a device in use: the process holding a lock on `node` (the kernel's lock table), else the
// one named by a UUCP lock file for the device. This process is never the holder.
void findHolder(PortDiagnosis& diagnosis, const struct stat& node,
                const PortProbeRoots& roots = {});
// For a device held in exclusive mode (an open refused as busy, or TIOCGEXCL set on the
// descriptor `probing`, -1 when none): the reason kPortInUse with the holder named (its lock,
// else a process that has it open; this process itself, on another descriptor, is not named), or
// kHeldByEndedProgram when no process has it open and none could have hidden (a pseudo-terminal,
// whose mode outlives its holder, or every process's open files seen).
void diagnoseExclusiveHold(PortDiagnosis& diagnosis, const struct stat& node,
                           const PortProbeRoots& roots = {}, int probing = -1);
// Whether the device `rdev` is a terminal of this process: standard input, output or error,
// the controlling terminal, or /dev/tty, which always stands for the controlling terminal.
bool isOperatorTerminal(dev_t rdev);

}  // namespace kl
