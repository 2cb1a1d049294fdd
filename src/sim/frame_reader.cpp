/*
 * Cuts the terminal's byte stream into frames, using both the bytes and the gaps between them.
 * feedReader adds bytes to the reader's pending store and parsePending takes out what is already
 * certain; settleReader decides the remainder once readerDeadline has passed. After echoing a lead
 * byte the caller must call expectRest, or the bytes that follow are not read as a packet's rest.
 * Times passed in must come from one clock, in seconds.
 */
#include "sim/frame_reader.h"

namespace kl::sim {

namespace {

enum class Prefix { No, Partial, Complete };

// Could `p` begin with a command frame (lead, 00, count 1 or 2, code[, argument])?
Prefix commandPrefix(std::string_view p, size_t& length) {
  if (p.size() < 2) return Prefix::Partial;
  if (p[1] != '\0') return Prefix::No;
  if (p.size() < 3) return Prefix::Partial;
  const auto count = static_cast<uint8_t>(p[2]);
  if (count != 1 && count != 2) return Prefix::No;
  // Lead, 00 and count make three bytes, so a count of 1 gives a frame of 4 and a count of 2 one
  // of 5, with an argument.
  length = 3 + count;
  return p.size() < length ? Prefix::Partial : Prefix::Complete;
}

void appendUnreadable(std::vector<FromTerminal>& frames, std::string_view bytes) {
  // Neighbouring garbage is joined, so pieces dropped in several steps are reported as one frame.
  if (!frames.empty() && frames.back().kind == FromTerminal::Kind::Unreadable) {
    frames.back().raw += bytes;
    return;
  }
  FromTerminal f;
  f.kind = FromTerminal::Kind::Unreadable;
  f.raw = Bytes(bytes);
  frames.push_back(std::move(f));
}

// A packet's rest starts with its number (never 0) and a count of at least 1; a command frame
// has 0 in its second byte, so the two cannot be mistaken for each other.
bool looksLikeRest(std::string_view p) {
  return p.size() >= 2 && p[0] != '\0' && p[1] != '\0';
}

void parsePending(FrameReader& r, std::vector<FromTerminal>& frames, bool quiet) {
  // Without `quiet` the loop stops at the first undecided byte; with it, each pass consumes
  // something or ends, and pending is left empty.
  while (!r.pending.empty()) {
    const std::string_view p = r.pending;
    if (r.awaitingRest) {
      if (looksLikeRest(p)) {
        // Number and count come before the text: 07 03 and three characters need 5 bytes.
        const size_t need = 2 + static_cast<uint8_t>(p[1]);
        if (p.size() >= need) {
          FromTerminal f;
          f.kind = FromTerminal::Kind::DataPacket;
          f.lead = r.restLead;
          f.number = static_cast<uint8_t>(p[0]);
          f.text = Bytes(p.substr(2, need - 2));
          f.raw = Bytes(p.substr(0, need));
          frames.push_back(std::move(f));
          r.awaitingRest = false;
          r.pending.erase(0, need);
          continue;
        }
        if (!quiet) return;
        r.awaitingRest = false;
        appendUnreadable(frames, p);
        r.pending.clear();
        return;
      }
      // One byte cannot tell a rest from a command; the second decides.
      if (p.size() == 1 && !quiet) return;
      r.awaitingRest = false;  // not the rest: read it afresh
    }

    size_t length = 0;
    const Prefix prefix = commandPrefix(p, length);
    if (prefix == Prefix::Complete) {
      FromTerminal f;
      f.kind = FromTerminal::Kind::Command;
      f.lead = static_cast<uint8_t>(p[0]);
      f.code = p[3];
      f.hasArgument = length == 5;
      if (f.hasArgument) f.argument = static_cast<uint8_t>(p[4]);
      f.raw = Bytes(p.substr(0, length));
      frames.push_back(std::move(f));
      r.pending.erase(0, length);
      continue;
    }
    if (prefix == Prefix::Partial) {
      if (!quiet) return;
      // A single byte left over from a longer burst is garbage, not a lead byte.
      if (p.size() == 1 && r.burstBytes == 1) {
        FromTerminal f;
        f.kind = FromTerminal::Kind::LeadByte;
        f.lead = static_cast<uint8_t>(p[0]);
        f.raw = Bytes(p);
        frames.push_back(std::move(f));
      } else {
        appendUnreadable(frames, p);
      }
      r.pending.clear();
      return;
    }
    // Drop up to the next byte that could begin a command frame; while that is not clear yet,
    // wait for the line to go quiet, so that one burst of garbage is dropped as one.
    size_t skip = 1;
    Prefix next = Prefix::No;
    while (skip < p.size() && (next = commandPrefix(p.substr(skip), length)) == Prefix::No) ++skip;
    // For 41 42 43 the scan stops at 43, which might start a command, and waits. If 41 42 precede
    // a complete command, they are dropped at once.
    if (!quiet && next != Prefix::Complete) return;
    appendUnreadable(frames, p.substr(0, skip));
    r.pending.erase(0, skip);
  }
}

}  // namespace

void feedReader(FrameReader& reader, double now, std::string_view bytes,
                std::vector<FromTerminal>& frames) {
  // Settles the old bytes before new ones join them; otherwise a lone lead byte would merge with a
  // later burst.
  if (now >= readerDeadline(reader)) settleReader(reader, now, frames);
  if (now - reader.lastByteAt >= kLeadQuiet) reader.burstBytes = 0;
  reader.pending += bytes;
  reader.burstBytes += bytes.size();
  if (!bytes.empty()) reader.lastByteAt = now;
  parsePending(reader, frames, false);
  if (reader.pending.size() > kPendingLimit) {
    appendUnreadable(frames, reader.pending);
    reader.pending.clear();
    reader.awaitingRest = false;
  }
}

void expectRest(FrameReader& reader, double now, uint8_t lead) {
  reader.awaitingRest = true;
  reader.restLead = lead;
  reader.restDeadline = now + kRestWait;
}

double readerDeadline(const FrameReader& reader) {
  // Once bytes have come, only the gap after them counts; the rest's own deadline covers the case
  // that nothing came.
  if (!reader.pending.empty()) return reader.lastByteAt + kLeadQuiet;
  if (reader.awaitingRest) return reader.restDeadline;
  return std::numeric_limits<double>::infinity();
}

void settleReader(FrameReader& reader, double now, std::vector<FromTerminal>& frames) {
  if (!reader.pending.empty() && now >= reader.lastByteAt + kLeadQuiet) {
    parsePending(reader, frames, true);
  }
  if (reader.awaitingRest && reader.pending.empty() && now >= reader.restDeadline) {
    FromTerminal f;
    f.kind = FromTerminal::Kind::RestMissing;
    f.lead = reader.restLead;
    frames.push_back(std::move(f));
    reader.awaitingRest = false;
  }
}

void resetReader(FrameReader& reader) {
  reader = FrameReader{};
}

}  // namespace kl::sim
