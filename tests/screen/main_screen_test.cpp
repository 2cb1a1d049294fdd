/*
 * Checks what the main screen leaves in the cells, colours and cursor of a Console held in memory.
 * Most tests put the console into a known and deliberately different state, call one drawing,
 * clearing or scrolling function on the terminal state, and read the cells back; rows and columns
 * count from 1. Parameterised tests repeat one check over several addresses, modes, windows or row
 * numbers. The last group runs a whole rig instead, loses and restores its port, and compares the
 * screen before and after, with row 2 set apart.
 */
#include "screen/main_screen.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/services.h"
#include "core/terminal_state.h"
#include "device/console.h"
#include "device/virtual_devices.h"
#include "support/rig.h"

namespace kl {
namespace {

class MainScreen : public testing::Test {
 protected:
  // Joins the characters of `length` cells to the right of `column`, blanks included, so an
  // expected text must spell out its padding.
  std::string text(int row, int column, int length) const {
    std::string out;
    for (int c = column; c < column + length; ++c)
      out += static_cast<char>(readCell(console, row, c));
    return out;
  }
  std::string row(int r) const { return text(r, 1, kScreenColumns); }
  ColorPair colors(int row, int column) const { return cellColors(console, row, column); }
  // Every cell of row `r` from `first` to `last` has `pair`.
  void expectColors(int r, int first, int last, ColorPair pair) const {
    for (int c = first; c <= last; ++c)
      EXPECT_EQ(colors(r, c), pair) << "row " << r << ", column " << c;
  }
  // Fill every cell with `code` in the highlight colours, so that untouched cells show.
  void dirtyScreen(char code = 'x') {
    // These colours compare equal to kHighlightColors. The window, the headings and the blank
    // parts of the main screen use other pairs, so a cell left alone can be told by colour as well
    // as by its 'x'.
    setColors(console, 15, 1);
    for (int r = 1; r <= kScreenRows; ++r) {
      moveCursor(console, r, 1);
      printText(console, std::string(kScreenColumns, code));
    }
  }
  // The normal colours are set first, so that what a test left current, such as the highlight of
  // dirtyScreen, is not what the drawing starts from.
  void draw() {
    setColors(console, 7, 0);
    drawMainScreen(ts);
  }

  // The terminal state is built on the console and the devices, so both are declared before it.
  // What a function writes through `ts` is read back from `console`.
  Console console;
  VirtualDevices dev;
  TerminalState ts{console, dev};
};

const std::string kBlank80(80, ' ');

// Brings a text to exactly 80 characters: a shorter one gets blanks at the end, a longer one would
// be cut.
std::string padded(std::string text) {
  text.resize(80, ' ');
  return text;
}

TEST_F(MainScreen, DrawsEveryRowOfTheLayoutInItsColours) {
  dirtyScreen();
  // The cursor starts hidden in the middle of a dirty screen, so a row drawn without first moving
  // to its place would land wrong.
  moveCursor(console, 9, 9, false);
  draw();

  const std::vector<std::string> expected = {
      padded("TO:  2    FROM (My address):  0  "),
      kBlank80,
      kBlank80,
      padded("MESSAGES RECEIVED"),
      kBlank80,
      kBlank80,
      kBlank80,
      kBlank80,
      kBlank80,
      kBlank80,
      kBlank80,
      kBlank80,
      kBlank80,
      kBlank80,
      padded("MESSAGES SENT                            PACKET#            STATUS"),
      kBlank80,
      kBlank80,
      kBlank80,
      kBlank80,
      kBlank80,
      padded("ENTER MESSAGE TO SEND"),
      kBlank80,
      kBlank80,
      kBlank80,
      " ALT+H FOR HELP " + std::string(" ") + " ALT+I or +D \"TO\" addr. " + "  " +
          " ALT+X EXIT PGM. " + " " + " ALT+B - BROADCAST ",
  };
  for (int r = 1; r <= kScreenRows; ++r)
    EXPECT_EQ(row(r), expected[static_cast<size_t>(r - 1)]) << "row " << r;

  // Colours: the windows, the header values and the key hints are inverse; all else normal.
  auto inverse = [](int r, int c) {
    // A header value has two blanks on either side and all of it is inverse. "  2  " from column 4
    // ends at 8, and "  0  " from column 29 ends at 33.
    if (r == 1) return (c >= 4 && c <= 8) || (c >= 29 && c <= 33);
    if ((r >= 5 && r <= 14) || (r >= 16 && r <= 19) || (r >= 22 && r <= 23)) return true;
    // The four hints are 16, 24, 17 and 19 cells wide with gaps of 1, 2 and 1 between them: 1-16,
    // 18-41, 44-60 and 62-80. That fills the 80 columns and leaves 17, 42, 43 and 61 as the gaps
    // in normal colours.
    if (r == 25) return c != 17 && c != 42 && c != 43 && c != 61;
    return false;
  };
  for (int r = 1; r <= kScreenRows; ++r)
    for (int c = 1; c <= kScreenColumns; ++c)
      ASSERT_EQ(colors(r, c), inverse(r, c) ? kInverseColors : kNormalColors)
          << "row " << r << ", column " << c;

  EXPECT_EQ(text(15, 42, 7), "PACKET#");
  EXPECT_EQ(text(15, 61, 6), "STATUS");
}

TEST_F(MainScreen, LeavesTheCursorVisibleOnTheEntryLineAndTheInverseColoursCurrent) {
  // The cursor is hidden beforehand, so finding it visible afterwards shows that the drawing
  // turned it on.
  moveCursor(console, 2, 2, false);
  draw();
  EXPECT_EQ(cursorRow(console), 23);
  EXPECT_EQ(cursorColumn(console), 1);
  EXPECT_TRUE(console.cursor.visible);
  EXPECT_EQ(console.cursor.startLine, 5);
  EXPECT_EQ(console.cursor.stopLine, 7);
  EXPECT_EQ(console.colors, kInverseColors);
  // What the line editor echoes matches the window.
  printText(console, "k");
  EXPECT_EQ(colors(23, 1), kInverseColors);
}

// Printing into row 25, column 80 is where a text screen would normally scroll. The headings are
// checked on rows 1 and 4 because a scroll would move both up by one row.
TEST_F(MainScreen, TheKeyBarEndsInTheLastCellWithoutScrolling) {
  draw();
  EXPECT_EQ(text(25, 1, 16), " ALT+H FOR HELP ");
  EXPECT_EQ(text(25, 18, 24), " ALT+I or +D \"TO\" addr. ");
  EXPECT_EQ(text(25, 44, 17), " ALT+X EXIT PGM. ");
  EXPECT_EQ(text(25, 62, 19), " ALT+B - BROADCAST ");
  EXPECT_EQ(readCell(console, 25, 80), ' ');
  EXPECT_EQ(colors(25, 80), kInverseColors) << "the hint's final blank";
  for (int gap : {17, 42, 43, 61}) {
    EXPECT_EQ(readCell(console, 25, gap), ' ') << gap;
    EXPECT_EQ(colors(25, gap), kNormalColors) << gap;
  }
  EXPECT_EQ(text(1, 1, 3), "TO:") << "the screen did not scroll";
  EXPECT_EQ(text(4, 1, 17), "MESSAGES RECEIVED");
}

// The inverse field grows with its number: one digit takes 5 cells, so 4 to 8, and two digits take
// 6, so 4 to 9. Hence the last column of each value is part of the case.
struct HeaderCase {
  int toAddress;
  int myAddress;
  const char* row1;  // columns 1..36
  int toLast;        // last inverse column of each value
  int fromLast;
};

// GoogleTest prints a parameter through this operator when a case fails; without it the bytes of
// the struct would be shown.
std::ostream& operator<<(std::ostream& out, const HeaderCase& c) {
  return out << "TO " << c.toAddress << " FROM " << c.myAddress;
}

class MainScreenHeader : public MainScreen, public testing::WithParamInterface<HeaderCase> {};

TEST_P(MainScreenHeader, ValuesStandInTheirFieldsInTheInverseColours) {
  const HeaderCase& c = GetParam();
  ts.toAddress = static_cast<int16_t>(c.toAddress);
  ts.myAddress = static_cast<int16_t>(c.myAddress);
  draw();
  EXPECT_EQ(text(1, 1, 36), c.row1);
  // The five ranges together cover all 80 columns, so a field that runs one cell too far or stops
  // one short is found on either side.
  expectColors(1, 1, 3, kNormalColors);
  expectColors(1, 4, c.toLast, kInverseColors);
  expectColors(1, c.toLast + 1, 28, kNormalColors);
  expectColors(1, 29, c.fromLast, kInverseColors);
  expectColors(1, c.fromLast + 1, 80, kNormalColors);
}

INSTANTIATE_TEST_SUITE_P(
    Values, MainScreenHeader,
    testing::Values(HeaderCase{2, 0, "TO:  2    FROM (My address):  0     ", 8, 33},
                    HeaderCase{12, 2, "TO:  12   FROM (My address):  2     ", 9, 33},
                    HeaderCase{15, 12, "TO:  15   FROM (My address):  12    ", 9, 34}),
    [](const testing::TestParamInfo<HeaderCase>& info) {
      return "To" + std::to_string(info.param.toAddress) + "From" +
             std::to_string(info.param.myAddress);
    });

TEST_F(MainScreen, AHeaderRewriteChangesOnlyItsCellsAndLeavesTheInverseColours) {
  ts.toAddress = 2;
  draw();
  // Cursor and colours are moved away from what the header needs, so the rewrite has to set both
  // itself.
  moveCursor(console, 17, 40, false);
  setColors(console, 7, 0);
  // The new value is one digit longer than the old: the inverse field grows from 4-8 to 4-9, and
  // the cursor ends behind it in column 10, which stays normal.
  writeHeaderValue(ts, 4, 12);
  EXPECT_EQ(text(1, 1, 12), "TO:  12   FR");
  expectColors(1, 4, 9, kInverseColors);
  expectColors(1, 10, 10, kNormalColors);
  EXPECT_EQ(console.colors, kInverseColors);
  EXPECT_EQ(cursorRow(console), 1);
  EXPECT_EQ(cursorColumn(console), 10);
  EXPECT_FALSE(console.cursor.visible) << "the value is written with a position-only move";

  // The second field is written on its own and the text between the two fields must survive, so
  // each call touches its own field.
  writeHeaderValue(ts, 29, 5);
  EXPECT_EQ(text(1, 29, 6), "  5   ");
  expectColors(1, 29, 33, kInverseColors);
  expectColors(1, 34, 34, kNormalColors);
  EXPECT_EQ(text(1, 11, 18), "FROM (My address):");
}

// `text` is exactly as wide as the banner's place, 24 cells from column 30 to 53. With neither
// mode on, the expected banner is 24 blanks in normal colours.
struct BannerCase {
  const char* name;
  int broadcastMode;
  int telemetryMode;
  const char* text;
  bool inverse;
};

std::ostream& operator<<(std::ostream& out, const BannerCase& c) {
  return out << c.name;
}

class MainScreenBanner : public MainScreen, public testing::WithParamInterface<BannerCase> {};

// With both modes on, telemetry wins over broadcast. The cells to the left and right of the banner
// are checked too, so a text of the wrong width or place shows.
TEST_P(MainScreenBanner, Row3ShowsTheModeOfTheMoment) {
  const BannerCase& c = GetParam();
  ts.broadcastMode = static_cast<int16_t>(c.broadcastMode);
  ts.telemetryMode = static_cast<int16_t>(c.telemetryMode);
  draw();
  EXPECT_EQ(text(3, 30, 24), c.text);
  expectColors(3, 30, 53, c.inverse ? kInverseColors : kNormalColors);
  EXPECT_EQ(text(3, 1, 29), std::string(29, ' '));
  EXPECT_EQ(text(3, 54, 27), std::string(27, ' '));
  expectColors(3, 1, 29, kNormalColors);
  expectColors(3, 54, 80, kNormalColors);
  EXPECT_EQ(console.colors, kInverseColors);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MainScreenBanner,
    testing::Values(BannerCase{"Broadcast", 1, 0, " BROADCAST MODE ENABLED ", true},
                    BannerCase{"Telemetry", 0, 1, "   TELEMETRY ENABLED    ", true},
                    BannerCase{"BothShowTelemetry", 1, 1, "   TELEMETRY ENABLED    ", true},
                    BannerCase{"None", 0, 0, "                        ", false}),
    [](const testing::TestParamInfo<BannerCase>& info) { return std::string(info.param.name); });

// Holds the function to call and the rows it owns, so one test body serves all three windows.
struct ClearCase {
  const char* name;
  void (*clear)(TerminalState&);
  int firstRow;
  int lastRow;
};

std::ostream& operator<<(std::ostream& out, const ClearCase& c) {
  return out << c.name;
}

class MainScreenClear : public MainScreen, public testing::WithParamInterface<ClearCase> {};

TEST_P(MainScreenClear, BlanksItsRowsInverseAndLeavesNormalColoursAndTheRowBelow) {
  const ClearCase& c = GetParam();
  dirtyScreen();
  moveCursor(console, 3, 3, false);
  setColors(console, 0, 7);  // callers may have the inverse colours set
  // A position in mid window, away from any start value, so that a clear which reset the receiving
  // position would be noticed.
  ts.rxRow = 9;
  ts.rxColumn = 33;

  c.clear(ts);

  for (int r = 1; r <= kScreenRows; ++r) {
    const bool inside = r >= c.firstRow && r <= c.lastRow;
    EXPECT_EQ(row(r), inside ? kBlank80 : std::string(80, 'x')) << "row " << r;
    expectColors(r, 1, 80, inside ? kInverseColors : kHighlightColors);
  }
  EXPECT_EQ(console.colors, kNormalColors);
  // The cursor ends at the start of the row below the window: 15 after the received window, 20
  // after the sent one, 24 after the entry area.
  EXPECT_EQ(cursorRow(console), c.lastRow + 1);
  EXPECT_EQ(cursorColumn(console), 1);
  EXPECT_FALSE(console.cursor.visible) << "visibility is not changed";
  EXPECT_EQ(ts.rxRow, 9);
  EXPECT_EQ(ts.rxColumn, 33);
}

INSTANTIATE_TEST_SUITE_P(Windows, MainScreenClear,
                         testing::Values(ClearCase{"Received", clearReceivedWindow, 5, 14},
                                         ClearCase{"Sent", clearSentWindow, 16, 19},
                                         ClearCase{"Entry", clearEntryArea, 22, 23}),
                         [](const testing::TestParamInfo<ClearCase>& info) {
                           return std::string(info.param.name);
                         });

// The counterpart of the hidden cursor above: together they show that a clear keeps the visibility
// it finds, whichever it is.
TEST_F(MainScreen, AVisibleCursorStaysVisibleThroughAClear) {
  moveCursor(console, 23, 1, true);
  clearSentWindow(ts);
  EXPECT_TRUE(console.cursor.visible);
}

// Rows 5..14 hold texts starting "A" to "J", filling every column with varied codes.
std::string receivedRowText(int index) {
  std::string text(1, static_cast<char>('A' + index));
  // The codes run from 0x21 to 0x7A. In one column, neighbouring rows differ by 7 steps, and over
  // ten rows the distance is at most 63 of 90, so no two of these generated codes repeat in a
  // column and a text in the wrong row cannot pass.
  for (int c = 2; c <= 80; ++c) text += static_cast<char>(0x21 + (index * 7 + c) % 90);
  text[40] = 0x02;  // STX and ETX are shown as glyphs and move too
  text[41] = 0x03;
  text[42] = static_cast<char>(0xDB);
  // One row is short, so its long blank tail must replace the full text of the row above when it
  // moves up.
  if (index == 3) text = padded("D short");
  return text;
}

class MainScreenScroll : public MainScreen {
 protected:
  void SetUp() override {
    // The whole screen is drawn first, so that the headings on rows 4 and 15 are there to be
    // damaged if a scroll reaches too far.
    draw();
    setColors(console, 0, 7);
    for (int i = 0; i < 10; ++i) {
      moveCursor(console, 5 + i, 1);
      printText(console, receivedRowText(i));
    }
    // The cursor is parked visible on the entry line. A scroll that does nothing must leave it
    // there, and one that works must take it away.
    moveCursor(console, 23, 7, true);
  }
};

TEST_F(MainScreenScroll, BelowRow15NothingChangesNotEvenTheCursor) {
  for (int rxRow : {5, 10, 14}) {
    SCOPED_TRACE(rxRow);
    const Console before = console;
    ts.rxRow = static_cast<int16_t>(rxRow);
    ts.rxColumn = 37;
    // Highlight colours are current here, so a scroll that repainted even blank cells would change
    // the comparison of cells, which covers colours too.
    setColors(console, 15, 1);
    scrollReceivedWindow(ts);
    EXPECT_EQ(console.cells, before.cells);
    EXPECT_EQ(cursorRow(console), 23);
    EXPECT_EQ(cursorColumn(console), 7);
    EXPECT_TRUE(console.cursor.visible);
    EXPECT_EQ(ts.rxRow, rxRow);
    EXPECT_EQ(ts.rxColumn, 37);
  }
}

class MainScreenScrollFrom : public MainScreenScroll, public testing::WithParamInterface<int> {};

TEST_P(MainScreenScrollFrom, MovesTheTextUpExactlyOneRowInTheCallersColours) {
  const Console before = console;
  // 15, 17 and 100 must give the same result: how far the row lies past the window does not
  // matter, and the text moves by one row each time.
  ts.rxRow = static_cast<int16_t>(GetParam());
  ts.rxColumn = 55;
  setColors(console, 15, 1);  // the caller's colours, distinct from the window's

  scrollReceivedWindow(ts);

  // Text 1, "B", goes from row 6 to row 5, and so on to "J" on row 13. "A" is lost and row 14
  // becomes blank.
  for (int i = 1; i < 10; ++i) EXPECT_EQ(row(4 + i), receivedRowText(i)) << "row " << 4 + i;
  EXPECT_EQ(row(14), kBlank80);
  // The moved rows take the caller's colours as well as the new blank one; the inverse colours
  // they were written in do not survive.
  for (int r = 5; r <= 14; ++r) expectColors(r, 1, 80, kHighlightColors);
  EXPECT_EQ(console.colors, kHighlightColors);

  // The receiving position is pulled back to the blank row 14, column 1, where the next text can
  // go.
  EXPECT_EQ(ts.rxRow, 14);
  EXPECT_EQ(ts.rxColumn, 1);
  EXPECT_EQ(cursorRow(console), 14);
  EXPECT_EQ(cursorColumn(console), 1);
  EXPECT_FALSE(console.cursor.visible);
  EXPECT_EQ(console.cursor.startLine, 5) << "the shape is not changed";
  EXPECT_EQ(console.cursor.stopLine, 7);

  // Nothing outside rows 5..14 changes: the headings on rows 4 and 15 stay.
  for (int r = 1; r <= kScreenRows; ++r) {
    if (r >= 5 && r <= 14) continue;
    EXPECT_EQ(console.cells[static_cast<size_t>(r - 1)], before.cells[static_cast<size_t>(r - 1)])
        << "row " << r;
  }
  EXPECT_EQ(text(15, 1, 13), "MESSAGES SENT");
}

INSTANTIATE_TEST_SUITE_P(Rows, MainScreenScrollFrom, testing::Values(15, 17, 100),
                         [](const testing::TestParamInfo<int>& info) {
                           return "RxRow" + std::to_string(info.param);
                         });

TEST_F(MainScreenScroll, TwoScrollsMoveTheTextTwoRows) {
  ts.rxRow = 15;
  scrollReceivedWindow(ts);
  // The first scroll leaves rxRow at 14, where a scroll does nothing, so it has to be set past the
  // window again before the second.
  ts.rxRow = 15;
  scrollReceivedWindow(ts);
  EXPECT_EQ(row(5), receivedRowText(2));
  EXPECT_EQ(row(12), receivedRowText(9));
  EXPECT_EQ(row(13), kBlank80);
  EXPECT_EQ(row(14), kBlank80);
}

// The port lost under the main screen: row 2 says so while it lasts, and nothing else changes.
class PortLostRow : public testing::Test {
 protected:
  PortLostRow() {
    // The device name is set before the port opens and is what the message shows behind "COM2:".
    rig.dev.portChecks["COM2:"].device = "/dev/ttyUSB0";
    // Port changes reach the screen through this callback. It is in place before the opening, and
    // the main loop then draws the screen with "HELLO" left unsent on the entry line.
    rig.dev.onPortChange = [this](const PortChange& change) { showPortChange(rig.ts, change); };
    rig.dev.openSerial(serialSpec(rig.ts), kStartupRecordLength);
    rig.ts.myAddress = 5;
    rig.runMainLoop();
    rig.type("HELLO");
  }
  // Every cell but row 2's, and the cursor.
  struct Screen {
    std::vector<Cell> cells;
    int row = 0;
    int column = 0;
    bool visible = false;
    // Compares every member, so one differing character, colour or cursor value makes two screens
    // unequal.
    bool operator==(const Screen&) const = default;
  };
  Screen screenBesidesRowTwo() const {
    Screen screen;
    for (int r = 1; r <= kScreenRows; ++r) {
      if (r == 2) continue;
      for (const Cell& cell : rig.console.cells[static_cast<size_t>(r - 1)]) {
        screen.cells.push_back(cell);
      }
    }
    screen.row = cursorRow(rig.console);
    screen.column = cursorColumn(rig.console);
    screen.visible = rig.console.cursor.visible;
    return screen;
  }
  // The text must not be longer than 80 characters, since the unsigned subtraction would wrap
  // round. An empty text asks for a blank row in normal colours.
  void expectRowTwo(const std::string& text) {
    EXPECT_EQ(rig.row(2), text + std::string(kScreenColumns - text.size(), ' '));
    for (int c = 1; c <= kScreenColumns; ++c) {
      EXPECT_EQ(cellColors(rig.console, 2, c), kNormalColors) << "column " << c;
    }
  }

  test::Rig rig;
};

TEST_F(PortLostRow, SaysSoWhileThePortIsLostAndLeavesEverythingElseAsItWas) {
  expectRowTwo("");
  const Screen before = screenBesidesRowTwo();
  rig.dev.losePort();
  expectRowTwo("PORT LOST: COM2: /dev/ttyUSB0 - reopening");
  EXPECT_TRUE(screenBesidesRowTwo() == before);

  rig.type("!");  // the entry line goes on where it was, in its colours
  EXPECT_EQ(rig.text(kEntryRow, 1, 6), "HELLO!");
  EXPECT_EQ(cellColors(rig.console, kEntryRow, 6), kInverseColors);

  // The "!" has changed the entry line, so a new snapshot is taken; the one from before the loss
  // would no longer match.
  const Screen typed = screenBesidesRowTwo();
  rig.dev.restorePort();
  expectRowTwo("");
  EXPECT_TRUE(screenBesidesRowTwo() == typed);
}

TEST_F(PortLostRow, AnOpenThatFailsAfterTheLossEndsIt) {
  rig.dev.losePort();
  expectRowTwo("PORT LOST: COM2: /dev/ttyUSB0 - reopening");
  // The operator's own open (the set-up screen) while the device is still gone: the port no
  // longer comes back by itself.
  rig.dev.closeSerial();
  // The failure is set after the port was opened once and closed, so it hits this second open
  // alone. The failed open is what must blank row 2.
  rig.dev.openFailure.reason = kNoSuchDevice;
  EXPECT_NE(rig.dev.openSerial(serialSpec(rig.ts), kStartupRecordLength), kNoError);
  expectRowTwo("");
}

TEST_F(PortLostRow, IsCutAtColumnEighty) {
  const std::string device = "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A10K3B8Z-if00-port0-extra";
  rig.dev.portChecks["COM2:"].device = device;
  rig.dev.losePort();
  // The whole message is 17 + 68 + 12 = 97 characters. Cut at 80 it loses " - reopening" and the
  // last 5 characters of the device, and no rest may wrap on to row 3.
  const std::string whole = "PORT LOST: COM2: " + device + " - reopening";
  ASSERT_GT(whole.size(), 80u);
  EXPECT_EQ(rig.row(2), whole.substr(0, 80));
}

TEST_F(PortLostRow, IsNotWrittenOverAnotherScreenAndStandsOnTheMainScreenRedrawn) {
  rig.press(keys::kAltH);  // the help page
  // The help page has its own row 2, remembered here so that a message written over it would show.
  const std::string helpRowTwo = rig.row(2);
  rig.dev.losePort();
  EXPECT_EQ(rig.row(2), helpRowTwo);
  // The loss happened while the help page was up, so the message can appear now just because the
  // redraw takes it from remembered state and not from a new port change.
  rig.press(keys::kEsc);  // back to the main screen
  expectRowTwo("PORT LOST: COM2: /dev/ttyUSB0 - reopening");
  rig.press(keys::kAltC);  // a restart of the screen keeps it while the port is away
  expectRowTwo("PORT LOST: COM2: /dev/ttyUSB0 - reopening");
  rig.dev.restorePort();
  expectRowTwo("");
}

}  // namespace
}  // namespace kl
