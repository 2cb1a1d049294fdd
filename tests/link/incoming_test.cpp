/*
 * Feeds received blocks to the incoming-packet handling on a simulated terminal and checks the
 * screen, the message state, the cursor and the bell. Small helpers build start, middle and end
 * packets, and the fixture puts a block in the reply text and runs the handler on it. The open
 * flag, the collected text and the write position live in the terminal state and carry over from
 * one block to the next, so the order of the receive calls is part of each scenario. Lost packets
 * that restart the screen surface as a loop entry recorded by the rig. The last test runs the
 * whole main loop against a scripted unit to see a restart cut off a send.
 */
#include "link/incoming.h"

#include <gtest/gtest.h>

#include <string>

#include "core/main_loop.h"
#include "core/services.h"
#include "screen/main_screen.h"
#include "support/bytes.h"
#include "support/rig.h"
#include "support/scripted_unit.h"

namespace kl {
namespace {

using test::Rig;

using test::bytes;

// A data packet from remote unit 2 to unit 5 carrying `text`.
Text packet(const Text& text, int destination = 5) {
  // The lead byte is destination * 16 + 2, so unit 5 gives 0x52. The number is 1 in every packet
  // built here, even within one long message, so these tests do not rely on a sequence. The count
  // is one byte, which limits the text to 255 bytes.
  return Text{static_cast<char>(destination * 16 + 2), '\x01', static_cast<char>(text.size())} +
         text;
}
// STX without ETX opens a message. STX uses one of the 32 text bytes, so a full first packet
// carries 31 letters.
Text first(const Text& text) {
  return packet(kStx + text);
}
// With neither marker, the text can only continue a message that is already open.
Text middle(const Text& text) {
  return packet(text);
}
// ETX ends the message, and only then is the collected text shown.
Text last(const Text& text) {
  return packet(text + kEtx);
}
Text whole(const Text& text) {
  return packet(kStx + text + kEtx);
}

// The letters repeat after 26. Starting later than 'a' runs past 'z' into other byte values, which
// is harmless where only the bytes are compared.
Text lettersOf(size_t length, char from = 'a') {
  Text out;
  for (size_t i = 0; i < length; ++i) out += static_cast<char>(from + i % 26);
  return out;
}

// Gives each test a fresh terminal that is unit 5, with an open port and the main screen drawn.
class Incoming : public ::testing::Test {
 protected:
  Incoming() {
    rig.dev.openSerial(serialSpec(ts), kStartupRecordLength);
    // Matches the default destination in packet(); with another address the handler would drop
    // those packets.
    ts.myAddress = 5;
    // As the main loop leaves the screen: drawn, inverse colours, cursor on the entry line.
    setColors(rig.console, 7, 0);
    // The screen is drawn before the colours are switched, because received text is expected in
    // the inverse colours that are current when a block arrives.
    drawMainScreen(ts);
    setColors(rig.console, 0, 7);
    moveCursor(rig.console, 23, 4, true, 5, 7);
  }

  // Hand one block to incoming handling, as the main loop does after reading it.
  void receive(const Text& block) {
    // The block is captured by value. When the handler leaves by throwing a loop entry, the entry
    // can be read afterwards from continuedAt(), but the restart itself is not carried out.
    rig.run([block](TerminalState& state) {
      state.replyText = block;
      handleIncomingPacket(state);
    });
  }
  // As above, and when the handling continues the loop elsewhere, go through that entry.
  void receiveInLoop(const Text& block) {
    // Needed where a test looks at the screen after a restart, since receive() stops at the
    // request for one.
    rig.run([block](TerminalState& state) {
      state.replyText = block;
      try {
        handleIncomingPacket(state);
      } catch (const ContinueAt& next) {
        enterLoop(state, next.entry);
        // Thrown on so that the rig still records where the loop continued.
        throw;
      }
    });
  }
  // Rows 5 to 14 are the received window, between the headings on rows 4 and 15.
  void expectReceivedWindowBlank() {
    for (int row = 5; row <= 14; ++row) EXPECT_EQ(rig.trimmedRow(row), "") << "row " << row;
  }

  Rig rig;
  // Must stay declared after rig, because members are initialised in order of declaration and this
  // reference binds to a part of it.
  TerminalState& ts = rig.ts;
};

TEST_F(Incoming, AOnePacketMessageIsOneRowAtTheWritePosition) {
  // The count of 5 is STX, three letters and ETX. The sender half is 0 here and does not matter.
  receive(bytes({0x50, 0x01, 0x05, 0x02, 0x48, 0x49, 0x4A, 0x03}));
  EXPECT_EQ(rig.trimmedRow(5), "HIJ");
  EXPECT_EQ(rig.colors(5, 1), kInverseColors);
  EXPECT_EQ(ts.rxMessageOpen, 0);
  EXPECT_EQ(ts.rxMessageText, "");
  // The write position moves down once the row is written, ready for the next message.
  EXPECT_EQ(ts.rxRow, 6);
  EXPECT_EQ(ts.rxColumn, 1);
  EXPECT_EQ(ts.replyText, "");
  EXPECT_EQ(rig.dev.beeps(), 0);
  EXPECT_FALSE(rig.continuedAt().has_value());
}

TEST_F(Incoming, ThreePacketsMakeOneRowOfSeventyNineBytesWhenTheLastArrives) {
  // 79 bytes split into 31 + 32 + 16: the first packet gives one byte to STX, and the last has
  // room for ETX.
  const Text message = lettersOf(79);
  receive(first(message.substr(0, 31)));
  receive(middle(message.substr(31, 32)));
  EXPECT_EQ(ts.rxMessageOpen, 1);
  EXPECT_EQ(ts.rxMessageText, message.substr(0, 63));
  // The parts are collected out of sight; nothing is drawn and the row does not move until ETX
  // arrives.
  expectReceivedWindowBlank();
  EXPECT_EQ(ts.rxRow, 5);

  receive(last(message.substr(63)));
  // Column 80 stays blank, so a full-length message does not run over the edge of its row.
  EXPECT_EQ(rig.text(5, 1, 80), message + " ");
  EXPECT_EQ(ts.rxMessageOpen, 0);
  EXPECT_EQ(ts.rxMessageText, "");
  EXPECT_EQ(ts.rxRow, 6);
  EXPECT_EQ(rig.dev.beeps(), 0);
}

// Rows go by message and not by packet: four packets fill three rows.
TEST_F(Incoming, EachMessageTakesItsOwnRow) {
  receive(whole("one"));
  receive(whole("two"));
  receive(first("thr"));
  receive(last("ee"));
  EXPECT_EQ(rig.trimmedRow(5), "one");
  EXPECT_EQ(rig.trimmedRow(6), "two");
  EXPECT_EQ(rig.trimmedRow(7), "three");
  EXPECT_EQ(ts.rxRow, 8);
}

TEST_F(Incoming, BlocksThatAreNotForThisUnitChangeNothing) {
  receive(first("open "));  // a message in progress, which must survive
  // A copy taken while the message is open, so the loop can show that a refused block leaves cells
  // and cursor as they were.
  const Console before = rig.console;
  const Text good = whole("Hi");
  struct Case {
    const char* what;
    Text block;
  } cases[] = {
      {"count byte one too small", bytes({0x52, 0x01, 0x03, 0x02, 'H', 'i', 0x03})},
      {"count byte one too large", bytes({0x52, 0x01, 0x05, 0x02, 'H', 'i', 0x03})},
      {"addressed to unit 4", packet(kStx + Text{"Hi"} + kEtx, 4)},
      {"three bytes", bytes({0x52, 0x01, 0x00})},
      {"empty", Text{}},
  };
  for (const Case& c : cases) {
    receive(c.block);
    // The reply text is emptied for a refused block too, so the same bytes are not handled a
    // second time.
    EXPECT_EQ(ts.replyText, "") << c.what;
    EXPECT_EQ(ts.rxMessageOpen, 1) << c.what;
    EXPECT_EQ(ts.rxMessageText, "open ") << c.what;
    EXPECT_EQ(ts.rxRow, 5) << c.what;
    EXPECT_EQ(ts.rxColumn, 1) << c.what;
    EXPECT_TRUE(rig.console.cells == before.cells) << c.what;
    EXPECT_EQ(rig.cursor().row, before.cursor.row) << c.what;
    EXPECT_EQ(rig.cursor().column, before.cursor.column) << c.what;
    EXPECT_EQ(rig.dev.beeps(), 0) << c.what;
    EXPECT_FALSE(rig.continuedAt().has_value()) << c.what;
  }
  // Finishing the message shows that the refused blocks neither closed it nor added to its text.
  receive(last("still here"));
  EXPECT_EQ(rig.trimmedRow(5), "open still here");
}

TEST_F(Incoming, ABroadcastIsAcceptedWhateverTheAddress) {
  // The lead byte 0x00 reaches a unit with no address (0) as well as units 5 and 9, which gives
  // three rows.
  for (int address : {0, 5, 9}) {
    ts.myAddress = static_cast<int16_t>(address);
    receive(bytes({0x00, 0x01, 0x04, 0x02, 'B', 'C', 0x03}));
  }
  EXPECT_EQ(rig.trimmedRow(5), "BC");
  EXPECT_EQ(rig.trimmedRow(6), "BC");
  EXPECT_EQ(rig.trimmedRow(7), "BC");
}

TEST_F(Incoming, SeventyNineBytesAreShownWholeEightyAreReportedAndCut) {
  const Text fits = lettersOf(79, 'A');
  receive(first(fits.substr(0, 31)));
  receive(middle(fits.substr(31, 32)));
  receive(last(fits.substr(63)));
  EXPECT_EQ(rig.text(5, 1, 79), fits);
  EXPECT_EQ(rig.dev.beeps(), 0);

  // 80 bytes split into 31 + 32 + 17, one more than a row takes.
  const Text tooLong = lettersOf(80, 'a');
  receive(first(tooLong.substr(0, 31)));
  receive(middle(tooLong.substr(31, 32)));
  receive(last(tooLong.substr(63)));
  // An overlong message is kind 3: the report takes a row of its own, and the end of the message
  // still follows below it.
  EXPECT_EQ(rig.trimmedRow(6), " PACKET LOST @ 3");
  EXPECT_EQ(rig.text(6, 1, 17), " PACKET LOST @ 3 ");
  EXPECT_EQ(rig.colors(6, 1), kNormalColors);
  EXPECT_EQ(rig.colors(6, 17), kNormalColors);
  // The report is 17 cells with its blanks, so column 18 is the first to keep the inverse colours.
  EXPECT_EQ(rig.colors(6, 18), kInverseColors);
  EXPECT_EQ(rig.text(7, 1, 80), tooLong.substr(1) + " ") << "the last 79 bytes";
  EXPECT_EQ(rig.colors(7, 1), kInverseColors);
  EXPECT_EQ(rig.dev.beeps(), 1);
  // Report and text used rows 6 and 7.
  EXPECT_EQ(ts.rxRow, 8);
  EXPECT_EQ(ts.rxMessageOpen, 0);
  EXPECT_EQ(ts.rxMessageText, "");
  EXPECT_FALSE(rig.continuedAt().has_value()) << "kind 3 goes on";
  EXPECT_EQ(rig.console.colors, kInverseColors);
}

// Packets are not compared with earlier ones or sorted out by number, so a repeat ends up in the
// text.
TEST_F(Incoming, ARepeatedMiddlePacketIsAppendedTwice) {
  receive(first("ab"));
  receive(middle("cd"));
  receive(middle("cd"));
  receive(last("e"));
  EXPECT_EQ(rig.trimmedRow(5), "abcdcde");
}

// The open flag and the text are separate facts: here the message is open while its text is still
// empty, and the next packet must count as a continuation.
TEST_F(Incoming, APacketOfOnlyStxOpensAnEmptyMessage) {
  receive(bytes({0x50, 0x01, 0x01, 0x02}));
  EXPECT_EQ(ts.rxMessageOpen, 1);
  EXPECT_EQ(ts.rxMessageText, "");
  receive(last("xy"));
  EXPECT_EQ(rig.trimmedRow(5), "xy");
}

// An empty message still uses up a row, which is why the next one stands on row 6.
TEST_F(Incoming, AnEmptyMessageIsAnEmptyRow) {
  receive(whole(""));
  receive(whole("next"));
  EXPECT_EQ(rig.trimmedRow(5), "");
  EXPECT_EQ(rig.trimmedRow(6), "next");
}

TEST_F(Incoming, AMessageIsShownAsTheGlyphsOfItsBytes) {
  // STX and ETX values in the middle of the text are plain data; only the first and last bytes of
  // the packet's text act as markers. The zero byte shows that the length is kept and does not end
  // at a terminator.
  const Text text = bytes({0x1B, '[', '2', 'J', 0x00, 0xFF, 0x02, 0x03, 0x01, 0x7F, 0x9B, 'z'});
  receive(whole(text));
  EXPECT_EQ(rig.text(5, 1, static_cast<int>(text.size())), text);
  EXPECT_EQ(ts.rxRow, 6);
}

TEST_F(Incoming, ControlBytesInAMessageShowAsGlyphsAndStayOnTheMessagesRow) {
  // Line ends, a bell and an escape sequence from the radio must not move the text off its row.
  const Text message = Text{"top\n\r\x07\x1b[2Jend"};
  // Row 14 is the last of the window, so a line feed acted upon here would write on the heading in
  // row 15 or scroll the screen.
  ts.rxRow = 14;
  receive(whole(message));
  EXPECT_EQ(rig.text(14, 1, static_cast<int>(message.size())), message);
  EXPECT_EQ(ts.rxRow, 15);
  EXPECT_EQ(rig.trimmedRow(15),
            "MESSAGES SENT                            PACKET#            STATUS");
  EXPECT_EQ(rig.trimmedRow(16), "");

  // The next message scrolls the control-code cells up unchanged.
  receive(whole("next"));
  EXPECT_EQ(rig.text(13, 1, static_cast<int>(message.size())), message);
  EXPECT_EQ(rig.trimmedRow(14), "next");
}

TEST_F(Incoming, TheCursorGoesBackVisibleAfterEveryBlockThatDoesNotRestart) {
  // The cursor is hidden and away from the entry line, so coming back to the same place and being
  // visible are checked separately.
  moveCursor(rig.console, 18, 62, false);
  receive(first("half"));
  EXPECT_EQ(rig.cursor().row, 18);
  EXPECT_EQ(rig.cursor().column, 62);
  EXPECT_TRUE(rig.cursor().visible);
  EXPECT_EQ(rig.cursor().startLine, 5);
  EXPECT_EQ(rig.cursor().stopLine, 7);

  moveCursor(rig.console, 23, 9, false);
  receive(last(" done"));
  EXPECT_EQ(rig.trimmedRow(5), "half done");
  EXPECT_EQ(rig.cursor().row, 23);
  EXPECT_EQ(rig.cursor().column, 9);
  EXPECT_TRUE(rig.cursor().visible);
  // The handler keeps the position it found in the terminal state before it draws, and goes back
  // there afterwards.
  EXPECT_EQ(ts.savedCursorRow, 23);
  EXPECT_EQ(ts.savedCursorColumn, 9);
}

// Ten messages fill rows 5 to 14 and leave the write row at 15. The scroll waits until an eleventh
// message needs the space, so row 5 still holds "AAA" until then.
TEST_F(Incoming, AtRowFifteenTheWindowScrollsAndTheMessageGoesToRowFourteen) {
  for (char c = 'A'; c <= 'J'; ++c) receive(whole(Text(3, c)));
  ASSERT_EQ(rig.trimmedRow(14), "JJJ");
  ASSERT_EQ(ts.rxRow, 15);

  receive(whole("KKK"));
  EXPECT_EQ(rig.trimmedRow(5), "BBB");
  EXPECT_EQ(rig.trimmedRow(13), "JJJ");
  EXPECT_EQ(rig.trimmedRow(14), "KKK");
  EXPECT_EQ(ts.rxRow, 15);
  EXPECT_EQ(rig.trimmedRow(15).substr(0, 13), "MESSAGES SENT")
      << "the heading below the window stays";
}

// Nine messages leave row 14 free. The report takes it, then the text needs a row of its own, so
// the window scrolls once: the report moves to 13, the text goes to 14 and "AAA" drops out.
TEST_F(Incoming, TheReportOfAnOverlongMessageScrollsBeforeItsText) {
  for (char c = 'A'; c <= 'I'; ++c) receive(whole(Text(3, c)));
  ASSERT_EQ(ts.rxRow, 14);
  const Text tooLong = lettersOf(80);
  receive(first(tooLong.substr(0, 31)));
  receive(middle(tooLong.substr(31, 32)));
  receive(last(tooLong.substr(63)));
  EXPECT_EQ(rig.text(13, 1, 17), " PACKET LOST @ 3 ");
  EXPECT_EQ(rig.text(14, 1, 79), tooLong.substr(1));
  EXPECT_EQ(rig.trimmedRow(5), "BBB");
}

TEST_F(Incoming, AMessageStartingAfterTheLeftEdgeBeginsOnTheNextRow) {
  ts.rxRow = 7;
  // A write position in the middle of a row counts as used, so the message begins on row 8 and row
  // 7 stays untouched.
  ts.rxColumn = 10;
  receive(whole("moved"));
  EXPECT_EQ(rig.trimmedRow(7), "");
  EXPECT_EQ(rig.trimmedRow(8), "moved");
  EXPECT_EQ(ts.rxRow, 9);

  // From row 14 the next row would be 15, outside the window. It scrolls instead, which also moves
  // "moved" from row 8 to row 7.
  ts.rxRow = 14;
  ts.rxColumn = 10;
  receive(whole("last row"));
  EXPECT_EQ(rig.trimmedRow(14), "last row") << "the window scrolled first";
  EXPECT_EQ(rig.trimmedRow(7), "moved");
}

// Kind 1 is a start while earlier text is unfinished, kind 2 a continuation with no open message.
// Unlike kind 3, both drop the text and ask for a restart of the screen.
class LostPacket : public Incoming {};

TEST_F(LostPacket, AStartWhileAMessageIsOpenIsKindOneAndRestarts) {
  // The second start is not taken as a new message: its text is dropped along with the unfinished
  // one.
  receive(first("begun"));
  receive(first("again"));
  EXPECT_EQ(rig.text(5, 1, 17), " PACKET LOST @ 1 ");
  EXPECT_EQ(rig.colors(5, 1), kNormalColors);
  EXPECT_EQ(rig.colors(5, 17), kNormalColors);
  EXPECT_EQ(rig.dev.beeps(), 1);
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
  EXPECT_EQ(ts.rxMessageOpen, 0);
  EXPECT_EQ(ts.rxMessageText, "");
  EXPECT_EQ(ts.replyText, "");
}

// Here the flag is 0 but the text "begun" is left over. A start is judged by the left-over text
// and becomes kind 1; a continuation is judged by the flag and becomes kind 2.
TEST_F(LostPacket, AfterEscTheStaleTextMakesAStartKindOneAndAContinuationKindTwo) {
  receive(first("begun"));
  ts.rxMessageOpen = 0;  // what ESC leaves
  receive(first("again"));
  EXPECT_EQ(rig.text(5, 1, 17), " PACKET LOST @ 1 ");
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);

  // receive() does not carry out the restart, so the first report still stands on row 5 and is
  // blanked by hand for the second half.
  moveCursor(rig.console, 5, 1);
  printText(rig.console, std::string(80, ' '));
  receive(first("begun"));
  ts.rxMessageOpen = 0;
  receive(middle("more"));
  EXPECT_EQ(rig.text(5, 1, 17), " PACKET LOST @ 2 ");
  EXPECT_EQ(rig.colors(5, 1), kNormalColors);
  // The bell count runs through the whole test, one for each report.
  EXPECT_EQ(rig.dev.beeps(), 2);
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
  EXPECT_EQ(ts.rxMessageText, "");
}

TEST_F(LostPacket, AContinuationWithoutAStartIsKindTwo) {
  receive(last("orphan"));
  EXPECT_EQ(rig.text(5, 1, 17), " PACKET LOST @ 2 ");
  EXPECT_EQ(rig.dev.beeps(), 1);
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
  EXPECT_EQ(ts.rxMessageOpen, 0);
  EXPECT_EQ(ts.rxMessageText, "");
}

TEST_F(LostPacket, TheReportStandsAMomentWithItsBellBeforeTheRestart) {
  receive(first("open"));
  // Time on the simulated device. The bell sounds at once, then the report stays for the set time
  // before the loop entry is thrown; without that pause the restart would wipe it before anyone
  // could read it.
  const double start = rig.dev.now();
  receive(first("again"));
  ASSERT_EQ(rig.dev.beeps(), 1);
  EXPECT_DOUBLE_EQ(rig.dev.beepTimes()[0], start);
  EXPECT_GE(rig.dev.now() - start, kLostReportSeconds);
  EXPECT_LT(rig.dev.now() - start, kLostReportSeconds + 0.1);
  EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen);
}

TEST_F(LostPacket, TheReportStandsAtTheWritePosition) {
  receive(whole("first"));
  receive(whole("second"));
  receive(middle("stray"));
  EXPECT_EQ(rig.trimmedRow(5), "first");
  EXPECT_EQ(rig.trimmedRow(6), "second");
  EXPECT_EQ(rig.text(7, 1, 17), " PACKET LOST @ 2 ");
}

TEST_F(LostPacket, ThePortStaysOpenAsItWasAndOnlyTheErrorCodeIsSet) {
  receive(middle("stray"));
  EXPECT_TRUE(rig.dev.portOpen());
  // The one opening is the fixture's own, so the lost packet neither closed nor reopened the port.
  EXPECT_EQ(rig.dev.openCount(), 1);
  EXPECT_EQ(rig.dev.closeCount(), 0);
  EXPECT_NE(ts.errorCode, 0);
}

TEST_F(LostPacket, TheRestartEmptiesTheWindowAndDiscardsTheWaitingBytes) {
  struct Case {
    const char* what;
    Text before;
    Text lost;
  } cases[] = {
      {"kind 1", first("begun"), first("again")},
      {"kind 2", whole("done"), middle("stray")},
  };
  // Both cases run on the same terminal, so the second also starts from the state left by the
  // first restart.
  for (const Case& c : cases) {
    receive(whole("shown before"));
    receive(c.before);
    // Delivered but not yet read when the packet is lost. After the restart these bytes must be
    // gone and not appear as a message.
    rig.dev.deliver(whole("waiting"));
    receiveInLoop(c.lost);
    EXPECT_EQ(rig.continuedAt(), LoopEntry::restartScreen) << c.what;
    expectReceivedWindowBlank();
    EXPECT_EQ(ts.rxRow, 5) << c.what;
    EXPECT_EQ(ts.rxColumn, 1) << c.what;
    EXPECT_EQ(rig.dev.bytesInFlight(), 0u) << c.what;
    EXPECT_EQ(rig.trimmedRow(4), "MESSAGES RECEIVED") << c.what;
  }
}

TEST_F(Incoming, AMessageThatNeverEndsIsCappedAndItsEndIsStillShown) {
  receive(first("start"));
  Text sent = "start";
  // Runs until the text has reached its limit and at least 20 chunks have been sent, which also
  // makes sure that enough was sent for the substr below.
  for (int i = 0; ts.rxMessageText.size() < kRxMessageLimit || i < 20; ++i) {
    // A different starting letter makes neighbouring chunks differ, so dropping the wrong bytes
    // would show.
    const Text chunk = lettersOf(32, static_cast<char>('a' + i % 26));
    receive(middle(chunk));
    sent += chunk;
    ASSERT_LE(ts.rxMessageText.size(), kRxMessageLimit);
    ASSERT_EQ(ts.rxMessageOpen, 1);
  }
  EXPECT_EQ(ts.rxMessageText, sent.substr(sent.size() - kRxMessageLimit)) << "the oldest go";
  expectReceivedWindowBlank();

  receive(last("THE END"));
  sent += "THE END";
  EXPECT_EQ(rig.text(5, 1, 17), " PACKET LOST @ 3 ");
  // The cap removes bytes from the front, so the last 79 bytes, with the end of the message, are
  // still there to show.
  EXPECT_EQ(rig.text(6, 1, 79), sent.substr(sent.size() - 79));
  EXPECT_EQ(rig.dev.beeps(), 1);
  EXPECT_EQ(ts.rxMessageText, "");
  EXPECT_EQ(ts.rxMessageOpen, 0);
  EXPECT_FALSE(rig.continuedAt().has_value());
}

// A lost packet restarts the screen, which empties the packet slots; a message still being sent
// must end there, or its remaining packets would go out empty and be reported as received.
TEST(LostPacketWhileSending, TheSendEndsAndNoEmptyPacketGoesOut) {
  struct Case {
    const char* when;
    bool acknowledgeFirstLeadByte;
  } cases[] = {
      {"while the first packet waits for its status", true},
      {"while the first lead byte waits for its echo", false},
  };
  const Text stray = middle("stray");
  for (const Case& c : cases) {
    Rig rig;
    test::ScriptedUnit unit{rig.dev};
    rig.dev.openSerial(serialSpec(rig.ts), kStartupRecordLength);
    rig.ts.myAddress = 5;
    // Longer than the 0.1 seconds of the stray packet, so the stray arrives while the sender is
    // still waiting for its status.
    unit.statusDelay = 0.5;
    unit.acknowledge = c.acknowledgeFirstLeadByte;
    // Taken after the scripted unit is set up, so that the wrapper below can pass writes on to the
    // unit's own handler.
    const auto hear = rig.dev.onWrite;
    rig.dev.onWrite = [&](std::string_view written) {
      hear(written);
      // From the first write on, the unit answers again. A send that wrongly went on would
      // therefore get through and show up in the counts below.
      unit.acknowledge = true;
      // Only the first lone lead byte brings the stray packet, after the unit has counted it.
      if (written.size() == 1 && unit.leadBytes == 1) rig.dev.deliver(stray, 0.1);
    };
    rig.runMainLoop();
    // 40 letters with STX and ETX are 42 bytes, more than the 32 of one packet, so something would
    // remain to be sent after the restart.
    rig.type(lettersOf(40));
    rig.press(keys::kEnter);
    rig.wait(5);

    // With the echo, the first packet had already gone out before the restart. Without it the
    // sender never got past the lead byte, so no packet was sent.
    EXPECT_EQ(unit.packetTexts.size(), c.acknowledgeFirstLeadByte ? 1u : 0u) << c.when;
    for (const Text& text : unit.packetTexts) EXPECT_FALSE(text.empty()) << c.when;
    EXPECT_EQ(unit.leadBytes, 1) << c.when;
    EXPECT_EQ(rig.ts.packetCount, 0) << c.when;
    EXPECT_EQ(rig.ts.awaitingReply, 0) << c.when;
    // The restart also clears the sent window, so no row is left that could claim a delivery.
    for (int row = 16; row <= 19; ++row) EXPECT_EQ(rig.trimmedRow(row), "") << c.when;
    EXPECT_EQ(rig.trimmedRow(23), "") << c.when;
    EXPECT_EQ(rig.cursorRow(), 23) << c.when;
    EXPECT_EQ(rig.cursorColumn(), 1) << c.when;
    EXPECT_TRUE(rig.cursor().visible) << c.when;
    EXPECT_EQ(rig.dev.beeps(), 1) << c.when << ": only the lost packet's";

    // Typing once more proves that control came back to the entry line instead of staying in the
    // broken-off send.
    rig.type("x");
    EXPECT_EQ(rig.ts.messageLine, "x") << c.when << ": the line takes keys again";
  }
}

}  // namespace
}  // namespace kl
