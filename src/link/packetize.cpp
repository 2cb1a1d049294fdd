/*
 * Turns the message line into packet texts in slots counted from 1, and lists each beside the
 * number it is expected to carry. Then the entry area is reset, and the message is rebuilt from
 * the slots before messageLine is emptied.
 */
#include "link/packetize.h"

#include "core/link_reports.h"
#include "core/services.h"
#include "link/codec.h"
#include "screen/main_screen.h"

namespace kl {

namespace {

constexpr int kListingNumberColumn = 42;

constexpr std::string_view kBusySending = "BUSY SENDING DATA";

void cutIntoSlots(TerminalState& ts) {
  const std::vector<Text> texts = cutIntoPacketTexts(ts.messageLine);
  ts.packetCount = static_cast<int16_t>(texts.size());
  // Text 0 goes to slot 1. Slots above the new packetCount are not touched here, so readers must
  // stop at packetCount.
  for (size_t i = 0; i < texts.size(); ++i) ts.packetSlots[static_cast<int>(i) + 1] = texts[i];
}

// The number packet i will carry if every packet before it is acknowledged.
int listedNumber(const TerminalState& ts, int i) {
  if (ts.telemetryMode == 1) return kTelemetryPacketNumber;
  int number = ts.nextPacketNumber;
  // With nextPacketNumber 6, packet 3 steps twice, 6 to 7 to 1, and is listed as 1.
  for (int earlier = 1; earlier < i; ++earlier) number = packetNumberAfter(number);
  return number;
}

void listPackets(TerminalState& ts) {
  Console& console = ts.console;
  clearSentWindow(ts);
  moveCursor(console, kSentFirstRow, 1);
  useInverseColors(ts);
  for (int i = 1; i <= ts.packetCount; ++i) {
    printText(console, ts.packetSlots[i]);
    moveCursor(console, cursorRow(console), kListingNumberColumn);
    printNumberLine(console, listedNumber(ts, i));
  }
}

// The message as typed, taken back out of the packet texts.
Text messageFromSlots(const TerminalState& ts) {
  Text message;
  for (int i = 1; i <= ts.packetCount; ++i) message += ts.packetSlots[i];
  // One ETX and one STX at most are removed, so the same bytes inside the message survive.
  if (!message.empty() && message.back() == kEtx) message.pop_back();
  if (!message.empty() && message.front() == kStx) message.erase(0, 1);
  return message;
}

}  // namespace

void packetizeMessage(TerminalState& ts) {
  cutIntoSlots(ts);
  listPackets(ts);

  clearEntryArea(ts);
  useInverseColors(ts);
  moveCursorVisible(ts, kEntryRow, 1);
  if (ts.telemetryMode != 1) printText(ts.console, kBusySending);

  ts.lastMessage = messageFromSlots(ts);
  recordMessage(ts);
  ts.messageLine.clear();
}

}  // namespace kl
