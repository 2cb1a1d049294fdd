/*
 * Drives packetizeMessage and checks how it frames a message with STX and ETX, cuts the result
 * into pieces of up to 32 bytes, and lists those pieces on the screen from row 16 down. The
 * fixture puts the text in messageLine, runs the call, then reads the outcome back from the
 * terminal state and the console cells. The port and the clock are virtual, so one test can also
 * show that this step neither writes nor waits.
 */
#include "link/packetize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "device/virtual_devices.h"

namespace kl {
namespace {

const Text kStxText{kStx};
const Text kEtxText{kEtx};

// A message of `length` distinct-looking bytes, as the editor hands it over.
Text messageOf(size_t length) {
  Text message;
  // The values run from '!' (33) to 'z' (122) and then repeat, so no message byte can be mistaken
  // for STX, ETX or a blank cell.
  for (size_t i = 0; i < length; ++i) message += static_cast<char>('!' + i % 90);
  return message;
}

class Packetize : public ::testing::Test {
 protected:
  Packetize() { setColors(console, 0, 7); }

  std::string cells(int row, int column, int length) const {
    std::string out;
    for (int c = column; c < column + length; ++c)
      out += static_cast<char>(readCell(console, row, c));
    return out;
  }
  // Slots count from 1. Reading stops at packetCount because slots past it may still hold text of
  // an earlier message.
  std::vector<Text> slots() const {
    std::vector<Text> out;
    for (int i = 1; i <= ts.packetCount; ++i) out.push_back(ts.packetSlots[i]);
    return out;
  }
  void send(const Text& message) {
    ts.messageLine = message;
    packetizeMessage(ts);
  }

  Console console;
  VirtualDevices dev;
  // Built from console and dev, so it has to be declared after both.
  TerminalState ts{console, dev};
};

TEST_F(Packetize, CutsAtThirtyThirtyOneAndThirtyTwoBytes) {
  // The frame adds two bytes, so 30 typed bytes just fill one packet (32) and 31 spill one byte
  // into a second (33 = 32 + 1). In the same way 94 fills three packets and 95 opens a fourth.
  struct Case {
    size_t length;
    std::vector<size_t> sizes;
  } cases[] = {
      {0, {2}},
      {1, {3}},
      {30, {32}},
      {31, {32, 1}},
      {32, {32, 2}},
      {62, {32, 32}},
      {63, {32, 32, 1}},
      {77, {32, 32, 15}},
      {79, {32, 32, 17}},
      {94, {32, 32, 32}},
      {95, {32, 32, 32, 1}},
  };
  for (const Case& c : cases) {
    const Text message = messageOf(c.length);
    send(message);
    const std::vector<Text> texts = slots();
    std::vector<size_t> sizes;
    // Sizes alone would not reveal lost or swapped bytes, so the packets are also joined and
    // compared with the whole frame.
    Text joined;
    for (const Text& text : texts) {
      sizes.push_back(text.size());
      joined += text;
    }
    EXPECT_EQ(sizes, c.sizes) << "message of " << c.length << " bytes";
    EXPECT_EQ(joined, kStxText + message + kEtxText) << "message of " << c.length << " bytes";
  }
}

TEST_F(Packetize, ALastPacketMayHoldTheEtxAlone) {
  send(messageOf(31));
  EXPECT_EQ(ts.packetSlots[1], kStxText + messageOf(31));
  EXPECT_EQ(ts.packetSlots[2], kEtxText);

  send(messageOf(63));
  ASSERT_EQ(ts.packetCount, 3);
  // STX takes one place in the first packet, which leaves 31 message bytes there; the second
  // starts at index 31 and ends with the 63rd byte.
  EXPECT_EQ(ts.packetSlots[2], messageOf(63).substr(31, 32));
  EXPECT_EQ(ts.packetSlots[3], kEtxText);
}

TEST_F(Packetize, TheEmptyMessageIsStxThenEtx) {
  send("");
  ASSERT_EQ(ts.packetCount, 1);
  EXPECT_EQ(ts.packetSlots[1], kStxText + kEtxText);
  EXPECT_EQ(ts.lastMessage, "");
}

TEST_F(Packetize, SlotsBeyondTheMessageAreLeftAsTheyAre) {
  ts.packetSlots[2] = "left over";
  ts.packetSlots[4] = "left over";
  send("short");
  EXPECT_EQ(ts.packetCount, 1);
  EXPECT_EQ(ts.packetSlots[2], "left over");
  EXPECT_EQ(ts.packetSlots[4], "left over");
}

TEST_F(Packetize, LastMessageIsTheTypedTextAndTheEntryLineIsEmptied) {
  // The lengths lie on both sides of the packet limits, to show that the kept text has neither
  // frame bytes nor cuts in it.
  for (size_t length : {0u, 5u, 30u, 31u, 62u, 63u, 79u}) {
    const Text message = messageOf(length);
    send(message);
    EXPECT_EQ(ts.lastMessage, message) << "message of " << length << " bytes";
    EXPECT_EQ(ts.messageLine, "");
  }
  send(Text{kInitialTestPattern});
  EXPECT_EQ(ts.lastMessage, kInitialTestPattern);
}

TEST_F(Packetize, ListsEachPacketOnItsRowWithTheNumberItWillCarry) {
  ts.nextPacketNumber = 6;
  const Text message = messageOf(79);
  send(message);

  EXPECT_EQ(cells(16, 1, 32), kStxText + message.substr(0, 31));
  EXPECT_EQ(cells(17, 1, 32), message.substr(31, 32));
  EXPECT_EQ(cells(18, 1, 17), message.substr(63) + kEtxText);
  EXPECT_EQ(cells(16, 42, 3), " 6 ");
  EXPECT_EQ(cells(17, 42, 3), " 7 ");
  EXPECT_EQ(cells(18, 42, 3), " 1 ") << "7 wraps to 1";
  // The last text has 16 message bytes and ETX in columns 1 to 17, and the number field starts at
  // 42, so columns 18 to 41 must be blank.
  EXPECT_EQ(cells(18, 18, 24), std::string(24, ' ')) << "nothing between text and number";
  EXPECT_EQ(cellColors(console, 16, 1), kInverseColors);
  EXPECT_EQ(cellColors(console, 18, 43), kInverseColors);
  EXPECT_EQ(cells(19, 1, 80), std::string(80, ' ')) << "a fourth row is not used";
}

TEST_F(Packetize, NumbersWrapFromSevenForEveryStartingNumber) {
  struct Case {
    int first;
    const char* numbers[3];
  } cases[] = {
      {1, {" 1 ", " 2 ", " 3 "}},
      {5, {" 5 ", " 6 ", " 7 "}},
      {7, {" 7 ", " 1 ", " 2 "}},
  };
  for (const Case& c : cases) {
    ts.nextPacketNumber = static_cast<int16_t>(c.first);
    // 70 bytes become 72 with the frame, which gives three packets (32, 32, 8) and so three
    // numbers to compare.
    send(messageOf(70));
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(cells(16 + i, 42, 3), c.numbers[i]) << "first number " << c.first;
    }
  }
}

TEST_F(Packetize, AnEtxOnlyPacketIsListedAsItsOneGlyph) {
  ts.nextPacketNumber = 2;
  send(messageOf(31));
  EXPECT_EQ(readCell(console, 17, 1), kEtx);
  EXPECT_EQ(cells(17, 2, 40), std::string(40, ' '));
  EXPECT_EQ(cells(17, 42, 3), " 3 ");
}

TEST_F(Packetize, ShowsBusySendingDataOnTheEntryLineWithTheCursorVisibleAfterIt) {
  // The text is longer than the 17 characters of the busy text, so any part of it not blanked
  // would show up behind them.
  ts.messageLine = "a typed text longer than the busy text";
  moveCursor(console, 23, 1);
  printText(console, ts.messageLine);
  packetizeMessage(ts);

  EXPECT_EQ(cells(23, 1, 20), "BUSY SENDING DATA   ") << "the typed text is gone";
  EXPECT_EQ(cellColors(console, 23, 1), kInverseColors);
  EXPECT_EQ(cells(22, 1, 80), std::string(80, ' '));
  EXPECT_EQ(console.cursor.row, 23);
  EXPECT_EQ(console.cursor.column, 18);
  EXPECT_TRUE(console.cursor.visible);
  EXPECT_EQ(console.cursor.startLine, 5);
  EXPECT_EQ(console.cursor.stopLine, 7);
  EXPECT_EQ(console.colors, kInverseColors);
}

TEST_F(Packetize, TelemetryListsEveryPacketWithEightAndShowsNoBusyText) {
  ts.telemetryMode = 1;
  ts.nextPacketNumber = 3;
  send(messageOf(70));
  for (int row = 16; row <= 18; ++row) EXPECT_EQ(cells(row, 42, 3), " 8 ") << "row " << row;
  EXPECT_EQ(cells(23, 1, 80), std::string(80, ' '));
  EXPECT_EQ(console.cursor.row, 23);
  EXPECT_EQ(console.cursor.column, 1);
  EXPECT_TRUE(console.cursor.visible);
  EXPECT_EQ(ts.nextPacketNumber, 3) << "only the send sets the telemetry number";
}

TEST_F(Packetize, AnEarlierListingIsBlankedFirst) {
  send(messageOf(79));
  send("hi");
  EXPECT_EQ(cells(16, 1, 4), kStxText + "hi" + kEtxText);
  // The number field at column 42 is in use again, so the blank stretch checked here ends at
  // column 41.
  EXPECT_EQ(cells(16, 5, 37), std::string(37, ' '));
  EXPECT_EQ(cells(17, 1, 80), std::string(80, ' '));
  EXPECT_EQ(cells(18, 1, 80), std::string(80, ' '));
  EXPECT_EQ(cellColors(console, 18, 1), kInverseColors);
}

TEST_F(Packetize, NeitherWritesToThePortNorWaits) {
  // The port is open so that a write would be recorded, and the virtual clock would move if the
  // call waited.
  dev.openSerial("COM2:4800,N,8,1,RS,CD0,DS0,CS0", 2048);
  const double before = dev.now();
  send(messageOf(79));
  EXPECT_TRUE(dev.writes().empty());
  EXPECT_EQ(dev.now(), before);
}

}  // namespace
}  // namespace kl
