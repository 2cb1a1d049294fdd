// The device services behind the console model: keyboard, bell, host display, serial port and
// clock. This interface is the one seam of the system: the host implementation talks to the real
// terminal, tty and system clock; the virtual one gives the tests a scripted unit and a virtual
// clock. Only src/device makes platform calls.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "device/exit_status.h"

namespace kl {

struct Console;

// Failure codes of the error trap; only zero and non-zero are ever tested.
enum DeviceError : int16_t {
  kNoError = 0,
  kPortNotOpen = 1,
  kPortUnavailable = 2,
  kPortAlreadyOpen = 3,
  kBadPortName = 4,
  kPortIoFailed = 5,
  kFileNotFound = 6,
  kReadPastEnd = 7,
  kBadConversion = 8,
  kFileWriteFailed = 9,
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
  virtual int16_t openSerial(std::string_view spec, int recordLength) = 0;
  virtual void closeSerial() = 0;
  virtual int16_t bytesWaiting(int32_t& count) = 0;
  virtual int16_t readBytes(int32_t count, std::string& bytes) = 0;
  virtual int16_t writeBytes(std::string_view bytes) = 0;

  // Seconds since local midnight, advancing in steps of one PC timer tick (about 1/18.2 s).
  virtual double secondsSinceMidnight() = 0;

  // Give the processor away until something a busy wait polls for may have changed: one of the
  // `wakeOn` sources is ready, or the clock's next tick when kWakeOnTick is set. Without
  // kWakeOnTick it has no time limit. The host display is brought up to date first.
  virtual void nap(const Console& console, unsigned wakeOn) = 0;
  // As nap, and over after `seconds` at the latest: for waits shorter than a clock tick. Only a
  // ready `wakeOn` source ends it sooner.
  virtual void napAtMost(const Console& console, unsigned wakeOn, double seconds) = 0;
};

}  // namespace kl
