// Frames from the terminal, read from the unit's side of the line.
//
// The terminal writes a data packet's lead byte alone and the rest (number, count, text) only
// after the unit has echoed it; a command frame (lead, 00, count, code[, argument]) comes in one
// write. Lead byte 00 starts both a broadcast packet and the address poll, so a lone byte is only
// taken for a lead byte once the line has stayed quiet after it. Whatever cannot be read is
// dropped when the line goes quiet, so the reader never stays stuck on garbage.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "link/codec.h"

namespace kl::sim {

// A lone byte is a lead byte once nothing has followed it for this long.
inline constexpr double kLeadQuiet = 0.005;
// After the echo, the rest of the packet must begin within this time.
inline constexpr double kRestWait = 1.0;
// Bytes held without a gap beyond this are dropped.
inline constexpr size_t kPendingLimit = 512;

struct FromTerminal {
  enum class Kind {
    LeadByte,     // a lone lead byte: `lead`
    DataPacket,   // the rest after the echo: `lead`, `number`, `text`
    Command,      // `lead`, `code`, `argument` when `hasArgument`
    Unreadable,   // `raw`
    RestMissing,  // nothing followed the echoed lead byte `lead`
  };
  Kind kind = Kind::Unreadable;
  uint8_t lead = 0;
  int number = 0;
  Bytes text;
  char code = 0;
  bool hasArgument = false;
  uint8_t argument = 0;
  Bytes raw;  // the frame's bytes as they came (the rest only, for a DataPacket)
};

struct FrameReader {
  Bytes pending;
  size_t burstBytes = 0;  // bytes since the line was last quiet
  double lastByteAt = -std::numeric_limits<double>::infinity();
  bool awaitingRest = false;
  uint8_t restLead = 0;
  double restDeadline = 0;
};

// Bytes that arrived at `now`; complete frames are appended to `frames`.
void feedReader(FrameReader& reader, double now, std::string_view bytes,
                std::vector<FromTerminal>& frames);
// The unit has echoed `lead`: the rest of that packet may follow.
void expectRest(FrameReader& reader, double now, uint8_t lead);
// When the reader next has to decide on its own; infinity when it holds nothing.
double readerDeadline(const FrameReader& reader);
// Decide what is due at `now` (a lone lead byte, unreadable bytes, a rest that never came).
void settleReader(FrameReader& reader, double now, std::vector<FromTerminal>& frames);
void resetReader(FrameReader& reader);

}  // namespace kl::sim
