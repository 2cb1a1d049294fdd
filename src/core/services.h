// The device operations as the rest of the terminal calls them: every failure goes to the error
// trap (a non-zero `errorCode`, no other effect) and the caller goes on with its next step.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/terminal_state.h"
#include "device/line_input.h"

namespace kl {

// The error trap: store a failure code; nothing else happens.
void trapError(TerminalState& ts, int16_t code);

// Serial port. A failed query counts as nothing waiting; a failed read yields no bytes.
void openSerial(TerminalState& ts, std::string_view spec, int recordLength = kDefaultRecordLength);
void closeSerial(TerminalState& ts);
int32_t bytesWaiting(TerminalState& ts);
Text readBytes(TerminalState& ts, int32_t count);
void writeBytes(TerminalState& ts, std::string_view bytes);
// The spec string of a port open: comPort + baudRate + the line options.
Text serialSpec(const TerminalState& ts);
// Open the serial port from comPort and baudRate with the start-up record length.
void openConfiguredPort(TerminalState& ts);

// Clock, as a single-precision reading of seconds since midnight.
float secondsSinceMidnight(TerminalState& ts);
// Wait until |clock - start| reaches `limit`: at least the limit, or strictly more when
// `strictlyMore` is set. The processor is given away between ticks.
void waitSince(TerminalState& ts, float start, float limit, bool strictlyMore = false);
// Take a reading into `timerStart` and wait until at least `limit` seconds have passed.
void waitSeconds(TerminalState& ts, float limit);
// Give the processor away until one of `wakeOn` is ready (see DeviceServices::nap).
void nap(TerminalState& ts, unsigned wakeOn);
// As nap, and over after `seconds` in any case.
void napAtMost(TerminalState& ts, unsigned wakeOn, float seconds);

// Keyboard and bell.
Text pollKey(TerminalState& ts);
// Call pollKey again and again until it returns a key.
Text waitForKey(TerminalState& ts);
void beep(TerminalState& ts);
// Bring the host display up to date with the console model.
void present(TerminalState& ts);

// Line input with echo at the cursor; see device/line_input.h.
Text inputLine(TerminalState& ts, std::string_view prompt, bool stayOnRow,
               EscKey esc = EscKey::ignored);

// Cursor helpers shared by the operations that write away from the entry line.
void saveCursor(TerminalState& ts);
// Back to the saved position, visible, shape scan lines 5 to 7.
void restoreCursor(TerminalState& ts);
// moveCursor with the cursor visible and its shape set to scan lines 5 to 7.
void moveCursorVisible(TerminalState& ts, int row, int column);

void useNormalColors(TerminalState& ts);
void useInverseColors(TerminalState& ts);

}  // namespace kl
