// The one reader of the line: it owns the bytes held from the port (rxPending). The main loop
// takes them out frame by frame; an operation that waits for a reply of its own asks the reader
// for that reply, and every other whole frame that came meanwhile stays held, in arrival order,
// for the loop.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/terminal_state.h"
#include "link/codec.h"

namespace kl {

// The largest data packet is the longest block the reader hands out.
inline constexpr size_t kReplyBlockLength = kLongestDataPacket;
// Bytes held in rxPending beyond this are dropped, oldest first.
inline constexpr size_t kRxPendingLimit = 4096;

// Gather a burst (until the line has been quiet up to the next clock tick) and hand out at most
// 35 characters in replyText; the rest waits in rxPending.
void readReply(TerminalState& ts);
// The main loop's reader: gather what waits as readReply does, then hand out in replyText the
// first whole frame held, cut by what frames say about themselves (bytes in front of it are
// noise and dropped), and keep the rest held. A frame still incomplete stays held to be
// completed by the bytes that come next; when those have settled and it is still incomplete,
// its first byte is dropped and the search goes on. Held bytes with no frame in them are handed
// out in blocks of at most 35, as readReply does.
void readNextFrame(TerminalState& ts);
// Whether the bytes held contain a whole frame, to be handed out without waiting for new bytes.
bool holdsWholeFrame(const TerminalState& ts);
// Move the first whole frame held into replyText without reading the port; false, and nothing
// changed, when none is held.
bool takeHeldFrame(TerminalState& ts);
// Read and drop what waits on the port; the bytes held stay as they are.
void discardWaitingBytes(TerminalState& ts);

// Where the bytes of a wait begin among the bytes held: those before belong to the loop.
inline size_t heldMark(const TerminalState& ts) {
  return ts.rxPending.size();
}

// The AddressAck wait reads what waits as one block and asks for the echo of `leadByte`: a block
// that is that byte alone, or whose bytes besides whole frames are that byte alone. The frames
// stay held; so does what may still become one.
struct AckRead {
  bool ack = false;
  size_t blockLength = 0;  // 0: nothing was waiting
};
AckRead readAddressAck(TerminalState& ts, uint8_t leadByte, size_t& waitFrom);
// The window ended without the echo: what the wait read that is neither a frame nor the start
// of one is dropped.
void dropWaitNoise(TerminalState& ts, size_t waitFrom);

// What a unit command waits for after its fixed wait.
struct AwaitedReply {
  enum class Kind {
    testReply,     // the battery test's or self test's reply to `testCode` sent with `leadByte`
    addressReply,  // a reply to the address poll that carries an address
    anyBlock,      // whatever the unit says, looked at by nobody
  };
  Kind kind = Kind::anyBlock;
  uint8_t leadByte = 0;
  char testCode = 0;
};
// Gather the burst that waits and put in replyText the reply awaited, looked for among the bytes
// read from `replyFrom` on; when it is not there, the bytes read that are no frame, at most 35.
// Whole frames stay held for the loop; the rest of what the wait read (from `waitFrom` on) is
// the reply's and goes.
void readCommandReply(TerminalState& ts, const AwaitedReply& awaited, size_t waitFrom,
                      size_t replyFrom);
// Read what waits into the bytes held without waiting for more.
void holdWaitingBytes(TerminalState& ts, size_t& waitFrom);

}  // namespace kl
