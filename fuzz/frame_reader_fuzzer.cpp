// Any bytes from the terminal's side of the line, in bursts at any pace and with the unit echoing
// lead bytes at any moment, through klsim's frame reader: every byte comes out again, in order,
// in exactly one frame or is still held; every frame has the shape its kind promises; the reader
// never holds more than its limit; and once the line has gone quiet past its deadline it holds
// nothing and waits for nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_input.h"
#include "sim/frame_reader.h"

namespace {

using kl::fuzz::fail;
using kl::fuzz::Input;

using kl::sim::FrameReader;
using kl::sim::FromTerminal;
using Kind = FromTerminal::Kind;

// Everything the reader has said so far, checked frame by frame as it comes.
struct Record {
  std::string fed;
  std::string framed;             // the bytes of every frame, in order
  std::optional<uint8_t> echoed;  // the lead byte whose rest the unit waits for

  // The frames of one call, which get a fresh list as in the simulator.
  void check(const std::vector<FromTerminal>& frames) {
    for (const FromTerminal& f : frames) {
      switch (f.kind) {
        case Kind::LeadByte:
          if (f.raw.size() != 1 || static_cast<uint8_t>(f.raw[0]) != f.lead) {
            fail("a lead byte that is not its one byte");
          }
          break;
        case Kind::DataPacket:
          if (!echoed || f.lead != *echoed) fail("a packet's rest without its echoed lead byte");
          if (f.number == 0 || f.text.empty()) fail("a packet with number or count 0");
          if (f.raw.size() != 2 + f.text.size() ||
              static_cast<uint8_t>(f.raw[1]) != f.text.size() ||
              static_cast<uint8_t>(f.raw[0]) != f.number || f.raw.substr(2) != f.text) {
            fail("a packet's rest that is not its number, count and text");
          }
          echoed.reset();
          break;
        case Kind::Command: {
          const size_t length = f.hasArgument ? 5 : 4;
          if (f.raw.size() != length || f.raw[1] != '\0' ||
              static_cast<uint8_t>(f.raw[2]) != length - 3 ||
              static_cast<uint8_t>(f.raw[0]) != f.lead || f.raw[3] != f.code ||
              (f.hasArgument && static_cast<uint8_t>(f.raw[4]) != f.argument)) {
            fail("a command frame that is not lead, 0, count, code and argument");
          }
          break;
        }
        case Kind::Unreadable:
          if (f.raw.empty()) fail("an unreadable frame without bytes");
          break;
        case Kind::RestMissing:
          if (!echoed || f.lead != *echoed) fail("a missing rest nobody waited for");
          if (!f.raw.empty()) fail("a missing rest with bytes");
          echoed.reset();
          break;
      }
      framed += f.raw;
    }
  }

  // What went in is what came out, plus what is still held.
  void balance(const FrameReader& reader) const {
    if (framed + reader.pending != fed) fail("bytes lost, doubled or reordered");
  }
};

}  // namespace

// The input is chunks: a pace byte, a length byte, then that many bytes from the terminal. The
// pace byte's low two bits give the time since the last chunk (none, less than the lead-byte
// quiet, more, or more than the wait for a packet's rest); bit 2 makes the unit echo a lead byte
// (the next input byte) before the chunk comes; bit 3 lets the reader settle at its deadline
// first.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kl::sim;
  Input in(data, size);
  FrameReader reader;
  Record record;
  double now = 100.0;

  const auto settleAtDeadline = [&] {
    const double deadline = readerDeadline(reader);
    if (deadline == std::numeric_limits<double>::infinity()) return false;
    if (deadline < now) fail("a deadline in the past");
    now = deadline;
    std::vector<FromTerminal> frames;
    settleReader(reader, now, frames);
    record.check(frames);
    record.balance(reader);
    if (readerDeadline(reader) <= deadline) fail("settling at the deadline left it where it was");
    return true;
  };

  while (!in.empty()) {
    const uint8_t pace = in.byte();
    static constexpr double kGaps[] = {0.0, kLeadQuiet / 2, kLeadQuiet * 2, kRestWait * 2};
    if ((pace & 8) != 0) settleAtDeadline();
    now += kGaps[pace & 3];
    if ((pace & 4) != 0) {
      const uint8_t lead = in.byte();
      expectRest(reader, now, lead);
      record.echoed = lead;
    }
    const std::string chunk = in.bytes(in.byte());
    std::vector<FromTerminal> frames;
    feedReader(reader, now, chunk, frames);
    record.fed += chunk;
    record.check(frames);
    record.balance(reader);
    if (reader.pending.size() > kPendingLimit) fail("more held than the limit");
    // The reader may give up on the rest when something else comes instead.
    if (!reader.awaitingRest) record.echoed.reset();
  }

  // The line goes quiet: within a few deadlines everything is decided.
  for (int round = 0; settleAtDeadline(); ++round) {
    if (round > 3) fail("the reader keeps finding new deadlines on a quiet line");
  }
  if (!reader.pending.empty()) fail("bytes held on a quiet line");
  if (reader.awaitingRest) fail("still waiting for a rest on a quiet line");
  return 0;
}
