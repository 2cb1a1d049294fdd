/*
 * Passes the terminal's calls on to the device services and console model held in the terminal
 * state. A device failure ends as a stored code, and the caller sees a zero or empty result or
 * none at all. Waits are loops that check first and then nap. The saved cursor and the timer start
 * have one slot each, so a second save or timed wait overwrites the first.
 */
#include "core/services.h"

#include <cmath>

#include "device/line_input.h"

namespace kl {

void trapError(TerminalState& ts, int16_t code) {
  // Success leaves an earlier code standing, so one test after several calls still finds a failure
  // among them.
  if (code != kNoError) ts.errorCode = code;
}

void openSerial(TerminalState& ts, std::string_view spec, int recordLength) {
  trapError(ts, ts.devices.openSerial(spec, recordLength));
}

void closeSerial(TerminalState& ts) {
  ts.devices.closeSerial();
}

int32_t bytesWaiting(TerminalState& ts) {
  int32_t count = 0;
  const int16_t error = ts.devices.bytesWaiting(count);
  if (error != kNoError) {
    trapError(ts, error);
    return 0;
  }
  return count;
}

Text readBytes(TerminalState& ts, int32_t count) {
  Text bytes;
  const int16_t error = ts.devices.readBytes(count, bytes);
  if (error != kNoError) {
    trapError(ts, error);
    return {};
  }
  return bytes;
}

void writeBytes(TerminalState& ts, std::string_view bytes) {
  trapError(ts, ts.devices.writeBytes(bytes));
}

Text serialSpec(const TerminalState& ts) {
  // The initial settings give "COM2:4800,N,8,1,RS,CD0,DS0,CS0"; the colon comes from comPort.
  return ts.comPort + ts.baudRate + Text{kSerialLineOptions};
}

float secondsSinceMidnight(TerminalState& ts) {
  return static_cast<float>(ts.devices.secondsSinceMidnight());
}

void waitSince(TerminalState& ts, float start, float limit, bool strictlyMore) {
  for (;;) {
    // The clock falls back to 0 at midnight. From 86399 to 1 the signed difference is -86398 and
    // would stay below the limit; its absolute value ends the wait.
    const float elapsed = std::fabs(secondsSinceMidnight(ts) - start);
    if (strictlyMore ? elapsed > limit : elapsed >= limit) return;
    nap(ts, kWakeOnTick);
  }
}

void waitSeconds(TerminalState& ts, float limit) {
  ts.timerStart = secondsSinceMidnight(ts);
  waitSince(ts, ts.timerStart, limit);
}

void nap(TerminalState& ts, unsigned wakeOn) {
  ts.devices.nap(ts.console, wakeOn);
}

void napAtMost(TerminalState& ts, unsigned wakeOn, float seconds) {
  ts.devices.napAtMost(ts.console, wakeOn, seconds);
}

Text pollKey(TerminalState& ts) {
  return ts.devices.pollKey();
}

Text waitForKey(TerminalState& ts) {
  for (;;) {
    // Polled before the nap, so a key already there is returned at once.
    Text key = pollKey(ts);
    if (!key.empty()) return key;
    nap(ts, kWakeOnKey);
  }
}

void beep(TerminalState& ts) {
  // The bell sounds with the screen that goes with it.
  present(ts);
  ts.devices.beep();
}

void present(TerminalState& ts) {
  ts.devices.present(ts.console);
}

Text inputLine(TerminalState& ts, std::string_view prompt, bool stayOnRow, EscKey esc) {
  return kl::inputLine(ts.console, ts.devices, prompt, stayOnRow, esc);
}

void saveCursor(TerminalState& ts) {
  // After a write to column 80 this pair gives column 1 of the next row, or of row 25 at the
  // bottom.
  ts.savedCursorColumn = static_cast<int16_t>(cursorColumn(ts.console));
  ts.savedCursorRow = static_cast<int16_t>(cursorRow(ts.console));
}

void restoreCursor(TerminalState& ts) {
  moveCursorVisible(ts, ts.savedCursorRow, ts.savedCursorColumn);
}

void moveCursorVisible(TerminalState& ts, int row, int column) {
  moveCursor(ts.console, row, column, true, 5, 7);
}

void useNormalColors(TerminalState& ts) {
  setColors(ts.console, kNormalColors.foreground, kNormalColors.background);
}

void useInverseColors(TerminalState& ts) {
  setColors(ts.console, kInverseColors.foreground, kInverseColors.background);
}

void openConfiguredPort(TerminalState& ts) {
  openSerial(ts, serialSpec(ts), kStartupRecordLength);
}

}  // namespace kl
