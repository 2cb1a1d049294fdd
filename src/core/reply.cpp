#include "core/reply.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/link_reports.h"
#include "core/services.h"
#include "device/bytes.h"
#include "device/clock.h"
#include "link/codec.h"
#include "link/sending.h"
#include "screen/main_screen.h"

namespace kl {

namespace {

constexpr int kStatusColumn = 62;

// The settle wait ends at the next clock tick, which may come a moment after a read: a frame
// still on the line, or still in a UART's FIFO or a USB adapter's buffer, would then be cut in
// two. So the line must also stay quiet for a grace time that covers those hand-overs (a UART
// passes bytes on eight at a time, a USB adapter every 16 ms); a pause longer than a tick still
// always ends the block.
float settleGraceSeconds(const TerminalState& ts) {
  constexpr float kCharactersOfGrace = 10;
  constexpr float kShortestGrace = 0.020f;
  constexpr auto kLongestGrace = static_cast<float>(kTickSeconds);
  int baud = 0;
  for (char digit : ts.baudRate) {
    if (digit < '0' || digit > '9' || baud > 1000000) break;
    baud = baud * 10 + (digit - '0');
  }
  if (baud < 300) baud = 4800;
  const float characters = kCharactersOfGrace * 10.0f / static_cast<float>(baud);
  return std::min(kLongestGrace, std::max(kShortestGrace, characters));
}

// Returns once the line has been quiet until the next tick and for the grace time, or as soon
// as new bytes wait: they are read at once and the settle starts again from them, so a reply
// that trickles in ends one settle after its last byte, not one per piece.
void settle(TerminalState& ts) {
  const float start = secondsSinceMidnight(ts);
  napAtMost(ts, kWakeOnSerial, settleGraceSeconds(ts));
  while (bytesWaiting(ts) <= 0) {
    if (std::fabs(secondsSinceMidnight(ts) - start) > 0.01f) return;
    nap(ts, kWakeOnSerial | kWakeOnTick);
  }
}

// What a gathering brought: how many bytes it read, and whether it ended on a quiet line.
struct Gathered {
  size_t bytesRead = 0;
  bool settled = false;
};

// A reply that arrives in pieces is joined as long as every settle wait sees new bytes; once more
// than a block is held the gathering stops, so a line that never pauses still hands blocks out and
// the keys keep being served.
Gathered gatherBurst(TerminalState& ts) {
  Gathered gathered;
  for (;;) {
    const int32_t waiting = bytesWaiting(ts);
    if (waiting <= 0) {
      gathered.settled = gathered.bytesRead > 0;
      return gathered;
    }
    const Text bytes = readBytes(ts, waiting);
    if (bytes.empty()) return gathered;  // a failed read counts as nothing waiting
    if (ts.rxPending.empty()) recordFirstByteRead(ts);
    gathered.bytesRead += bytes.size();
    ts.rxPending += bytes;
    if (ts.rxPending.size() > kRxPendingLimit) {
      ts.rxPending.erase(0, ts.rxPending.size() - kRxPendingLimit);
    }
    if (ts.rxPending.size() > kReplyBlockLength) return gathered;
    settle(ts);
  }
}

// The first block of at most 35 bytes goes out; the rest stays held.
void handOutBlock(TerminalState& ts) {
  if (ts.rxPending.size() > kReplyBlockLength) {
    ts.replyText = ts.rxPending.substr(0, kReplyBlockLength);
    ts.rxPending.erase(0, kReplyBlockLength);
  } else {
    ts.replyText = std::move(ts.rxPending);
    ts.rxPending.clear();
  }
}

FrameExpectation expectationOf(const TerminalState& ts) {
  FrameExpectation expectation;
  expectation.statusAwaited = ts.awaitingReply == 1;
  expectation.packetNumber = ts.nextPacketNumber;
  expectation.myAddress = ts.myAddress;
  expectation.messageOpen = ts.rxMessageOpen == 1;
  return expectation;
}

}  // namespace

void readReply(TerminalState& ts) {
  gatherBurst(ts);
  handOutBlock(ts);
}

void readNextFrame(TerminalState& ts) {
  const Gathered gathered = gatherBurst(ts);
  // The bytes held from before this read: a frame begun among them has had its chance to end.
  size_t heldBefore =
      ts.rxPending.size() > gathered.bytesRead ? ts.rxPending.size() - gathered.bytesRead : 0;
  for (;;) {
    const HeldFrame found = findHeldFrame(ts.rxPending, expectationOf(ts));
    switch (found.kind) {
      case HeldFrame::Kind::none:
        handOutBlock(ts);
        return;
      case HeldFrame::Kind::whole:
        ts.replyText = ts.rxPending.substr(found.start, found.length);
        ts.rxPending.erase(0, found.start + found.length);
        return;
      case HeldFrame::Kind::incomplete:
        // Still short after the bytes that came next have settled: its header was noise.
        if (gathered.settled && found.start < heldBefore) {
          ts.rxPending.erase(0, found.start + 1);
          heldBefore -= found.start + 1;
          continue;
        }
        // It stays held, with what lies in front of it, for the bytes still to come.
        ts.replyText.clear();
        return;
    }
  }
}

bool holdsWholeFrame(const TerminalState& ts) {
  return !ts.rxPending.empty() &&
         findHeldFrame(ts.rxPending, expectationOf(ts)).kind == HeldFrame::Kind::whole;
}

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
  if (fault || ts.sendIndex >= ts.packetCount) {
    endSend(ts);
    clearEntryArea(ts);
    useInverseColors(ts);
    moveCursorVisible(ts, kEntryRow, 1);
  } else {
    ts.awaitingReply = 0;
    ts.sendIndex += 1;
  }
}

}  // namespace kl
