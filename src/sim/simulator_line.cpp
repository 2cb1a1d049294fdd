// The line to the terminal: frames wait in a queue and go out one at a time, byte by byte at the
// line's speed, with a quiet gap after each so that the terminal can tell them apart.
#include <algorithm>
#include <limits>
#include <tuple>

#include "sim/simulator_parts.h"
#include "sim/trace.h"

namespace kl::sim {

namespace {

constexpr double kNever = std::numeric_limits<double>::infinity();

double frameStart(const LocalUnit& unit, const OutFrame& f) {
  double start = std::max(f.notBefore, unit.lineFreeAt);
  if (f.fromRadio) start = std::max({start, unit.commandHoldUntil, unit.handshakeHoldUntil});
  return start;
}

bool isAck(OutKind kind) {
  return kind == OutKind::AddressAck || kind == OutKind::WrongAck;
}

// The frame to send next: the earliest start; at the same time the echo of a lead byte goes
// first and the unit's own replies before traffic from the radio.
std::optional<size_t> nextFrame(const LocalUnit& unit) {
  std::optional<size_t> best;
  double bestStart = kNever;
  for (size_t i = 0; i < unit.queue.size(); ++i) {
    const OutFrame& f = unit.queue[i];
    const double start = frameStart(unit, f);
    if (!best) {
      best = i;
      bestStart = start;
      continue;
    }
    const OutFrame& b = unit.queue[*best];
    const auto key = [](double s, const OutFrame& x) {
      return std::make_tuple(s, isAck(x.kind) ? 0 : x.fromRadio ? 2 : 1, x.seq);
    };
    if (key(start, f) < key(bestStart, b)) {
      best = i;
      bestStart = start;
    }
  }
  return best;
}

// The flood fills the line whenever it is free and nothing else waits for it, one frame at a
// time. Its messages skip the radio, so that nothing but the line's own speed and the gap
// between frames holds them back.
bool floodReady(const SimState& st, const LocalUnit& unit) {
  return st.settings.flood && unit.plugged && unitAnswers(st, unit);
}

void queueFloodFrame(SimState& st, LocalUnit& unit) {
  const bool noise = unit.floodNoiseNext || st.remotes.empty();
  unit.floodNoiseNext = !noise;
  if (noise) {
    queueNoise(st, unit, st.settings.noiseBytes);
    return;
  }
  std::string text;
  RemoteUnit& remote = nextSpeaker(st, text);
  for (const Bytes& packet : cutIntoPacketTexts(text))
    queueRemotePacket(st, unit, remote, packet, st.now);
}

}  // namespace

void queueFrame(SimState& st, LocalUnit& unit, Bytes bytes, OutKind kind, double notBefore,
                bool fromRadio, std::string trace) {
  if (!unit.plugged) return;
  OutFrame f;
  f.bytes = std::move(bytes);
  f.kind = kind;
  f.notBefore = notBefore;
  f.fromRadio = fromRadio;
  f.trace = std::move(trace);
  f.seq = st.nextSeq++;
  unit.queue.push_back(std::move(f));
}

void queueNoise(SimState& st, LocalUnit& unit, int length) {
  Bytes noise;
  for (int i = 0; i < length; ++i) noise += static_cast<char>(st.rng() & 0xFF);
  std::string trace = "line noise (" + std::to_string(length) + " bytes): " + hexBytes(noise);
  queueFrame(st, unit, std::move(noise), OutKind::Noise, st.now, false, std::move(trace));
}

void pumpLine(SimState& st, LocalUnit& unit) {
  while (unit.plugged) {
    if (unit.sending) {
      Transmission& tx = *unit.sending;
      while (tx.delivered < tx.bytes.size()) {
        const size_t count = st.settings.wholeFrames ? tx.bytes.size() - tx.delivered : 1;
        const double arrival = tx.start + static_cast<double>(tx.delivered + count) * tx.byteTime;
        if (arrival > st.now) break;
        Bytes piece = tx.bytes.substr(tx.delivered, count);
        if (mismatched(unit)) {
          for (char& c : piece) c = static_cast<char>(st.rng() & 0xFF);
        }
        unit.toTerminal.push_back(LineChunk{arrival, std::move(piece)});
        tx.delivered += count;
      }
      if (tx.delivered < tx.bytes.size()) return;
      const double end = tx.start + static_cast<double>(tx.bytes.size()) * tx.byteTime;
      unit.lineFreeAt = end + (isAck(tx.kind) ? 0 : st.settings.frameGap);
      unit.sending.reset();
      continue;
    }
    const auto index = nextFrame(unit);
    if (!index) {
      if (!floodReady(st, unit) || unit.lineFreeAt > st.now) return;
      queueFloodFrame(st, unit);
      continue;
    }
    const double start = frameStart(unit, unit.queue[*index]);
    if (start > st.now) return;
    OutFrame frame = std::move(unit.queue[*index]);
    unit.queue.erase(unit.queue.begin() + static_cast<std::ptrdiff_t>(*index));
    if (!unitAnswers(st, unit)) {
      if (frame.fromRadio) {
        note(st, unit, "unit",
             std::string(st.settings.silent ? "silent" : "resetting") +
                 ": not passed on: " + frame.trace);
      }
      continue;
    }
    if (!st.settings.quiet) {
      std::string line = unitLabel(st, unit) + frame.trace;
      if (mismatched(unit)) {
        line += "  (garbled: the terminal is at " + std::to_string(unit.terminalBaud) + " baud)";
      }
      st.trace.push_back(traceLine(start, "U>T", line));
    }
    unit.sending = Transmission{std::move(frame.bytes), frame.kind, start, 10.0 / unit.lineBaud, 0};
  }
}

double nextLineEventTime(const SimState& st, const LocalUnit& unit) {
  if (!unit.plugged) return kNever;
  if (unit.sending) {
    const Transmission& tx = *unit.sending;
    const size_t upTo = st.settings.wholeFrames ? tx.bytes.size() : tx.delivered + 1;
    return tx.start + static_cast<double>(upTo) * tx.byteTime;
  }
  if (const auto index = nextFrame(unit)) return frameStart(unit, unit.queue[*index]);
  if (floodReady(st, unit)) return std::max(st.now, unit.lineFreeAt);
  return kNever;
}

}  // namespace kl::sim
