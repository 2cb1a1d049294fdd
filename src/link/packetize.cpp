#include "link/packetize.h"

#include "core/services.h"
#include "link/codec.h"
#include "screen/main_screen.h"

namespace kl {

namespace {

// The longest message that fits one packet text between STX and ETX.
constexpr size_t kSinglePacketMessage = kPacketTextLimit - 2;
// Message bytes after the STX of the first of several packet texts.
constexpr size_t kFirstPacketMessage = kPacketTextLimit - 1;
constexpr int kListingNumberColumn = 42;

constexpr std::string_view kBusySending = "BUSY SENDING DATA";

void cutIntoSlots(TerminalState& ts) {
  const std::string_view message = ts.messageLine;
  ts.packetCount = 1;
  if (message.size() <= kSinglePacketMessage) {
    ts.packetSlots[1] = kStx + Text{message} + kEtx;
    return;
  }
  ts.packetSlots[1] = kStx + Text{message.substr(0, kFirstPacketMessage)};
  const std::string_view rest = message.substr(kFirstPacketMessage);
  const size_t middle = rest.size() / kPacketTextLimit;
  ts.packetCount = static_cast<int16_t>(middle + 2);
  for (size_t j = 0; j < middle; ++j) {
    ts.packetSlots[static_cast<int>(j) + 2] =
        Text{rest.substr(j * kPacketTextLimit, kPacketTextLimit)};
  }
  ts.packetSlots[ts.packetCount] = Text{rest.substr(middle * kPacketTextLimit)} + kEtx;
}

// The number packet i will carry if every packet before it is acknowledged.
int listedNumber(const TerminalState& ts, int i) {
  if (ts.telemetryMode == 1) return kTelemetryPacketNumber;
  const int n = ts.nextPacketNumber + i - 1;
  return n < 8 ? n : n - 7;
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
  ts.messageLine.clear();
}

}  // namespace kl
