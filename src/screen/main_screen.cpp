#include "screen/main_screen.h"

#include <string>

#include "core/services.h"

namespace kl {

namespace {

constexpr int kHeaderRow = 1;
constexpr int kPortRow = 2;
constexpr std::string_view kHeaderLabel = "TO:       FROM (My address):";
constexpr int kBannerRow = 3;
constexpr int kBannerColumn = 30;
constexpr std::string_view kReceivedHeading = "MESSAGES RECEIVED";
constexpr std::string_view kSentHeading =
    "MESSAGES SENT                            PACKET#            STATUS";
constexpr std::string_view kEntryHeading = "ENTER MESSAGE TO SEND";

struct KeyHint {
  int column;
  std::string_view text;
};
constexpr KeyHint kKeyHints[] = {
    {1, " ALT+H FOR HELP "},
    {18, " ALT+I or +D \"TO\" addr. "},
    {44, " ALT+X EXIT PGM. "},
    {62, " ALT+B - BROADCAST "},
};
constexpr int kKeyBarRow = 25;

const std::string kBlankRow(kScreenColumns, ' ');

// Blank rows first..last in the inverse colours; the normal colours are left current.
void clearRows(TerminalState& ts, int first, int last) {
  useInverseColors(ts);
  moveCursor(ts.console, first, 1);
  for (int row = first; row <= last; ++row) printLine(ts.console, kBlankRow);
  useNormalColors(ts);
}

void drawModeBanner(TerminalState& ts) {
  if (ts.telemetryMode == 1) {
    showModeBanner(ts, kTelemetryBanner);
  } else if (ts.broadcastMode == 1) {
    showModeBanner(ts, kBroadcastBanner);
  } else {
    blankModeBanner(ts);
  }
}

bool mainScreenShows(const TerminalState& ts) {
  return ts.console.clears == ts.mainScreenClears;
}

void drawPortRow(TerminalState& ts) {
  if (!mainScreenShows(ts)) return;
  Console& console = ts.console;
  const Cursor cursor = console.cursor;
  const ColorPair colors = console.colors;
  std::string row =
      ts.lostPort.empty() ? std::string{} : "PORT LOST: " + ts.lostPort + " - reopening";
  row.resize(kScreenColumns, ' ');
  moveCursor(console, kPortRow, 1);
  useNormalColors(ts);
  printGlyphs(console, row);
  console.cursor = cursor;
  console.colors = colors;
}

}  // namespace

void showPortChange(TerminalState& ts, const PortChange& change) {
  // Any other change ends the loss: the port is back, or the operator's own open took over.
  if (change.state == PortState::lost) {
    ts.lostPort = change.portName + " " + change.device;
  } else {
    ts.lostPort.clear();
  }
  drawPortRow(ts);
}

void showModeBanner(TerminalState& ts, std::string_view banner) {
  moveCursor(ts.console, kBannerRow, kBannerColumn, false);
  printText(ts.console, banner);
}

void blankModeBanner(TerminalState& ts) {
  moveCursor(ts.console, kBannerRow, kBannerColumn, false);
  useNormalColors(ts);
  printText(ts.console, std::string(kBroadcastBanner.size(), ' '));
  useInverseColors(ts);
}

void writeHeaderValue(TerminalState& ts, int column, int value) {
  moveCursor(ts.console, kHeaderRow, column);
  useInverseColors(ts);
  printText(ts.console, " ");
  printNumber(ts.console, value);
  printText(ts.console, " ");
}

void drawMainScreen(TerminalState& ts) {
  Console& console = ts.console;
  clearScreen(console);
  ts.mainScreenClears = console.clears;
  printText(console, kHeaderLabel);
  writeHeaderValue(ts, kMyAddressColumn, ts.myAddress);
  writeHeaderValue(ts, kToAddressColumn, ts.toAddress);

  useNormalColors(ts);
  moveCursor(console, kReceivedHeadingRow, 1);
  printText(console, kReceivedHeading);
  clearReceivedWindow(ts);
  moveCursor(console, kSentHeadingRow, 1);
  printText(console, kSentHeading);
  clearSentWindow(ts);
  moveCursor(console, kEntryHeadingRow, 1);
  printText(console, kEntryHeading);
  clearEntryArea(ts);

  // The last hint ends in the screen's last cell; nothing follows it, so nothing scrolls.
  useInverseColors(ts);
  for (const KeyHint& hint : kKeyHints) {
    moveCursor(console, kKeyBarRow, hint.column);
    printText(console, hint.text);
  }

  drawModeBanner(ts);
  if (!ts.lostPort.empty()) drawPortRow(ts);
  // The inverse colours stay current so that the entry line's echo matches its window.
  moveCursorVisible(ts, kEntryRow, 1);
}

void clearReceivedWindow(TerminalState& ts) {
  clearRows(ts, kReceivedFirstRow, kReceivedLastRow);
}

void clearSentWindow(TerminalState& ts) {
  clearRows(ts, kSentFirstRow, kSentLastRow);
}

void clearEntryArea(TerminalState& ts) {
  clearRows(ts, kEntryFirstRow, kEntryRow);
}

void scrollReceivedWindow(TerminalState& ts) {
  if (ts.rxRow <= kReceivedLastRow) return;
  Console& console = ts.console;
  ts.rxRow = kReceivedLastRow;
  ts.rxColumn = 1;
  // The window has no store behind it: each row is read back from the cells below it.
  for (int row = kReceivedFirstRow; row < kReceivedLastRow; ++row) {
    moveCursor(console, row, 1, false);
    printText(console, kBlankRow);
    moveCursor(console, row, 1);
    for (int column = 1; column <= kScreenColumns; ++column) {
      // Received text may hold control codes shown as glyphs; they move as glyphs too.
      const char code = static_cast<char>(readCell(console, row + 1, column));
      printGlyphs(console, std::string_view(&code, 1));
    }
  }
  moveCursor(console, kReceivedLastRow, 1);
  printText(console, kBlankRow);
  moveCursor(console, ts.rxRow, ts.rxColumn);
}

}  // namespace kl
