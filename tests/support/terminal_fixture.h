// Helpers shared by the tests of the terminal on the rig: an open virtual port, the terminal as
// the main loop leaves it between keys, unit pacing, and the messages a scripted unit has
// received.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "core/services.h"
#include "core/terminal_state.h"
#include "device/clock.h"
#include "link/codec.h"
#include "support/rig.h"
#include "support/scripted_unit.h"

namespace kl::test {

// One byte of 8N1 at 4800 baud: ten bit times.
inline constexpr double kSecondsPerByteAt4800 = 10.0 / 4800.0;

inline void openPort(Rig& rig) {
  openSerial(rig.ts, serialSpec(rig.ts), kStartupRecordLength);
}

// The terminal as the main loop leaves it between keys: the port open, inverse colours current,
// the cursor visible on the entry line after some typing.
inline void leaveAtTheEntryLine(Rig& rig) {
  openPort(rig);
  useInverseColors(rig.ts);
  moveCursorVisible(rig.ts, 23, 5);
}

// After an operation started from there: the cursor is back where leaveAtTheEntryLine put it,
// visible, in the underline shape (scan lines 5 to 7).
inline ::testing::AssertionResult cursorBackOnTheEntryLine(const Rig& rig) {
  const Cursor& cursor = rig.cursor();
  if (cursor.row == 23 && cursor.column == 5 && cursor.visible && cursor.startLine == 5 &&
      cursor.stopLine == 7) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure()
         << "the cursor stands at " << cursor.row << "," << cursor.column
         << (cursor.visible ? " visible" : " hidden") << " with scan lines " << cursor.startLine
         << " to " << cursor.stopLine << "; expected 23,5 visible with scan lines 5 to 7";
}

// Delay from now to `offset` seconds after the clock's next tick.
inline double delayToAfterNextTick(Rig& rig, double offset) {
  return nextTickAfter(rig.dev.now()) - rig.dev.now() + offset;
}

// The texts of the messages the unit received, STX and ETX taken off; a message cut short (time
// out, telemetry break) ends where the next STX begins.
inline std::vector<std::string> messagesReceived(const ScriptedUnit& unit) {
  std::string all;
  for (const std::string& text : unit.packetTexts) all += text;
  std::vector<std::string> messages;
  for (char byte : all) {
    if (byte == kStx) {
      messages.emplace_back();
    } else if (byte != kEtx && !messages.empty()) {
      messages.back() += byte;
    }
  }
  return messages;
}

inline std::string repeatedText(std::string_view pattern, size_t length) {
  std::string text;
  while (text.size() < length) text += pattern;
  text.resize(length);
  return text;
}

// The data packets remote unit `remote` sends to unit `to` for `message`, numbered from 1.
inline std::string incomingFrames(const std::string& message, int to, int remote) {
  std::string frames;
  int number = 1;
  for (const std::string& text : cutIntoPacketTexts(message)) {
    frames += buildDataPacket(makeAddressByte(to, remote), number, text);
    number = packetNumberAfter(number);
  }
  return frames;
}

// Write `text` at (row, column) in the current colours, as another part of the screen would.
inline void paint(Rig& rig, int row, int column, std::string_view text) {
  moveCursor(rig.console, row, column);
  printText(rig.console, text);
}

}  // namespace kl::test
