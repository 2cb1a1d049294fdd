/*
 * Carries out the terminal's control keys: each handler changes the shared TerminalState, redraws
 * what depends on it and leaves the key empty when it returns. Handlers that disturb only part of
 * the screen save the cursor first and put it back. Those that need the whole screen drawn anew
 * end any send first and finish with continueAt, which restarts the main screen.
 */
#include "unit/control_keys.h"

#include <string_view>

#include "cli/exit_status.h"
#include "config/config_file.h"
#include "config/setup_screen.h"
#include "core/link_reports.h"
#include "core/loop_control.h"
#include "core/services.h"
#include "link/codec.h"
#include "link/sending.h"
#include "screen/main_screen.h"
#include "unit/address_poll.h"

namespace kl {

namespace {

constexpr std::string_view kExitQuestion = " EXIT PROGRAM Yes/No ";

// Both modes share the one banner: switching either on shows its text, switching either off
// blanks it.
void toggleMode(TerminalState& ts, int16_t& mode, std::string_view banner) {
  saveCursor(ts);
  if (mode == 1) {
    mode = 0;
    blankModeBanner(ts);
  } else {
    mode = 1;
    showModeBanner(ts, banner);
  }
  restoreCursor(ts);
  ts.key.clear();
  recordModes(ts);
}

}  // namespace

void toggleBroadcast(TerminalState& ts) {
  toggleMode(ts, ts.broadcastMode, kBroadcastBanner);
}

void toggleTelemetry(TerminalState& ts) {
  toggleMode(ts, ts.telemetryMode, kTelemetryBanner);
  // Zero here means that the toggle has just switched telemetry off, so packet numbering starts
  // again from the first number.
  if (ts.telemetryMode == 0) ts.nextPacketNumber = kFirstPacketNumber;
}

void stepToAddress(TerminalState& ts, int step) {
  int address = ts.toAddress + step;
  if (step > 0 && address > kHighestNodeAddress) address = kLowestNodeAddress;
  // The downward wrap looks for exactly one below the lowest address, so it relies on a step of
  // -1.
  if (step < 0 && address == kLowestNodeAddress - 1) address = kHighestNodeAddress;
  ts.toAddress = static_cast<int16_t>(address);
  // The character form has to change together with the number, or the two would name different
  // units.
  ts.toAddressChar = Text(1, addressCharFor(ts.toAddress));

  saveCursor(ts);
  writeHeaderValue(ts, kToAddressColumn, ts.toAddress);
  moveCursor(ts.console, ts.savedCursorRow, ts.savedCursorColumn);
  ts.key.clear();
  recordModes(ts);
}

void readUnitAddress(TerminalState& ts) {
  endSendBeforeRestart(ts);
  clearReceivedWindow(ts);
  useInverseColors(ts);
  // Comes back with an address, or with 0 when the operator gives up; the header shows whichever
  // it is.
  pollUnitAddress(ts);
  writeHeaderValue(ts, kMyAddressColumn, ts.myAddress);
  ts.key.clear();
  continueAt(LoopEntry::restartScreen);
}

void clearTerminal(TerminalState& ts) {
  endSend(ts);
  ts.rxMessageOpen = 0;
  useNormalColors(ts);
  clearScreen(ts.console);
  ts.key.clear();
  continueAt(LoopEntry::restartScreen);
}

void confirmExit(TerminalState& ts) {
  saveCursor(ts);
  clearSentWindow(ts);
  useNormalColors(ts);
  moveCursor(ts.console, kNoticeRow, kNoticeColumn, false);
  beep(ts);
  printText(ts.console, kExitQuestion);
  useInverseColors(ts);

  // Keys are emptied before the wait, so that ts.key holds just the answer. Anything but Y or y
  // means no.
  ts.key.clear();
  ts.key = waitForKey(ts);
  if (ts.key == "Y" || ts.key == "y") {
    useNormalColors(ts);
    clearScreen(ts.console);
    // Leaves by exception, so the colours and the screen are put in order before it and the
    // restoring below is skipped.
    throw ProgramExit{kExitOk};
  }
  clearSentWindow(ts);
  restoreCursor(ts);
  useInverseColors(ts);
  ts.key.clear();
}

void openSetup(TerminalState& ts) {
  endSendBeforeRestart(ts);
  runSetupScreen(ts);
  recordModes(ts);
  ts.key.clear();
  continueAt(LoopEntry::restartScreen);
}

}  // namespace kl
