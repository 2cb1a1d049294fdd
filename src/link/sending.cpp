#include "link/sending.h"

#include <cmath>

#include "core/line_reader.h"
#include "core/link_reports.h"
#include "core/services.h"
#include "link/codec.h"
#include "link/incoming.h"
#include "screen/main_screen.h"

namespace kl {

namespace {

constexpr int kTimeOutRow = kNoticeRow;
constexpr int kTimeOutColumn = 5;
constexpr std::string_view kTimeOutText = "TIME OUT - KL UNIT NOT RESPONDING.";

enum class Outcome { sent, other, silent };

// The message is abandoned: the unit never echoed the lead byte.
void timeOut(TerminalState& ts) {
  recordTimeOut(ts);
  endSend(ts, SendPosition::keep);
  clearSentWindow(ts);
  beep(ts);
  moveCursor(ts.console, kTimeOutRow, kTimeOutColumn);
  useInverseColors(ts);
  printLine(ts.console, kTimeOutText);
  clearEntryArea(ts);
  useInverseColors(ts);
  moveCursorVisible(ts, kEntryRow, 1);
}

// Write the lead byte alone and listen for the AddressAck; on it, write the rest of the frame.
// Whole frames that come meanwhile stay held for the main loop; `lastBlock` is the last block
// read that was not the echo.
Outcome attempt(TerminalState& ts, const Bytes& frame, uint8_t leadByte, size_t& lastBlock) {
  const DeviceError written = ts.devices.writeBytes(std::string_view{frame}.substr(0, 1));
  trapError(ts, written);
  recordLeadByte(ts, written == kNoError);
  Outcome outcome = Outcome::silent;
  size_t waitFrom = heldMark(ts);
  ts.timerStart = secondsSinceMidnight(ts);
  while (std::fabs(secondsSinceMidnight(ts) - ts.timerStart) < kAckWindowSeconds) {
    const AckRead read = readAddressAck(ts, leadByte, waitFrom);
    if (read.blockLength == 0) {
      nap(ts, kWakeOnSerial | kWakeOnTick);
      continue;
    }
    if (read.ack) {
      writeBytes(ts, std::string_view{frame}.substr(1));
      recordPacketSent(ts);
      ts.awaitingReply = 1;
      return Outcome::sent;
    }
    lastBlock = read.blockLength;
    outcome = Outcome::other;
  }
  dropWaitNoise(ts, waitFrom);
  return outcome;
}

}  // namespace

void endSend(TerminalState& ts, SendPosition position) {
  recordSendEnded(ts, NoStatusReason::restart);
  ts.awaitingReply = 0;
  ts.packetCount = 0;
  if (position == SendPosition::rewind) ts.sendIndex = 1;
}

void endSendBeforeRestart(TerminalState& ts) {
  if (ts.packetCount <= 0) return;
  endSend(ts);
  ts.rxMessageOpen = 0;
}

void sendNextPacket(TerminalState& ts) {
  if (ts.sendIndex > ts.packetCount) {
    ts.awaitingReply = 0;
    return;
  }
  ts.telemetrySent = ts.telemetryMode == 1 ? 1 : 0;
  const uint8_t leadByte =
      ts.broadcastMode == 1 ? kBroadcastByte : makeAddressByte(ts.toAddress, ts.myAddress);
  if (ts.telemetryMode == 1) ts.nextPacketNumber = kTelemetryPacketNumber;
  const Bytes frame = buildDataPacket(leadByte, ts.nextPacketNumber, ts.packetSlots[ts.sendIndex]);

  for (int ackAttempts = 1;; ++ackAttempts) {
    size_t lastBlock = 0;
    const Outcome outcome = attempt(ts, frame, leadByte, lastBlock);
    if (outcome == Outcome::sent) return;
    // A data block came instead of the echo: the first frame held is handled now, the others
    // in later passes, and the packet is started afresh in a later pass.
    if (outcome == Outcome::other && lastBlock != 1) {
      if (takeHeldFrame(ts)) handleIncomingPacket(ts);
      ts.replyText.clear();
      return;
    }
    if (ackAttempts >= kAckAttempts) {
      timeOut(ts);
      return;
    }
    // The pause counts from the end of the window, so lead bytes go out about once a second.
    waitSeconds(ts, kAckWindowSeconds);
  }
}

}  // namespace kl
