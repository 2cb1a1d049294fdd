#include "core/line_editor.h"

#include "core/services.h"
#include "link/packetize.h"
#include "link/sending.h"
#include "screen/main_screen.h"

namespace kl {

namespace {

// Backspace crosses to the row above only inside the entry area.
constexpr int kLastRowAboveEntryArea = 20;

// Hand the message line over and put its first packet on the line at once.
void startMessage(TerminalState& ts) {
  packetizeMessage(ts);
  ts.sendIndex = 1;
  sendNextPacket(ts);
}

}  // namespace

void clearMessageLine(TerminalState& ts) {
  ts.key.clear();
  moveCursorVisible(ts, kEntryRow, 1);
  printLine(ts.console, Text(kScreenColumns, ' '));
  moveCursorVisible(ts, kEntryRow, 1);
  ts.messageLine.clear();
}

void eraseLastCharacter(TerminalState& ts) {
  ts.key.clear();
  if (ts.messageLine.empty()) return;
  ts.messageLine.pop_back();
  const int column = cursorColumn(ts.console);
  const int row = cursorRow(ts.console);
  if (column > 1) {
    moveCursor(ts.console, row, column - 1);
    printText(ts.console, " ");
    moveCursor(ts.console, row, column - 1);
  } else if (row > kLastRowAboveEntryArea) {
    moveCursor(ts.console, row - 1, kScreenColumns);
    printText(ts.console, " ");
    moveCursor(ts.console, row - 1, kScreenColumns);
  }
}

void sendMessageLine(TerminalState& ts) {
  if (ts.messageLine.empty()) ts.messageLine = ts.lastMessage;
  if (ts.telemetryMode == 1 && ts.messageLine.size() > kShortMessageLimit) {
    ts.messageLine.resize(kShortMessageLimit);
  }
  startMessage(ts);
  ts.key.clear();
}

void sendTestPattern(TerminalState& ts) {
  ts.messageLine = ts.testPattern;
  if (!ts.testPattern.empty()) {
    ts.testPattern = ts.testPattern.substr(1) + ts.testPattern.front();
  }
  if (ts.telemetryMode == 1) ts.messageLine = ts.testPattern.substr(0, kShortMessageLimit);
  startMessage(ts);
  ts.key.clear();
}

void typeCharacter(TerminalState& ts) {
  ts.messageLine += ts.key;
  printText(ts.console, ts.key);
  const bool shortLine = ts.broadcastMode == 1 || ts.telemetryMode == 1;
  if (ts.messageLine.size() == kMessageLineLimit ||
      (shortLine && ts.messageLine.size() == kShortMessageLimit)) {
    beep(ts);
    startMessage(ts);
    // Keys typed while the first packet went out belong to no message.
    while (!pollKey(ts).empty()) {
    }
  }
  ts.key.clear();
}

}  // namespace kl
