#include "device/port_probe.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "device/host_serial.h"
#include "device/port_state.h"

namespace kl {

namespace {

namespace fs = std::filesystem;

// Links are followed at most this far, as the system itself does.
constexpr int kMostLinks = 40;
// The type TIOCGSERIAL and sysfs report for a port with no UART behind it.
constexpr int kNoUart = 0;
// Files of /proc and sysfs are read this much at a time: the lock table can be long.
constexpr size_t kReadPiece = 4096;

std::array<std::string, 2>& overrides() {
  static std::array<std::string, 2> given;
  return given;
}

std::string absolute(const std::string& path) {
  std::error_code ignored;
  const fs::path whole = fs::absolute(path, ignored);
  return whole.empty() ? path : whole.string();
}

// Hands each line of the regular file at `path` to `take` until it returns false. Plain reads in
// small pieces: the stream library would cost the resident terminal its locale machinery, and
// nothing but a regular file is read, so a FIFO put in the lock directory cannot block the probe.
template <typename Take>
void forEachLine(const std::string& path, Take take) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat node {};
  if (::fstat(fd, &node) == 0 && S_ISREG(node.st_mode)) {
    std::string pending;
    std::array<char, kReadPiece> piece{};
    bool more = true;
    while (more) {
      const ssize_t n = ::read(fd, piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      pending.append(piece.data(), static_cast<size_t>(n));
      size_t end = 0;
      while (more && (end = pending.find('\n')) != std::string::npos) {
        more = take(std::string_view(pending).substr(0, end));
        pending.erase(0, end + 1);
      }
    }
    if (more && !pending.empty()) take(std::string_view(pending));
  }
  ::close(fd);
}

std::string readFirstLine(const std::string& path) {
  std::string line;
  forEachLine(path, [&line](std::string_view first) {
    line = first;
    return false;
  });
  return line;
}

// The fields of `line` between runs of blanks.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> fields;
  constexpr std::string_view kBlanks = " \t";
  size_t start = line.find_first_not_of(kBlanks);
  while (start != std::string_view::npos) {
    const size_t end = std::min(line.find_first_of(kBlanks, start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = line.find_first_not_of(kBlanks, end);
  }
  return fields;
}

bool parseNumber(std::string_view text, long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

bool parseHex(std::string_view text, unsigned long& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::string processName(long pid, const std::string& proc = "/proc") {
  return readFirstLine(proc + "/" + std::to_string(pid) + "/comm");
}

bool processAlive(long pid) {
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Device numbers of the terminals that are never a serial port.
constexpr unsigned kTtyMajor = 4;  // tty0..tty63 are virtual terminals, ttyS0 is minor 64
constexpr unsigned kFirstSerialMinor = 64;
constexpr unsigned kAuxMajor = 5;  // /dev/tty 5:0, /dev/console 5:1, /dev/ptmx 5:2
constexpr unsigned kConsoleMinor = 1;
constexpr unsigned kPtmxMinor = 2;
// Unix 98 pseudo-terminal slaves, /dev/pts/N.
constexpr unsigned kFirstPtsMajor = 136;
constexpr unsigned kLastPtsMajor = 143;

// Whether this process has the device open on a descriptor other than `probing`: a port of its
// own holds it, which is in use, not left behind.
bool openHere(dev_t rdev, int probing) {
  std::error_code error;
  for (const fs::directory_entry& file : fs::directory_iterator("/proc/self/fd", error)) {
    long fd = -1;
    struct stat node {};
    if (!parseNumber(file.path().filename().string(), fd) || fd == probing) continue;
    if (::fstat(static_cast<int>(fd), &node) == 0 && S_ISCHR(node.st_mode) &&
        node.st_rdev == rdev) {
      return true;
    }
  }
  return false;
}

// Character devices that are terminals but never a serial port: refused by what they are.
DeviceError refusedTerminalKind(dev_t rdev) {
  if (major(rdev) == kTtyMajor && minor(rdev) < kFirstSerialMinor) return kVirtualTerminal;
  if (rdev == makedev(kAuxMajor, kConsoleMinor)) return kSystemConsole;
  if (rdev == makedev(kAuxMajor, kPtmxMinor)) return kPtyMultiplexer;
  return kNoError;
}

bool isPseudoTerminalSlave(dev_t rdev) {
  return major(rdev) >= kFirstPtsMajor && major(rdev) <= kLastPtsMajor;
}

// What a process's stat line tells of it: "812 (bash) S 1 812 812 34816 ...".
struct ProcessStat {
  long pid = 0;
  std::string name;  // the command name in parentheses, which may hold blanks and parentheses
  long session = 0;
  dev_t terminal = 0;  // the controlling terminal, 0 when none
};

bool parseProcessStat(std::string_view line, ProcessStat& parsed) {
  const size_t nameStart = line.find('(');
  const size_t nameEnd = line.rfind(')');
  if (nameStart == std::string_view::npos || nameEnd == std::string_view::npos ||
      nameEnd < nameStart) {
    return false;
  }
  // state, parent, process group, session, tty
  const std::vector<std::string_view> fields = fieldsOf(line.substr(nameEnd + 1));
  long tty = 0;
  const std::vector<std::string_view> lead = fieldsOf(line.substr(0, nameStart));
  if (lead.size() != 1 || !parseNumber(lead[0], parsed.pid) || fields.size() < 5 ||
      !parseNumber(fields[3], parsed.session) || !parseNumber(fields[4], tty)) {
    return false;
  }
  parsed.name = std::string(line.substr(nameStart + 1, nameEnd - nameStart - 1));
  const auto major = static_cast<unsigned>((tty >> 8) & 0xfff);
  const auto minor = static_cast<unsigned>((tty & 0xff) | ((tty >> 12) & 0xfff00));
  parsed.terminal = tty == 0 ? 0 : makedev(major, minor);
  return true;
}

// The controlling terminal from the kernel's own account of this process (0 when it has none).
dev_t controllingTerminal() {
  ProcessStat own;
  if (!parseProcessStat(readFirstLine("/proc/self/stat"), own)) return 0;
  return own.terminal;
}

// The processes of the process table, by their directories' names.
template <typename Visit>
void forEachProcess(const std::string& proc, Visit visit) {
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(proc, error)) {
    long pid = 0;
    if (parseNumber(entry.path().filename().string(), pid) && pid > 0) visit(pid);
  }
}

// The process whose session has `rdev` as its controlling terminal: the session's leader where
// it is seen, else any of its processes; 0 when it is no one's terminal.
ProcessStat sessionOfTerminal(dev_t rdev, const PortProbeRoots& roots) {
  ProcessStat found;
  forEachProcess(roots.proc, [&](long pid) {
    ProcessStat process;
    if (found.pid == found.session && found.pid != 0) return;
    if (!parseProcessStat(readFirstLine(roots.proc + "/" + std::to_string(pid) + "/stat"),
                          process) ||
        process.terminal != rdev) {
      return;
    }
    if (found.pid == 0 || process.pid == process.session) found = process;
  });
  return found;
}

struct OpenHolders {
  long pid = 0;  // another process that has the device open, 0 when none was seen
  std::string name;
  bool allSeen = true;  // every process's open files could be read
};

// The number of the pseudo-terminal whose master the open file `fd` of `pid` is, from its
// fdinfo ("tty-index:\t3"); -1 when it is none.
long ptyIndexOfMaster(long pid, const std::string& fd, const PortProbeRoots& roots) {
  long index = -1;
  forEachLine(roots.proc + "/" + std::to_string(pid) + "/fdinfo/" + fd, [&](std::string_view line) {
    constexpr std::string_view kKey = "tty-index:";
    if (line.substr(0, kKey.size()) != kKey) return true;
    const std::vector<std::string_view> fields = fieldsOf(line.substr(kKey.size()));
    if (fields.empty() || !parseNumber(fields[0], index)) index = -1;
    return false;
  });
  return index;
}

// Another process that has the device `rdev` open, from the process table's open files; this
// process is never one, nor the far side of a pseudo-terminal (the process holding its master,
// such as klsim, which keeps the slave open as well).
OpenHolders processesWithDeviceOpen(dev_t rdev, const PortProbeRoots& roots) {
  OpenHolders holders;
  const long self = ::getpid();
  const long ptyIndex = isPseudoTerminalSlave(rdev)
                            ? static_cast<long>((major(rdev) - kFirstPtsMajor) * 256 + minor(rdev))
                            : -1;
  forEachProcess(roots.proc, [&](long pid) {
    if (holders.pid != 0 || pid == self) return;
    const std::string dir = roots.proc + "/" + std::to_string(pid) + "/fd";
    std::error_code error;
    fs::directory_iterator files(dir, error);
    if (error) {
      // A process that ended meanwhile hides nothing; another user's does.
      if (error != std::errc::no_such_file_or_directory) holders.allSeen = false;
      return;
    }
    bool holdsDevice = false;
    bool holdsMaster = false;
    for (const fs::directory_entry& file : files) {
      struct stat node {};
      if (::stat(file.path().c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) continue;
      if (node.st_rdev == rdev) holdsDevice = true;
      if (ptyIndex >= 0 && node.st_rdev == makedev(kAuxMajor, kPtmxMinor) &&
          ptyIndexOfMaster(pid, file.path().filename().string(), roots) == ptyIndex) {
        holdsMaster = true;
      }
    }
    if (holdsDevice && !holdsMaster) {
      holders.pid = pid;
      holders.name = processName(pid, roots.proc);
    }
  });
  return holders;
}

// sysfs names the subsystem of a character device, so that a device that is no tty is refused
// without being opened. Where it does not say (a pseudo-terminal, no sysfs), the open tells.
bool sysfsSaysNoTty(dev_t rdev, const PortProbeRoots& roots) {
  const std::string link = roots.sys + "/dev/char/" + std::to_string(major(rdev)) + ":" +
                           std::to_string(minor(rdev)) + "/subsystem";
  std::error_code error;
  const fs::path subsystem = fs::read_symlink(link, error);
  return !error && subsystem.filename() != "tty";
}

// The holder of a lock on the node in the kernel's table: lines such as
// "1: FLOCK  ADVISORY  WRITE 812 00:05:1046 0 EOF" (device numbers in hex, the inode in decimal);
// "1: -> FLOCK ..." is a process waiting for the lock, not holding it.
long holderInLockLine(const struct stat& node, std::string_view line) {
  // id, kind, mode, access, pid, device:inode
  const std::vector<std::string_view> fields = fieldsOf(line);
  if (fields.size() < 6 || fields[1] == "->") return 0;
  const std::string_view where = fields[5];
  const size_t first = where.find(':');
  const size_t second = where.find(':', first + 1);
  if (first == std::string_view::npos || second == std::string_view::npos) return 0;
  unsigned long deviceMajor = 0;
  unsigned long deviceMinor = 0;
  long inode = 0;
  long pid = 0;
  if (!parseHex(where.substr(0, first), deviceMajor) ||
      !parseHex(where.substr(first + 1, second - first - 1), deviceMinor) ||
      !parseNumber(where.substr(second + 1), inode) || !parseNumber(fields[4], pid)) {
    return 0;
  }
  if (deviceMajor != major(node.st_dev) || deviceMinor != minor(node.st_dev) ||
      static_cast<ino_t>(inode) != node.st_ino) {
    return 0;
  }
  return pid > 0 && pid != ::getpid() ? pid : 0;
}

long holderFromLockTable(const struct stat& node, const std::string& table) {
  long holder = 0;
  forEachLine(table, [&](std::string_view line) {
    holder = holderInLockLine(node, line);
    return holder == 0;
  });
  return holder;
}

// The pid in a UUCP lock file, LCK..ttyUSB0, written in decimal; 0 unless that process lives.
long holderFromLockFile(const std::string& device, const PortProbeRoots& roots) {
  const std::string name = fs::path(device).filename().string();
  if (name.empty()) return 0;
  std::string text = readFirstLine(roots.lockDir + "/LCK.." + name);
  text.erase(0, text.find_first_not_of(' '));
  text.erase(std::min(text.find_first_not_of("0123456789"), text.size()));
  long pid = 0;
  if (!parseNumber(text, pid) || pid <= 0 || pid == ::getpid() || !processAlive(pid)) return 0;
  return pid;
}

bool heldExclusively([[maybe_unused]] int fd) {
#ifdef TIOCGEXCL
  int exclusive = 0;
  return ::ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
#else
  return false;
#endif
}

DeviceLook lookAtPort(std::string_view portName, const PortProbeRoots& roots) {
  DeviceLook look;
  const std::string path = hostPathForPort(portName, roots.dev);
  if (path.empty()) {
    look.diagnosis.reason = kBadPortName;
  } else {
    look = lookAtDevice(absolute(path), roots);
  }
  look.diagnosis.portName = std::string(portName);
  if (look.diagnosis.reason != kNoError) return look;
  if (::faccessat(AT_FDCWD, look.diagnosis.device.c_str(), R_OK | W_OK, AT_EACCESS) != 0) {
    look.diagnosis.systemError = errno;
    look.diagnosis.reason = reasonForOpenError(errno);
    if (look.diagnosis.reason == kPermissionDenied) {
      addPermissionAdvice(look.diagnosis, look.node);
    }
  }
  return look;
}

// ttyUSB10 after ttyUSB9.
bool namedBefore(const std::string& a, const std::string& b) {
  const size_t aStem = a.find_last_not_of("0123456789") + 1;
  const size_t bStem = b.find_last_not_of("0123456789") + 1;
  const int stems = a.compare(0, aStem, b, 0, bStem);
  if (stems != 0) return stems < 0;
  if (a.size() - aStem != b.size() - bStem) return a.size() - aStem < b.size() - bStem;
  return a < b;
}

// The device nodes in `dir` named `prefix` and a number.
std::vector<std::string> numberedDevices(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> names;
  std::error_code error;
  for (const fs::directory_entry& entry : fs::directory_iterator(dir, error)) {
    const std::string name = entry.path().filename().string();
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    if (name.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
    struct stat node {};
    if (::stat(entry.path().c_str(), &node) != 0 || !S_ISCHR(node.st_mode)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), namedBefore);
  return names;
}

// sysfs tells the UART type without opening the device. Where it does not, a port another
// program holds or the operator's terminal has a UART, or nobody would use it; of the rest
// nothing can be told without opening them, which the listing never does.
bool hasUart(const std::string& path, const std::string& name, const PortProbeRoots& roots) {
  long type = 0;
  if (parseNumber(readFirstLine(roots.sys + "/class/tty/" + name + "/type"), type)) {
    return type != kNoUart;
  }
  const DeviceError reason = lookAtDevice(path, roots).diagnosis.reason;
  return reason == kPortInUse || reason == kOperatorTerminal || reason == kSessionTerminal;
}

// "COM2: ./COM2 -> /dev/ttyUSB0: ok"
std::string portLine(int number, const PortProbeRoots& roots) {
  const std::string name = "COM" + std::to_string(number) + ":";
  const std::string path = hostPathForPort(name, roots.dev);
  const std::string& given = portDeviceOverride(number);
  std::string source = path;
  if (!given.empty()) {
    source = "--com" + std::to_string(number) + " " + given;
  } else if (!path.empty() && path.front() != '/') {
    source = "./" + path;
  }
  const std::string whole = absolute(path);
  const std::string device = deviceAfterLinks(whole);
  if (device != whole) source += " -> " + device;

  DeviceLook look = lookAtPort(name, roots);
  // What only an open could tell (exclusive mode) is told by who has the device open.
  if (look.diagnosis.reason == kNoError) {
    const OpenHolders holders = processesWithDeviceOpen(look.node.st_rdev, roots);
    if (holders.pid != 0) {
      look.diagnosis.reason = kOpenElsewhere;
      look.diagnosis.holderPid = static_cast<int>(holders.pid);
      look.diagnosis.holderName = holders.name;
    }
  }
  return name + " " + source + ": " + portReasonText(look.diagnosis);
}

}  // namespace

void setPortDeviceOverrides(std::string com1, std::string com2) {
  overrides()[0] = std::move(com1);
  overrides()[1] = std::move(com2);
}

const std::string& portDeviceOverride(int number) {
  static const std::string none;
  if (number < 1 || number > static_cast<int>(overrides().size())) return none;
  return overrides()[static_cast<size_t>(number - 1)];
}

std::string deviceAfterLinks(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) != nullptr) return resolved;
  fs::path current = path;
  for (int hop = 0; hop < kMostLinks; ++hop) {
    std::error_code error;
    if (!fs::is_symlink(fs::symlink_status(current, error)) || error) break;
    const fs::path target = fs::read_symlink(current, error);
    if (error) break;
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current.lexically_normal().string();
}

DeviceLook lookAtDevice(const std::string& path, const PortProbeRoots& roots) {
  DeviceLook look;
  PortDiagnosis& d = look.diagnosis;
  d.device = deviceAfterLinks(path);
  if (::stat(d.device.c_str(), &look.node) != 0) {
    d.systemError = errno;
    d.reason = reasonForOpenError(errno);
    return look;
  }
  const bool character = S_ISCHR(look.node.st_mode);
  if (character && isOperatorTerminal(look.node.st_rdev)) {
    d.reason = kOperatorTerminal;
  } else if (const DeviceError kind = character ? refusedTerminalKind(look.node.st_rdev) : kNoError;
             kind != kNoError) {
    d.reason = kind;
  } else if (!character || sysfsSaysNoTty(look.node.st_rdev, roots)) {
    d.reason = kNotASerialDevice;
  } else if (const ProcessStat session = sessionOfTerminal(look.node.st_rdev, roots);
             session.pid != 0) {
    // Another user's shell would take the poll bytes as typing.
    d.reason = kSessionTerminal;
    d.holderPid = static_cast<int>(session.pid);
    d.holderName = session.name;
  } else {
    findHolder(d, look.node, roots);
    if (d.holderPid > 0) d.reason = kPortInUse;
  }
  return look;
}

PortDiagnosis checkPortWithoutOpening(std::string_view portName, const PortProbeRoots& roots) {
  return lookAtPort(portName, roots).diagnosis;
}

int openLookedAtDevice(DeviceLook& look, const PortProbeRoots& roots) {
  PortDiagnosis& d = look.diagnosis;
  const int fd = ::open(d.device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) return fd;
  d.systemError = errno;
  d.reason = reasonForOpenError(errno);
  if (d.reason == kPermissionDenied) addPermissionAdvice(d, look.node);
  if (d.reason == kPortInUse) diagnoseExclusiveHold(d, look.node, roots);
  return -1;
}

DeviceError claimOpenedDevice(int fd, PortDiagnosis& diagnosis, const struct stat& node,
                              const PortProbeRoots& roots) {
  if (!::isatty(fd)) {
    diagnosis.reason = kNotASerialDevice;
  } else if (heldExclusively(fd)) {
    diagnoseExclusiveHold(diagnosis, node, roots, fd);
  } else if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    diagnosis.systemError = errno;
    diagnosis.reason = errno == EWOULDBLOCK ? kPortInUse : kPortUnavailable;
    if (diagnosis.reason == kPortInUse) findHolder(diagnosis, node, roots);
  }
  return diagnosis.reason;
}

DeviceError reasonForOpenError(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENXIO:
    case ENODEV:
    case EIO:  // a serial port with no UART behind it
      return kNoSuchDevice;
    case EACCES:
    case EPERM:
      return kPermissionDenied;
    case EBUSY:  // held in exclusive mode by another program
      return kPortInUse;
    default:
      return kPortUnavailable;
  }
}

void addPermissionAdvice(PortDiagnosis& diagnosis, const struct stat& node) {
  // Only a group that would let the user in is worth joining, and root's group never is.
  constexpr mode_t kGroupReadWrite = S_IRGRP | S_IWGRP;
  if (node.st_gid == 0 || (node.st_mode & kGroupReadWrite) != kGroupReadWrite) return;
  if (::getegid() == node.st_gid) return;
  std::vector<gid_t> groups(static_cast<size_t>(std::max(::getgroups(0, nullptr), 0)));
  const int count = ::getgroups(static_cast<int>(groups.size()), groups.data());
  groups.resize(static_cast<size_t>(std::max(count, 0)));
  if (std::find(groups.begin(), groups.end(), node.st_gid) != groups.end()) return;
  std::vector<char> buffer(16384);
  group entry{};
  group* found = nullptr;
  if (::getgrgid_r(node.st_gid, &entry, buffer.data(), buffer.size(), &found) != 0 ||
      found == nullptr || found->gr_name == nullptr) {
    return;
  }
  diagnosis.group = found->gr_name;
}

void findHolder(PortDiagnosis& diagnosis, const struct stat& node, const PortProbeRoots& roots) {
  long pid = holderFromLockTable(node, roots.procLocks);
  if (pid == 0) pid = holderFromLockFile(diagnosis.device, roots);
  if (pid == 0) return;
  diagnosis.holderPid = static_cast<int>(pid);
  diagnosis.holderName = processName(pid);
}

void diagnoseExclusiveHold(PortDiagnosis& diagnosis, const struct stat& node,
                           const PortProbeRoots& roots, int probing) {
  diagnosis.reason = kPortInUse;
  findHolder(diagnosis, node, roots);
  if (diagnosis.holderPid > 0 || openHere(node.st_rdev, probing)) return;
  const OpenHolders holders = processesWithDeviceOpen(node.st_rdev, roots);
  if (holders.pid != 0) {
    diagnosis.holderPid = static_cast<int>(holders.pid);
    diagnosis.holderName = holders.name;
  } else if (holders.allSeen || isPseudoTerminalSlave(node.st_rdev)) {
    diagnosis.reason = kHeldByEndedProgram;
  }
}

bool isOperatorTerminal(dev_t rdev) {
  // /dev/tty is the controlling terminal of whoever opens it.
  if (rdev == makedev(kAuxMajor, 0)) return true;
  for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    struct stat terminal {};
    if (::isatty(fd) && ::fstat(fd, &terminal) == 0 && S_ISCHR(terminal.st_mode) &&
        terminal.st_rdev == rdev) {
      return true;
    }
  }
  const dev_t controlling = controllingTerminal();
  return controlling != 0 && controlling == rdev;
}

std::string listSerialPorts() {
  return listSerialPorts(PortProbeRoots{});
}

std::string listSerialPorts(const PortProbeRoots& roots) {
  std::string report;
  std::vector<std::string> byId;
  std::error_code error;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(roots.dev + "/serial/by-id", error)) {
    if (entry.is_symlink(error)) byId.push_back(entry.path().string());
  }
  std::sort(byId.begin(), byId.end());
  for (const std::string& link : byId) report += link + " -> " + deviceAfterLinks(link) + "\n";
  for (const char* prefix : {"ttyUSB", "ttyACM"}) {
    for (const std::string& name : numberedDevices(roots.dev, prefix)) {
      report += roots.dev + "/" + name + "\n";
    }
  }
  for (const std::string& name : numberedDevices(roots.dev, "ttyS")) {
    const std::string path = roots.dev + "/" + name;
    if (hasUart(path, name, roots)) report += path + "\n";
  }
  report += portLine(1, roots) + "\n";
  report += portLine(2, roots) + "\n";
  return report;
}

}  // namespace kl
