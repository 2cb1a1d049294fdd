// The device services behind the console model: keyboard, bell, host display, serial port and
// clock. This interface is the one seam of the system: the host implementation talks to the real
// terminal, tty and system clock; the virtual one gives the tests a scripted unit and a virtual
// clock. Only src/device makes platform calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli/exit_status.h"

namespace kl {

struct Console;

// Failure codes of the error trap; the terminal only tests zero and non-zero, the words for a
// failed port open (device/port_state.h) tell them apart.
enum DeviceError : int16_t {
  kNoError = 0,
  kPortNotOpen = 1,
  kPortUnavailable = 2,  // a failure of the system the other codes do not name (see its errno)
  kPortAlreadyOpen = 3,
  kBadPortName = 4,
  kPortIoFailed = 5,
  kFileNotFound = 6,
  kReadPastEnd = 7,
  kBadConversion = 8,
  kFileWriteFailed = 9,
  kNoSuchDevice = 10,
  kPermissionDenied = 11,
  kPortInUse = 12,
  kNotASerialDevice = 13,
  kOperatorTerminal = 14,  // the terminal kltest itself runs in
  kUnsupportedRate = 15,
  kBadLineSettings = 16,
  kHeldByEndedProgram = 17,  // exclusive mode left behind by a holder that is gone
  kSessionTerminal = 18,     // the controlling terminal of a session (holderPid: its process)
  kSystemConsole = 19,
  kVirtualTerminal = 20,
  kPtyMultiplexer = 21,
  kOpenElsewhere = 22,  // a look without opening: another process has it open (holderPid)
};

// What a port name led to and why it cannot be, or could not be, opened.
struct PortDiagnosis {
  DeviceError reason = kNoError;  // kNoError: nothing stands against it
  std::string portName;           // "COM2:"
  std::string device;             // what the name leads to, links followed: "/dev/ttyUSB0"
  int systemError = 0;            // errno of the step that failed; 0 when none did
  std::string group;  // permission denied: the device's group, which would let the user in
  int holderPid = 0;  // in use, or its session's terminal: the program holding the device, 0 when
                      // not known
  std::string holderName;  // and its name, when known
  std::string rate;        // an unsupported rate, as asked for
  bool operator==(const PortDiagnosis&) const = default;
};

// What is known of a port name, as the set-up screen shows it.
struct PortStatus {
  enum class Known {
    openNow,      // it is the port open now
    openFailed,   // its last open failed, and none has succeeded since
    notOpenedYet  // what a look at its device without opening it finds
  };
  Known known = Known::notOpenedYet;
  PortDiagnosis diagnosis;
  bool operator==(const PortStatus&) const = default;
};

// A change of the serial port's state, as the device services notice it.
enum class PortState : uint8_t { opened, failed, lost, reopened };
struct PortChange {
  double at = 0;  // the monotonic clock
  PortState state = PortState::opened;
  std::string portName;  // "COM2:"
  std::string device;    // what the name leads to; empty when not known
  std::string reason;    // why an open failed, in the system's words
};

// What may end a nap early.
enum WakeOn : unsigned {
  kWakeOnKey = 1u << 0,
  kWakeOnSerial = 1u << 1,
  kWakeOnTick = 1u << 2,  // the clock's next tick; without it a nap has no time limit
};

// Thrown out of a nap when the host asks the program to end (SIGTERM, SIGHUP, SIGINT, and every
// other signal whose default would end it without a crash): the program ends with 128 + signal.
struct TerminationRequested {
  int signal = 0;
};

// Thrown when the host terminal cannot be used: a type that cannot address the cursor, or the
// operator leaving the notice of a window too small. The program ends with `exitStatus` and,
// once the terminal is back as it was, writes `message` (when there is one) to standard error.
struct TerminalUnusable {
  int exitStatus = kExitTerminalUnusable;
  std::string message;
};

class DeviceServices {
 public:
  virtual ~DeviceServices() = default;

  // Keyboard: the next key as in the key table (empty, one byte, or 0 and a scan code). Never
  // waits.
  virtual std::string pollKey() = 0;
  virtual void beep() = 0;
  // Bring the host display up to date with the model (cheap when nothing changed).
  virtual void present(const Console& console) = 0;

  // Serial port. Each returns kNoError or the failure code for the error trap.
  virtual DeviceError openSerial(std::string_view spec, int recordLength) = 0;
  virtual void closeSerial() = 0;
  virtual DeviceError bytesWaiting(int32_t& count) = 0;
  virtual DeviceError readBytes(int32_t count, std::string& bytes) = 0;
  virtual DeviceError writeBytes(std::string_view bytes) = 0;

  // What the port's opens came to, for the screens and the program's last word.
  // The last open that failed, unless an open has succeeded since.
  virtual std::optional<PortDiagnosis> lastOpenFailure() const = 0;
  // Whether any open has succeeded in this run.
  virtual bool portEverOpened() const = 0;
  // What is known of `portName`: open now, its last failed open, or else what a look at its
  // device finds without opening it.
  virtual PortStatus portStatus(std::string_view portName) = 0;

  // Seconds since local midnight, advancing in steps of one PC timer tick (about 1/18.2 s).
  virtual double secondsSinceMidnight() = 0;

  // Give the processor away until something a busy wait polls for may have changed: one of the
  // `wakeOn` sources is ready, or the clock's next tick when kWakeOnTick is set. Without
  // kWakeOnTick it has no time limit. The host display is brought up to date first.
  virtual void nap(const Console& console, unsigned wakeOn) = 0;
  // As nap, and over after `seconds` at the latest: for waits shorter than a clock tick. Only a
  // ready `wakeOn` source ends it sooner.
  virtual void napAtMost(const Console& console, unsigned wakeOn, double seconds) = 0;

  // A reading in seconds that only ever grows and is not cut into ticks: what the records time
  // with. Where no such clock is kept, the tick clock.
  virtual double monotonicSeconds() { return secondsSinceMidnight(); }
  // The device file a port name leads to (links followed), for the records; empty when not known.
  // The port changed state (device/devices.h PortChange): the host hands it to onPortChange, the
  // virtual devices keep it for the tests too. By default it goes nowhere.
  virtual void portChanged(const PortChange& change) { (void)change; }
  virtual std::string portDevice(std::string_view portName) const {
    (void)portName;
    return {};
  }
  // The device path a port name stands for, as given, before links are followed; empty when not
  // known.
  virtual std::string portPath(std::string_view portName) const {
    (void)portName;
    return {};
  }
};

}  // namespace kl
