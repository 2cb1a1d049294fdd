#include "config/setup_screen.h"

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "config/config_file.h"
#include "core/services.h"
#include "device/files.h"
#include "device/line_input.h"
#include "device/port_state.h"

namespace kl {

namespace {

constexpr std::string_view kAddressLabel = "ADDRESS OF KL UNIT YOU WANT TO TALK TO:  ";
constexpr std::string_view kPortLabel = "YOUR CURRENT COM PORT - ";
constexpr std::string_view kBaudLabel = "YOUR CURRENT BAUD RATE IS (MATCH TO KL):  ";
constexpr std::string_view kAddressPrompt = "ENTER ADDRESS YOU WANT TO TALK TO (1 - 15):  ";
constexpr std::string_view kSaveQuestion = "SAVE CONFIGURATION VALUES TO DISK    Y/N   ";
constexpr int kChangeColumn = 50;
constexpr int kSaveFailureRow = 12;
constexpr int kSaveFailureColumn = 10;

void drawSetting(TerminalState& ts, std::string_view label, std::string_view value,
                 std::string_view change) {
  printText(ts.console, label);
  printText(ts.console, value);
  moveCursor(ts.console, cursorRow(ts.console), kChangeColumn);
  printLine(ts.console, change);
  printLine(ts.console, "");
}

// Under the port name (row 13, which the page leaves blank): the device it leads to, and
// whether it is open or why it is not. The cursor goes back to where the page goes on.
void drawPortDevice(TerminalState& ts) {
  constexpr int kRow = 13;
  constexpr int kColumn = static_cast<int>(kPortLabel.size()) + 1;
  const int row = cursorRow(ts.console);
  const int column = cursorColumn(ts.console);
  moveCursor(ts.console, kRow, kColumn);
  printText(ts.console, describePortStatus(ts.devices.portStatus(ts.comPort))
                            .substr(0, kScreenColumns - kColumn + 1));
  moveCursor(ts.console, row, column);
}

void drawPage(TerminalState& ts) {
  useNormalColors(ts);
  clearScreen(ts.console);
  moveCursor(ts.console, 10, 1);
  drawSetting(ts, kAddressLabel, ts.toAddressChar, "<1> TO CHANGE.");
  drawSetting(ts, kPortLabel, ts.comPort, "<2> TO CHANGE.");
  drawPortDevice(ts);
  drawSetting(ts, kBaudLabel, ts.baudRate, "<3> TO CHANGE.");
  printText(ts.console, "TO EXIT");
  moveCursor(ts.console, cursorRow(ts.console), kChangeColumn);
  printLine(ts.console, "<ESC>");
  moveCursor(ts.console, 20, 1);
}

void readKey(TerminalState& ts) {
  ts.key.clear();
  ts.key = waitForKey(ts);
}

void askAddress(TerminalState& ts) {
  const Text typed = inputLine(ts, kAddressPrompt, false);
  ts.toAddress = static_cast<int16_t>(lowNibbleOfNearest(numericValue(typed)));
  ts.toAddressChar = Text(1, addressCharFor(ts.toAddress));
}

void cyclePort(TerminalState& ts) {
  ts.comPort = ts.comPort == "COM1:" ? "COM2:" : "COM1:";
}

void cycleBaudRate(TerminalState& ts) {
  if (ts.baudRate == "4800") {
    ts.baudRate = "9600";
  } else if (ts.baudRate == "9600") {
    ts.baudRate = "19200";
  } else if (ts.baudRate == "19200") {
    ts.baudRate = "4800";
  }
}

// The port takes the settings shown at every exit, changed or not.
void reopenPort(TerminalState& ts) {
  closeSerial(ts);
  openSerial(ts, serialSpec(ts));
}

// A save that failed says why under the question, and waits until the operator has seen it.
void showSaveFailure(TerminalState& ts, const FileResult& saved) {
  Text line = Text(kConfigFileName) + " NOT SAVED: " + fileErrorText(saved.error);
  line.resize(std::min<size_t>(line.size(), kScreenColumns - kSaveFailureColumn + 1));
  useNormalColors(ts);
  moveCursor(ts.console, kSaveFailureRow, kSaveFailureColumn);
  printText(ts.console, line);
  beep(ts);
  ts.key = waitForKey(ts);
  ts.key.clear();  // seen; it means nothing more
}

}  // namespace

void runSetupScreen(TerminalState& ts) {
  drawPage(ts);
  for (;;) {
    readKey(ts);
    if (ts.key == "1") {
      askAddress(ts);
    } else if (ts.key == "2") {
      cyclePort(ts);
    } else if (ts.key == "3") {
      cycleBaudRate(ts);
    } else if (ts.key == keys::kEsc) {
      reopenPort(ts);
      clearScreen(ts.console);
      moveCursor(ts.console, 10, 10);
      printText(ts.console, kSaveQuestion);
      readKey(ts);
      if (ts.key == "Y" || ts.key == "y") {
        if (const FileResult saved = saveConfiguration(ts); !saved) showSaveFailure(ts, saved);
        return;
      }
      if (ts.key == "N" || ts.key == "n") return;
      // Any other answer leaves the question standing; the next key counts as a page key.
      continue;
    } else {
      continue;  // dropped, the page stays as it is
    }
    drawPage(ts);
  }
}

}  // namespace kl
