#include "core/line_reader.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <vector>

#include "core/link_reports.h"
#include "core/services.h"
#include "device/bytes.h"
#include "device/clock.h"

namespace kl {

namespace {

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

// Append `bytes` to the bytes held, keeping the newest kRxPendingLimit; returns how many of the
// oldest went.
size_t hold(TerminalState& ts, std::string_view bytes) {
  ts.rxPending += bytes;
  if (ts.rxPending.size() <= kRxPendingLimit) return 0;
  const size_t dropped = ts.rxPending.size() - kRxPendingLimit;
  ts.rxPending.erase(0, dropped);
  return dropped;
}

// A position in the held bytes after `dropped` of the oldest went.
size_t movedBack(size_t mark, size_t dropped) {
  return mark > dropped ? mark - dropped : 0;
}

// What a gathering brought: how many bytes it read, how many of the oldest held it dropped, and
// whether it ended on a quiet line.
struct Gathered {
  size_t bytesRead = 0;
  size_t dropped = 0;
  bool settled = false;
};

// Whether the bytes held contain a whole incoming packet: its count byte says it has ended, so
// no settle wait is needed to know it.
bool holdsWholePacket(const TerminalState& ts);

// How a gathering ends early.
enum class GatherUntil { quiet, quietOrWholePacket };

// A reply that arrives in pieces is joined as long as every settle wait sees new bytes; once more
// than a block is held from `blockFrom` on the gathering stops, so a line that never pauses still
// hands blocks out and the keys keep being served. The main loop also stops at a whole packet:
// waiting for the line to go quiet behind it would hold the key of this pass back by the time of
// the next frame when frames come back to back.
Gathered gatherBurst(TerminalState& ts, size_t blockFrom = 0,
                     GatherUntil until = GatherUntil::quiet) {
  Gathered gathered;
  for (;;) {
    const int32_t waiting = bytesWaiting(ts);
    if (waiting <= 0) {
      gathered.settled = gathered.bytesRead > 0;
      return gathered;
    }
    const Text bytes = readBytes(ts, waiting);
    if (bytes.empty()) return gathered;  // a failed read counts as nothing waiting
    // The status time runs to the first byte of the block the status comes in.
    if (gathered.bytesRead == 0 && !holdsWholeFrame(ts)) recordFirstByteRead(ts);
    gathered.bytesRead += bytes.size();
    const size_t dropped = hold(ts, bytes);
    gathered.dropped += dropped;
    blockFrom = movedBack(blockFrom, dropped);
    if (ts.rxPending.size() - blockFrom > kReplyBlockLength) return gathered;
    if (until == GatherUntil::quietOrWholePacket && holdsWholePacket(ts)) return gathered;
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

// The whole frame found goes out; the noise in front of it is dropped.
void handOutFrame(TerminalState& ts, const HeldFrame& found) {
  ts.replyText = ts.rxPending.substr(found.start, found.length);
  ts.rxPending.erase(0, found.start + found.length);
}

FrameExpectation expectationOf(const TerminalState& ts) {
  FrameExpectation expectation;
  expectation.statusAwaited = ts.awaitingReply == 1;
  expectation.packetNumber = ts.nextPacketNumber;
  expectation.myAddress = ts.myAddress;
  expectation.messageOpen = ts.rxMessageOpen == 1;
  return expectation;
}

bool holdsWholePacket(const TerminalState& ts) {
  const HeldFrame found = findHeldFrame(ts.rxPending, expectationOf(ts));
  return found.kind == HeldFrame::Kind::whole && found.length > kStatusReplyLength;
}

// Whether `block`, as one block, is the reply awaited.
bool isAwaitedReply(std::string_view block, const AwaitedReply& awaited) {
  switch (awaited.kind) {
    case AwaitedReply::Kind::testReply:
      return isTestReplyTo(block, awaited.testCode, awaited.leadByte);
    case AwaitedReply::Kind::addressReply:
      return unitAddressFromReply(block) != 0;
    case AwaitedReply::Kind::anyBlock:
      return !block.empty();
  }
  return false;
}

// The length of the awaited reply as the unit sends it, for finding it right before a frame;
// 0 when it has none.
size_t replyLength(const AwaitedReply& awaited) {
  switch (awaited.kind) {
    case AwaitedReply::Kind::testReply:
      return kTestReplyLength;
    case AwaitedReply::Kind::addressReply:
      return buildAddressReply(kLowestNodeAddress).size();
    case AwaitedReply::Kind::anyBlock:
      return 0;
  }
  return 0;
}

// The held bytes as a wait sees them: whole frames, the bytes between them, and at the end what
// may still become a frame. The loop cuts the frames again, with its own expectation, when it
// hands them out.
struct Piece {
  enum class Kind { gap, frame, reply, tail };
  Kind kind;
  size_t start;
  size_t length;
};

// The expectation for the frames after `frame`.
void expectAfter(FrameExpectation& expectation, std::string_view frame) {
  if (expectation.statusAwaited && frame.size() == kStatusReplyLength) {
    expectation.statusAwaited = false;
    return;
  }
  expectation.messageOpen = frame.back() != kEtx;
}

bool beginsWithWholeFrame(std::string_view bytes, const FrameExpectation& expectation) {
  const HeldFrame found = findHeldFrame(bytes, expectation);
  return found.kind == HeldFrame::Kind::whole && found.start == 0;
}

// Cut `held` into pieces. A reply of its own length (`fixedLength`, 0 for none) is looked for
// from `replyFrom` on where a frame could begin, before the frames, as it may look like one; an
// incomplete frame that begins before `settledBefore` had its bytes and is noise.
std::vector<Piece> cutHeld(std::string_view held, FrameExpectation expectation,
                           const AwaitedReply* awaited, size_t replyFrom, size_t settledBefore) {
  std::vector<Piece> pieces;
  const size_t fixedLength = awaited ? replyLength(*awaited) : 0;
  bool replyFound = false;
  size_t pos = 0;
  size_t gapFrom = 0;
  // A gap that ends in the reply: what stands in front of it is cut on its own, where a frame
  // that a frame had to follow (a status reply) stands alone.
  const auto closeGap = [&](size_t end) {
    if (end <= gapFrom) return;
    const size_t replyAt = end >= fixedLength ? end - fixedLength : 0;
    if (!replyFound && fixedLength > 0 && end - gapFrom >= fixedLength && replyAt >= replyFrom &&
        isAwaitedReply(held.substr(replyAt, fixedLength), *awaited)) {
      for (Piece piece : cutHeld(held.substr(gapFrom, replyAt - gapFrom), expectation, nullptr, 0,
                                 settledBefore > gapFrom ? settledBefore - gapFrom : 0)) {
        piece.start += gapFrom;
        pieces.push_back(piece);
      }
      pieces.push_back({Piece::Kind::reply, replyAt, fixedLength});
      replyFound = true;
      return;
    }
    pieces.push_back({Piece::Kind::gap, gapFrom, end - gapFrom});
  };
  while (pos < held.size()) {
    const std::string_view rest = held.substr(pos);
    if (!replyFound && fixedLength > 0 && pos >= replyFrom && rest.size() >= fixedLength &&
        isAwaitedReply(rest.substr(0, fixedLength), *awaited) &&
        (rest.size() == fixedLength ||
         beginsWithWholeFrame(rest.substr(fixedLength), expectation))) {
      closeGap(pos);
      pieces.push_back({Piece::Kind::reply, pos, fixedLength});
      replyFound = true;
      pos += fixedLength;
      gapFrom = pos;
      continue;
    }
    const HeldFrame found = findHeldFrame(rest, expectation);
    if (found.kind == HeldFrame::Kind::none) break;
    const size_t start = pos + found.start;
    if (found.kind == HeldFrame::Kind::incomplete) {
      if (start < settledBefore) {
        pos = start + 1;
        continue;
      }
      closeGap(start);
      pieces.push_back({Piece::Kind::tail, start, held.size() - start});
      return pieces;
    }
    closeGap(start);
    pieces.push_back({Piece::Kind::frame, start, found.length});
    expectAfter(expectation, held.substr(start, found.length));
    pos = start + found.length;
    gapFrom = pos;
  }
  closeGap(held.size());
  return pieces;
}

// Keep the held bytes that `keep` says yes to, in order.
template <typename Keep>
void keepHeld(TerminalState& ts, const std::vector<Piece>& pieces, Keep keep) {
  Text kept;
  for (const Piece& piece : pieces) {
    for (size_t i = piece.start; i < piece.start + piece.length; ++i) {
      if (keep(piece, i)) kept += ts.rxPending[i];
    }
  }
  ts.rxPending = std::move(kept);
}

}  // namespace

void readReply(TerminalState& ts) {
  gatherBurst(ts);
  handOutBlock(ts);
}

void readNextFrame(TerminalState& ts) {
  // A frame already held goes out first, without reading: what waits on the port stays there
  // meanwhile instead of pushing the oldest held bytes out at the limit.
  const Gathered gathered =
      holdsWholeFrame(ts) ? Gathered{} : gatherBurst(ts, 0, GatherUntil::quietOrWholePacket);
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
        handOutFrame(ts, found);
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

bool takeHeldFrame(TerminalState& ts) {
  if (ts.rxPending.empty()) return false;
  const HeldFrame found = findHeldFrame(ts.rxPending, expectationOf(ts));
  if (found.kind != HeldFrame::Kind::whole) return false;
  handOutFrame(ts, found);
  return true;
}

void discardWaitingBytes(TerminalState& ts) {
  const int32_t waiting = bytesWaiting(ts);
  if (waiting > 0) readBytes(ts, waiting);
}

AckRead readAddressAck(TerminalState& ts, uint8_t leadByte, size_t& waitFrom) {
  AckRead read;
  const int32_t waiting = bytesWaiting(ts);
  if (waiting <= 0) return read;
  const Text block = readBytes(ts, waiting);
  read.blockLength = block.size();
  if (block.empty()) return read;
  if (isAddressAck(block, leadByte)) {
    read.ack = true;
    return read;
  }
  size_t blockFrom = heldMark(ts);
  const size_t dropped = hold(ts, block);
  waitFrom = movedBack(waitFrom, dropped);
  blockFrom = movedBack(blockFrom, dropped);
  const FrameExpectation expectation = expectationOf(ts);
  const std::vector<Piece> pieces = cutHeld(ts.rxPending, expectation, nullptr, 0, 0);
  // The echo is a gap of its own: one byte, read in this block, between frames or at an end.
  for (const Piece& piece : pieces) {
    if (piece.kind != Piece::Kind::gap || piece.start + piece.length <= blockFrom) continue;
    const size_t from = std::max(piece.start, blockFrom);
    if (piece.start + piece.length - from != 1 || byteAt(ts.rxPending, from) != leadByte) {
      continue;
    }
    const size_t echoAt = from;
    // The echo goes, and with it what the wait read before it that is no frame; what came
    // after it is the loop's.
    keepHeld(ts, pieces, [&](const Piece& p, size_t i) {
      if (i == echoAt) return false;
      return p.kind != Piece::Kind::gap || i < waitFrom || i > echoAt;
    });
    read.ack = true;
    return read;
  }
  return read;
}

void dropWaitNoise(TerminalState& ts, size_t waitFrom) {
  if (ts.rxPending.size() <= waitFrom) return;
  const std::vector<Piece> pieces = cutHeld(ts.rxPending, expectationOf(ts), nullptr, 0, 0);
  keepHeld(ts, pieces,
           [&](const Piece& p, size_t i) { return p.kind != Piece::Kind::gap || i < waitFrom; });
}

void holdWaitingBytes(TerminalState& ts, size_t& waitFrom) {
  const int32_t waiting = bytesWaiting(ts);
  if (waiting <= 0) return;
  waitFrom = movedBack(waitFrom, hold(ts, readBytes(ts, waiting)));
}

void readCommandReply(TerminalState& ts, const AwaitedReply& awaited, size_t waitFrom,
                      size_t replyFrom) {
  const Gathered gathered = gatherBurst(ts, heldMark(ts));
  // The bytes this gathering read are the newest held.
  const size_t readFrom = movedBack(heldMark(ts), gathered.bytesRead);
  waitFrom = movedBack(waitFrom, gathered.dropped);
  replyFrom = movedBack(replyFrom, gathered.dropped);
  FrameExpectation expectation = expectationOf(ts);
  // The poll runs while the terminal knows no address of its own.
  if (awaited.kind == AwaitedReply::Kind::addressReply) expectation.anyAddress = true;
  const std::vector<Piece> pieces =
      cutHeld(ts.rxPending, expectation, &awaited, replyFrom, gathered.settled ? readFrom : 0);

  // The reply where it stands alone; else the bytes read that are no frame, as one block.
  Text reply;
  Text block;
  for (const Piece& piece : pieces) {
    if (piece.kind == Piece::Kind::reply) reply = ts.rxPending.substr(piece.start, piece.length);
    if (piece.kind != Piece::Kind::gap || piece.start + piece.length <= replyFrom) continue;
    const size_t from = std::max(piece.start, replyFrom);
    const std::string_view fresh =
        std::string_view{ts.rxPending}.substr(from, piece.start + piece.length - from);
    if (reply.empty() && isAwaitedReply(fresh.substr(0, kReplyBlockLength), awaited)) {
      reply = fresh.substr(0, kReplyBlockLength);
    }
    block += fresh;
  }
  ts.replyText = reply.empty() ? block.substr(0, kReplyBlockLength) : reply;
  keepHeld(ts, pieces, [&](const Piece& p, size_t i) {
    return p.kind == Piece::Kind::frame || p.kind == Piece::Kind::tail ||
           (p.kind == Piece::Kind::gap && i < waitFrom);
  });
}

}  // namespace kl
