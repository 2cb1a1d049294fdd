#include "core/reply.h"

#include <cstdint>

#include "core/link_reports.h"
#include "core/services.h"
#include "device/bytes.h"
#include "link/codec.h"
#include "screen/main_screen.h"

namespace kl {

namespace {

constexpr int kStatusColumn = 62;

}  // namespace

void decodeStatusReply(TerminalState& ts) {
  ts.nextPacketNumber = static_cast<int16_t>(packetNumberAfter(ts.nextPacketNumber));

  const auto addressByte = byteAt(ts.replyText, kLeadByteAt);
  const auto status = byteAt(ts.replyText, kStatusCodeAt);
  ts.statusText = statusTextFor(status, addressByte, ts.broadcastMode == 1, ts.toAddress);
  recordStatus(ts, status);
  const bool fault = status == kStatusLinkFault;
  if (fault) beep(ts);
  ts.replyText.clear();

  // An unknown status leaves the packet in flight: only ESC frees the line then. A fault always
  // has its text.
  if (ts.statusText.empty()) return;
  if (ts.sendIndex >= 1 && ts.sendIndex <= 3) {
    moveCursor(ts.console, kSentFirstRow - 1 + ts.sendIndex, kStatusColumn, false);
    printText(ts.console, ts.statusText);
  }
  // A fault drops the rest of the message; otherwise the next packet follows, if any.
  ts.awaitingReply = 0;
  ts.sendIndex += 1;
  if (fault || ts.packetCount < ts.sendIndex) {
    // The message ends; its last packet had its status, so nothing is left in flight to report.
    ts.sendIndex = 1;
    ts.packetCount = 0;
    clearEntryArea(ts);
    useInverseColors(ts);
    moveCursorVisible(ts, kEntryRow, 1);
  }
}

}  // namespace kl
